/*
 * Runs a conversation between a model and its tools as a loop of steps, reporting to a sink as it
 * goes. An Engine holds the shared model, registry, retry policy and clock, and each RunStream
 * made from it owns its input, its options and a copy of the active tool set. RunStream::drive
 * runs a RunDriver to its end within the call: the driver sends the messages to the model, folds
 * the streamed chunks into an assistant message, runs the requested tools and repeats while the
 * turn stopped for tool use. A run ends through finish, which sends RunFinished, or through fail,
 * which sends an EngineError.
 */
#include "kestrun/engine.h"

#include <cstdio>
#include <cstdlib>

#include "kestrun/time_limit.h"
#include "kestrun/tool.h"

namespace kestrun {

namespace {

// Drives one run. Every blocking call of the run is given the guard's token;
// after each such call the guard is checked, and a fired guard ends the run
// through the abort path, discarding what the interrupted call answered.
class RunDriver {
 public:
  // Input, options and sink are held by reference, and the chain refers into the options, so all
  // of them must outlive the driver.
  RunDriver(const detail::EngineShared& engine, const std::vector<AgentMessage>& input, const RunOptions& options,
            const Uuid& run_id, std::shared_ptr<ActivationSet> snapshot, const RunSink& sink)
      : engine_(engine),
        input_(input),
        options_(options),
        chain_(options.middlewares),
        run_id_(run_id),
        snapshot_(std::move(snapshot)),
        sink_(sink),
        guard_(*engine.clock, options.cancel, options.time_limit) {}

  void run();

 private:
  // State of one model turn, replaced whole at the start of each iteration. The blocks become the
  // assistant message, and the results become the user message that follows it.
  struct Step {
    Uuid id;
    std::string text;
    std::string reasoning;
    std::vector<AssistantBlock> blocks;
    std::vector<assistant::ToolUse> calls;
    std::vector<UserBlock> results;
    // Tells abort whether the blocks already went into working_, so that an abort during tool
    // calls does not add the assistant message again.
    bool assistant_appended = false;
  };

  const CancellationToken& token() const { return guard_.token(); }

  // Calls `hook` on every middleware in chain order, watching the guard
  // between calls. Answers the guard's text when it fired.
  template <class Hook>
  std::optional<std::string> raced_each(Hook&& hook) {
    for (const auto& mw : chain_) {
      if (auto why = guard_.fired()) return why;
      hook(*mw);
    }
    // Catches a guard that fired during the last hook, and gives an empty chain its one check.
    return guard_.fired();
  }

  void emit(AgentChunk&& chunk) {
    chain_pass_chunk(chain_, chunk);
    sink_(RunItem(std::move(chunk)));
  }

  // Closes the text gathered so far into a block of its own. It is called when another kind of
  // block begins and when the turn ends, which keeps the blocks in the order the model produced
  // them.
  void flush_text() {
    if (step_.text.empty()) return;
    step_.blocks.push_back(assistant::Text{std::move(step_.text)});
    step_.text.clear();
  }

  void apply(AgentChunk& chunk);
  // Runs the step's queued calls; false when the run was aborted.
  bool run_tool_calls();
  ToolOutput call_tool(const assistant::ToolUse& call);

  // Moves out what the run added behind the input: with 3 input messages and 7 working ones, the
  // last 4 leave and 3 stay. This strips the run's history, so it belongs only on the way out, in
  // finish.
  std::vector<AgentMessage> take_new_messages() {
    // Before the first step the working messages are not made yet.
    std::vector<AgentMessage> out;
    if (working_.size() <= input_.size()) return out;
    out.reserve(working_.size() - input_.size());
    for (std::size_t i = input_.size(); i < working_.size(); ++i) out.push_back(std::move(working_[i]));
    working_.erase(working_.begin() + static_cast<std::ptrdiff_t>(input_.size()), working_.end());
    return out;
  }

  void finish(StopReason reason) {
    std::vector<AgentMessage> new_messages = take_new_messages();
    // The hooks borrow the new messages before the chunk below takes them over; swapped, they
    // would see an emptied list.
    for (const auto& mw : chain_) mw->on_run_finished(run_id_, reason, usage_, new_messages);
    emit(chunk::RunFinished{run_id_, std::move(reason), usage_, std::move(new_messages)});
  }

  // Ends the run early but keeps what it has: partial text and finished blocks become an assistant
  // message, and completed tool results a user message. Before the first step both are empty and
  // nothing is added. Unfinished reasoning is dropped, since only ReasoningFinished makes a block
  // of it.
  void abort(std::string why) {
    if (!step_.assistant_appended) {
      flush_text();
      if (!step_.blocks.empty()) working_.push_back(AssistantMessage{std::move(step_.blocks)});
      step_.assistant_appended = true;
    }
    if (!step_.results.empty()) working_.push_back(UserMessage{std::move(step_.results)});
    step_.results.clear();
    finish(StopReason::aborted(std::move(why)));
  }

  // No messages travel with the error, so the latest StepFinished chunk holds the last list the
  // sink gets.
  void fail(EngineError error) {
    for (const auto& mw : chain_) mw->on_run_error(run_id_, error);
    sink_(RunItem(std::move(error)));
  }

  const detail::EngineShared& engine_;
  const std::vector<AgentMessage>& input_;
  const RunOptions& options_;
  const MiddlewareChain& chain_;
  const Uuid run_id_;
  std::shared_ptr<ActivationSet> snapshot_;
  const RunSink& sink_;
  RunGuard guard_;

  std::vector<AgentMessage> working_;
  StopReason stop_ = StopReason::end_turn();
  RunUsage usage_;
  Step step_;
};

// Folds one chunk into the step. Text "a", a tool call and text "b" end up as the blocks Text a,
// ToolUse, Text b. The chunk still goes to the sink afterwards, so its members are copied, not
// moved.
void RunDriver::apply(AgentChunk& c) {
  std::visit(
      [this](auto& ch) {
        using T = std::decay_t<decltype(ch)>;
        if constexpr (std::is_same_v<T, chunk::TextDelta>) {
          step_.text += ch.text;
        } else if constexpr (std::is_same_v<T, chunk::ToolCallStarted>) {
          flush_text();
        } else if constexpr (std::is_same_v<T, chunk::ToolCallFinished>) {
          // Kept twice: blocks is moved into the history before the tools run, while calls stays
          // behind to drive them.
          step_.blocks.push_back(assistant::ToolUse{ch.id, ch.name, ch.input});
          step_.calls.push_back(assistant::ToolUse{ch.id, ch.name, ch.input});
        } else if constexpr (std::is_same_v<T, chunk::ReasoningDelta>) {
          step_.reasoning += ch.text;
        } else if constexpr (std::is_same_v<T, chunk::ReasoningFinished>) {
          flush_text();
          step_.blocks.push_back(assistant::Reasoning{std::move(step_.reasoning), ch.signature});
          step_.reasoning.clear();
        } else if constexpr (std::is_same_v<T, chunk::RedactedReasoning>) {
          flush_text();
          step_.blocks.push_back(assistant::RedactedReasoning{ch.data});
        } else if constexpr (std::is_same_v<T, chunk::TurnFinished>) {
          stop_ = ch.stop_reason;
          usage_ += ch.usage;
        }
      },
      c);
}

ToolOutput RunDriver::call_tool(const assistant::ToolUse& call) {
  auto tool = engine_.registry->get(call.name);
  // An unknown name becomes an error result instead of a failed run, so the model can read the
  // active names and choose again.
  if (!tool) {
    std::string available;
    for (const auto& name : snapshot_->active_registered_names(*engine_.registry)) {
      if (!available.empty()) available += ", ";
      available += name;
    }
    return ToolOutput::error("Tool '" + call.name + "' not found. Available tools: [" + available + "]");
  }
  // The tool works on the same snapshot_ that the next request's tool list is read from, so a
  // change to that set shows in the following step.
  ToolContext context{token().child(), ToolActivation(engine_.registry, snapshot_)};
  return (*tool)->call(call.input, context);
}

bool RunDriver::run_tool_calls() {
  const CancellationToken& tok = token();
  for (const auto& call : step_.calls) {
    if (auto why = raced_each([&](Middleware& mw) { mw.on_tool_call(run_id_, step_.id, call.name, call.input, tok); })) {
      abort(std::move(*why));
      return false;
    }

    // The first middleware that answers anything but proceed decides, and those behind it are not
    // asked.
    ToolCallDecision decision = ToolCallDecision::proceed();
    for (const auto& mw : chain_) {
      if (auto why = guard_.fired()) {
        abort(std::move(*why));
        return false;
      }
      decision = mw->before_tool_call(run_id_, step_.id, call.name, call.input, tok);
      if (!decision.is_continue()) break;
    }
    // Checked before the decision is used, so a guard that fired during the last answer outranks a
    // Stop or a Skip.
    if (auto why = guard_.fired()) {
      abort(std::move(*why));
      return false;
    }
    if (decision.kind == ToolCallDecision::Kind::Stop) {
      abort(std::move(decision.reason));
      return false;
    }

    ToolOutput result;
    if (decision.kind == ToolCallDecision::Kind::Skip) {
      // A skipped call still gets a result under its id, and the result hooks below run for it as
      // for a real one.
      result = ToolOutput::error("Tool skipped: " + decision.reason);
    } else {
      result = call_tool(call);
      if (auto why = guard_.fired()) {
        abort(std::move(*why));
        return false;
      }
    }

    auto fired = raced_each([&](Middleware& mw) {
      mw.on_tool_result(run_id_, step_.id, call.name, call.input, result, tok);
    });
    if (!fired) {
      fired = raced_each([&](Middleware& mw) {
        mw.after_tool_call(run_id_, step_.id, call.name, call.input, result, tok);
      });
    }
    if (fired) {
      // The result exists by now, so it is kept in the history although no ToolResult chunk is
      // sent for it.
      step_.results.push_back(user::ToolResult{call.id, std::move(result.content), result.is_error});
      abort(std::move(*fired));
      return false;
    }

    // The chunk copies the content, so this must come before the move into the results.
    emit(chunk::ToolResult{run_id_, step_.id, call.id, result.content, result.is_error});
    step_.results.push_back(user::ToolResult{call.id, std::move(result.content), result.is_error});
  }
  return true;
}

void RunDriver::run() {
  const CancellationToken& tok = token();

  std::optional<std::string> start_text;
  // The first middleware to return a text stops the run before RunStarted is sent. The finished
  // hooks then run on the whole chain, including middlewares whose on_run_start was not called.
  for (const auto& mw : chain_) {
    if (auto why = guard_.fired()) return abort(std::move(*why));
    start_text = mw->on_run_start(run_id_, input_, options_, tok);
    if (start_text) break;
  }
  if (auto why = guard_.fired()) return abort(std::move(*why));
  if (start_text) return abort(std::move(*start_text));

  emit(chunk::RunStarted{run_id_});

  working_ = input_;
  std::size_t iteration = 0;
  for (;;) {
    // With a limit of 2, steps 0 and 1 run and a third is refused with the count 2; a limit of 0
    // fails right after RunStarted.
    if (iteration >= options_.max_iterations) return fail(MaxIterationsExceeded{iteration});
    step_ = Step{};
    step_.id = Uuid::new_v4();
    emit(chunk::StepStarted{run_id_, step_.id, iteration});

    ModelRequest request(working_, options_.max_tokens);
    request.system = options_.system;
    request.tools = snapshot_->active_definitions(*engine_.registry);
    if (auto why = raced_each([&](Middleware& mw) { mw.before_request(run_id_, step_.id, request, tok); }))
      return abort(std::move(*why));

    auto stream = retry_with_backoff(*engine_.model, request, engine_.retry, *engine_.clock, tok);
    // Checked before the error, so a request cut short by the guard ends as aborted, not as a
    // model failure.
    if (auto why = guard_.fired()) return abort(std::move(*why));
    if (!stream) return fail(std::move(stream).error());

    for (;;) {
      std::optional<ModelItem> item = (*stream)->next(tok);
      if (auto why = guard_.fired()) return abort(std::move(*why));
      if (!item) break;
      if (!item->ok()) {
        // A stream that broke off is not asked again, whatever its class.
        ModelError broke = std::move(*item).error();
        ModelError final_error = ModelError::permanent(std::move(broke.source));
        if (broke.cause) final_error = std::move(final_error).caused_by(std::move(*broke.cause));
        return fail(std::move(final_error));
      }
      AgentChunk c = std::move(*item).value();
      chain_pass_chunk(chain_, c);
      apply(c);
      // TurnFinished stays inside: the middlewares saw it above, and apply took its stop reason
      // and usage.
      if (!std::holds_alternative<chunk::TurnFinished>(c)) sink_(RunItem(std::move(c)));
    }
    stream->reset();

    flush_text();
    if (!step_.blocks.empty()) working_.push_back(AssistantMessage{std::move(step_.blocks)});
    step_.assistant_appended = true;

    if (!run_tool_calls()) return;
    if (!step_.results.empty()) working_.push_back(UserMessage{std::move(step_.results)});
    step_.results.clear();

    // Covers all steps so far, not just this one, and is a copy because the next request still
    // needs working_.
    auto so_far = std::make_shared<std::vector<AgentMessage>>(working_.begin() + input_.size(), working_.end());
    emit(chunk::StepFinished{run_id_, step_.id, iteration, std::move(so_far)});

    if (stop_.kind != StopReason::Kind::ToolUse) return finish(stop_);
    ++iteration;
  }
}

}  // namespace

RunStream::RunStream(std::shared_ptr<const detail::EngineShared> engine, std::vector<AgentMessage> input,
                     RunOptions options)
    : engine_(std::move(engine)),
      input_(std::move(input)),
      options_(std::move(options)),
      run_id_(options_.run_id ? *options_.run_id : Uuid::new_v4()),
      active_snapshot_(std::make_shared<ActivationSet>(engine_->active)) {}

// Good for one use: a second call returns without touching the sink. The flag is set before
// anything is sent, so a sink that calls back in starts no second run.
void RunStream::drive(const RunSink& sink) {
  if (consumed_) return;
  consumed_ = true;
  if (prelude_) {
    AgentChunk c = std::move(*prelude_);
    prelude_.reset();
    for (const auto& mw : options_.middlewares) mw->on_chunk(c);
    sink(RunItem(std::move(c)));
  }
  RunDriver(*engine_, input_, options_, run_id_, active_snapshot_, sink).run();
}

// Drains the run and keeps how it ended. The stream must not have been driven before, because
// drive would then send nothing and the check below would end the process.
Expected<chunk::RunFinished, EngineError> RunStream::finish() {
  std::optional<chunk::RunFinished> finished;
  std::optional<EngineError> error;
  drive([&](RunItem&& item) {
    if (auto* e = std::get_if<EngineError>(&item)) {
      error = std::move(*e);
    } else if (auto* f = std::get_if<chunk::RunFinished>(&std::get<AgentChunk>(item))) {
      finished = std::move(*f);
    }
  });
  if (error) return unexpected(std::move(*error));
  if (!finished) {
    std::fputs("engine guarantees a RunFinished chunk before the stream terminates\n", stderr);
    std::abort();
  }
  return std::move(*finished);
}

Engine::Engine(std::shared_ptr<Model> model, std::shared_ptr<const ToolRegistry> registry, ActivationSet active,
               RetryPolicy retry, Clock& clock) {
  auto shared = std::make_shared<detail::EngineShared>();
  shared->model = std::move(model);
  shared->registry = std::move(registry);
  shared->active = std::move(active);
  shared->retry = retry;
  // Only the address is kept, so the clock must outlive the engine and its streams.
  shared->clock = &clock;
  shared_ = std::move(shared);
}

RunStream Engine::run(std::vector<AgentMessage> messages, RunOptions options) const {
  return RunStream(shared_, std::move(messages), std::move(options));
}

}  // namespace kestrun
