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

core::Result<core::SemaphorePermit> PythonRuntimeSlot::script_turn(const core::CancellationToken& cancel) {
  return turn_.acquire(cancel);
}

}  // namespace velmor::python_runtime
