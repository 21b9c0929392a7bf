#pragma once
// Retries of model calls that the model adapter classed as transient.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "kestrun/async.h"
#include "kestrun/errors.h"
#include "kestrun/expected.h"
#include "kestrun/model.h"

namespace kestrun {

struct RetryPolicy {
  // Total calls, the first included; 0 counts as 1.
  std::uint32_t max_attempts = 4;
  // Wait before the first retry when the provider named none.
  Duration initial_delay = std::chrono::seconds(1);
  // Ceiling of the computed waits (a provider's own wait is not capped).
  Duration max_delay = std::chrono::seconds(20);
  // Adds up to a tenth of the wait.
  bool jitter = true;
};

// The wait after the `failures`-th failure (counting from 1), before jitter.
Duration retry_base_delay(const RetryPolicy& policy, std::uint32_t failures, const ModelError& error);

// Adds `variation` modulo a tenth of the wait (saturating); waits under 10ns are unchanged.
Duration add_jitter(Duration wait, std::uint64_t variation);

// Calls the model, retrying transient failures under `policy`. Waits on
// `clock`; the jitter's variation is the sub-second part of clock.system_now()
// in nanoseconds (nothing is added before the Unix epoch). A cancelled wait
// ends the routine with the last failure.
Expected<std::unique_ptr<ModelStream>, ModelError> retry_with_backoff(Model& model, const ModelRequest& request,
                                                                      const RetryPolicy& policy, Clock& clock,
                                                                      const CancellationToken& cancel);

}  // namespace kestrun
