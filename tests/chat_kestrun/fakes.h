/*
 * Lets a test script what the model says and then inspect what a turn asked for, called and
 * emitted. A test fills a queue of turns, each chat_stream call takes the front one and wraps it
 * in a stream, and that stream hands out the turn's events one at a time. Requests and tool calls
 * are recorded under mutexes and read back as copies, so a test can look while a turn is still
 * running on another thread. The harness ties these pieces to run_chat_turn.
 */
#pragma once
// Fakes of the chat-turn tests: a model client that plays scripted turns and
// records its requests, a tool table with counting tools, and a harness that
// runs a whole turn into an event recorder.

#include "chat_kestrun/approvals.h"
#include "chat_kestrun/turn_service.h"
#include "llm_client/llm_client.h"
#include "mcp/mcp_manager.h"
#include "support/event_recorder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmor::chat_kestrun::testing {

namespace ev = llm_client::stream_event;
using nlohmann::json;

// One model turn: its events, or a failure before it starts, or one after the events.
struct ScriptedTurn {
  std::vector<llm_client::LlmStreamEvent> events;
  // When set, chat_stream returns this error and makes no stream, so `events` are never played.
  std::optional<core::Error> start_error;
  // Returned once, after the last event; the call after that ends the stream.
  std::optional<core::Error> stream_error;
};

// Each piece becomes a content event of its own, so {"a", "b"} gives two deltas, followed by the
// finish reason and a fixed usage of 10 + 5 = 15 tokens.
inline ScriptedTurn text_turn(std::vector<std::string> pieces, std::string finish = "stop") {
  ScriptedTurn t;
  for (auto& p : pieces) t.events.push_back(ev::Content{std::move(p)});
  t.events.push_back(ev::FinishReason{std::move(finish)});
  t.events.push_back(ev::Usage{10, 5, 15, std::nullopt});
  return t;
}

struct ScriptedCall {
  std::string id;
  std::string name;
  json arguments;
};

// Splits each call into two fragments that share an index: the first has the id and name, the
// second just the arguments text. Two calls give indexes 0, 0, 1, 1, so the reader has to join
// fragments by index.
inline ScriptedTurn tool_turn(std::vector<ScriptedCall> calls, std::string text = {}) {
  ScriptedTurn t;
  if (!text.empty()) t.events.push_back(ev::Content{text});
  std::uint64_t index = 0;
  for (auto& c : calls) {
    t.events.push_back(ev::ToolCallFragment{c.id, c.name, std::nullopt, index});
    t.events.push_back(ev::ToolCallFragment{std::nullopt, std::nullopt, c.arguments.dump(), index});
    ++index;
  }
  t.events.push_back(ev::FinishReason{"tool_calls"});
  t.events.push_back(ev::Usage{20, 3, 23, std::nullopt});
  return t;
}

class ScriptedStream final : public llm_client::LlmStream {
 public:
  explicit ScriptedStream(ScriptedTurn turn) : turn_(std::move(turn)) {}
  // Cancellation is checked before the script, so a cancelled token gives an error without using
  // up an event. After that come the events in order, the stream error once if there is one, and
  // then nullopt as the end.
  std::optional<core::Result<llm_client::LlmStreamEvent>> next(const core::CancellationToken& token) override {
    if (token.is_cancelled()) return core::Result<llm_client::LlmStreamEvent>(core::cancelled_error());
    if (at_ < turn_.events.size()) return core::Result<llm_client::LlmStreamEvent>(turn_.events[at_++]);
    if (turn_.stream_error && !failed_) {
      failed_ = true;
      return core::Result<llm_client::LlmStreamEvent>(*turn_.stream_error);
    }
    return std::nullopt;
  }

 private:
  ScriptedTurn turn_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

// Plays its turns in order; past the script every turn answers "fin".
class ScriptedLlmClient final : public llm_client::LlmClient {
 public:
  explicit ScriptedLlmClient(std::vector<ScriptedTurn> turns = {}) : turns_(turns.begin(), turns.end()) {}

  // A turn has to use chat_stream; a call that lands here fails visibly instead of getting an
  // answer.
  core::Result<llm_client::LlmResponse> chat(llm_client::LlmRequest, const core::CancellationToken&) override {
    return core::Error("not scripted");
  }
  core::Result<std::unique_ptr<llm_client::LlmStream>> chat_stream(llm_client::LlmRequest request,
                                                                    const core::CancellationToken&) override {
    ScriptedTurn turn;
    {
      // One lock covers recording the request and taking its turn, so concurrent calls keep
      // requests and turns in the same order. The request is recorded even if its turn then fails
      // to start.
      std::lock_guard g(mu_);
      requests_.push_back(std::move(request));
      if (turns_.empty()) {
        turn = text_turn({"fin"});
      } else {
        turn = std::move(turns_.front());
        turns_.pop_front();
      }
    }
    if (turn.start_error) return *turn.start_error;
    return std::unique_ptr<llm_client::LlmStream>(std::make_unique<ScriptedStream>(std::move(turn)));
  }
  llm_client::LlmProviderType provider_type() const override { return llm_client::LlmProviderType::AzureOpenAI; }
  bool is_ready() const override { return true; }
  std::string display_name() const override { return "scripted"; }

  std::vector<llm_client::LlmRequest> requests() const {
    std::lock_guard g(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<ScriptedTurn> turns_;
  std::vector<llm_client::LlmRequest> requests_;
};

// Names of the tools a request offered.
inline std::vector<std::string> offered_tools(const llm_client::LlmRequest& request) {
  std::vector<std::string> out;
  // A request without a tool list and one with an empty list both give an empty result.
  if (request.tools)
    for (const auto& t : *request.tools) out.push_back(t.function.name);
  return out;
}

// Gives the first system message, or an empty string if the request has none.
inline std::string system_message(const llm_client::LlmRequest& request) {
  for (const auto& m : request.messages)
    if (m.role == "system") return m.content;
  return {};
}

// A tool table whose tools count their calls and remember their arguments.
class CountingTools {
 public:
  using Answer = std::function<std::string(const json&, const core::CancellationToken&)>;

  CountingTools() : table_(std::make_shared<mcp::ToolTable>()) {}

  void add(const std::string& name, std::string answer, std::string description = "") {
    add_with(name, [answer](const json&, const core::CancellationToken&) { return answer; }, std::move(description));
  }
  void add_with(const std::string& name, Answer answer, std::string description = "") {
    mcp::McpToolInfo info;
    info.name = name;
    info.description = description.empty() ? "Tool " + name : description;
    info.input_schema = {{"type", "object"}};
    // The tool keeps a pointer to this object, so the object must outlive every call made through
    // the table. The call is recorded before the answer runs, so a blocking or throwing answer
    // still counts, and the lock is released first, so an answer may itself use count() or
    // calls().
    table_->add_tool(info, [this, name, answer](const json& args, const core::CancellationToken& cancel) {
      {
        std::lock_guard g(mu_);
        calls_.emplace_back(name, args);
      }
      return answer(args, cancel);
    });
  }

  std::vector<std::pair<std::string, json>> calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }
  std::size_t count(const std::string& name) const {
    std::lock_guard g(mu_);
    std::size_t n = 0;
    for (const auto& [tool, _] : calls_) n += tool == name;
    return n;
  }
  const std::shared_ptr<mcp::ToolTable>& table() const { return table_; }

 private:
  std::shared_ptr<mcp::ToolTable> table_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, json>> calls_;
};

// The macro has to be supplied by the build, since no value is defined here.
inline std::filesystem::path source_prompts_dir() { return VELMOR_TEST_PROMPTS_DIR; }

// A config with the source tree's prompts and no sub-agents (tests opt in).
inline ChatConfig test_config() {
  ChatConfig c = ChatConfig::new_config();
  c.prompts_dir = source_prompts_dir();
  c.sub_agents_enabled = false;
  return c;
}

inline std::vector<HistoryMessage> one_message(std::string text) { return {new_text_message(std::move(text))}; }

// Runs turns into a recorder; the event names and payloads are checked after.
struct TurnHarness {
  velmor::testing::EventRecorder events;
  std::shared_ptr<ScriptedLlmClient> client = std::make_shared<ScriptedLlmClient>();
  CountingTools tools;

  // Uses the harness's scripted client and tools. The recorder is not cleared between runs, so a
  // second run adds its events after those of the first.
  ChatTurnOutcome run(ChatConfig config, std::vector<HistoryMessage> history, std::int64_t thread_id = 7) {
    ChatTurnRequest request;
    request.thread_id = thread_id;
    request.config = std::move(config);
    request.history = std::move(history);
    request.model_id = "modelo-prueba-1";
    request.client = client;
    request.tools = tools.table();
    return run_chat_turn(std::move(request), events);
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events.events()) out.push_back(e.name);
    return out;
  }
};

// Polls (real time, bounded) until `done` holds.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the time, so one that already holds succeeds even with a limit
  // of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace velmor::chat_kestrun::testing
