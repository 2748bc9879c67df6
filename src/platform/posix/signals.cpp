#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <thread>

namespace dv::platform {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::mutex g_mu;
std::jthread g_watcher;

// Blocks the stop signals before any of the program's own code runs, static
// initialisers included: an agent may signal a hook process that has only just
// started, and a signal that arrives before the block ends the process with its
// event unsent. Pulled into every program that blocks them in main too.
void BlockStopSignalsAtStart(int, char**, char**) {
  const sigset_t set = StopSet();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}
__attribute__((section(".preinit_array"), used)) void (*const g_block_at_start)(int, char**, char**) =
    BlockStopSignalsAtStart;

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchStopSignals(std::stop_source stop) {
  std::lock_guard lock(g_mu);
  g_watcher = std::jthread([stop](std::stop_token token) mutable {
    const sigset_t set = StopSet();
    const timespec tick{0, 100'000'000};
    while (!token.stop_requested()) {
      if (sigtimedwait(&set, nullptr, &tick) > 0) {
        stop.request_stop();
        return;
      }
    }
  });
}

void StopWatching() {
  std::lock_guard lock(g_mu);
  if (g_watcher.joinable()) {
    g_watcher.request_stop();
    g_watcher.join();
  }
}

}  // namespace dv::platform
