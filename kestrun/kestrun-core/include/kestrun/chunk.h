#pragma once
// Items of a model stream and of a run stream (both share AgentChunk).

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrun/message.h"
#include "kestrun/stop_reason.h"
#include "kestrun/uuid.h"

namespace kestrun {

namespace chunk {
// Produced by the model.
struct TextDelta {
  std::string text;
  bool operator==(const TextDelta&) const = default;
};
struct ToolCallStarted {
  std::string id;
  std::string name;
  bool operator==(const ToolCallStarted&) const = default;
};
struct ToolCallDelta {
  std::string id;
  std::string fragment;  // the next bytes of the argument text
  bool operator==(const ToolCallDelta&) const = default;
};
struct ToolCallFinished {
  std::string id;
  std::string name;
  nlohmann::json input;
  bool operator==(const ToolCallFinished&) const = default;
};
struct ReasoningDelta {
  std::string text;
  bool operator==(const ReasoningDelta&) const = default;
};
struct ReasoningFinished {
  std::optional<std::string> signature;
  bool operator==(const ReasoningFinished&) const = default;
};
struct RedactedReasoning {
  std::string data;
  bool operator==(const RedactedReasoning&) const = default;
};
// Consumed by the engine; never reaches a run stream's consumer.
struct TurnFinished {
  StopReason stop_reason;
  std::optional<std::string> service_tier;
  RunUsage usage;
  bool operator==(const TurnFinished&) const = default;
};

// Produced by the engine.
struct RunStarted {
  Uuid run_id;
  bool operator==(const RunStarted&) const = default;
};
struct StepStarted {
  Uuid run_id;
  Uuid step_id;
  std::size_t iteration = 0;
  bool operator==(const StepStarted&) const = default;
};
struct StepFinished {
  Uuid run_id;
  Uuid step_id;
  std::size_t iteration = 0;
  // Every message appended since the run began, not only this step's.
  std::shared_ptr<const std::vector<AgentMessage>> new_messages;
  bool operator==(const StepFinished&) const = default;
};
struct ToolResult {
  Uuid run_id;
  Uuid step_id;
  std::string call_id;
  std::vector<ToolResultPart> content;
  bool is_error = false;
  bool operator==(const ToolResult&) const = default;
};
struct RunFinished {
  Uuid run_id;
  StopReason stop_reason;
  RunUsage usage;  // totals of the run
  std::vector<AgentMessage> new_messages;
  bool operator==(const RunFinished&) const = default;
};

// Produced by the conversation before a run.
struct HistoryCompacted {
  Uuid run_id;
  std::size_t before = 0;
  std::size_t after = 0;
  std::string strategy;
  bool operator==(const HistoryCompacted&) const = default;
};
}  // namespace chunk

using AgentChunk =
    std::variant<chunk::TextDelta, chunk::ToolCallStarted, chunk::ToolCallDelta, chunk::ToolCallFinished,
                 chunk::ReasoningDelta, chunk::ReasoningFinished, chunk::RedactedReasoning, chunk::TurnFinished,
                 chunk::RunStarted, chunk::StepStarted, chunk::StepFinished, chunk::ToolResult,
                 chunk::RunFinished, chunk::HistoryCompacted>;

// A short name of the chunk's kind ("TextDelta", "RunFinished", ...), for logs and tests.
std::string_view chunk_kind_name(const AgentChunk& chunk);

}  // namespace kestrun
