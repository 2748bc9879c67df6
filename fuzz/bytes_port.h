// A serial port whose device sends the fuzzer's bytes once, then nothing: the
// end of the input ends the exchange (as a closed port).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/serial.h"

namespace dv::fuzzing {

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

}  // namespace dv::fuzzing
