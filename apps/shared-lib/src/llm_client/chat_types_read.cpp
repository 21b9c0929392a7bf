#include "llm_client/chat_types.h"

#include "core/json_record.h"

namespace velmor::llm_client {

namespace json = core::json;

// Field tables, found by argument-dependent lookup.
const json::Record<ImageUrl>& json_table(json::Tag<ImageUrl>) {
  static const auto table =
      json::Record<ImageUrl>("ImageUrl").required("url", &ImageUrl::url).optional("detail", &ImageUrl::detail);
  return table;
}
const json::Record<TextPart>& json_table(json::Tag<TextPart>) {
  static const auto table = json::Record<TextPart>("TextPart").required("text", &TextPart::text);
  return table;
}
const json::Record<ImageUrlPart>& json_table(json::Tag<ImageUrlPart>) {
  static const auto table =
      json::Record<ImageUrlPart>("ImageUrlPart").required("image_url", &ImageUrlPart::image_url);
  return table;
}
const json::Tagged<ContentPart>& json_table(json::Tag<ContentPart>) {
  static const json::Tagged<ContentPart> table("ContentPart", "type", {"text", "image_url"});
  return table;
}
const json::Record<FunctionCallData>& json_table(json::Tag<FunctionCallData>) {
  static const auto table = json::Record<FunctionCallData>("FunctionCallData")
                                .required("name", &FunctionCallData::name)
                                .required("arguments", &FunctionCallData::arguments);
  return table;
}
const json::Record<ToolCall>& json_table(json::Tag<ToolCall>) {
  static const auto table = json::Record<ToolCall>("ToolCall")
                                .required("id", &ToolCall::id)
                                .required("type", &ToolCall::type)
                                .required("function", &ToolCall::function);
  return table;
}
const json::Record<FunctionCallDelta>& json_table(json::Tag<FunctionCallDelta>) {
  static const auto table = json::Record<FunctionCallDelta>("FunctionCallDelta")
                                .optional("name", &FunctionCallDelta::name)
                                .optional("arguments", &FunctionCallDelta::arguments);
  return table;
}
const json::Record<ToolCallDelta>& json_table(json::Tag<ToolCallDelta>) {
  static const auto table = json::Record<ToolCallDelta>("ToolCallDelta")
                                .optional("index", &ToolCallDelta::index)
                                .optional("id", &ToolCallDelta::id)
                                .optional("type", &ToolCallDelta::type)
                                .optional("function", &ToolCallDelta::function);
  return table;
}
const json::Record<StreamDelta>& json_table(json::Tag<StreamDelta>) {
  static const auto table = json::Record<StreamDelta>("StreamDelta")
                                .optional("content", &StreamDelta::content)
                                .optional("reasoning_content", &StreamDelta::reasoning_content)
                                .optional("tool_calls", &StreamDelta::tool_calls)
                                .optional("function_call", &StreamDelta::function_call);
  return table;
}
const json::Record<StreamChoice>& json_table(json::Tag<StreamChoice>) {
  static const auto table = json::Record<StreamChoice>("StreamChoice")
                                .required("delta", &StreamChoice::delta)
                                .optional("finish_reason", &StreamChoice::finish_reason);
  return table;
}
const json::Record<CompletionTokensDetails>& json_table(json::Tag<CompletionTokensDetails>) {
  static const auto table = json::Record<CompletionTokensDetails>("CompletionTokensDetails")
                                .optional("reasoning_tokens", &CompletionTokensDetails::reasoning_tokens);
  return table;
}
const json::Record<StreamUsage>& json_table(json::Tag<StreamUsage>) {
  static const auto table = json::Record<StreamUsage>("StreamUsage")
                                .required("prompt_tokens", &StreamUsage::prompt_tokens)
                                .required("completion_tokens", &StreamUsage::completion_tokens)
                                .required("total_tokens", &StreamUsage::total_tokens)
                                .optional("completion_tokens_details", &StreamUsage::completion_tokens_details);
  return table;
}
const json::Record<StreamChunk>& json_table(json::Tag<StreamChunk>) {
  static const auto table = json::Record<StreamChunk>("StreamChunk")
                                .required("choices", &StreamChunk::choices)
                                .optional("usage", &StreamChunk::usage);
  return table;
}
const json::Record<EmbeddingData>& json_table(json::Tag<EmbeddingData>) {
  static const auto table = json::Record<EmbeddingData>("EmbeddingData")
                                .required("embedding", &EmbeddingData::embedding)
                                .required("index", &EmbeddingData::index);
  return table;
}
const json::Record<EmbeddingResponse>& json_table(json::Tag<EmbeddingResponse>) {
  static const auto table =
      json::Record<EmbeddingResponse>("EmbeddingResponse").required("data", &EmbeddingResponse::data);
  return table;
}

namespace {

// Replies carry `content` as a string or an array of parts; the reader takes
// it as any value and decides its shape afterwards.
struct WireMessage {
  std::string role;
  std::optional<nlohmann::json> content;
  std::optional<FunctionCallData> function_call;
  std::optional<std::string> name;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;

  static const json::Record<WireMessage>& json_table() {
    static const auto table = json::Record<WireMessage>("ChatMessage")
                                  .required("role", &WireMessage::role)
                                  .optional("content", &WireMessage::content)
                                  .optional("function_call", &WireMessage::function_call)
                                  .optional("name", &WireMessage::name)
                                  .optional("tool_calls", &WireMessage::tool_calls)
                                  .optional("tool_call_id", &WireMessage::tool_call_id);
    return table;
  }
};

struct WireChoice {
  WireMessage message;
  std::optional<std::string> finish_reason;

  static const json::Record<WireChoice>& json_table() {
    static const auto table = json::Record<WireChoice>("Choice")
                                  .required("message", &WireChoice::message)
                                  .optional("finish_reason", &WireChoice::finish_reason);
    return table;
  }
};

struct WireResponse {
  std::string id;
  std::vector<WireChoice> choices;

  static const json::Record<WireResponse>& json_table() {
    static const auto table = json::Record<WireResponse>("ChatResponse")
                                  .required("id", &WireResponse::id)
                                  .required("choices", &WireResponse::choices);
    return table;
  }
};

core::Result<MessageContent> message_content(const nlohmann::json& value) {
  const core::Error mismatch("data did not match any variant of untagged enum MessageContent",
                             core::ErrorKind::Parse);
  if (value.is_string()) return MessageContent(value.get<std::string>());
  if (!value.is_array()) return mismatch;
  std::vector<ContentPart> parts;
  parts.reserve(value.size());
  for (const auto& element : value) {
    auto part = json::from_value<ContentPart>(element);
    if (!part.ok()) return mismatch;
    parts.push_back(std::move(*part));
  }
  return MessageContent(std::move(parts));
}

}  // namespace

core::Result<ChatResponse> read_chat_response(std::string_view text) {
  VELMOR_ASSIGN_OR_RETURN(WireResponse wire, json::from_text<WireResponse>(text));
  ChatResponse out;
  out.id = std::move(wire.id);
  out.choices.reserve(wire.choices.size());
  for (auto& c : wire.choices) {
    Choice choice;
    choice.finish_reason = std::move(c.finish_reason);
    ChatMessage& m = choice.message;
    m.role = std::move(c.message.role);
    if (c.message.content) {
      VELMOR_ASSIGN_OR_RETURN(MessageContent content, message_content(*c.message.content));
      m.content = std::move(content);
    }
    m.function_call = std::move(c.message.function_call);
    m.name = std::move(c.message.name);
    m.tool_calls = std::move(c.message.tool_calls);
    m.tool_call_id = std::move(c.message.tool_call_id);
    out.choices.push_back(std::move(choice));
  }
  return out;
}

core::Result<StreamChunk> read_stream_chunk(std::string_view text) { return json::from_text<StreamChunk>(text); }

core::Result<EmbeddingResponse> read_embedding_response(std::string_view text) {
  return json::from_text<EmbeddingResponse>(text);
}

core::Result<ContentPart> read_content_part(std::string_view text) { return json::from_text<ContentPart>(text); }

}  // namespace velmor::llm_client
