#pragma once
// CancellationToken: a shared flag that every wait observes. Cancellation
// reaches a blocked operation through callbacks registered with on_cancel()
// (abort a transfer, kill a child process, wake a condition).

#include "core/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace velmor::core {

class Clock;
Clock& system_clock();

namespace detail {
struct CancelState;
}

// Keeps a callback registered; unregisters on destruction. If the callback is
// running on another thread at that moment, the destructor waits for it to
// finish, so whatever the callback captured may be destroyed right after.
class [[nodiscard]] CancellationRegistration {
 public:
  CancellationRegistration() = default;
  CancellationRegistration(CancellationRegistration&& other) noexcept;
  CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
  CancellationRegistration(const CancellationRegistration&) = delete;
  CancellationRegistration& operator=(const CancellationRegistration&) = delete;
  ~CancellationRegistration();

  // Unregisters now (same guarantees as the destructor).
  void reset();

 private:
  friend class CancellationToken;
  CancellationRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}

  std::shared_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

// Cheap to copy: copies share one state. All members are thread-safe.
class CancellationToken {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  // A new token, not cancelled, with no parent.
  CancellationToken();
  // A token that is never cancelled; cancel() on it does nothing.
  static CancellationToken none();

  // Idempotent. Runs the registered callbacks (once each) on this thread,
  // outside internal locks, then cancels the children.
  void cancel() const;
  bool is_cancelled() const;

  // A token cancelled when this one is; cancelling the child leaves this one
  // alone. The child of none() is a fresh independent token.
  CancellationToken child() const;

  // Registers `callback` to run once on cancellation. Runs it at once (on this
  // thread) when already cancelled; never runs it for none().
  CancellationRegistration on_cancel(std::function<void()> callback) const;

  // Blocks until cancelled or `deadline` (in `clock`'s time) passes.
  // Returns true when cancelled.
  bool wait(Clock& clock, time_point deadline) const;
  bool wait_for(Clock& clock, duration timeout) const;
  // Blocks until cancelled (forever for none()).
  void wait() const;

  // ok() or an Error of kind Cancelled with message "cancelled".
  Status check() const;

  // True when both share one state.
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) {
    return a.state_ == b.state_;
  }

 private:
  explicit CancellationToken(std::shared_ptr<detail::CancelState> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::CancelState> state_;  // null for none()
};

// The Error that cancelled operations return (kind Cancelled).
Error cancelled_error();

}  // namespace velmor::core
