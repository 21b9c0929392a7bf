/*
 * Enforces time limits by cancelling tokens; the work itself has to notice and return. A timer
 * task and its owner compete for one atomic flag, and whichever sets it first decides whether the
 * limit fired. RunGuard uses such a timer to wake blocked waits but judges expiry by the clock,
 * while a tool call relies on the timer's verdict.
 */
#include "kestrun/time_limit.h"

#include "core/text.h"

namespace kestrun {

DeadlineTimer::DeadlineTimer(Clock& clock, Clock::time_point deadline, CancellationToken target,
                             velmor::core::TaskPool& pool)
    : state_(std::make_shared<State>()) {
  if (deadline == Clock::never()) return;
  // Stops early when the target is cancelled by someone else.
  state_->stop = target.child();
  // The task shares ownership of the state but holds the clock by reference, so the clock must
  // outlive it; the destructor waits for the task to end.
  task_ = pool.spawn_dedicated([state = state_, &clock, deadline, target = std::move(target)] {
    if (state->stop.wait(clock, deadline)) return;
    // If finish() has already settled the race, the target must not be cancelled any more.
    if (state->settled.exchange(true)) return;
    state->fired = true;
    target.cancel();
  });
}

DeadlineTimer::~DeadlineTimer() { finish(); }

bool DeadlineTimer::finish() {
  if (!task_.valid()) return state_->fired;
  bool timer_won = state_->settled.exchange(true);
  // Wakes the timer task, so the wait below does not last until the deadline.
  state_->stop.cancel();
  (void)task_.wait();
  task_.detach();
  // The wait orders the timer's write of `fired` before this read.
  return timer_won && state_->fired;
}

RunGuard::RunGuard(Clock& clock, std::optional<CancellationToken> caller, std::optional<Duration> time_limit)
    : clock_(clock),
      caller_(std::move(caller)),
      limit_(time_limit),
      deadline_(time_limit ? clock.deadline_after(*time_limit) : Clock::never()),
      token_(caller_ ? caller_->child() : CancellationToken()) {
  if (deadline_ != Clock::never()) timer_ = std::make_unique<DeadlineTimer>(clock_, deadline_, token_);
}

std::optional<std::string> RunGuard::fired() {
  // Checked first, so a caller's cancellation is reported even when the deadline has passed too.
  if (caller_ && caller_->is_cancelled()) return std::string("cancelled by caller");
  if (limit_ && deadline_ != Clock::never() && clock_.now() >= deadline_) {
    // The clock may reach the deadline before the timer task has run, so the token is cancelled
    // here as well.
    token_.cancel();
    return "timeout exceeded after " + velmor::core::duration_text(*limit_);
  }
  return std::nullopt;
}

ToolOutput run_tool_with_timeout(const std::string& name, Duration limit, Clock& clock, const ToolContext& context,
                                 const std::function<ToolOutput(const ToolContext&)>& call) {
  // The limit cancels only this child, leaving the run's own token untouched.
  ToolContext inner{context.cancel.child(), context.activation};
  DeadlineTimer timer(clock, clock.deadline_after(limit), inner.cancel);
  ToolOutput output = call(inner);
  // Once the timer has fired, even a successful output is discarded. If the run was cancelled
  // first, the call's own output is returned.
  if (!timer.finish()) return output;
  return tool_error_from_message("Tool '" + name + "' timed out after " + velmor::core::duration_text(limit));
}

TimeLimitedTool::TimeLimitedTool(std::shared_ptr<Tool> inner, Duration limit, Clock& clock)
    : inner_(std::move(inner)), limit_(limit), clock_(clock) {}

std::string TimeLimitedTool::name() const { return inner_->name(); }

ToolDef TimeLimitedTool::definition() const {
  ToolDef inner = inner_->definition();
  return tool_def_new(inner_->name(), std::move(inner.description), std::move(inner.parameters), {});
}

ToolOutput TimeLimitedTool::call(nlohmann::json input, const ToolContext& context) {
  // The lambda moves the input out, so it may be invoked only once; its reference captures are
  // valid because the call happens before this function returns.
  return run_tool_with_timeout(inner_->name(), limit_, clock_, context,
                               [&](const ToolContext& ctx) { return inner_->call(std::move(input), ctx); });
}

}  // namespace kestrun
