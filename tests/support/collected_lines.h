// A log line writer that keeps every line, for tests that look at what was logged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "plainlog/log.h"

namespace dv::testing {

class CollectedLines final : public plainlog::LineWriter {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  // Lines containing `text`.
  std::vector<std::string> Matching(std::string_view text) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  std::mutex mu;
  std::vector<std::string> lines;
};

}  // namespace dv::testing
