#pragma once
// OnceCell<T>: a value set at most once, thread-safe. Concurrent callers of
// get_or_init wait while one of them runs the initializer. An initializer
// that fails (Result error or exception) leaves the cell empty, and the next
// caller tries again.

#include "core/mutex.h"
#include "core/result.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmor::core {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // Null while empty (or still initializing).
  T* get() {
    std::lock_guard g(mu_);
    return value_ ? &*value_ : nullptr;
  }
  const T* get() const {
    std::lock_guard g(mu_);
    return value_ ? &*value_ : nullptr;
  }

  // `init` returns T.
  template <class F>
  T& get_or_init(F&& init) {
    Result<T*> r = get_or_try_init([&]() -> Result<T> { return std::forward<F>(init)(); });
    return **r;  // cannot fail: init returned a T
  }

  // `init` returns Result<T>; its error is returned and the cell stays empty.
  template <class F>
  Result<T*> get_or_try_init(F&& init) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&]() VELMOR_REQUIRES(mu_) { return value_.has_value() || !initializing_; });
    if (value_) return &*value_;
    initializing_ = true;
    lock.unlock();
    std::optional<Result<T>> r;
    try {
      r.emplace(std::forward<F>(init)());
    } catch (...) {
      finish(std::nullopt);
      throw;
    }
    if (!r->ok()) {
      finish(std::nullopt);
      return std::move(*r).error();
    }
    return finish(std::move(*r).value());
  }

  // Sets the value unless one is set or being initialized; true when set.
  bool set(T value) {
    std::lock_guard g(mu_);
    if (value_ || initializing_) return false;
    value_.emplace(std::move(value));
    return true;
  }

 private:
  T* finish(std::optional<T> v) {
    T* out = nullptr;
    {
      std::lock_guard g(mu_);
      initializing_ = false;
      if (v) {
        value_.emplace(std::move(*v));
        out = &*value_;
      }
    }
    changed_.notify_all();
    return out;
  }

  mutable Mutex mu_;
  std::condition_variable changed_;
  std::optional<T> value_ VELMOR_GUARDED_BY(mu_);
  bool initializing_ VELMOR_GUARDED_BY(mu_) = false;
};

}  // namespace velmor::core
