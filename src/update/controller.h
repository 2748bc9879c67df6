// What the panel's update endpoints drive: the update manager, or a fake in
// tests.
#pragma once

#include <functional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "update/operation.h"

namespace dv::update {

// Start refused because this daemon cannot upgrade itself; the panel answers 422.
inline constexpr ErrorCode kUnsupported{"automatic update unsupported"};

// Hands over to the updater; called after the answer has reached the client.
// Only the first call counts; without one the operation fails after 10 s.
using Begin = std::function<void()>;

struct Started {
  Operation Op;
  Begin begin;
};

class Controller {
 public:
  virtual ~Controller() = default;
  virtual View Snapshot() = 0;
  // The view after the check, and the check's failure if any.
  virtual std::pair<View, Result<void>> Check(std::stop_token stop) = 0;
  virtual Result<Started> Start(std::stop_token stop, std::string_view target_version) = 0;
};

}  // namespace dv::update
