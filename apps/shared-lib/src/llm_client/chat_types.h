#pragma once
// The records of the Chat Completions wire format: requests we write, replies
// and stream chunks we read, and the token counts the chat stores.

#include "core/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmor::llm_client {

struct ImageUrl {
  std::string url;  // a web address or a data: URL
  std::optional<std::string> detail;
  bool operator==(const ImageUrl&) const = default;
};

struct TextPart {
  std::string text;
  bool operator==(const TextPart&) const = default;
};
struct ImageUrlPart {
  ImageUrl image_url;
  bool operator==(const ImageUrlPart&) const = default;
};
// Tagged by "type": "text" or "image_url".
using ContentPart = std::variant<TextPart, ImageUrlPart>;

// A JSON string (text) or a JSON array of parts; told apart by shape alone.
using MessageContent = std::variant<std::string, std::vector<ContentPart>>;

struct FunctionCallData {
  std::string name;
  std::string arguments;  // JSON text, passed through unparsed
  bool operator==(const FunctionCallData&) const = default;
};

struct ToolCall {
  std::string id;
  std::string type = "function";
  FunctionCallData function;
  bool operator==(const ToolCall&) const = default;
};

struct FunctionDefinition {
  std::string name;
  std::string description;
  nlohmann::json parameters;  // JSON Schema of the arguments
  bool operator==(const FunctionDefinition&) const = default;
};

struct ToolDefinition {
  std::string type = "function";
  FunctionDefinition function;
  bool operator==(const ToolDefinition&) const = default;
};

// `function_call` of a request: a mode ("auto") or one named function.
struct FunctionCallByName {
  std::string name;
};
using FunctionCall = std::variant<std::string, FunctionCallByName>;

// `tool_choice` of a request: a mode ("auto") or one named tool.
struct ToolChoiceFunction {
  std::string name;
};
struct ToolChoiceNamed {
  std::string type = "function";
  ToolChoiceFunction function;
};
using ToolChoice = std::variant<std::string, ToolChoiceNamed>;

struct ChatMessage {
  std::string role;  // system, developer, user, assistant, tool
  std::optional<MessageContent> content;
  std::optional<FunctionCallData> function_call;
  std::optional<std::string> name;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  bool operator==(const ChatMessage&) const = default;
};

struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;  // written as null when absent
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> max_completion_tokens;
  std::optional<bool> stream;  // written as null when absent
  std::optional<std::vector<FunctionDefinition>> functions;
  std::optional<FunctionCall> function_call;
  std::optional<std::vector<ToolDefinition>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<nlohmann::json> stream_options;
  std::optional<float> top_p;
  std::optional<float> frequency_penalty;
  std::optional<std::string> reasoning_effort;
};

struct Choice {
  ChatMessage message;
  std::optional<std::string> finish_reason;
};

struct ChatResponse {
  std::string id;
  std::vector<Choice> choices;
};

struct FunctionCallDelta {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

struct ToolCallDelta {
  std::optional<std::uint64_t> index;
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<FunctionCallDelta> function;
};

struct StreamDelta {
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<ToolCallDelta>> tool_calls;
  std::optional<FunctionCallDelta> function_call;
  // A model that declines sends its reason here instead of content.
  std::optional<std::string> refusal;
};

struct StreamChoice {
  StreamDelta delta;
  std::optional<std::string> finish_reason;
};

struct CompletionTokensDetails {
  std::optional<std::uint32_t> reasoning_tokens;
};

struct StreamUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::optional<CompletionTokensDetails> completion_tokens_details;
};

struct StreamChunk {
  std::vector<StreamChoice> choices;
  std::optional<StreamUsage> usage;
};

struct TokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::optional<std::uint32_t> reasoning_tokens;
  std::optional<std::uint32_t> cached_input_tokens;
};

struct EmbeddingData {
  std::vector<float> embedding;
  std::uint64_t index = 0;
};

struct EmbeddingResponse {
  std::vector<EmbeddingData> data;
};

// Writing. Keys in wire order; absent optionals are left out except the
// request's `temperature` and `stream` and a message's `content` (null).
nlohmann::ordered_json to_json(const ChatMessage& message);
nlohmann::ordered_json to_json(const ContentPart& part);
nlohmann::ordered_json to_json(const ToolCall& call);
nlohmann::ordered_json to_json(const FunctionDefinition& definition);
nlohmann::ordered_json to_json(const ToolDefinition& definition);
nlohmann::ordered_json to_json(const ChatRequest& request);
nlohmann::ordered_json to_json(const TokenUsage& usage);
// The compact JSON body of a request.
std::string write_chat_request(const ChatRequest& request);

// Reading. Unknown keys are skipped; a missing required key fails with
// "missing field `x`", a repeated one with "duplicate field `x`".
core::Result<ChatResponse> read_chat_response(std::string_view text);
core::Result<StreamChunk> read_stream_chunk(std::string_view text);
core::Result<EmbeddingResponse> read_embedding_response(std::string_view text);
core::Result<ContentPart> read_content_part(std::string_view text);

// The text of a message's content: the text itself, or its text parts joined
// with "\n" (images dropped); empty when absent.
std::string content_text(const std::optional<MessageContent>& content);

}  // namespace velmor::llm_client
