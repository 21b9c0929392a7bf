#include "llm_client/stream_decoders.h"

#include "llm_client/http_errors.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <type_traits>

namespace velmor::llm_client {

namespace ev = stream_event;

namespace {

// A chunk read for its events alone gives its texts up instead of copying
// them.
template <class Chunk>
void append_events(Chunk&& chunk, std::deque<LlmStreamEvent>& out) {
  constexpr bool owned = !std::is_const_v<std::remove_reference_t<Chunk>>;
  auto text = [](auto& s) -> std::string {
    if constexpr (owned) return std::move(s);
    else return s;
  };
  auto usage_event = [&] {
    const StreamUsage& u = *chunk.usage;
    ev::Usage usage{u.prompt_tokens, u.completion_tokens, u.total_tokens, std::nullopt};
    if (u.completion_tokens_details) usage.reasoning_tokens = u.completion_tokens_details->reasoning_tokens;
    out.emplace_back(usage);
  };
  if (chunk.choices.empty()) {
    if (chunk.usage) usage_event();
    return;
  }
  auto& choice = chunk.choices.front();
  auto& delta = choice.delta;
  if (delta.reasoning_content && !delta.reasoning_content->empty())
    out.emplace_back(ev::Reasoning{text(*delta.reasoning_content)});
  if (delta.content && !delta.content->empty()) out.emplace_back(ev::Content{text(*delta.content)});
  if (delta.function_call) {
    if (delta.function_call->name) out.emplace_back(ev::FunctionCallName{*delta.function_call->name});
    if (delta.function_call->arguments && !delta.function_call->arguments->empty())
      out.emplace_back(ev::FunctionCallArguments{*delta.function_call->arguments});
  }
  if (delta.tool_calls) {
    for (const ToolCallDelta& call : *delta.tool_calls) {
      std::optional<std::string> name, arguments;
      if (call.function) {
        name = call.function->name;
        arguments = call.function->arguments;
      }
      if (!call.id && !name && !arguments) continue;
      out.emplace_back(ev::ToolCallFragment{call.id, std::move(name), std::move(arguments), call.index.value_or(0)});
    }
  }
  if (choice.finish_reason) {
    if (chunk.usage) usage_event();
    out.emplace_back(ev::FinishReason{*choice.finish_reason});
  }
}

}  // namespace

void append_chunk_events(const StreamChunk& chunk, std::deque<LlmStreamEvent>& out) { append_events(chunk, out); }

// ---------------------------------------------------------------- chat chunks

void ChatChunkDecoder::feed(std::string_view piece, std::deque<LlmStreamEvent>& out) {
  lines_.feed(piece, [&](std::string_view text) { line(text, out); });
}

void ChatChunkDecoder::finish(std::deque<LlmStreamEvent>& out) {
  lines_.finish([&](std::string_view text) { line(text, out); });
}

void ChatChunkDecoder::line(std::string_view text, std::deque<LlmStreamEvent>& out) {
  auto payload = SseLineDecoder::data_payload(text);
  if (!payload || *payload == "[DONE]") return;
  auto chunk = read_stream_chunk(*payload);
  if (!chunk.ok()) return;  // foreign or malformed lines are skipped
  append_events(std::move(*chunk), out);
}

// ---------------------------------------------------------------- Anthropic

std::string map_anthropic_stop_reason(std::string_view stop_reason) {
  if (stop_reason == "end_turn") return "stop";
  if (stop_reason == "tool_use") return "tool_calls";
  if (stop_reason == "max_tokens") return "length";
  return std::string(stop_reason);
}

namespace {

std::uint64_t block_index(const nlohmann::json& event) {
  auto it = event.find("index");
  if (it == event.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const nlohmann::json* object_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return nullptr;
  return &*it;
}

}  // namespace

void AnthropicEventDecoder::feed(std::string_view piece, std::deque<LlmStreamEvent>& out) {
  lines_.feed(piece, [&](std::string_view text) { line(text, out); });
}

void AnthropicEventDecoder::finish(std::deque<LlmStreamEvent>& out) {
  lines_.finish([&](std::string_view text) { line(text, out); });
}

void AnthropicEventDecoder::line(std::string_view text, std::deque<LlmStreamEvent>& out) {
  auto payload = SseLineDecoder::data_payload(text);
  if (!payload || payload->empty()) return;
  const nlohmann::json event = nlohmann::json::parse(*payload, nullptr, false);
  if (event.is_discarded() || !event.is_object()) return;
  const auto type = text_member(event, "type");
  if (!type) return;

  if (*type == "content_block_start") {
    const nlohmann::json* block = object_member(event, "content_block");
    if (!block || text_member(*block, "type") != "tool_use") return;
    const std::uint64_t index = block_index(event);
    auto [it, fresh] = tool_numbers_.try_emplace(index, next_tool_number_);
    if (fresh) ++next_tool_number_;
    out.emplace_back(ev::ToolCallFragment{text_member(*block, "id"), text_member(*block, "name"), std::nullopt, it->second});
  } else if (*type == "content_block_delta") {
    const nlohmann::json* delta = object_member(event, "delta");
    if (!delta) return;
    const auto kind = text_member(*delta, "type");
    if (kind == "text_delta") {
      auto piece = text_member(*delta, "text");
      if (piece && !piece->empty()) out.emplace_back(ev::Content{std::move(*piece)});
    } else if (kind == "input_json_delta") {
      auto it = tool_numbers_.find(block_index(event));
      if (it == tool_numbers_.end()) return;
      out.emplace_back(ev::ToolCallFragment{std::nullopt, std::nullopt, text_member(*delta, "partial_json"), it->second});
    }
  } else if (*type == "message_delta") {
    const nlohmann::json* delta = object_member(event, "delta");
    if (!delta) return;
    if (auto reason = text_member(*delta, "stop_reason")) out.emplace_back(ev::FinishReason{map_anthropic_stop_reason(*reason)});
  }
}

// ---------------------------------------------------------------- streams

namespace {

template <class Decoder>
class DecodedStream final : public LlmStream {
 public:
  explicit DecodedStream(std::unique_ptr<BodyReader> body) : body_(std::move(body)) {}

  std::optional<core::Result<LlmStreamEvent>> next(const core::CancellationToken& token) override {
    for (;;) {
      if (!waiting_.empty()) {
        LlmStreamEvent event = std::move(waiting_.front());
        waiting_.pop_front();
        return core::Result<LlmStreamEvent>(std::move(event));
      }
      if (ended_) return std::nullopt;
      BodyReader::Item item = body_->next(token);
      switch (item.kind) {
        case BodyReader::Kind::Piece:
          decoder_.feed(item.piece, waiting_);
          break;
        case BodyReader::Kind::End:
          decoder_.finish(waiting_);
          ended_ = true;
          break;
        case BodyReader::Kind::Failure:
          ended_ = true;
          if (item.error.is(core::ErrorKind::Cancelled)) return core::Result<LlmStreamEvent>(item.error);
          return core::Result<LlmStreamEvent>(stream_error(item.error));
      }
    }
  }

 private:
  std::unique_ptr<BodyReader> body_;
  Decoder decoder_;
  std::deque<LlmStreamEvent> waiting_;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<LlmStream> parse_sse_chat_chunks(std::unique_ptr<BodyReader> body) {
  return std::make_unique<DecodedStream<ChatChunkDecoder>>(std::move(body));
}

std::unique_ptr<LlmStream> parse_anthropic_events(std::unique_ptr<BodyReader> body) {
  return std::make_unique<DecodedStream<AnthropicEventDecoder>>(std::move(body));
}

}  // namespace velmor::llm_client
