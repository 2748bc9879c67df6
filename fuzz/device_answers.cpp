// What a device sends: bytes read as the answer to a command, line by line
// under the link's rules, and the answer's lines given to every parser.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/link.h"

namespace {

// A port whose device sends the fuzzer's bytes once, then nothing.
class BytesPort final : public dv::platform::SerialPort {
 public:
  BytesPort(const std::uint8_t* data, std::size_t size) : data_(data, data + size) {}
  dv::Result<std::size_t> Read(std::span<std::uint8_t> out, std::chrono::milliseconds) override {
    const std::size_t n = std::min(out.size(), data_.size() - at_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    if (n == 0) return dv::Fail(dv::platform::kPortClosed);  // the end of the input ends the exchange
    return n;
  }
  dv::Result<void> Write(std::span<const std::uint8_t>, Deadline) override { return {}; }
  dv::Result<void> Discard() override { return {}; }
  dv::Result<void> Close() override { return {}; }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dv::device::AtClient client(std::make_unique<BytesPort>(data, size), dv::plainlog::Logger::Discard());
  auto lines = client.DoCommand("AT+LIST?", std::chrono::seconds(10));
  if (!lines) return 0;
  const std::string nonce(32, '0');
  (void)dv::device::ParseHello(*lines, nonce);
  (void)dv::device::ParseList(*lines);
  (void)dv::device::ParseOTA(*lines);
  (void)dv::device::CheckPong(*lines, "00000000");
  (void)dv::device::CheckTime(*lines, 60);
  (void)dv::device::CheckSetting(*lines, "TFTROTATE");
  (void)dv::device::CheckClockTheme(*lines);
  (void)dv::device::CheckClockRGB(*lines);
  (void)dv::device::CheckBatteryCapability(*lines);
  return 0;
}
