/*
 * Counts tool calls per run under a lock and stops a run that goes over the cap; both ways a run
 * can end erase its count, so the map holds only unfinished runs.
 */
#include "kestrun/max_tool_calls.h"

namespace kestrun {

ToolCallDecision MaxToolCallsMiddleware::before_tool_call(const Uuid& run_id, const Uuid&, const std::string&,
                                                          const nlohmann::json&, const CancellationToken&) {
  std::uint64_t n;
  {
    std::lock_guard lock(mu_);
    n = ++counts_[run_id];
  }
  // With a cap of 3, calls 1 to 3 proceed and the 4th stops the run.
  if (cap_ < n) {
    return ToolCallDecision::stop("max-tool-calls: tool call #" + std::to_string(n) + " exceeds cap of " +
                                  std::to_string(cap_) + " per run");
  }
  return ToolCallDecision::proceed();
}

void MaxToolCallsMiddleware::on_run_finished(const Uuid& run_id, const StopReason&, const RunUsage&,
                                             const std::vector<AgentMessage>&) {
  std::lock_guard lock(mu_);
  counts_.erase(run_id);
}

void MaxToolCallsMiddleware::on_run_error(const Uuid& run_id, const EngineError&) {
  std::lock_guard lock(mu_);
  counts_.erase(run_id);
}

}  // namespace kestrun
