#include "llm_client/chat_types.h"

#include "core/json.h"

#include <cmath>

namespace velmor::llm_client {

using nlohmann::ordered_json;

namespace {

ordered_json f32(float value) {
  if (!std::isfinite(value)) return nullptr;
  return ordered_json(core::json::f32_to_double(value));
}

ordered_json to_json(const FunctionCallData& call) {
  ordered_json out = ordered_json::object();
  out["name"] = call.name;
  out["arguments"] = call.arguments;
  return out;
}

ordered_json to_json(const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  ordered_json parts = ordered_json::array();
  for (const auto& part : std::get<std::vector<ContentPart>>(content)) parts.push_back(to_json(part));
  return parts;
}

ordered_json to_json(const FunctionCall& call) {
  if (const auto* mode = std::get_if<std::string>(&call)) return *mode;
  ordered_json out = ordered_json::object();
  out["name"] = std::get<FunctionCallByName>(call).name;
  return out;
}

ordered_json to_json(const ToolChoice& choice) {
  if (const auto* mode = std::get_if<std::string>(&choice)) return *mode;
  const auto& named = std::get<ToolChoiceNamed>(choice);
  ordered_json out = ordered_json::object();
  out["type"] = named.type;
  out["function"] = ordered_json::object({{"name", named.function.name}});
  return out;
}

}  // namespace

ordered_json to_json(const ContentPart& part) {
  ordered_json out = ordered_json::object();
  if (const auto* text = std::get_if<TextPart>(&part)) {
    out["type"] = "text";
    out["text"] = text->text;
    return out;
  }
  const auto& image = std::get<ImageUrlPart>(part).image_url;
  out["type"] = "image_url";
  ordered_json url = ordered_json::object();
  url["url"] = image.url;
  if (image.detail) url["detail"] = *image.detail;
  out["image_url"] = std::move(url);
  return out;
}

ordered_json to_json(const ToolCall& call) {
  ordered_json out = ordered_json::object();
  out["id"] = call.id;
  out["type"] = call.type;
  out["function"] = to_json(call.function);
  return out;
}

ordered_json to_json(const ChatMessage& message) {
  ordered_json out = ordered_json::object();
  out["role"] = message.role;
  out["content"] = message.content ? to_json(*message.content) : ordered_json(nullptr);
  if (message.function_call) out["function_call"] = to_json(*message.function_call);
  if (message.name) out["name"] = *message.name;
  if (message.tool_calls) {
    ordered_json calls = ordered_json::array();
    for (const auto& call : *message.tool_calls) calls.push_back(to_json(call));
    out["tool_calls"] = std::move(calls);
  }
  if (message.tool_call_id) out["tool_call_id"] = *message.tool_call_id;
  return out;
}

ordered_json to_json(const FunctionDefinition& definition) {
  ordered_json out = ordered_json::object();
  out["name"] = definition.name;
  out["description"] = definition.description;
  out["parameters"] = ordered_json(definition.parameters);
  return out;
}

ordered_json to_json(const ToolDefinition& definition) {
  ordered_json out = ordered_json::object();
  out["type"] = definition.type;
  out["function"] = to_json(definition.function);
  return out;
}

ordered_json to_json(const ChatRequest& request) {
  ordered_json out = ordered_json::object();
  out["model"] = request.model;
  ordered_json messages = ordered_json::array();
  for (const auto& message : request.messages) messages.push_back(to_json(message));
  out["messages"] = std::move(messages);
  out["temperature"] = request.temperature ? f32(*request.temperature) : ordered_json(nullptr);
  if (request.max_tokens) out["max_tokens"] = *request.max_tokens;
  if (request.max_completion_tokens) out["max_completion_tokens"] = *request.max_completion_tokens;
  out["stream"] = request.stream ? ordered_json(*request.stream) : ordered_json(nullptr);
  if (request.functions) {
    ordered_json list = ordered_json::array();
    for (const auto& f : *request.functions) list.push_back(to_json(f));
    out["functions"] = std::move(list);
  }
  if (request.function_call) out["function_call"] = to_json(*request.function_call);
  if (request.tools) {
    ordered_json list = ordered_json::array();
    for (const auto& t : *request.tools) list.push_back(to_json(t));
    out["tools"] = std::move(list);
  }
  if (request.tool_choice) out["tool_choice"] = to_json(*request.tool_choice);
  if (request.stream_options) out["stream_options"] = ordered_json(*request.stream_options);
  if (request.top_p) out["top_p"] = f32(*request.top_p);
  if (request.frequency_penalty) out["frequency_penalty"] = f32(*request.frequency_penalty);
  if (request.reasoning_effort) out["reasoning_effort"] = *request.reasoning_effort;
  return out;
}

ordered_json to_json(const TokenUsage& usage) {
  ordered_json out = ordered_json::object();
  out["prompt_tokens"] = usage.prompt_tokens;
  out["completion_tokens"] = usage.completion_tokens;
  out["total_tokens"] = usage.total_tokens;
  if (usage.reasoning_tokens) out["reasoning_tokens"] = *usage.reasoning_tokens;
  if (usage.cached_input_tokens) out["cached_input_tokens"] = *usage.cached_input_tokens;
  return out;
}

std::string write_chat_request(const ChatRequest& request) {
  return core::json::dump(to_json(request));
}

std::string content_text(const std::optional<MessageContent>& content) {
  if (!content) return {};
  if (const auto* text = std::get_if<std::string>(&*content)) return *text;
  std::string out;
  bool first = true;
  for (const auto& part : std::get<std::vector<ContentPart>>(*content)) {
    if (const auto* text = std::get_if<TextPart>(&part)) {
      if (!first) out += '\n';
      out += text->text;
      first = false;
    }
  }
  return out;
}

}  // namespace velmor::llm_client
