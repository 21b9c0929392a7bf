/*
 * Stops a run that keeps repeating itself in text or in tool calls. Text deltas are gathered per
 * run as chunks arrive; the first tool call of a step closes that text and compares it with the
 * text kept from earlier steps, and tool calls are compared with the one before. The counts sit in
 * a per-run state under mu_, reset at run start and erased when the run finishes or fails. A text
 * delta is filed under current_run_, so StepStarted has to arrive before the deltas of its step.
 */
#include "kestrun/anti_loop.h"

#include "core/text.h"

namespace kestrun {

bool text_equal_trimmed(std::string_view a, std::string_view b) {
  return velmor::core::trim(a) == velmor::core::trim(b);
}

AntiLoopMiddleware& AntiLoopMiddleware::set_identity(Identity identity) {
  identity_ = std::move(identity);
  return *this;
}
AntiLoopMiddleware& AntiLoopMiddleware::set_max_identical_calls(std::size_t n) {
  max_identical_calls_ = n;
  return *this;
}
AntiLoopMiddleware& AntiLoopMiddleware::set_max_repeated_texts(std::size_t n) {
  max_repeated_texts_ = n;
  return *this;
}
AntiLoopMiddleware& AntiLoopMiddleware::set_text_comparator(TextComparator comparator) {
  comparator_ = std::move(comparator);
  return *this;
}

std::optional<std::string> AntiLoopMiddleware::on_run_start(const Uuid& run_id, const std::vector<AgentMessage>&,
                                                            const RunOptions&, const CancellationToken&) {
  std::lock_guard lock(mu_);
  runs_[run_id] = RunState{};
  return std::nullopt;
}

void AntiLoopMiddleware::on_chunk(const AgentChunk& chunk) {
  if (const auto* started = std::get_if<chunk::StepStarted>(&chunk)) {
    std::lock_guard lock(mu_);
    current_run_ = started->run_id;
    runs_[started->run_id].step_text.clear();
  } else if (const auto* delta = std::get_if<chunk::TextDelta>(&chunk)) {
    std::lock_guard lock(mu_);
    if (!current_run_ || runs_.empty()) return;
    if (auto it = runs_.find(*current_run_); it != runs_.end()) it->second.step_text += delta->text;
  }
}

void AntiLoopMiddleware::forget(const Uuid& run_id) {
  std::lock_guard lock(mu_);
  runs_.erase(run_id);
  // Text that arrives after this is dropped until another StepStarted names a run.
  if (current_run_ == run_id) current_run_.reset();
}

void AntiLoopMiddleware::on_run_finished(const Uuid& run_id, const StopReason&, const RunUsage&,
                                         const std::vector<AgentMessage>&) {
  forget(run_id);
}

void AntiLoopMiddleware::on_run_error(const Uuid& run_id, const EngineError&) { forget(run_id); }

ToolCallDecision AntiLoopMiddleware::before_tool_call(const Uuid& run_id, const Uuid& step_id,
                                                      const std::string& name, const nlohmann::json& args,
                                                      const CancellationToken&) {
  // The identity function is the caller's; compute it outside the lock.
  std::optional<std::string> identity;
  // When the function yields no identity, the call falls back to the comparison of name and
  // arguments below.
  if (max_identical_calls_ != 0 && identity_) identity = identity_(name, args);

  std::lock_guard lock(mu_);
  RunState& s = runs_[run_id];

  // Only the first tool call of a step gets in here, so a step with three calls counts its text
  // once.
  if (s.last_step_id != step_id) {
    s.last_step_id = step_id;
    std::string text = std::move(s.step_text);
    s.step_text.clear();
    // A step that calls tools without saying anything breaks the streak.
    if (text.empty()) {
      s.last_text.reset();
      s.repeated_texts = 0;
    } else if (s.last_text && comparator_(*s.last_text, text)) {
      // last_text keeps the text that began the streak, so a loose comparator cannot drift along a
      // chain of small changes.
      ++s.repeated_texts;
    } else {
      s.last_text = std::move(text);
      s.repeated_texts = 1;
    }
  }

  // Zero turns this check off. With a limit of 3, three steps with equal text count 1, 2, 3, and
  // the third step's first tool call is refused.
  if (max_repeated_texts_ != 0 && s.repeated_texts >= max_repeated_texts_) {
    return ToolCallDecision::stop("anti-loop: assistant text repeated identically across " +
                                  std::to_string(s.repeated_texts) + " turns");
  }
  if (max_identical_calls_ == 0) return ToolCallDecision::proceed();

  if (identity) {
    if (s.last_identity == identity) {
      ++s.identical_calls;
    } else {
      s.last_identity = identity;
      s.identical_calls = 1;
    }
    // The count includes the present call: a limit of 2 lets the first call pass and stops the
    // second before it runs.
    if (s.identical_calls >= max_identical_calls_) {
      return ToolCallDecision::stop("anti-loop: tool '" + name + "' with identity '" + *identity + "' called " +
                                    std::to_string(s.identical_calls) + " times in a row");
    }
    return ToolCallDecision::proceed();
  }

  // Arguments are compared as JSON values, so differences in whitespace of the source text do not
  // matter.
  if (s.last_call && s.last_call->first == name && s.last_call->second == args) {
    ++s.identical_calls;
  } else {
    s.last_call.emplace(name, args);
    s.identical_calls = 1;
  }
  if (s.identical_calls >= max_identical_calls_) {
    return ToolCallDecision::stop("anti-loop: tool '" + name + "' called " + std::to_string(s.identical_calls) +
                                  " times in a row with identical args");
  }
  return ToolCallDecision::proceed();
}

}  // namespace kestrun
