/*
 * Replaces the model, the tools and the middleware around the engine with versions that a test can
 * script and inspect. A ScriptedModel takes one Turn from its queue per call and plays it through
 * a stream; FakeTool answers from a handler; Recorder writes each hook to a log that several
 * recorders can share. The builder functions put turns together in the chunk order a model would
 * send. After a run, collect() gathers the items and the helpers below it pick out the chunks, the
 * final result or the error.
 */
#pragma once
// Scripted model, scriptable tools and a hook recorder for the agent-loop tests.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrun/engine.h"
#include "kestrun/middleware.h"
#include "kestrun/model.h"
#include "kestrun/tool.h"

namespace kestrun::testing {

using nlohmann::json;

// One scripted model turn: the call fails, or the stream yields `items`;
// with `hang` it then blocks until cancelled.
struct Turn {
  // Needed because the constructor below would otherwise remove the default one, which tool_turn()
  // and stream() use.
  Turn() = default;
  Turn(std::optional<ModelError> fail, std::vector<ModelItem> items = {}, bool hang = false)
      : fail(std::move(fail)), items(std::move(items)), hang(hang) {}

  // When set, the call itself fails and items and hang are not used. To fail in the middle of a
  // stream, put an error_item() among the items.
  std::optional<ModelError> fail;
  std::vector<ModelItem> items;
  bool hang = false;
};

inline ModelItem item(AgentChunk c) { return ModelItem(std::move(c)); }
inline ModelItem error_item(std::string text) { return unexpected(ModelError::permanent(std::move(text))); }

// The engine takes the stop reason and the usage of a turn from this chunk, so the builders put it
// last.
inline chunk::TurnFinished turn_end(StopReason reason = StopReason::end_turn(), RunUsage usage = {}) {
  return chunk::TurnFinished{std::move(reason), std::nullopt, usage};
}

inline Turn text_turn(std::string text, StopReason reason = StopReason::end_turn()) {
  return Turn{std::nullopt, {item(chunk::TextDelta{std::move(text)}), item(turn_end(std::move(reason)))}, false};
}

// The input defaults to an empty object, not null, so a call written as {"c1", "a"} still has a
// valid JSON object as its input.
struct Call {
  std::string id;
  std::string name;
  json input = json::object();
};

// Optional leading text, then the calls, each announced and finished, then "tool_use".
inline Turn tool_turn(std::vector<Call> calls, std::string text = {},
                      StopReason reason = StopReason::tool_use()) {
  Turn t;
  // Without text there is no TextDelta at all, so the assistant message does not start with an
  // empty text block.
  if (!text.empty()) t.items.push_back(item(chunk::TextDelta{std::move(text)}));
  for (auto& c : calls) {
    // Sent ahead of the finished chunk because it is what closes an open text block; that keeps
    // the leading text in front of the call.
    t.items.push_back(item(chunk::ToolCallStarted{c.id, c.name}));
    t.items.push_back(item(chunk::ToolCallFinished{c.id, c.name, c.input}));
  }
  t.items.push_back(item(turn_end(std::move(reason))));
  return t;
}

// The queue, the last turn and the recorded requests share one mutex, so a test may push turns or
// read requests while a run goes on in another thread.
class ScriptedModel final : public Model {
 public:
  // `clock` is where hanging streams wait (a fake clock lets tests see them).
  explicit ScriptedModel(std::vector<Turn> turns = {}, Clock& clock = velmor::core::system_clock())
      : turns_(turns.begin(), turns.end()), clock_(clock) {}

  void push(Turn t) {
    std::lock_guard lock(mu_);
    turns_.push_back(std::move(t));
  }
  // When the script runs out, the last turn is played again.
  void repeat_last() { repeat_last_ = true; }
  // Hook run at the start of every call (before the script is read).
  std::function<void(const ModelRequest&)> on_call;

  // Takes the next turn and either returns its error or a stream that plays it.
  Expected<std::unique_ptr<ModelStream>, ModelError> stream(const ModelRequest& request,
                                                            const CancellationToken& cancel) override;

  // Returns a copy, so the caller can read it without the lock and later calls do not change it.
  std::vector<ModelRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t calls() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

 private:
  class Stream;
  mutable std::mutex mu_;
  std::deque<Turn> turns_;
  // Copy of the turn most recently taken from the queue, kept for repeat_last(). Empty until the
  // first turn is taken, so repeating has no effect on a model that was given no turns.
  std::optional<Turn> last_;
  bool repeat_last_ = false;
  std::vector<ModelRequest> requests_;
  // Held by reference and passed on to the streams, so the clock must outlive both.
  Clock& clock_;
};

// Owns its turn, so it does not depend on the model's queue after it is made.
class ScriptedModel::Stream final : public ModelStream {
 public:
  Stream(Turn turn, Clock& clock) : turn_(std::move(turn)), clock_(clock) {}
  std::optional<ModelItem> next(const CancellationToken& cancel) override {
    // Each item is returned as a copy and the position moves on by one, so an item is played once.
    if (pos_ < turn_.items.size()) return turn_.items[pos_++];
    // Blocks only after the items have been delivered and sets no time limit, so cancelling is
    // what ends the wait. The stream then ends without an item, just as it does when hang is off.
    if (turn_.hang) cancel.wait(clock_, Clock::never());
    return std::nullopt;
  }

 private:
  Turn turn_;
  std::size_t pos_ = 0;
  Clock& clock_;
};

inline Expected<std::unique_ptr<ModelStream>, ModelError> ScriptedModel::stream(const ModelRequest& request,
                                                                               const CancellationToken&) {
  // Runs before the lock is taken, so the hook can call push(), requests() or calls() without a
  // deadlock. The current request is not recorded yet: during the first call, calls() still gives
  // 0.
  if (on_call) on_call(request);
  Turn turn;
  {
    std::lock_guard lock(mu_);
    // Recorded before the turn is chosen, so a call that is scripted to fail is counted as well.
    requests_.push_back(request);
    if (!turns_.empty()) {
      turn = std::move(turns_.front());
      turns_.pop_front();
      // The copy is taken from turn after the move, since the front element has been emptied and
      // removed. With one queued turn and repeat_last(), the first call comes through here and the
      // later ones replay last_.
      last_ = turn;
    } else if (repeat_last_ && last_) {
      turn = *last_;
    } else {
      // An empty script gives a turn with no content that ends with end_turn, so a run that asks
      // for more than was scripted finishes instead of failing.
      turn = Turn{std::nullopt, {item(turn_end())}, false};
    }
  }
  if (turn.fail) return unexpected(*turn.fail);
  return std::unique_ptr<ModelStream>(new Stream(std::move(turn), clock_));
}

// A tool whose answer is a function of its input and context.
class FakeTool final : public Tool {
 public:
  using Handler = std::function<ToolOutput(const json& input, const ToolContext& ctx)>;

  // Without a handler the tool answers with its name and " ok", so tool "a" gives "a ok".
  FakeTool(std::string name, Handler handler = nullptr, std::vector<ToolTag> tags = {})
      : name_(std::move(name)), handler_(std::move(handler)), tags_(std::move(tags)) {}

  std::string name() const override { return name_; }
  ToolDef definition() const override {
    return tool_def_new(name_, "the " + name_ + " tool", json{{"type", "object"}}, tags_);
  }
  ToolOutput call(json input, const ToolContext& ctx) override {
    // Counted before the handler runs, so a test can see that a call has begun while the handler
    // is still busy.
    calls_.fetch_add(1);
    {
      // The lock covers the list alone and is released before the handler is called. A handler
      // that blocks, or reads inputs() itself, therefore holds nothing up.
      std::lock_guard lock(mu_);
      inputs_.push_back(input);
    }
    if (handler_) return handler_(input, ctx);
    return ToolOutput::text(name_ + " ok");
  }

  int calls() const { return calls_.load(); }
  std::vector<json> inputs() const {
    std::lock_guard lock(mu_);
    return inputs_;
  }

 private:
  std::string name_;
  Handler handler_;
  std::vector<ToolTag> tags_;
  std::atomic<int> calls_{0};
  mutable std::mutex mu_;
  std::vector<json> inputs_;
};

inline std::shared_ptr<FakeTool> fake_tool(std::string name, FakeTool::Handler handler = nullptr,
                                           std::vector<ToolTag> tags = {}) {
  // Returns the concrete type, so a test can keep the pointer and check calls() while the registry
  // shares the same object.
  return std::make_shared<FakeTool>(std::move(name), std::move(handler), std::move(tags));
}

// Records every hook call as "label:hook" (chunk hooks add the chunk's kind).
// Shared logs let several recorders show the chain's order.
class Recorder final : public Middleware {
 public:
  Recorder(std::string label, std::shared_ptr<std::vector<std::string>> log)
      : label_(std::move(label)), log_(std::move(log)) {}

  // This and the next three members are optional. Left unset, they let calls proceed, start the
  // run normally, and leave results and chunks as they are.
  std::function<ToolCallDecision(const std::string& name)> decide;
  std::function<std::optional<std::string>()> start_text;
  std::function<void(ToolOutput&)> rewrite_result;
  std::function<void(AgentChunk&)> rewrite_chunk;
  // Called inside the named hook, e.g. to cancel the run while it is awaited.
  std::function<void(const std::string& hook)> during;

  std::optional<std::string> on_run_start(const Uuid&, const std::vector<AgentMessage>&, const RunOptions&,
                                          const CancellationToken&) override {
    note("on_run_start");
    return start_text ? start_text() : std::nullopt;
  }
  void before_request(const Uuid&, const Uuid&, ModelRequest&, const CancellationToken&) override {
    note("before_request");
  }
  void on_chunk(const AgentChunk& c) override { note("on_chunk:" + std::string(chunk_kind_name(c))); }
  void transform_chunk(AgentChunk& c) override {
    // Noted before the rewrite, so the log has the kind of the chunk as it came in. A change made
    // by this recorder shows up in its later on_chunk entry.
    note("transform_chunk:" + std::string(chunk_kind_name(c)));
    if (rewrite_chunk) rewrite_chunk(c);
  }
  void on_run_finished(const Uuid&, const StopReason& reason, const RunUsage&,
                       const std::vector<AgentMessage>&) override {
    // Logs the name of the reason without its detail: a run aborted with "enough" is written as
    // "on_run_finished:aborted".
    note("on_run_finished:" + std::string(reason.name()));
  }
  void on_run_error(const Uuid&, const EngineError& e) override { note("on_run_error:" + e.text()); }
  ToolCallDecision before_tool_call(const Uuid&, const Uuid&, const std::string& name, const json&,
                                    const CancellationToken&) override {
    note("before_tool_call:" + name);
    return decide ? decide(name) : ToolCallDecision::proceed();
  }
  void on_tool_call(const Uuid&, const Uuid&, const std::string& name, const json&,
                    const CancellationToken&) override {
    note("on_tool_call:" + name);
  }
  void after_tool_call(const Uuid&, const Uuid&, const std::string& name, const json&, const ToolOutput&,
                       const CancellationToken&) override {
    note("after_tool_call:" + name);
  }
  void on_tool_result(const Uuid&, const Uuid&, const std::string& name, const json&, ToolOutput& result,
                      const CancellationToken&) override {
    note("on_tool_result:" + name);
    // Changes the engine's result in place, so the hooks that follow get the new value.
    if (rewrite_result) rewrite_result(result);
  }

 private:
  void note(const std::string& hook) {
    // The label comes first with a colon, as in "A:before_request"; an empty label leaves the bare
    // hook name without a colon.
    log_->push_back(label_.empty() ? hook : label_ + ":" + hook);
    // Passes the hook name up to its first colon, so "on_chunk:TextDelta" becomes "on_chunk". A
    // name without a colon is passed whole. The entry is already in the log at this point, and the
    // hook's own decision or rewrite comes afterwards.
    if (during) during(hook.substr(0, hook.find(':')));
  }

  std::string label_;
  std::shared_ptr<std::vector<std::string>> log_;
};

// Every item of a run, in order.
inline std::vector<RunItem> collect(RunStream& stream) {
  std::vector<RunItem> items;
  // drive() hands over the items one at a time and they are moved into the list, which is returned
  // once the run has ended.
  stream.drive([&](RunItem&& i) { items.push_back(std::move(i)); });
  return items;
}

// The kinds of the items: chunk kind names, or "Error" for an error item.
inline std::vector<std::string> kinds(const std::vector<RunItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    if (const auto* c = std::get_if<AgentChunk>(&i))
      out.emplace_back(chunk_kind_name(*c));
    else
      out.emplace_back("Error");
  }
  return out;
}

// Looks at the last item alone, so a non-null answer also proves that nothing came after
// RunFinished. Null means an empty list or a run that ended in another way, such as with an error.
// The pointer refers into items and is valid as long as that list is.
inline const chunk::RunFinished* run_finished(const std::vector<RunItem>& items) {
  if (items.empty()) return nullptr;
  const auto* c = std::get_if<AgentChunk>(&items.back());
  return c ? std::get_if<chunk::RunFinished>(c) : nullptr;
}

// Counterpart of run_finished() with the same rules: last item only, and null if that is a chunk.
inline const EngineError* run_error(const std::vector<RunItem>& items) {
  return items.empty() ? nullptr : std::get_if<EngineError>(&items.back());
}

// Picks the chunks of one type in stream order and passes over errors and other kinds. The
// pointers refer into items, so the list must outlive them; do not pass a temporary and keep the
// result.
template <class T>
std::vector<const T*> chunks_of(const std::vector<RunItem>& items) {
  std::vector<const T*> out;
  for (const auto& i : items)
    if (const auto* c = std::get_if<AgentChunk>(&i))
      if (const auto* t = std::get_if<T>(c)) out.push_back(t);
  return out;
}

// Text of a single-text tool output.
inline std::string output_text(const ToolOutput& out) { return join_text_parts(out.content, "\n"); }

}  // namespace kestrun::testing
