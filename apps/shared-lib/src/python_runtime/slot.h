#pragma once
// The application's one Python runtime handle. Taking and replacing the
// handle is a short lock; running a script is a separate, FIFO, one-at-a-time
// turn, so replacing the handle never waits for a running script and a
// script keeps the handle it started with.

#include "core/cancellation.h"
#include "core/mutex.h"
#include "core/result.h"
#include "core/semaphore.h"
#include "python_runtime/runner.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace velmor::python_runtime {

class PythonRuntimeSlot {
 public:
  PythonRuntimeSlot() = default;
  PythonRuntimeSlot(const PythonRuntimeSlot&) = delete;
  PythonRuntimeSlot& operator=(const PythonRuntimeSlot&) = delete;

  // Empty until a set-up succeeded.
  std::shared_ptr<const PythonRuntime> get() const;
  void put(std::shared_ptr<const PythonRuntime> runtime);

  // A set-up runs in the background from begin_setup() until end_setup();
  // meanwhile get_when_set_up() waits for it (or for `cancel`), so a tool
  // called early finds the runtime instead of none.
  void begin_setup();
  void end_setup();
  std::shared_ptr<const PythonRuntime> get_when_set_up(const core::CancellationToken& cancel) const;

  // The turn to run one script; held until the permit is dropped.
  core::Result<core::SemaphorePermit> script_turn(const core::CancellationToken& cancel);

 private:
  mutable core::Mutex mu_;
  std::shared_ptr<const PythonRuntime> runtime_ VELMOR_GUARDED_BY(mu_);
  mutable std::condition_variable set_up_;
  bool setting_up_ VELMOR_GUARDED_BY(mu_) = false;
  core::Semaphore turn_{1};
};

}  // namespace velmor::python_runtime
