/*
 * Guards one shared runtime pointer with a mutex and lets readers wait on a condition variable
 * while a set-up is under way. A set-up must call put before end_setup, or the woken waiters find
 * the slot still empty.
 */
#include "python_runtime/slot.h"

namespace velmor::python_runtime {

std::shared_ptr<const PythonRuntime> PythonRuntimeSlot::get() const {
  std::lock_guard lock(mu_);
  return runtime_;
}

void PythonRuntimeSlot::put(std::shared_ptr<const PythonRuntime> runtime) {
  std::lock_guard lock(mu_);
  runtime_ = std::move(runtime);
}

void PythonRuntimeSlot::begin_setup() {
  std::lock_guard lock(mu_);
  setting_up_ = true;
}

void PythonRuntimeSlot::end_setup() {
  {
    std::lock_guard lock(mu_);
    setting_up_ = false;
  }
  set_up_.notify_all();
}

std::shared_ptr<const PythonRuntime> PythonRuntimeSlot::get_when_set_up(const core::CancellationToken& cancel) const {
  // Registered before the lock: a token cancelled already calls back at once.
  auto wake = cancel.on_cancel([this] {
    // Taking the lock keeps the wake-up from falling between a waiter's test of the condition and
    // its sleep, where it would be lost.
    std::lock_guard g(mu_);
    set_up_.notify_all();
  });
  std::unique_lock lock(mu_);
  set_up_.wait(lock, [&]() VELMOR_REQUIRES(mu_) { return !setting_up_ || cancel.is_cancelled(); });
  return runtime_;
}

core::Result<core::SemaphorePermit> PythonRuntimeSlot::script_turn(const core::CancellationToken& cancel) {
  return turn_.acquire(cancel);
}

}  // namespace velmor::python_runtime
