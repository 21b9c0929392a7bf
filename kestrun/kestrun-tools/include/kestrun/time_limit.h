#pragma once
// Bounds on how long agent work may take: the run guard of a whole run and
// the time limit of one tool call.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/task_pool.h"

#include "kestrun/async.h"
#include "kestrun/tool.h"

namespace kestrun {

// Cancels `target` when `deadline` passes on `clock`, unless finish() came
// first. Waits on a dedicated task of the pool (the wait may last as long as
// the call); with a deadline of never() it starts none.
class DeadlineTimer {
 public:
  DeadlineTimer(Clock& clock, Clock::time_point deadline, CancellationToken target,
                velmor::core::TaskPool& pool = velmor::core::default_task_pool());
  ~DeadlineTimer();
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  // Stops the timer. True when it had already fired (and cancelled the target).
  bool finish();

 private:
  struct State {
    std::atomic<bool> settled{false};
    bool fired = false;  // written by whoever settles
    CancellationToken stop;
  };
  std::shared_ptr<State> state_;
  velmor::core::TaskHandle<void> task_;
};

// Completes when the caller's token is cancelled or the run's time limit
// passes. Its token fires on either, so every blocked wait of the run sees it.
class RunGuard {
 public:
  RunGuard(Clock& clock, std::optional<CancellationToken> caller, std::optional<Duration> time_limit);

  // The run's token: a child of the caller's token, also cancelled at the deadline.
  const CancellationToken& token() const { return token_; }
  // "cancelled by caller" or "timeout exceeded after {}" once either happened.
  std::optional<std::string> fired();

 private:
  Clock& clock_;
  std::optional<CancellationToken> caller_;
  std::optional<Duration> limit_;
  Clock::time_point deadline_;
  CancellationToken token_;
  std::unique_ptr<DeadlineTimer> timer_;
};

// Runs `call` with a child of `context`'s token that is cancelled when
// `limit` elapses. Answers the call's own output when it returned before the
// limit fired, else the error output "Tool '{}' timed out after {}". A call
// must observe its token; the wrapper answers once it returns.
ToolOutput run_tool_with_timeout(const std::string& name, Duration limit, Clock& clock, const ToolContext& context,
                                 const std::function<ToolOutput(const ToolContext&)>& call);

// A tool whose every call runs under a time limit.
class TimeLimitedTool final : public Tool {
 public:
  TimeLimitedTool(std::shared_ptr<Tool> inner, Duration limit, Clock& clock = velmor::core::system_clock());

  std::string name() const override;
  // The inner tool's name, description and schema; no tags, no time limit.
  ToolDef definition() const override;
  ToolOutput call(nlohmann::json input, const ToolContext& context) override;

  Duration limit() const { return limit_; }

 private:
  std::shared_ptr<Tool> inner_;
  Duration limit_;
  Clock& clock_;
};

}  // namespace kestrun
