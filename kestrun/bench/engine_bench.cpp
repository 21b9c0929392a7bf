// Engine overhead: a model that answers at once from prepared chunks and a
// tool that answers at once, so the time measured is the loop's own.

#include <benchmark/benchmark.h>

#include "kestrun/conversation.h"
#include "kestrun/engine.h"

namespace kestrun {
namespace {

using nlohmann::json;

class PreparedStream final : public ModelStream {
 public:
  explicit PreparedStream(const std::vector<AgentChunk>* chunks) : chunks_(chunks) {}
  std::optional<ModelItem> next(const CancellationToken&) override {
    if (pos_ == chunks_->size()) return std::nullopt;
    return ModelItem((*chunks_)[pos_++]);
  }

 private:
  const std::vector<AgentChunk>* chunks_;
  std::size_t pos_ = 0;
};

// Asks for `calls` tools in each of `tool_steps` steps, then answers with text.
class PreparedModel final : public Model {
 public:
  PreparedModel(int tool_steps, int calls) : tool_steps_(tool_steps) {
    for (int i = 0; i < calls; ++i) {
      std::string id = "call_" + std::to_string(i);
      tool_turn_.push_back(chunk::ToolCallStarted{id, "echo"});
      tool_turn_.push_back(chunk::ToolCallFinished{id, "echo", json{{"text", "hello"}, {"n", i}}});
    }
    tool_turn_.push_back(chunk::TurnFinished{StopReason::tool_use(), std::nullopt, RunUsage{100, 10}});
    for (const char* words : {"The ", "answer ", "is ", "ready."}) text_turn_.push_back(chunk::TextDelta{words});
    text_turn_.push_back(chunk::TurnFinished{StopReason::end_turn(), std::nullopt, RunUsage{120, 8}});
  }

  Expected<std::unique_ptr<ModelStream>, ModelError> stream(const ModelRequest&, const CancellationToken&) override {
    const bool tools = step_++ < tool_steps_;
    return std::unique_ptr<ModelStream>(new PreparedStream(tools ? &tool_turn_ : &text_turn_));
  }
  void reset() { step_ = 0; }

 private:
  int tool_steps_;
  int step_ = 0;
  std::vector<AgentChunk> tool_turn_;
  std::vector<AgentChunk> text_turn_;
};

class EchoTool final : public Tool {
 public:
  std::string name() const override { return "echo"; }
  ToolDef definition() const override {
    return tool_def_new("echo", "Echoes its text.", json{{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}});
  }
  ToolOutput call(json input, const ToolContext&) override { return ToolOutput::text(input.value("text", "")); }
};

// A conversation of `messages` earlier messages of about 600 characters each.
std::vector<AgentMessage> earlier_conversation(int messages) {
  std::vector<AgentMessage> history;
  const std::string text(600, 'x');
  for (int i = 0; i < messages; ++i)
    history.push_back(i % 2 == 0 ? user_text_message("question " + std::to_string(i) + " " + text)
                                 : assistant_text_message("answer " + std::to_string(i) + " " + text));
  return history;
}

void run_agent(benchmark::State& state, int tool_steps, int calls, int history_messages = 2) {
  auto model = std::make_shared<PreparedModel>(tool_steps, calls);
  AgentBuilder builder(model);
  builder.tool(std::make_shared<EchoTool>()).prompt_section(PromptSection{"You are helpful.", std::nullopt});
  auto agent = builder.build();
  if (!agent.ok()) {
    state.SkipWithError(agent.error().text().c_str());
    return;
  }
  const std::vector<AgentMessage> history = earlier_conversation(history_messages);
  Engine engine = agent->engine();
  RunOptions options;
  options.middlewares = agent->middlewares();
  options.max_iterations = static_cast<std::size_t>(tool_steps) + 1;
  for (auto _ : state) {
    model->reset();
    auto stream = engine.run(history, options);
    std::size_t items = 0;
    stream.drive([&](RunItem&&) { ++items; });
    benchmark::DoNotOptimize(items);
  }
  state.counters["steps"] = benchmark::Counter(static_cast<double>(tool_steps + 1) * state.iterations(),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (calls > 0) {
    state.counters["tool_calls"] = benchmark::Counter(static_cast<double>(tool_steps * calls) * state.iterations(),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
}

// One step that answers with text: the cost of a run and of one step.
void BM_TextAnswer(benchmark::State& state) { run_agent(state, 0, 0); }
// Steps of one tool call each, then the answer: the cost per step.
void BM_ToolSteps(benchmark::State& state) { run_agent(state, static_cast<int>(state.range(0)), 1); }
// One step with many tool calls: the cost per tool call.
void BM_ToolCallsInOneStep(benchmark::State& state) { run_agent(state, 1, static_cast<int>(state.range(0))); }

// Eight tool steps after a conversation of realistic length (the argument:
// earlier messages); the per-step cost beside the 2-message run (the anchor,
// the first row) shows what carrying the history costs.
void BM_ToolStepsAfterConversation(benchmark::State& state) {
  run_agent(state, 8, 1, static_cast<int>(state.range(0)));
}

// The anchor: the same model, tool and history driven by the smallest loop
// that does the same work (a request per step carrying the conversation and
// the tool list, the stream read to its end, the assistant message and the
// tool results appended, each tool called), with none of the engine's
// middlewares, events or bookkeeping. The engine's rows beside these are its
// overhead.
void hand_loop(benchmark::State& state, int tool_steps, int calls, int history_messages = 2) {
  auto model = std::make_shared<PreparedModel>(tool_steps, calls);
  EchoTool tool;
  const std::vector<AgentMessage> history = earlier_conversation(history_messages);
  const std::vector<ToolDef> tools = {tool.definition()};
  const CancellationToken token = CancellationToken::none();
  for (auto _ : state) {
    model->reset();
    std::vector<AgentMessage> conversation = history;
    std::size_t items = 0;
    for (int step = 0; step <= tool_steps; ++step) {
      ModelRequest request(conversation, 4096);
      request.system = std::string("You are helpful.");
      request.tools = tools;
      auto stream = model->stream(request, token);
      if (!stream.ok()) {
        state.SkipWithError("the prepared model failed");
        return;
      }
      AssistantMessage reply;
      std::vector<assistant::ToolUse> uses;
      while (auto item = (*stream)->next(token)) {
        ++items;
        if (!item->ok()) continue;
        if (auto* text = std::get_if<chunk::TextDelta>(&item->value())) {
          reply.blocks.push_back(assistant::Text{text->text});
        } else if (auto* call = std::get_if<chunk::ToolCallFinished>(&item->value())) {
          uses.push_back(assistant::ToolUse{call->id, call->name, call->input});
          reply.blocks.push_back(uses.back());
        }
      }
      conversation.push_back(std::move(reply));
      if (uses.empty()) break;
      UserMessage results;
      for (auto& use : uses) {
        ToolOutput out = tool.call(use.input, ToolContext{token, {}});
        results.blocks.push_back(user::ToolResult{use.id, std::move(out.content), out.is_error});
      }
      conversation.push_back(std::move(results));
    }
    benchmark::DoNotOptimize(items);
    benchmark::DoNotOptimize(conversation);
  }
  state.counters["steps"] = benchmark::Counter(static_cast<double>(tool_steps + 1) * state.iterations(),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_HandLoop_TextAnswer(benchmark::State& state) { hand_loop(state, 0, 0); }
void BM_HandLoop_ToolSteps(benchmark::State& state) { hand_loop(state, static_cast<int>(state.range(0)), 1); }
void BM_HandLoop_ToolCallsInOneStep(benchmark::State& state) {
  hand_loop(state, 1, static_cast<int>(state.range(0)));
}
void BM_HandLoop_ToolStepsAfterConversation(benchmark::State& state) {
  hand_loop(state, 8, 1, static_cast<int>(state.range(0)));
}

BENCHMARK(BM_TextAnswer);
BENCHMARK(BM_HandLoop_TextAnswer);
BENCHMARK(BM_ToolStepsAfterConversation)->Arg(2)->Arg(40)->Arg(80);
BENCHMARK(BM_HandLoop_ToolStepsAfterConversation)->Arg(2)->Arg(40)->Arg(80);
BENCHMARK(BM_ToolSteps)->Arg(1)->Arg(8);
BENCHMARK(BM_HandLoop_ToolSteps)->Arg(1)->Arg(8);
BENCHMARK(BM_ToolCallsInOneStep)->Arg(1)->Arg(16);
BENCHMARK(BM_HandLoop_ToolCallsInOneStep)->Arg(1)->Arg(16);

}  // namespace
}  // namespace kestrun
