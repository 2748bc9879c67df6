// Threads owned by one object. Each thread runs its work and then marks itself
// finished; finished threads are joined when the next one starts, and the rest
// by JoinAll (or the destructor), so none is ever detached. When the work ends
// is the owner's business (a counter, a stop token): JoinAll only waits for the
// threads' last steps, and must not run while another thread calls Start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace dv::core {

// Runs `pass` every `interval` until `stop`, the first time one interval from
// now. Like a ticker, a pass that runs long is followed at once by the next,
// and the ticks it missed beyond that one are dropped, not piled up.
template <typename F>
void Every(std::stop_token stop, std::chrono::nanoseconds interval, F pass) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  auto next = std::chrono::steady_clock::now() + interval;
  while (!wake.wait_until(lock, stop, next, [] { return false; }) && !stop.stop_requested()) {
    pass();
    next += interval;
    if (const auto now = std::chrono::steady_clock::now(); next <= now) next = now;
  }
}

// A stop token that fires when `outer` does or after `limit`, whichever comes
// first: one bound on a piece of work that calls many things taking a token.
class Limited {
 public:
  Limited(std::stop_token outer, std::chrono::nanoseconds limit)
      : follow_(std::move(outer), [this] { source_.request_stop(); }),
        timer_([this, limit](std::stop_token own) {
          std::mutex mu;
          std::unique_lock lock(mu);
          std::condition_variable_any cv;
          if (!cv.wait_for(lock, own, limit, [] { return false; }) && !own.stop_requested()) source_.request_stop();
        }) {}
  Limited(const Limited&) = delete;
  Limited& operator=(const Limited&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  // Whether the limit, not the outer token, ended the work.
  bool expired(const std::stop_token& outer) const { return source_.stop_requested() && !outer.stop_requested(); }

 private:
  std::stop_source source_;
  std::stop_callback<std::function<void()>> follow_;
  std::jthread timer_;
};

class ThreadSet {
 public:
  ThreadSet() = default;
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  ~ThreadSet() { JoinAll(); }

  template <typename F>
  void Start(F work) {
    std::list<std::thread> done;
    std::unique_lock lock(mu_);
    for (auto it : finished_) done.splice(done.end(), threads_, it);
    finished_.clear();
    threads_.emplace_back();
    const auto self = std::prev(threads_.end());
    // Started under the lock, so that the thread finds its own entry in place.
    *self = std::thread([this, self, work = std::move(work)]() mutable {
      work();
      std::lock_guard finish(mu_);
      finished_.push_back(self);
    });
    lock.unlock();
    for (auto& t : done) t.join();  // each has only its last unlock left to run
  }

  void JoinAll() {
    std::list<std::thread> all;
    {
      std::lock_guard lock(mu_);
      all.splice(all.end(), threads_);
    }
    for (auto& t : all) t.join();
    std::lock_guard lock(mu_);
    finished_.clear();  // entries of the threads just joined
  }

 private:
  std::mutex mu_;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> finished_;
};

}  // namespace dv::core
