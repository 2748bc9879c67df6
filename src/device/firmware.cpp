/*
 * Checks an uploaded application image and frames it for XMODEM transfer. ParseFirmware tests the
 * size, header values, project name and a numeric "major.minor" version at fixed offsets, then
 * returns the image with its "v"-prefixed version and SHA-256 hex digest. Packet frames one block
 * with its number, the number's complement, SUB padding and a CRC-16 drawn from a table built at
 * compile time.
 */
#include "device/firmware.h"

#include <algorithm>

#include "core/text.h"
#include "crypto/crypto.h"

namespace dv::device {
namespace {

constexpr std::uint8_t kImageMagic = 0xE9;
constexpr std::uint16_t kChipESP32C3 = 5;
constexpr std::uint32_t kDescriptionMagic = 0xABCD5432;
constexpr std::string_view kProject = "deskvigil_esp32";

// Reads up to four bytes, least significant first: bytes 05 00 give 5.
std::uint32_t LittleEndian(const std::string& image, std::size_t at, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(image[at + i])) << (8 * i);
  return v;
}

// A text field ended by its first zero byte; empty when it has none.
std::string_view Field(std::string_view image, std::size_t at, std::size_t size) {
  const std::string_view field = image.substr(at, size);
  const std::size_t end = field.find('\0');
  return end == std::string_view::npos ? std::string_view() : field.substr(0, end);
}

// An empty part fails, so "1." and ".5" are rejected.
bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Each entry is the CRC of one high byte with polynomial 0x1021, shifted most significant bit
// first.
constexpr std::array<std::uint16_t, 256> MakeCRCTable() {
  std::array<std::uint16_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    auto crc = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    table[static_cast<std::size_t>(i)] = crc;
  }
  return table;
}

constexpr auto kCRCTable = MakeCRCTable();

}  // namespace

Result<Firmware> ParseFirmware(std::string image) {
  // Every header check fails with the same message.
  if (image.size() < kMinFirmwareImage || image.size() > kMaxFirmwareImage ||
      static_cast<std::uint8_t>(image[0]) != kImageMagic || LittleEndian(image, 12, 2) != kChipESP32C3 ||
      LittleEndian(image, 32, 4) != kDescriptionMagic) {
    return Fail("expected an ESP32-C3 application .bin");
  }
  if (Field(image, 80, 32) != kProject) return Fail("firmware belongs to another project");
  const std::string_view number = Field(image, 48, 32);
  const std::size_t dot = number.find('.');
  // For the field "12.3" the version is "v12.3". Keeping it under 32 bytes limits the number to 30
  // bytes.
  const std::string version = "v" + std::string(number);
  // The split is at the first dot, so "1.2.3" fails because "2.3" is not all digits.
  if (version.size() >= 32 || dot == std::string_view::npos || !Digits(number.substr(0, dot)) ||
      !Digits(number.substr(dot + 1))) {
    return Fail("invalid firmware version");
  }
  const auto digest = crypto::SHA256(core::AsBytes(image));
  return Firmware{version, core::HexEncode(digest), std::move(image)};
}

bool FinalPhase(std::string_view phase) {
  return phase == "succeeded" || phase == "failed" || phase == "cancelled";
}

namespace xmodem {

// Starts from zero, takes the bytes most significant bit first and applies no final XOR.
std::uint16_t CRC16(std::span<const std::uint8_t> data) {
  std::uint16_t crc = 0;
  for (const std::uint8_t b : data) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCRCTable[((crc >> 8) ^ b) & 0xFF]);
  }
  return crc;
}

std::array<std::uint8_t, kPacket> Packet(std::uint8_t block, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, kPacket> p{};
  p[0] = kSTX;
  p[1] = block;
  // Block 1 gives 254.
  p[2] = static_cast<std::uint8_t>(255 - block);
  // Data longer than a block is cut; shorter or empty data is padded with kSUB.
  const std::size_t n = std::min(data.size(), kBlock);
  std::copy_n(data.begin(), n, p.begin() + 3);
  std::fill(p.begin() + 3 + static_cast<std::ptrdiff_t>(n), p.begin() + 3 + static_cast<std::ptrdiff_t>(kBlock), kSUB);
  const std::uint16_t crc = CRC16(std::span(p).subspan(3, kBlock));
  // The CRC goes last, high byte first.
  p[kPacket - 2] = static_cast<std::uint8_t>(crc >> 8);
  p[kPacket - 1] = static_cast<std::uint8_t>(crc & 0xFF);
  return p;
}

}  // namespace xmodem
}  // namespace dv::device
