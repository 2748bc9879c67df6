// The XMODEM-1K sender against a receiver we did not write: lrzsz's `rx`,
// behind the relay of tests/support/rx_relay.h.
#include <gtest/gtest.h>

#include <atomic>

#include "../../support/rx_relay.h"
#include "../../support/temp_dir.h"
#include "device/link.h"

namespace dv::device {
namespace {

using dv::testing::HaveRx;
using dv::testing::Receiver;

std::string EveryByte(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
  return s;
}

std::string Padded(const std::string& image) {
  std::string p = image;
  p.resize((image.size() + 1023) / 1024 * 1024, '\x1a');
  return p;
}

TEST(XmodemWithRx, ImagesArriveWholeAndPadded) {
  if (!HaveRx()) GTEST_SKIP() << "lrzsz's rx is not installed";
  for (const std::size_t size : {std::size_t{1}, std::size_t{1024}, std::size_t{1025}, std::size_t{4 << 20}}) {
    SCOPED_TRACE(size);
    dv::testing::TempDir dir;
    Receiver rx(dir.path());
    ASSERT_TRUE(rx.ok());
    auto client = OpenPort(rx.port(), plainlog::Logger::Discard());
    ASSERT_TRUE(client) << client.error().message();
    const std::string image = EveryByte(size);
    std::uint64_t last = 0;
    auto sent = (*client)->UploadXMODEM({}, image, [&](std::uint64_t n) { last = n; });
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(last, size);
    EXPECT_EQ(rx.Wait(), 0);
    EXPECT_EQ(dv::testing::Slurp(dir / "image.bin"), Padded(image));
  }
}

TEST(XmodemWithRx, DamagedPacketsAreSentAgain) {
  if (!HaveRx()) GTEST_SKIP() << "lrzsz's rx is not installed";
  dv::testing::TempDir dir;
  Receiver rx(dir.path(), {"--errors", "3000"});
  auto client = OpenPort(rx.port(), plainlog::Logger::Discard());
  ASSERT_TRUE(client);
  const std::string image = EveryByte(4000);
  auto sent = (*client)->UploadXMODEM({}, image, nullptr);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(rx.Wait(), 0);
  EXPECT_EQ(dv::testing::Slurp(dir / "image.bin"), Padded(image));
}

TEST(XmodemWithRx, AReceiverThatGivesUpCancels) {
  if (!HaveRx()) GTEST_SKIP() << "lrzsz's rx is not installed";
  dv::testing::TempDir dir;
  Receiver rx(dir.path());
  auto client = OpenPort(rx.port(), plainlog::Logger::Discard());
  ASSERT_TRUE(client);
  const std::string image = EveryByte(4 << 20);
  std::atomic<bool> terminated = false;
  auto sent = (*client)->UploadXMODEM({}, image, [&](std::uint64_t n) {
    if (n >= 64 * 1024 && !terminated.exchange(true)) rx.Terminate();
  });
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "device cancelled OTA transfer");
}

}  // namespace
}  // namespace dv::device
