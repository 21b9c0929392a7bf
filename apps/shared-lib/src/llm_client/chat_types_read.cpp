/*
 * Parses replies, stream chunks, embeddings and content parts from JSON text into the wire
 * records. Each record has a table that pairs keys with member pointers, and the generic reader
 * walks nested records by looking up the table of each member's type. The read functions at the
 * end are thin entries into that reader, except that stream chunks first try a faster reader for
 * their common shape. Tables for messages and their parts serve the writer too, which is why some
 * fields carry skip_if_absent. No table changes after it is built, so they are shared by all
 * calls.
 */
#include "llm_client/chat_types.h"

#include "llm_client/chat_tables.h"
#include "llm_client/stream_chunk_read.h"

namespace velmor::llm_client {

namespace json = core::json;

const json::Record<ImageUrl>& json_table(json::Tag<ImageUrl>) {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; C++ makes this first initialization thread-safe. The other tables here follow the same
  // pattern.
  static const auto table = json::Record<ImageUrl>("ImageUrl")
                                .required("url", &ImageUrl::url)
                                .optional("detail", &ImageUrl::detail, json::skip_if_absent());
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
  // The labels stand in the order of the variant's alternatives: "text" for TextPart, "image_url"
  // for ImageUrlPart. A new alternative needs its label at the same position.
  static const json::Tagged<ContentPart> table("ContentPart", "type", {"text", "image_url"});
  return table;
}
const json::Untagged<MessageContent>& json_table(json::Tag<MessageContent>) {
  // No labels are given, since neither a string nor an array has a key to hold one.
  static const json::Untagged<MessageContent> table("MessageContent");
  return table;
}
const json::Record<FunctionCallData>& json_table(json::Tag<FunctionCallData>) {
  // Both keys must be present, but arguments may be an empty string. Its value is a JSON string
  // holding JSON text, and it is not parsed here.
  static const auto table = json::Record<FunctionCallData>("FunctionCallData")
                                .required("name", &FunctionCallData::name)
                                .required("arguments", &FunctionCallData::arguments);
  return table;
}
const json::Record<ToolCall>& json_table(json::Tag<ToolCall>) {
  // The type must be in the JSON even though the struct defaults it to "function"; that default
  // serves code which builds calls itself.
  static const auto table = json::Record<ToolCall>("ToolCall")
                                .required("id", &ToolCall::id)
                                .required("type", &ToolCall::type)
                                .required("function", &ToolCall::function);
  return table;
}
// `content` is null when absent: a message without it is still sent with the key.
const json::Record<ChatMessage>& json_table(json::Tag<ChatMessage>) {
  // Only the role is required, because an assistant message may carry tool calls and no text. The
  // order of the entries is also the order of the keys when a message is written.
  static const auto table = json::Record<ChatMessage>("ChatMessage")
                                .required("role", &ChatMessage::role)
                                .optional("content", &ChatMessage::content)
                                .optional("function_call", &ChatMessage::function_call, json::skip_if_absent())
                                .optional("name", &ChatMessage::name, json::skip_if_absent())
                                .optional("tool_calls", &ChatMessage::tool_calls, json::skip_if_absent())
                                .optional("tool_call_id", &ChatMessage::tool_call_id, json::skip_if_absent());
  return table;
}
const json::Record<Choice>& json_table(json::Tag<Choice>) {
  // The finish reason may be missing; the blocking chat call then reports "stop".
  static const auto table = json::Record<Choice>("Choice")
                                .required("message", &Choice::message)
                                .optional("finish_reason", &Choice::finish_reason);
  return table;
}
const json::Record<ChatResponse>& json_table(json::Tag<ChatResponse>) {
  // Other top-level keys of a reply, such as its usage, have no entry here and are skipped. An
  // empty choices array passes this table, so callers must check for it.
  static const auto table = json::Record<ChatResponse>("ChatResponse")
                                .required("id", &ChatResponse::id)
                                .required("choices", &ChatResponse::choices);
  return table;
}
const json::Record<FunctionCallDelta>& json_table(json::Tag<FunctionCallDelta>) {
  // Both are optional because a call arrives in pieces: typically the name comes first, and later
  // chunks add only more of the arguments text.
  static const auto table = json::Record<FunctionCallDelta>("FunctionCallDelta")
                                .optional("name", &FunctionCallDelta::name)
                                .optional("arguments", &FunctionCallDelta::arguments);
  return table;
}
const json::Record<ToolCallDelta>& json_table(json::Tag<ToolCallDelta>) {
  // In the usual stream, later fragments of a call repeat only its index, so id and type cannot be
  // required as they are in ToolCall.
  static const auto table = json::Record<ToolCallDelta>("ToolCallDelta")
                                .optional("index", &ToolCallDelta::index)
                                .optional("id", &ToolCallDelta::id)
                                .optional("type", &ToolCallDelta::type)
                                .optional("function", &ToolCallDelta::function);
  return table;
}
const json::Record<StreamDelta>& json_table(json::Tag<StreamDelta>) {
  // An empty delta object is valid: every field is then absent, as is usual in the chunk that
  // brings the finish reason.
  static const auto table = json::Record<StreamDelta>("StreamDelta")
                                .optional("content", &StreamDelta::content)
                                .optional("reasoning_content", &StreamDelta::reasoning_content)
                                .optional("tool_calls", &StreamDelta::tool_calls)
                                .optional("function_call", &StreamDelta::function_call)
                                .optional("refusal", &StreamDelta::refusal);
  return table;
}
const json::Record<StreamChoice>& json_table(json::Tag<StreamChoice>) {
  // The delta key itself is required even when it holds nothing, so {"delta":{}} is accepted and
  // {} fails.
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
  // Once a usage object is present, its three totals must be too; the breakdown is optional
  // because not every server sends it.
  static const auto table = json::Record<StreamUsage>("StreamUsage")
                                .required("prompt_tokens", &StreamUsage::prompt_tokens)
                                .required("completion_tokens", &StreamUsage::completion_tokens)
                                .required("total_tokens", &StreamUsage::total_tokens)
                                .optional("completion_tokens_details", &StreamUsage::completion_tokens_details);
  return table;
}
const json::Record<StreamChunk>& json_table(json::Tag<StreamChunk>) {
  // The choices key is required but may be an empty array, which is how the closing usage chunk
  // commonly arrives. Code using a chunk must not assume a first choice.
  static const auto table = json::Record<StreamChunk>("StreamChunk")
                                .required("choices", &StreamChunk::choices)
                                .optional("usage", &StreamChunk::usage);
  return table;
}
const json::Record<EmbeddingData>& json_table(json::Tag<EmbeddingData>) {
  // The index ties a vector to its input's position. Entries are kept in the order they arrive and
  // are not sorted by it here.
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

core::Result<ChatResponse> read_chat_response(std::string_view text) {
  return json::from_text<ChatResponse>(text);
}

// Streams carry many chunks of one plain shape; those skip the table reader.
core::Result<StreamChunk> read_stream_chunk(std::string_view text) {
  // An empty result from the fast reader only means the text did not fit the common shape. The
  // table reader then parses the same text from the start, and any error the caller sees comes
  // from it.
  if (auto chunk = detail::read_common_stream_chunk(text)) return std::move(*chunk);
  return json::from_text<StreamChunk>(text);
}

core::Result<EmbeddingResponse> read_embedding_response(std::string_view text) {
  return json::from_text<EmbeddingResponse>(text);
}

core::Result<ContentPart> read_content_part(std::string_view text) { return json::from_text<ContentPart>(text); }

}  // namespace velmor::llm_client
