#pragma once
// Channel<T>: a multi-producer multi-consumer FIFO queue, bounded or
// unbounded, that can be closed. After close() senders fail at once and
// receivers drain what is left, then see Closed.

#include "core/clock.h"
#include "core/mutex.h"

#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace velmor::core {

enum class ChannelStatus {
  Ok,
  Closed,     // closed (and, for receivers, drained)
  Cancelled,
  TimedOut,
  Full,       // try_send only
  Empty,      // try_recv only
};

template <class T>
struct Received {
  ChannelStatus status = ChannelStatus::Empty;
  std::optional<T> value;  // set exactly when status is Ok

  bool ok() const { return status == ChannelStatus::Ok; }
  explicit operator bool() const { return ok(); }
  T& operator*() { return *value; }
  T* operator->() { return &*value; }
};

template <class T>
class Channel {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  // Unbounded.
  Channel() : Channel(kUnbounded) {}
  explicit Channel(Clock& clock) : Channel(kUnbounded, clock) {}
  // Bounded to `capacity` items (at least 1).
  explicit Channel(std::size_t capacity, Clock& clock = system_clock())
      : capacity_(capacity == 0 ? 1 : capacity), clock_(clock) {}

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while the channel is full. `value` is moved from only on Ok.
  ChannelStatus send(T&& value, const CancellationToken& token = CancellationToken::none(),
                     Clock::time_point deadline = Clock::never()) {
    std::unique_lock lock(mu_);
    WaitStatus s = clock_.wait_until(cond_, lock, deadline, token,
                                     [&]() VELMOR_REQUIRES(mu_) { return closed_ || items_.size() < capacity_; });
    if (s == WaitStatus::Cancelled) return ChannelStatus::Cancelled;
    if (s == WaitStatus::TimedOut) return ChannelStatus::TimedOut;
    if (closed_) return ChannelStatus::Closed;
    items_.push_back(std::move(value));
    lock.unlock();
    cond_.notify_all();
    return ChannelStatus::Ok;
  }
  ChannelStatus send(const T& value, const CancellationToken& token = CancellationToken::none(),
                     Clock::time_point deadline = Clock::never()) {
    T copy = value;
    return send(std::move(copy), token, deadline);
  }

  // Ok, Full or Closed; never blocks. `value` is moved from only on Ok.
  ChannelStatus try_send(T&& value) {
    std::unique_lock lock(mu_);
    if (closed_) return ChannelStatus::Closed;
    if (items_.size() >= capacity_) return ChannelStatus::Full;
    items_.push_back(std::move(value));
    lock.unlock();
    cond_.notify_all();
    return ChannelStatus::Ok;
  }
  ChannelStatus try_send(const T& value) {
    T copy = value;
    return try_send(std::move(copy));
  }

  // The next item; empty once the channel is closed and drained.
  std::optional<T> recv() { return recv(CancellationToken::none()).value; }

  // The next item, or why there is none: Closed (closed and drained),
  // Cancelled or TimedOut.
  Received<T> recv(const CancellationToken& token, Clock::time_point deadline = Clock::never()) {
    std::unique_lock lock(mu_);
    WaitStatus s = clock_.wait_until(cond_, lock, deadline, token,
                                     [&]() VELMOR_REQUIRES(mu_) { return closed_ || !items_.empty(); });
    if (s == WaitStatus::Cancelled) return {ChannelStatus::Cancelled, std::nullopt};
    if (s == WaitStatus::TimedOut) return {ChannelStatus::TimedOut, std::nullopt};
    return take(lock);
  }

  // Ok, Empty or Closed; never blocks.
  Received<T> try_recv() {
    std::unique_lock lock(mu_);
    return take(lock);
  }

  // Wakes every blocked sender and receiver. Idempotent.
  void close() {
    {
      std::lock_guard g(mu_);
      closed_ = true;
    }
    cond_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard g(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard g(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }
  Clock& clock() const { return clock_; }

 private:
  Received<T> take(std::unique_lock<std::mutex>& lock) VELMOR_REQUIRES(mu_) {
    if (items_.empty()) {
      return {closed_ ? ChannelStatus::Closed : ChannelStatus::Empty, std::nullopt};
    }
    Received<T> r{ChannelStatus::Ok, std::move(items_.front())};
    items_.pop_front();
    lock.unlock();
    cond_.notify_all();  // room for a blocked sender
    return r;
  }

  const std::size_t capacity_;
  Clock& clock_;
  mutable Mutex mu_;
  Condition cond_;
  std::deque<T> items_ VELMOR_GUARDED_BY(mu_);
  bool closed_ VELMOR_GUARDED_BY(mu_) = false;
};

}  // namespace velmor::core
