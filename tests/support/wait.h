// Waiting in tests on a condition rather than for a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace dv::testing {

// Polls `ready` until it answers true or `timeout` passes; answers its last value.
// The bound only catches a hang: a condition that holds returns at once.
template <typename Ready>
bool WaitUntil(Ready ready, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace dv::testing
