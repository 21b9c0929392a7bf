/*
 * Forwards lock calls to the standard mutexes, while attributes on the declarations let a static
 * analysis follow who holds what. The guard specializations in std store a reference or pointer to
 * the lock, so the lock must outlive its guard. Guards for Mutex reach the real std::mutex through
 * native() where the library insists on that type. SharedMutex has no such access, so its
 * movable-state guards, unique_lock and shared_lock, track ownership in a flag of their own.
 */
#pragma once
// The program's locks, annotated: each lock member is a Mutex or SharedMutex,
// its data says VELMOR_GUARDED_BY, a function (or a wait's predicate lambda)
// run under it says VELMOR_REQUIRES, and `make check` holds the code to that.
// The standard guards work unchanged (lock_guard, unique_lock, shared_lock,
// scoped_lock of two) through annotated specializations below; unique_lock<Mutex>
// passes as the unique_lock<std::mutex>& of condition variables and Clock waits.

#include "core/thread_annotations.h"

#include <mutex>
#include <shared_mutex>

namespace velmor::core {

class VELMOR_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VELMOR_ACQUIRE() { mu_.lock(); }
  void unlock() VELMOR_RELEASE() { mu_.unlock(); }
  bool try_lock() VELMOR_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds the lock (a callback run under it).
  void assert_held() const VELMOR_ASSERT_CAPABILITY(this) {}

  // Locking through this reference bypasses the annotated methods, so whoever uses it must declare
  // the effect itself, as scoped_lock and unique_lock below do.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Exclusive and shared holds are separate: each must be released by its own kind of unlock, since
// mixing them is undefined for std::shared_mutex.
class VELMOR_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() VELMOR_ACQUIRE() { mu_.lock(); }
  void unlock() VELMOR_RELEASE() { mu_.unlock(); }
  bool try_lock() VELMOR_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() VELMOR_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() VELMOR_RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() VELMOR_TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

 private:
  std::shared_mutex mu_;
};

}  // namespace velmor::core

// Specializations for our own lock types, which the standard allows; the
// bodies are opaque to the analysis, their declarations say what they do.
namespace std {

template <>
class VELMOR_SCOPED_CAPABILITY lock_guard<velmor::core::Mutex> {
 public:
  using mutex_type = velmor::core::Mutex;
  explicit lock_guard(mutex_type& m) VELMOR_ACQUIRE(m) VELMOR_NO_THREAD_SAFETY_ANALYSIS : m_(m) { m_.lock(); }
  // The caller already holds m and hands it over: the destructor unlocks it, so the caller must
  // not.
  lock_guard(mutex_type& m, adopt_lock_t) VELMOR_REQUIRES(m) : m_(m) {}
  ~lock_guard() VELMOR_RELEASE() VELMOR_NO_THREAD_SAFETY_ANALYSIS { m_.unlock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  mutex_type& m_;
};

template <>
class VELMOR_SCOPED_CAPABILITY lock_guard<velmor::core::SharedMutex> {
 public:
  using mutex_type = velmor::core::SharedMutex;
  explicit lock_guard(mutex_type& m) VELMOR_ACQUIRE(m) VELMOR_NO_THREAD_SAFETY_ANALYSIS : m_(m) { m_.lock(); }
  ~lock_guard() VELMOR_RELEASE() VELMOR_NO_THREAD_SAFETY_ANALYSIS { m_.unlock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  mutex_type& m_;
};

// Covers exactly two Mutex objects; another number or mix of lock types would pick the standard
// template, which has no annotations.
template <>
class VELMOR_SCOPED_CAPABILITY scoped_lock<velmor::core::Mutex, velmor::core::Mutex> {
 public:
  scoped_lock(velmor::core::Mutex& a, velmor::core::Mutex& b) VELMOR_ACQUIRE(a, b) VELMOR_NO_THREAD_SAFETY_ANALYSIS
      : a_(a), b_(b) {
    // std::lock acquires both with deadlock avoidance, so threads naming the same pair in opposite
    // order cannot block each other for good. a and b must be different mutexes.
    std::lock(a_.native(), b_.native());
  }
  ~scoped_lock() VELMOR_RELEASE() VELMOR_NO_THREAD_SAFETY_ANALYSIS {
    a_.unlock();
    b_.unlock();
  }
  scoped_lock(const scoped_lock&) = delete;
  scoped_lock& operator=(const scoped_lock&) = delete;

 private:
  velmor::core::Mutex& a_;
  velmor::core::Mutex& b_;
};

// Holds a std::unique_lock on the native mutex, which condition variables take.
template <>
class VELMOR_SCOPED_CAPABILITY unique_lock<velmor::core::Mutex> {
 public:
  using mutex_type = velmor::core::Mutex;
  // inner_ does the locking in its own constructor; m_ is kept so that mutex() can return the
  // annotated type.
  explicit unique_lock(mutex_type& m) VELMOR_ACQUIRE(m) VELMOR_NO_THREAD_SAFETY_ANALYSIS : m_(&m),
                                                                                           inner_(m.native()) {}
  // Starts without the lock; the guarded data may be touched only after lock().
  unique_lock(mutex_type& m, defer_lock_t) noexcept VELMOR_EXCLUDES(m) : m_(&m), inner_(m.native(), defer_lock) {}
  unique_lock(mutex_type& m, adopt_lock_t) VELMOR_REQUIRES(m) : m_(&m), inner_(m.native(), adopt_lock) {}
  // The body is empty because inner_'s destructor unlocks, and only if it owns the mutex at that
  // moment.
  ~unique_lock() VELMOR_RELEASE() VELMOR_NO_THREAD_SAFETY_ANALYSIS {}
  unique_lock(const unique_lock&) = delete;
  unique_lock& operator=(const unique_lock&) = delete;

  // inner_ also checks use: locking while already owning, or unlocking while not owning, throws
  // std::system_error.
  void lock() VELMOR_ACQUIRE() VELMOR_NO_THREAD_SAFETY_ANALYSIS { inner_.lock(); }
  void unlock() VELMOR_RELEASE() VELMOR_NO_THREAD_SAFETY_ANALYSIS { inner_.unlock(); }
  bool owns_lock() const noexcept { return inner_.owns_lock(); }
  explicit operator bool() const noexcept { return inner_.owns_lock(); }
  mutex_type* mutex() const noexcept { return m_; }

  // Lets a condition variable release and retake the same native mutex during a wait. Ownership is
  // recorded only in inner_, so owns_lock() stays right afterwards.
  operator unique_lock<std::mutex>&() noexcept { return inner_; }

 private:
  mutex_type* m_;
  unique_lock<std::mutex> inner_;
};

template <>
class VELMOR_SCOPED_CAPABILITY unique_lock<velmor::core::SharedMutex> {
 public:
  using mutex_type = velmor::core::SharedMutex;
  // Setting owns_ before the lock is taken does no harm: if lock() throws, the constructor fails
  // and the destructor does not run.
  explicit unique_lock(mutex_type& m) VELMOR_ACQUIRE(m) VELMOR_NO_THREAD_SAFETY_ANALYSIS : m_(m), owns_(true) {
    m_.lock();
  }
  unique_lock(mutex_type& m, defer_lock_t) noexcept VELMOR_EXCLUDES(m) : m_(m), owns_(false) {}
  ~unique_lock() VELMOR_RELEASE() VELMOR_NO_THREAD_SAFETY_ANALYSIS {
    // After an early unlock() the flag is false, which prevents a second unlock here.
    if (owns_) m_.unlock();
  }
  unique_lock(const unique_lock&) = delete;
  unique_lock& operator=(const unique_lock&) = delete;

  void lock() VELMOR_ACQUIRE() VELMOR_NO_THREAD_SAFETY_ANALYSIS {
    // The flag changes only after the lock succeeds, so a throwing lock() leaves nothing for the
    // destructor to release. There is no check for owning already, so call this only while owns_
    // is false.
    m_.lock();
    owns_ = true;
  }
  void unlock() VELMOR_RELEASE() VELMOR_NO_THREAD_SAFETY_ANALYSIS {
    // Call only while owns_ is true; unlocking a mutex that is not held is undefined.
    m_.unlock();
    owns_ = false;
  }
  bool owns_lock() const noexcept { return owns_; }
  explicit operator bool() const noexcept { return owns_; }

 private:
  mutex_type& m_;
  bool owns_;
};

// The reader's guard: several threads may hold one on the same SharedMutex at once, so it permits
// reading the guarded data but not changing it.
template <>
class VELMOR_SCOPED_CAPABILITY shared_lock<velmor::core::SharedMutex> {
 public:
  using mutex_type = velmor::core::SharedMutex;
  explicit shared_lock(mutex_type& m) VELMOR_ACQUIRE_SHARED(m) VELMOR_NO_THREAD_SAFETY_ANALYSIS : m_(m), owns_(true) {
    m_.lock_shared();
  }
  shared_lock(mutex_type& m, defer_lock_t) noexcept VELMOR_EXCLUDES(m) : m_(m), owns_(false) {}
  ~shared_lock() VELMOR_RELEASE() VELMOR_NO_THREAD_SAFETY_ANALYSIS {
    // Has to be the shared form, to match lock_shared() in the constructor and in lock().
    if (owns_) m_.unlock_shared();
  }
  shared_lock(const shared_lock&) = delete;
  shared_lock& operator=(const shared_lock&) = delete;

  void lock() VELMOR_ACQUIRE_SHARED() VELMOR_NO_THREAD_SAFETY_ANALYSIS {
    m_.lock_shared();
    owns_ = true;
  }
  void unlock() VELMOR_RELEASE() VELMOR_NO_THREAD_SAFETY_ANALYSIS {  // the guard itself counts as exclusive
    m_.unlock_shared();
    owns_ = false;
  }
  bool owns_lock() const noexcept { return owns_; }
  explicit operator bool() const noexcept { return owns_; }

 private:
  mutex_type& m_;
  bool owns_;
};

}  // namespace std
