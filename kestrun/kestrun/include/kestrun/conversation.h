#pragma once
// An agent assembled once from a builder, holding a conversation: sending a
// user message appends it, compacts the history when it has grown too large
// and starts an engine run over the history.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrun/builtin_middleware.h"
#include "kestrun/compaction.h"
#include "kestrun/engine.h"
#include "kestrun/tool.h"

namespace kestrun {

struct PromptError {
  std::string path;
  std::string cause;
  // "failed to read prompt file {}: {}"
  std::string text() const;
  bool operator==(const PromptError&) const = default;
};

// A set-up failure of the builder, reported by build().
struct BuildError {
  enum class Kind { ToolRegistration, Prompt, EmptyToolNames };
  Kind kind = Kind::ToolRegistration;
  RegistryError registry;  // ToolRegistration
  PromptError prompt;      // Prompt

  // "tool registration failed: {}", "prompt error: {}",
  // "tools_with_prompt_file called with an empty tool-name list".
  std::string text() const;
  bool operator==(const BuildError&) const = default;
};

// The history with one pinned flag per message; pinned messages survive compaction.
struct ConversationSnapshot {
  std::vector<AgentMessage> messages;
  std::vector<bool> pinned;

  // Appends the message, not pinned.
  void push(AgentMessage message) {
    messages.push_back(std::move(message));
    pinned.push_back(false);
  }
};

struct SendOptions {
  std::optional<std::size_t> max_iterations;  // default 10
  std::optional<std::uint32_t> max_tokens;    // default 4096
  std::optional<Duration> time_limit;
  std::optional<CancellationToken> cancel;
  std::optional<Uuid> run_id;
};

class Agent {
 public:
  // Appends the message, compacts when the history reached the context
  // window, and returns the run over the whole history (idle until driven).
  // A compaction failure fails the send with EngineError::Context; the
  // message stays appended. Not thread-safe: callers serialize their sends.
  Expected<RunStream, EngineError> send(AgentMessage message, SendOptions options = {});

  const ConversationSnapshot& conversation() const { return conversation_; }
  const MiddlewareChain& middlewares() const { return chain_; }
  const Engine& engine() const { return engine_; }
  const CompactionSettings& compaction() const { return compaction_; }

 private:
  friend class AgentBuilder;
  Agent(Engine engine, MiddlewareChain chain, ConversationSnapshot conversation, CompactionSettings compaction)
      : engine_(std::move(engine)),
        chain_(std::move(chain)),
        conversation_(std::move(conversation)),
        compaction_(std::move(compaction)) {}

  Engine engine_;
  MiddlewareChain chain_;
  ConversationSnapshot conversation_;
  CompactionSettings compaction_;
};

class AgentBuilder {
 public:
  explicit AgentBuilder(std::shared_ptr<Model> model);

  AgentBuilder& retry_policy(RetryPolicy policy);
  // The clock of run time limits and retry waits (the real one by default).
  AgentBuilder& clock(Clock& clock);

  // Request defaults, each unset unless called.
  AgentBuilder& temperature(float value);
  AgentBuilder& top_p(float value);
  AgentBuilder& top_k(std::uint32_t value);
  AgentBuilder& stop_sequences(std::vector<std::string> values);
  AgentBuilder& tool_choice(ToolChoice value);
  AgentBuilder& parallel_tool_calls(bool value);
  AgentBuilder& reasoning_effort(ReasoningEffort value);
  AgentBuilder& max_tokens(std::uint32_t value);
  AgentBuilder& extra_settings(nlohmann::json value);
  AgentBuilder& request_hook(std::function<void(ModelRequest&)> hook);

  // The caller's middlewares, in the order added.
  AgentBuilder& middleware(std::shared_ptr<Middleware> middleware);

  // Prompt sections: always present, or present while the request offers one of `tool_names`.
  AgentBuilder& prompt_section(PromptSection section);
  AgentBuilder& prompt_section_for_tools(PromptSection section, std::vector<std::string> tool_names);
  // A tool-bound section whose text is the file's content.
  AgentBuilder& tools_with_prompt_file(std::vector<std::string> tool_names, const std::filesystem::path& file,
                                       std::optional<std::string> heading = std::nullopt);

  // Registers the tool under its definition's name and activates it.
  AgentBuilder& tool(std::shared_ptr<Tool> tool);
  // Only the tools carrying one of these tags are active after build.
  AgentBuilder& activation_tags(std::vector<ToolTag> tags);
  // Exactly these registered tools are active after build (replaces the tag selection).
  AgentBuilder& start_tools(std::vector<std::string> names);

  // Every tool call (or, with tags, the calls of the tools active at build
  // that carry one of them) goes to `handler` first.
  AgentBuilder& confirm_tools(ConfirmHandler handler, std::optional<std::vector<ToolTag>> tags = std::nullopt);

  // The starting history.
  AgentBuilder& snapshot(ConversationSnapshot snapshot);

  AgentBuilder& compaction(CompactionSettings settings);
  AgentBuilder& token_estimator(std::shared_ptr<TokenEstimator> estimator);
  AgentBuilder& summarizer(std::shared_ptr<Summarizer> strategy);
  AgentBuilder& context_window(std::size_t tokens);
  AgentBuilder& keep_recent(std::size_t messages);

  // The agent, or the first set-up failure recorded.
  Expected<Agent, BuildError> build() const;

 private:
  std::shared_ptr<Model> model_;
  RetryPolicy retry_;
  Clock* clock_;
  RequestDefaults defaults_;
  MiddlewareChain middlewares_;
  std::vector<PromptSection> sections_;
  std::vector<PromptSectionsMiddleware::ToolSection> tool_sections_;
  ToolRegistry registry_;
  ActivationSet active_;
  std::optional<std::vector<ToolTag>> activation_tags_;
  std::optional<std::vector<std::string>> start_tools_;
  struct Confirmation {
    ConfirmHandler handler;
    std::optional<std::vector<ToolTag>> tags;
  };
  std::optional<Confirmation> confirmation_;
  std::optional<ConversationSnapshot> snapshot_;
  CompactionSettings compaction_;
  std::vector<BuildError> failures_;
};

}  // namespace kestrun
