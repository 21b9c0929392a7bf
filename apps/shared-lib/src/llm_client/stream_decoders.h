#pragma once
// Turn streamed answer bodies into the interface's stream events: the
// OpenAI-compatible chunk stream and the Anthropic Messages event stream.
// Neither assembles anything; the consumer joins tool-call pieces by index.

#include "llm_client/chat_types.h"
#include "llm_client/http_stream.h"
#include "llm_client/llm_client.h"
#include "llm_client/sse.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string_view>

namespace velmor::llm_client {

// The events of one chunk: from its first choice only, Reasoning, Content,
// FunctionCallName, FunctionCallArguments, the tool-call fragments, then
// Usage (when the choice finishes) and FinishReason; a chunk without
// choices gives its Usage alone.
void append_chunk_events(const StreamChunk& chunk, std::deque<LlmStreamEvent>& out);

// "data: " lines of chat-completion chunks. Lines of other kinds, "[DONE]"
// and payloads that are no valid chunk are skipped.
class ChatChunkDecoder {
 public:
  void feed(std::string_view piece, std::deque<LlmStreamEvent>& out);
  void finish(std::deque<LlmStreamEvent>& out);

 private:
  void line(std::string_view text, std::deque<LlmStreamEvent>& out);
  SseLineDecoder lines_;
};

// "data: " lines of Anthropic events: tool_use block starts and their
// input_json_delta pieces (numbered in the order the tool calls start),
// text_delta pieces and the message_delta stop reason.
class AnthropicEventDecoder {
 public:
  void feed(std::string_view piece, std::deque<LlmStreamEvent>& out);
  void finish(std::deque<LlmStreamEvent>& out);

 private:
  void line(std::string_view text, std::deque<LlmStreamEvent>& out);
  SseLineDecoder lines_;
  std::map<std::uint64_t, std::uint64_t> tool_numbers_;  // block index -> tool-call number
  std::uint64_t next_tool_number_ = 0;
};

// "end_turn" -> "stop", "tool_use" -> "tool_calls", "max_tokens" -> "length";
// anything else unchanged.
std::string map_anthropic_stop_reason(std::string_view stop_reason);

// The event stream over a streamed body. A failure of the body is one
// "Stream error: {}" item (a cancellation stays an Error of kind Cancelled)
// and ends the stream.
std::unique_ptr<LlmStream> parse_sse_chat_chunks(std::unique_ptr<BodyReader> body);
std::unique_ptr<LlmStream> parse_anthropic_events(std::unique_ptr<BodyReader> body);

}  // namespace velmor::llm_client
