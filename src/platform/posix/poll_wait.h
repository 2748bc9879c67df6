// The time left until a deadline in the form poll takes it.
#pragma once

#include <algorithm>
#include <chrono>

namespace dv::platform {

// Milliseconds until `deadline`, rounded up so that a wait never ends just
// before it; 0 once it has passed; -1 (no limit) for the largest time point.
inline int PollMillis(std::chrono::steady_clock::time_point deadline) {
  if (deadline == std::chrono::steady_clock::time_point::max()) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

}  // namespace dv::platform
