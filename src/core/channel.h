// Channel<T>: a bounded queue between one or more producers and a consumer.
//
// Producers never wait: TrySend reports a full or closed queue at once, and the
// producer decides what to do (the system closes a full subscriber queue, or drops
// the notice). The consumer waits in Receive until an item arrives, the queue is
// closed and drained, or its stop token is triggered.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace dv::core {

enum class SendResult { kSent, kFull, kClosed };

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  SendResult TrySend(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return SendResult::kClosed;
      if (items_.size() >= capacity_) return SendResult::kFull;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return SendResult::kSent;
  }

  // Items already queued stay receivable; later sends fail.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // The next item; empty when the queue is closed and drained, or when `stop`
  // was triggered.
  std::optional<T> Receive(std::stop_token stop) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, stop, [this] { return !items_.empty() || closed_; });
    return PopLocked();
  }

  template <typename Rep, typename Period>
  std::optional<T> ReceiveFor(std::stop_token stop, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    ready_.wait_for(lock, stop, timeout, [this] { return !items_.empty() || closed_; });
    return PopLocked();
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace dv::core
