// Firmware for desk devices: the checks of an application image, the record
// of an upgrade as the panel shows it, and the packets of the XMODEM-1K
// transfer (CRC-16 variant) that carries an image over the serial link.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"
#include "core/time.h"

namespace dv::device {

inline constexpr std::size_t kMinFirmwareImage = 288;
inline constexpr std::size_t kMaxFirmwareImage = 4 * 1024 * 1024;

// A checked image.
struct Firmware {
  std::string Version;  // "v" digits "." digits
  std::string SHA256;   // of the whole image, lower-case hexadecimal
  std::string Image;
};

// Checks that `image` is an ESP32-C3 application of this project and reads
// its version; the image moves into the result (an upload is held once).
Result<Firmware> ParseFirmware(std::string image);

// One upgrade as the device status shows it.
struct UpgradeOperation {
  std::string TargetVersion;
  std::string Phase;
  std::uint64_t Received = 0;
  std::uint64_t Size = 0;
  core::Time StartedAt;
  core::Time UpdatedAt;
  std::string Error;
};

constexpr auto RecordOf(std::type_identity<UpgradeOperation>) {
  using R = UpgradeOperation;
  return core::Describe("UpgradeOperation",
                        core::Field{"target_version", &R::TargetVersion},
                        core::Field{"phase", &R::Phase},
                        core::Field{"received", &R::Received},
                        core::Field{"size", &R::Size},
                        core::Field{"started_at", &R::StartedAt},
                        core::Field{"updated_at", &R::UpdatedAt},
                        core::Field{"error", &R::Error, core::Omit::kEmpty});
}

// A phase after which nothing more happens: "succeeded", "failed", "cancelled".
bool FinalPhase(std::string_view phase);

// The transfer's control bytes.
namespace xmodem {
inline constexpr std::uint8_t kSTX = 0x02;
inline constexpr std::uint8_t kEOT = 0x04;
inline constexpr std::uint8_t kACK = 0x06;
inline constexpr std::uint8_t kNAK = 0x15;
inline constexpr std::uint8_t kCAN = 0x18;
inline constexpr std::uint8_t kCRCMode = 'C';
inline constexpr std::uint8_t kSUB = 0x1A;
inline constexpr std::size_t kBlock = 1024;
inline constexpr std::size_t kPacket = kBlock + 5;

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final XOR.
std::uint16_t CRC16(std::span<const std::uint8_t> data);

// STX, the block number and its complement, `data` padded with SUB to 1024
// bytes, and the CRC of the padded data, high byte first.
std::array<std::uint8_t, kPacket> Packet(std::uint8_t block, std::span<const std::uint8_t> data);
}  // namespace xmodem

}  // namespace dv::device
