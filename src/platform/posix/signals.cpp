/*
 * Turns SIGINT and SIGTERM into a stop request. The signals are blocked, and a watcher thread
 * takes them with sigtimedwait and requests stop on the given source.
 */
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

// Serialises starting and joining the one watcher thread.
std::mutex g_mu;
std::jthread g_watcher;

}  // namespace

void BlockStopSignalsAtStart(int, char**, char**) {
  const sigset_t set = StopSet();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void BlockStopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchStopSignals(std::stop_source stop) {
  std::lock_guard lock(g_mu);
  g_watcher = std::jthread([stop](std::stop_token token) mutable {
    const sigset_t set = StopSet();
    // The 100 ms wait lets the loop notice StopWatching's request promptly; the thread ends after
    // the first signal.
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
