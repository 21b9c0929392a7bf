#pragma once
// What the engine hands to the model for one step.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrun/message.h"
#include "kestrun/tool_def.h"

namespace kestrun {

// The system value: one text or a list of text sections.
using SystemValue = std::variant<std::string, std::vector<std::string>>;

struct ToolChoice {
  enum class Kind { Auto, Required, None, Tool };
  Kind kind = Kind::Auto;
  std::string name;  // only for Tool

  static ToolChoice tool(std::string name) { return {Kind::Tool, std::move(name)}; }
  bool operator==(const ToolChoice&) const = default;
};

struct ReasoningEffort {
  enum class Kind { Minimal, Low, Medium, High, Budget };
  Kind kind = Kind::Medium;
  std::uint32_t budget_tokens = 0;  // only for Budget

  static ReasoningEffort budget(std::uint32_t tokens) { return {Kind::Budget, tokens}; }
  // "minimal", "low", "medium", "high" or "budget".
  std::string_view name() const;
  bool operator==(const ReasoningEffort&) const = default;
};

struct ModelRequest {
  std::optional<SystemValue> system;
  std::vector<AgentMessage> messages;
  std::vector<ToolDef> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<ReasoningEffort> reasoning_effort;
  std::uint32_t max_tokens = 4096;
  // Sampling and request settings; they pass unchanged to the model adapter.
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> top_k;
  std::vector<std::string> stop_sequences;
  std::optional<bool> parallel_tool_calls;
  std::optional<nlohmann::json> extra;

  ModelRequest() = default;
  ModelRequest(std::vector<AgentMessage> messages, std::uint32_t max_tokens)
      : messages(std::move(messages)), max_tokens(max_tokens) {}

  bool operator==(const ModelRequest&) const = default;
};

}  // namespace kestrun
