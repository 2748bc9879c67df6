/*
 * Tests that ParseFirmware rejects each malformed image with its specific message, accepts the
 * size and version limits, and reports version, hash and image for a good image. A second test
 * checks the xmodem packet layout: block number and complement, data padded with kSUB, and a
 * big-endian CRC-16 of the data.
 */
#include "device/firmware.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "image.h"

namespace dv::device {
namespace {

using testing::MakeImage;

TEST(Firmware, ImagesAreCheckedBeforeAnythingElse) {
  struct Case {
    const char* name;
    std::string image;
    const char* error;  // empty: accepted
  };
  // Each corruption overwrites one of the header values MakeImage writes, at offsets 0, 12 and 32.
  std::string bad_magic = MakeImage(1024);
  bad_magic[0] = 0x00;
  std::string bad_chip = MakeImage(1024);
  bad_chip[12] = 9;
  std::string no_description = MakeImage(1024);
  no_description[32] = 0;
  // The 32 characters fill the whole project field, so the zero that would end the name is
  // missing.
  std::string unterminated = MakeImage(1024, "1.3", std::string(32, 'x'));
  // Sizes run from 288 to 4 MiB accepted. A version string of 30 characters is accepted and one of
  // 31 rejected.
  const Case cases[] = {
      {"smallest", MakeImage(288), ""},
      {"287 bytes", MakeImage(287), "expected an ESP32-C3 application .bin"},
      {"largest", MakeImage(4 * 1024 * 1024), ""},
      {"one byte more", MakeImage(4 * 1024 * 1024 + 1), "expected an ESP32-C3 application .bin"},
      {"magic", bad_magic, "expected an ESP32-C3 application .bin"},
      {"chip", bad_chip, "expected an ESP32-C3 application .bin"},
      {"description word", no_description, "expected an ESP32-C3 application .bin"},
      {"other project", MakeImage(1024, "1.3", "other_project"), "firmware belongs to another project"},
      {"project without its zero", unterminated, "firmware belongs to another project"},
      {"1.x", MakeImage(1024, "1.x"), "invalid firmware version"},
      {"1", MakeImage(1024, "1"), "invalid firmware version"},
      {"v1.2", MakeImage(1024, "v1.2"), "invalid firmware version"},
      {"1.2.3", MakeImage(1024, "1.2.3"), "invalid firmware version"},
      {"31 characters with the v", MakeImage(1024, "1." + std::string(29, '0')), "invalid firmware version"},
      {"30 characters with the v", MakeImage(1024, "1." + std::string(28, '0')), ""},
  };
  for (const auto& c : cases) {
    auto r = ParseFirmware(c.image);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
  // The parsed version gains a leading "v", and the hash is 64 hex characters.
  auto ok = ParseFirmware(MakeImage(2000, "1.10"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Version, "v1.10");
  EXPECT_EQ(ok->SHA256.size(), 64u);
  EXPECT_EQ(ok->Image.size(), 2000u);
}

TEST(Firmware, PacketsCarryPaddedBlocksAndTheirCRC) {
  // The check value of CRC-16/XMODEM.
  EXPECT_EQ(xmodem::CRC16(core::AsBytes(std::string_view("123456789"))), 0x31C3);
  const std::string one = "\x7f";
  // Block 0 has complement 255. One data byte is followed by kSUB padding up to 1024 bytes, and
  // the CRC over those 1024 bytes sits in the last two bytes, high byte first.
  const auto p = xmodem::Packet(0, core::AsBytes(one));
  EXPECT_EQ(p[0], xmodem::kSTX);
  EXPECT_EQ(p[1], 0) << "the 256th packet carries block number 0";
  EXPECT_EQ(p[2], 255);
  EXPECT_EQ(p[3], 0x7f);
  for (std::size_t i = 4; i < 3 + 1024; ++i) ASSERT_EQ(p[i], xmodem::kSUB) << i;
  const auto crc = xmodem::CRC16(std::span(p).subspan(3, 1024));
  EXPECT_EQ(p[1027], crc >> 8);
  EXPECT_EQ(p[1028], crc & 0xFF);
  EXPECT_EQ(xmodem::Packet(1, core::AsBytes(one))[2], 254);
}

}  // namespace
}  // namespace dv::device
