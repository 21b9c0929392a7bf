#pragma once
// Turn streamed answer bodies into the interface's stream events: the
// OpenAI-compatible chunk stream and the Anthropic Messages event stream.
// Neither assembles anything; the consumer joins tool-call pieces by index.

#include "llm_client/chat_types.h"
#include "llm_client/http_stream.h"
#include "llm_client/llm_client.h"
#include "llm_client/sse.h"
#include "llm_client/stream_chunk_read.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace velmor::llm_client {

// The events of one chunk: from its first choice only, Reasoning, Content,
// FunctionCallName, FunctionCallArguments, the tool-call fragments, then
// Usage (when the choice finishes) and FinishReason; a chunk without
// choices gives its Usage alone.
void append_chunk_events(const StreamChunk& chunk, std::deque<LlmStreamEvent>& out);

// What ends a decoded stream as a failure: an error the provider sent in
// the stream, or a body that stopped before the provider's end marker.
// Events decoded before it stay valid; nothing after it is decoded.
class StreamFailure {
 public:
  const std::optional<core::Error>& failure() const { return failure_; }

 protected:
  void fail(core::Error error) {
    if (!failure_) failure_ = std::move(error);
  }
  // An error object sent in the stream: {"error": {"type", "message"}} or a
  // bare text; its own words, so the user sees the provider's reason.
  void fail_with_provider_error(const nlohmann::json& error);
  // At the body's end: a stream that never reached its end marker was cut.
  void end_of_body(bool reached_end_marker);

  std::optional<core::Error> failure_;
};

// "data: " lines of chat-completion chunks. Lines of other kinds and
// payloads that are no valid chunk are skipped. "[DONE]" or a finish reason
// is the end marker; an {"error": ...} payload fails the stream.
class ChatChunkDecoder : public StreamFailure {
 public:
  void feed(std::string_view piece, std::deque<LlmStreamEvent>& out);
  void finish(std::deque<LlmStreamEvent>& out);
  // The same onto a vector, whose room a stream reuses.
  void feed(std::string_view piece, std::vector<LlmStreamEvent>& out);
  void finish(std::vector<LlmStreamEvent>& out);

 private:
  template <class Events>
  void line(std::string_view text, Events& out);
  template <class Events>
  void checked_payload(std::string_view payload, Events& out);
  template <class Events>
  void feed_lines(std::string_view piece, Events& out);
  // Lines as their bytes came: a line of the last layout is checked by its
  // text alone, any other one whole.
  SseLineDecoder lines_{false};
  std::string decoded_;  // a line with ill-formed bytes, made well-formed
  detail::DeltaLayout layout_;  // of the last plain chunk
  detail::DeltaChunk delta_;
  StreamChunk chunk_;  // read into line after line, its room kept
  bool ended_ = false;
};

// "data: " lines of Anthropic events: tool_use block starts and their
// input_json_delta pieces (numbered in the order the tool calls start),
// text_delta pieces, the token counts of message_start and message_delta
// (one Usage before the finish) and the message_delta stop reason. message_delta or
// message_stop is the end marker; an "error" event fails the stream.
class AnthropicEventDecoder : public StreamFailure {
 public:
  void feed(std::string_view piece, std::deque<LlmStreamEvent>& out);
  void finish(std::deque<LlmStreamEvent>& out);
  void feed(std::string_view piece, std::vector<LlmStreamEvent>& out);
  void finish(std::vector<LlmStreamEvent>& out);

 private:
  template <class Events>
  void line(std::string_view text, Events& out);
  void read_usage(const nlohmann::json& usage);
  SseLineDecoder lines_;
  std::map<std::uint64_t, std::uint64_t> tool_numbers_;  // block index -> tool-call number
  std::optional<std::uint32_t> input_tokens_;   // from message_start (or a later total)
  std::optional<std::uint32_t> output_tokens_;  // message_delta's running total
  std::uint64_t next_tool_number_ = 0;
  bool ended_ = false;
};

// "end_turn" -> "stop", "tool_use" -> "tool_calls", "max_tokens" -> "length";
// anything else unchanged.
std::string map_anthropic_stop_reason(std::string_view stop_reason);

// The event stream over a streamed body. A failure of the body, an error the
// provider sent and a body cut before its end marker are each one
// "Stream error: {}" item that ends the stream (a cancellation stays an
// Error of kind Cancelled).
//
// `content_type` is the reply's Content-Type ("" when it had none). Unless it
// names an event stream, the first line must be one: a reply of another
// kind (an HTML page, a whole JSON completion) fails with its content type
// and first line. Without it the body is taken as an event stream.
std::unique_ptr<LlmStream> parse_sse_chat_chunks(std::unique_ptr<BodyReader> body,
                                                 std::optional<std::string_view> content_type = std::nullopt);
std::unique_ptr<LlmStream> parse_anthropic_events(std::unique_ptr<BodyReader> body,
                                                  std::optional<std::string_view> content_type = std::nullopt);

// The text of a stream cut before its end marker, after "Stream error: ".
inline constexpr std::string_view kStreamCutText = "the connection ended before the answer was complete";

}  // namespace velmor::llm_client
