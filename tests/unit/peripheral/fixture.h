// What the collector's tests share: a log that keeps its lines, a scanner the
// test scripts, and devices as a scan reports them.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "peripheral/peripheral.h"
#include "plainlog/log.h"

namespace dv::peripheral {

// Devices in failure messages, as the panel would read them.
inline void PrintTo(const Device& d, std::ostream* os) { *os << core::ToJSONText(d); }

}  // namespace dv::peripheral

namespace dv::peripheral::testing {

class CollectWriter final : public plainlog::LineWriter {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // The lines holding `text`.
  int Count(std::string_view text) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(
        lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  // The lines without their time, in order.
  std::vector<std::string> Bodies() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.substr(l.find("] ") + 2));
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class FakeScanner final : public Scanner {
 public:
  using Answer = std::function<Result<std::vector<Device>>(std::stop_token)>;

  Result<std::vector<Device>> Scan(std::stop_token stop) override {
    ++calls;
    Answer answer;
    {
      std::lock_guard lock(mu_);
      answer = answer_;
    }
    return answer(stop);
  }
  void Set(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  void Returns(std::vector<Device> devices) {
    Set([devices](std::stop_token) -> Result<std::vector<Device>> { return devices; });
  }
  void FailWith(std::string text) {
    Set([text](std::stop_token) -> Result<std::vector<Device>> { return Fail(text); });
  }

  std::atomic<int> calls{0};

 private:
  std::mutex mu_;
  Answer answer_ = [](std::stop_token) -> Result<std::vector<Device>> { return std::vector<Device>{}; };
};

inline Device Scanned(
    std::string id, std::string name, std::string kind, std::optional<int> battery = {}, std::string source = "") {
  Device d;
  d.ID = std::move(id);
  d.Name = std::move(name);
  d.Kind = std::move(kind);
  d.Connected = true;
  d.BatteryPercent = battery;
  d.BatterySource = std::move(source);
  return d;
}

}  // namespace dv::peripheral::testing
