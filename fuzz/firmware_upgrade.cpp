// What a firmware upgrade reads from outside: an uploaded image, and the
// bytes a device sends during and after a transfer (control bytes, result
// lines). The first input byte picks which.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/firmware.h"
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
    if (n == 0) return dv::Fail(dv::platform::kPortClosed);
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
  if (size == 0) return 0;
  const std::uint8_t which = data[0] % 3;
  ++data;
  --size;
  if (which == 0) {
    (void)dv::device::ParseFirmware(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
  }
  dv::device::AtClient client(std::make_unique<BytesPort>(data, size), dv::plainlog::Logger::Discard());
  if (which == 1) {
    if (auto lines = client.OTATerminal(std::chrono::seconds(10))) (void)dv::device::ParseOTA(*lines);
  } else {
    // A transfer of three blocks against whatever the device answers.
    const std::string image(3000, 'x');
    (void)client.UploadXMODEM({}, image, nullptr);
  }
  return 0;
}
