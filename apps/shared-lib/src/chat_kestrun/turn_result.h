#pragma once
// The result of one chat turn and the check of its citation markers.

#include "chat_kestrun/source_registry.h"
#include "kestrun/stop_reason.h"
#include "llm_client/chat_types.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor::chat_kestrun {

struct ToolCallRecord {
  std::string id;
  std::string name;
  nlohmann::json arguments;
  std::string result;
};

// How a turn ended. A cancelled turn is no failure: it keeps the answer so
// far, and what is stored and sent for it is written from this state, not
// from the finish reason's text (a provider may name its own reasons).
enum class TurnEnd { Finished, Cancelled };

struct ChatResponse {
  TurnEnd end = TurnEnd::Finished;
  std::string message;
  std::vector<Citation> citations;
  std::vector<std::string> tools_called;
  std::vector<std::string> generated_images;
  std::vector<std::string> generated_videos;
  std::optional<std::string> reasoning_content;
  std::optional<llm_client::TokenUsage> token_usage;
  std::optional<std::uint32_t> context_size_tokens;
  std::vector<ToolCallRecord> tool_history;
  std::vector<std::string> text_segments;
  std::optional<std::string> finish_reason;
};

nlohmann::ordered_json to_json(const ToolCallRecord& record);
nlohmann::ordered_json to_json(const ChatResponse& response);

// "stop", "tool_calls", "length", "stop", "cancelled", or the detail of other.
std::string finish_reason_text(const kestrun::StopReason& reason);
// None when the run used no input and no output tokens.
std::optional<llm_client::TokenUsage> token_usage_of(const kestrun::RunUsage& usage);

// The answer with its reference section and out-of-range markers removed,
// checked segment by segment against the registry.
std::string validate_citations(const std::vector<std::string>& text_segments, const SourceRegistry& registry);

// Everything the run left behind, turned into the response.
struct TurnProducts {
  std::vector<std::string> text_segments;
  std::vector<std::string> tools_called;
  std::vector<ToolCallRecord> tool_history;
  std::string reasoning;
  std::optional<kestrun::StopReason> outcome;
  kestrun::RunUsage usage;
  std::vector<std::string> generated_images;
  std::vector<std::string> generated_videos;
  std::uint32_t context_size_tokens = 0;
};

ChatResponse build_chat_response(TurnProducts products, const SourceRegistry& registry);

}  // namespace velmor::chat_kestrun
