#pragma once
// The application-wide slot of the prepared Python runtime: empty until the
// set-up succeeds, so tools built at start-up see a runtime stored later.

#include "python_runtime/runner.h"

#include <memory>
#include <mutex>

namespace velmor::python_runtime {

class PythonRuntimeSlot {
 public:
  std::shared_ptr<const PythonRuntime> get() const {
    std::lock_guard lock(mu_);
    return runtime_;
  }
  void set(std::shared_ptr<const PythonRuntime> runtime) {
    std::lock_guard lock(mu_);
    runtime_ = std::move(runtime);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const PythonRuntime> runtime_;
};

}  // namespace velmor::python_runtime
