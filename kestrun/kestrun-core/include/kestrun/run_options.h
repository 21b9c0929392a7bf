#pragma once
// Options fixed when a run starts.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kestrun/async.h"
#include "kestrun/middleware.h"
#include "kestrun/request.h"
#include "kestrun/uuid.h"

namespace kestrun {

struct RunOptions {
  // Copied into every request of the run.
  std::optional<SystemValue> system;
  MiddlewareChain middlewares;
  // Wall-clock limit of the whole run.
  std::optional<Duration> time_limit;
  // Steps the run may start; the step whose index equals this is not started.
  std::size_t max_iterations = 10;
  // The caller's token; cancelling it stops the run.
  std::optional<CancellationToken> cancel;
  std::uint32_t max_tokens = 4096;
  // Drawn at random when absent.
  std::optional<Uuid> run_id;
};

}  // namespace kestrun
