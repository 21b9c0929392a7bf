/*
 * Turns the bytes of a streamed model reply into a sequence of LlmStreamEvent items. A body reader
 * supplies pieces, a line decoder cuts them into lines, and one of two decoders turns the data
 * payloads into events appended to a queue that DecodedStream hands out one item per call. The
 * chat decoder tries its narrowest reader first and falls back to more general ones; the Anthropic
 * decoder parses its payloads as JSON. Both keep a failure and an end flag between lines, so
 * finish must follow the last piece: it reads what is left and then reports a body that stopped
 * without an end marker.
 */
#include "llm_client/stream_decoders.h"

#include "core/text.h"
#include "llm_client/http_errors.h"
#include "llm_client/stream_chunk_read.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <type_traits>

namespace velmor::llm_client {

namespace ev = stream_event;

namespace {

// A chunk read for its events alone gives its texts up instead of copying
// them.
template <class Chunk, class Events>
void append_events(Chunk&& chunk, Events& out) {
  // Constness alone decides: a const chunk has its texts copied, a mutable one has them moved out,
  // even when passed as an lvalue. Its texts must not be read after the call.
  constexpr bool owned = !std::is_const_v<std::remove_reference_t<Chunk>>;
  auto text = [](auto& s) -> std::string {
    if constexpr (owned) return std::move(s);
    else return s;
  };
  // Call only when chunk.usage is set, as it is dereferenced without a check. reasoning_tokens
  // stays empty when the details are absent.
  auto usage_event = [&] {
    const StreamUsage& u = *chunk.usage;
    ev::Usage usage{u.prompt_tokens, u.completion_tokens, u.total_tokens, std::nullopt};
    if (u.completion_tokens_details) usage.reasoning_tokens = u.completion_tokens_details->reasoning_tokens;
    out.emplace_back(usage);
  };
  // Besides passing on usage that comes without a choice, this return protects front() below,
  // which is undefined on an empty container.
  if (chunk.choices.empty()) {
    if (chunk.usage) usage_event();
    return;
  }
  auto& choice = chunk.choices.front();
  auto& delta = choice.delta;
  // Reasoning goes before content, the order checked_payload keeps on its shortcut too, so the
  // reader that took a chunk does not show in the events.
  if (delta.reasoning_content && !delta.reasoning_content->empty())
    out.emplace_back(ev::Reasoning{text(*delta.reasoning_content)});
  if (delta.content && !delta.content->empty()) out.emplace_back(ev::Content{text(*delta.content)});
  // The model's reason for declining is its answer: the user reads why.
  if (delta.refusal && !delta.refusal->empty()) out.emplace_back(ev::Content{text(*delta.refusal)});
  if (delta.function_call) {
    // A name is passed on even when empty, whereas empty arguments are dropped.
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
      // Present but empty arguments still count: a call with only an index is skipped, one with an
      // index and arguments "" gives a fragment.
      if (!call.id && !name && !arguments) continue;
      out.emplace_back(ev::ToolCallFragment{call.id, std::move(name), std::move(arguments), call.index.value_or(0)});
    }
  }
  // When a choice is present, usage is passed on only along with its finish reason, and before it,
  // so that FinishReason is the last event of the chunk.
  if (choice.finish_reason) {
    if (chunk.usage) usage_event();
    out.emplace_back(ev::FinishReason{*choice.finish_reason});
  }
}

}  // namespace

void append_chunk_events(const StreamChunk& chunk, std::deque<LlmStreamEvent>& out) { append_events(chunk, out); }

// ---------------------------------------------------------------- failures

void StreamFailure::fail_with_provider_error(const nlohmann::json& error) {
  // A string is the message itself, an object may give a type and a message, and any other JSON
  // value is shown as its dump. {"type":"overloaded","message":"Busy"} becomes "Stream error:
  // overloaded: Busy", while the plain string "Busy" becomes "Stream error: Busy".
  std::string type, message;
  if (error.is_string()) {
    message = error.get<std::string>();
  } else if (error.is_object()) {
    if (auto it = error.find("type"); it != error.end() && it->is_string()) type = it->get<std::string>();
    if (auto it = error.find("message"); it != error.end() && it->is_string()) message = it->get<std::string>();
    // An object whose message is absent, empty or not a string is shown whole, so the error text
    // is not left blank.
    if (message.empty()) message = error.dump();
  } else {
    message = error.dump();
  }
  fail(with_service_reply(core::Error(type.empty() ? fmt::format("Stream error: {}", message)
                                                  : fmt::format("Stream error: {}: {}", type, message)),
                          message));
}

void StreamFailure::end_of_body(bool reached_end_marker) {
  // Without this a reply cut off halfway would look like a complete, shorter answer.
  if (!reached_end_marker) fail(core::Error(fmt::format("Stream error: {}", kStreamCutText)));
}

// ---------------------------------------------------------------- chat chunks

template <class Events>
void ChatChunkDecoder::feed_lines(std::string_view piece, Events& out) {
  // A line of the last chunk's layout is read straight from the piece: one
  // pass finds its text's end, checks its bytes and finds the line's end.
  const auto whole_line = [&](const char* at, const char* end) -> const char* {
    // Null sends the line to line(), which ignores everything after a failure.
    if (failure_) return nullptr;
    detail::DeltaText varying;
    const char* next = nullptr;
    // next is set only on a match, so only the two member cases return it. A match with empty text
    // still consumes its line but makes no event.
    switch (layout_.match_line(at, end, varying, &next)) {
      case detail::DeltaLayout::Member::Content:
        if (!varying.raw.empty())
          detail::append_delta_text(std::get<ev::Content>(out.emplace_back(std::in_place_type<ev::Content>)).text,
                                    varying);
        return next;
      case detail::DeltaLayout::Member::Reasoning:
        if (!varying.raw.empty())
          detail::append_delta_text(
              std::get<ev::Reasoning>(out.emplace_back(std::in_place_type<ev::Reasoning>)).text, varying);
        return next;
      case detail::DeltaLayout::Member::None: break;
    }
    return nullptr;
  };
  // Both callbacks write to the same queue: whole_line is the shortcut, and a line it declines
  // reaches line() and is read from its start.
  lines_.feed(piece, [&](std::string_view text) { line(text, out); }, whole_line);
}

void ChatChunkDecoder::feed(std::string_view piece, std::deque<LlmStreamEvent>& out) { feed_lines(piece, out); }

void ChatChunkDecoder::finish(std::deque<LlmStreamEvent>& out) {
  // A last line without a line feed may still hold the end marker, so it must be read before
  // ended_ is judged.
  lines_.finish([&](std::string_view text) { line(text, out); });
  end_of_body(ended_);
}

void ChatChunkDecoder::feed(std::string_view piece, std::vector<LlmStreamEvent>& out) { feed_lines(piece, out); }

void ChatChunkDecoder::finish(std::vector<LlmStreamEvent>& out) {
  lines_.finish([&](std::string_view text) { line(text, out); });
  end_of_body(ended_);
}

template <class Events>
void ChatChunkDecoder::line(std::string_view text, Events& out) {
  if (failure_) return;
  auto payload = SseLineDecoder::data_payload(text);
  if (!payload) return;
  // The marker only sets the flag that finish checks; it makes no event and does not stop the
  // reading of later lines.
  if (*payload == "[DONE]") {
    ended_ = true;
    return;
  }
  // Most chunks carry a piece of text and nothing else: their events are
  // made straight from the line, and mostly from its text alone.
  detail::DeltaText varying;
  // A layout is learned only from a chunk without a finish reason, so a match cannot end the
  // answer and ended_ stays as it is. match checks the UTF-8 itself, which is why it may run
  // before the check below.
  switch (layout_.match(*payload, varying)) {
    case detail::DeltaLayout::Member::Content:
      if (!varying.raw.empty())
        detail::append_delta_text(std::get<ev::Content>(out.emplace_back(std::in_place_type<ev::Content>)).text,
                                  varying);
      return;
    case detail::DeltaLayout::Member::Reasoning:
      if (!varying.raw.empty())
        detail::append_delta_text(
            std::get<ev::Reasoning>(out.emplace_back(std::in_place_type<ev::Reasoning>)).text, varying);
      return;
    case detail::DeltaLayout::Member::None: break;
  }
  if (core::is_valid_utf8(*payload)) return checked_payload(*payload, out);
  // Ill-formed bytes become U+FFFD, as they would in the whole body.
  decoded_ = core::utf8_lossy(*payload);
  // The repaired text lives in a member because the readers keep views into it; decoded_ must not
  // change while checked_payload runs.
  checked_payload(std::string_view(decoded_), out);
}

// Tries three readers from the narrowest to the most general, and the first that accepts the
// payload makes all its events. The payload must be well-formed UTF-8, since the first two readers
// do not check it again.
template <class Events>
void ChatChunkDecoder::checked_payload(std::string_view payload, Events& out) {
  if (detail::read_delta_chunk(payload, delta_)) {
    // From here on, lines that differ from this one only in their text can skip this method.
    layout_.learn(payload, delta_);
    if (delta_.reasoning.present && !delta_.reasoning.raw.empty())
      detail::append_delta_text(std::get<ev::Reasoning>(out.emplace_back(std::in_place_type<ev::Reasoning>)).text,
                                delta_.reasoning);
    if (delta_.content.present && !delta_.content.raw.empty())
      detail::append_delta_text(std::get<ev::Content>(out.emplace_back(std::in_place_type<ev::Content>)).text,
                                delta_.content);
    // A finish reason counts as the end just as "[DONE]" does, so a service that closes the body
    // after it without the marker is not reported as cut off.
    if (delta_.finish_reason.present) {
      ended_ = true;
      detail::append_delta_text(
          std::get<ev::FinishReason>(out.emplace_back(std::in_place_type<ev::FinishReason>)).text,
          delta_.finish_reason);
    }
    return;
  }
  if (detail::read_common_stream_chunk_into(payload, chunk_, true)) {
    // chunk_ is read before it is given up: append_events moves texts out of it, and the next call
    // fills the same object again.
    if (!chunk_.choices.empty() && chunk_.choices.front().finish_reason) ended_ = true;
    append_events(std::move(chunk_), out);
    return;
  }
  auto chunk = read_stream_chunk(payload);
  if (!chunk.ok()) {
    // A chunk never carries "error"; a payload that does is the provider
    // giving up in the middle of the answer.
    if (payload.find("\"error\"") != std::string_view::npos) {
      // The substring search keeps this second parse away from ordinary malformed lines. Parsing
      // with false returns a discarded value instead of throwing, and is_object() is false for
      // that. An "error" that is null is no failure.
      const nlohmann::json object = nlohmann::json::parse(payload, nullptr, false);
      if (object.is_object() && object.contains("error") && !object["error"].is_null())
        return fail_with_provider_error(object["error"]);
    }
    return;  // foreign or malformed lines are skipped
  }
  if (!chunk->choices.empty() && chunk->choices.front().finish_reason) ended_ = true;
  append_events(std::move(*chunk), out);
}

// ---------------------------------------------------------------- Anthropic

std::string map_anthropic_stop_reason(std::string_view stop_reason) {
  // Brings the stop reasons into the words chat chunks use, so a consumer handles one vocabulary.
  // A reason not listed passes through unchanged.
  if (stop_reason == "end_turn") return "stop";
  if (stop_reason == "tool_use") return "tool_calls";
  if (stop_reason == "max_tokens") return "length";
  return std::string(stop_reason);
}

namespace {

std::uint64_t block_index(const nlohmann::json& event) {
  auto it = event.find("index");
  // A missing, fractional or negative index reads as 0, so a start and a delta that both lack one
  // still meet at the same block.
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

// The pointer borrows from the object, so it is valid only while the parsed event lives. Null
// means absent or not an object.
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
  end_of_body(ended_);
}

void AnthropicEventDecoder::feed(std::string_view piece, std::vector<LlmStreamEvent>& out) {
  lines_.feed(piece, [&](std::string_view text) { line(text, out); });
}

void AnthropicEventDecoder::finish(std::vector<LlmStreamEvent>& out) {
  lines_.finish([&](std::string_view text) { line(text, out); });
  end_of_body(ended_);
}

void AnthropicEventDecoder::read_usage(const nlohmann::json& usage) {
  // Overwrites a count only when the member is an unsigned number, so the input count of
  // message_start survives a later usage that names only output_tokens.
  auto count = [&](const char* key, std::optional<std::uint32_t>& into) {
    auto it = usage.find(key);
    if (it == usage.end() || !it->is_number_unsigned()) return;
    const auto v = it->get<std::uint64_t>();
    // Clamped rather than truncated: 5000000000 becomes 4294967295, not the 705032704 a bare cast
    // would leave.
    into = static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
  };
  count("input_tokens", input_tokens_);
  count("output_tokens", output_tokens_);
}

template <class Events>
void AnthropicEventDecoder::line(std::string_view text, Events& out) {
  if (failure_) return;
  auto payload = SseLineDecoder::data_payload(text);
  if (!payload || payload->empty()) return;
  const nlohmann::json event = nlohmann::json::parse(*payload, nullptr, false);
  if (event.is_discarded() || !event.is_object()) return;
  const auto type = text_member(event, "type");
  if (!type) return;

  if (*type == "content_block_start") {
    const nlohmann::json* block = object_member(event, "content_block");
    // An absent type compares unequal to "tool_use" as well, so text blocks and untyped blocks
    // both stop here and take no tool number.
    if (!block || text_member(*block, "type") != "tool_use") return;
    const std::uint64_t index = block_index(event);
    // Block indexes also count text blocks, whereas tool numbers count tools alone: tools at
    // blocks 1 and 3 get neighbouring numbers. A repeated start for one block keeps its first
    // number and does not advance the counter.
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
      // Only a block announced as a tool has a number; input for any other block is dropped. The
      // fragment leaves out id and name because the start event carried them, and the number ties
      // the two together.
      auto it = tool_numbers_.find(block_index(event));
      if (it == tool_numbers_.end()) return;
      out.emplace_back(ev::ToolCallFragment{std::nullopt, std::nullopt, text_member(*delta, "partial_json"), it->second});
    }
  } else if (*type == "error") {
    auto it = event.find("error");
    // An error event without an "error" member is itself used as the error, so its text still
    // reaches the caller.
    fail_with_provider_error(it == event.end() ? event : *it);
  } else if (*type == "message_start") {
    // The input tokens come with the start; the output count grows after.
    const nlohmann::json* message = object_member(event, "message");
    const nlohmann::json* usage = message ? object_member(*message, "usage") : nullptr;
    if (usage) read_usage(*usage);
  } else if (*type == "message_stop") {
    ended_ = true;
  } else if (*type == "message_delta") {
    // Either this event or message_stop is enough to mark the answer complete.
    ended_ = true;
    // Its counts are the totals so far; the output tokens are the answer's.
    if (const nlohmann::json* usage = object_member(event, "usage")) read_usage(*usage);
    // Usage goes out before the finish reason, as in chat chunks. With 25 input tokens from
    // message_start and 15 output tokens here, it reads 25, 15 and 40; if just one count is known,
    // the other is 0.
    if (input_tokens_ || output_tokens_) {
      const std::uint32_t input = input_tokens_.value_or(0);
      const std::uint32_t output = output_tokens_.value_or(0);
      out.emplace_back(ev::Usage{input, output, input + output, std::nullopt});
    }
    const nlohmann::json* delta = object_member(event, "delta");
    if (!delta) return;
    if (auto reason = text_member(*delta, "stop_reason")) out.emplace_back(ev::FinishReason{map_anthropic_stop_reason(*reason)});
  }
}

// ---------------------------------------------------------------- streams

namespace {

constexpr std::size_t kProbeBytes = 4096;    // enough to see the first line of any reply
constexpr std::size_t kShownLineChars = 200;  // of a reply that is no event stream

bool names_event_stream(std::string_view content_type) {
  // Parameters after the semicolon and letter case do not matter: "Text/Event-Stream;
  // charset=utf-8" passes. Without a semicolon find gives npos and substr takes the whole string.
  const std::string media = core::to_ascii_lower(core::trim(content_type.substr(0, content_type.find(';'))));
  return media == "text/event-stream";
}

// The first line that is not blank starts with an event-stream field or a
// comment.
bool looks_like_event_stream(std::string_view first_line) {
  for (std::string_view field : {"data:", "event:", "id:", "retry:", ":"})
    if (first_line.starts_with(field)) return true;
  return false;
}

std::string_view first_line(std::string_view text) {
  // Skips blank lines, so "\r\n\ndata: x\n" gives "data: x". Text that runs out without a line
  // feed gives its trimmed rest, which may be empty.
  for (;;) {
    const std::size_t lf = text.find('\n');
    const std::string_view line = core::trim(text.substr(0, lf));
    if (!line.empty() || lf == std::string_view::npos) return line;
    text.remove_prefix(lf + 1);
  }
}

bool has_first_line(std::string_view text) {
  // The line feed must come after the first visible character. Otherwise a piece ending in "dat"
  // would be judged before its "a:" arrived.
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && text.find('\n', start) != std::string_view::npos;
}

// Joins a body reader to a decoder. While probe_ is set, bytes only gather in probed_; once the
// first line is accepted, they are decoded into waiting_. Queued events go out first, then a
// decoder failure or last_, and after that next returns nothing.
template <class Decoder>
class DecodedStream final : public LlmStream {
 public:
  DecodedStream(std::unique_ptr<BodyReader> body, std::optional<std::string_view> content_type)
      : body_(std::move(body)) {
    // Only a content type that names something else starts the probe; a reply without one is
    // decoded from its first byte.
    if (content_type && !names_event_stream(*content_type)) probe_ = std::string(*content_type);
  }

  std::optional<core::Result<LlmStreamEvent>> next(const core::CancellationToken& token) override {
    if (taken_ < waiting_.size() && (token.is_cancelled() || body_->cancelled())) {
      // Cancelled with events decoded but not handed out: as if none were
      // left, so that the cancellation is the next item.
      waiting_.clear();
      taken_ = 0;
      if (ended_) {
        // The body had all been read: nothing else would say so.
        last_.reset();
        // Keeps a failure the decoder may hold from following the cancellation as a second error;
        // with ended_ set, the next call returns nothing.
        failed_ = true;
        return core::Result<LlmStreamEvent>(core::cancelled_error());
      }
    }
    for (;;) {
      if (taken_ < waiting_.size()) return hand_out();
      if (auto item = take_decoded()) return item;
      // Tested after the queue and last_, because the end of the body can itself add events or an
      // error that must still go out. A piece may complete no event, hence the loop.
      if (ended_) return std::nullopt;
      // Decoded as the transfer hands the bytes over, once the first line
      // has shown what the body is.
      absorb(probe_ ? body_->next(token) : body_->next(token, feed_));
    }
  }

  // Decodes what has arrived until an item is there or the body would wait.
  bool ready() override {
    for (;;) {
      // hand_out clears waiting_ with its last event, so a queue that is not empty has something
      // left. An ended stream is ready too, since next answers at once.
      if (!waiting_.empty() || last_ || (!failed_ && decoder_.failure()) || ended_) return true;
      if (!body_->ready()) return false;
      absorb(body_->next());
    }
  }

 private:
  // The reply's first line, when its content type did not say it is an
  // event stream: one that is goes to the decoder, any other ends the stream.
  std::optional<core::Result<LlmStreamEvent>> judge() {
    const std::string content_type = std::move(*probe_);
    // Ends the probing before the verdict, so that later pieces go straight to the decoder.
    probe_.reset();
    const std::string_view line = first_line(probed_);
    if (looks_like_event_stream(line)) {
      // Everything gathered is fed, not just the judged line, so the decoder sees the body from
      // its first byte.
      decoder_.feed(probed_, waiting_);
      probed_.clear();
      return std::nullopt;
    }
    // The line is cut by bytes first and then by characters. shown is a view, so its size tells
    // whether anything was cut and the ellipsis is due.
    const std::string_view shown = core::truncate_chars(core::safe_truncate(line, kProbeBytes), kShownLineChars);
    failed_ = ended_ = true;
    return core::Result<LlmStreamEvent>(core::Error(fmt::format(
        "Stream error: the reply is not an event stream (content type {}): {}{}",
        content_type.empty() ? std::string("none") : content_type, shown, shown.size() < line.size() ? "…" : "")));
  }

  // The next decoded event, made where the caller receives it.
  std::optional<core::Result<LlmStreamEvent>> hand_out() {
    std::optional<core::Result<LlmStreamEvent>> event(std::in_place, std::in_place, std::move(waiting_[taken_++]));
    // Emptied, not freed: the next piece decodes into the same room.
    if (taken_ == waiting_.size()) {
      waiting_.clear();
      taken_ = 0;
    }
    return event;
  }

  std::optional<core::Result<LlmStreamEvent>> take_decoded() {
    if (taken_ < waiting_.size()) return hand_out();
    // Reached only when the queue is empty, so events decoded before the failure are still
    // delivered. Setting ended_ leaves the rest of the body unread.
    if (!failed_ && decoder_.failure()) {
      failed_ = ended_ = true;
      return core::Result<LlmStreamEvent>(*decoder_.failure());
    }
    if (last_) {
      std::optional<core::Result<LlmStreamEvent>> out = std::move(last_);
      // A moved-from optional still counts as holding a value; without the reset the same item
      // would be handed out again.
      last_.reset();
      return out;
    }
    return std::nullopt;
  }

  void absorb(BodyReader::Item item) {
    switch (item.kind) {
      case BodyReader::Kind::Piece:
        if (item.piece.empty()) return;  // already fed
        if (probe_) {
          probed_.append(item.piece);
          // Waits for a complete first line, but no longer than kProbeBytes, so a body without
          // line feeds cannot gather without limit.
          if (probed_.size() < kProbeBytes && !has_first_line(probed_)) return;
          last_ = judge();
          return;
        }
        decoder_.feed(item.piece, waiting_);
        return;
      case BodyReader::Kind::End:
        // A body shorter than one line, such as "Not found" without a line feed, is judged only
        // here. When it is refused, the decoder must not add its own complaint about a missing
        // end.
        if (probe_) {
          last_ = judge();
          if (last_) return;
        }
        decoder_.finish(waiting_);
        ended_ = true;
        return;
      case BodyReader::Kind::Failure:
        ended_ = true;
        // Cancellation passes through unchanged so the caller can tell it by its kind; other
        // errors go through stream_error.
        last_ = item.error.is(core::ErrorKind::Cancelled) ? core::Result<LlmStreamEvent>(item.error)
                                                          : core::Result<LlmStreamEvent>(stream_error(item.error));
        return;
    }
  }

  std::unique_ptr<BodyReader> body_;
  Decoder decoder_;
  std::vector<LlmStreamEvent> waiting_;  // decoded, from taken_ on not yet handed out
  std::size_t taken_ = 0;
  std::optional<std::string> probe_;  // the content type, while the first line is awaited
  std::string probed_;
  std::optional<core::Result<LlmStreamEvent>> last_;  // the item that ends the stream, not yet taken
  // Nothing more is read from the body once this is set, though waiting_ and last_ may still hold
  // items.
  bool ended_ = false;
  // Set when an error has been settled on, so that the decoder's failure is reported at most once.
  bool failed_ = false;
  // Captures this, so the stream must stay at the address where it was built; the functions below
  // create it on the heap.
  const BodyReader::PieceSink feed_ = [this](std::string_view piece) { decoder_.feed(piece, waiting_); };
};

}  // namespace

std::unique_ptr<LlmStream> parse_sse_chat_chunks(std::unique_ptr<BodyReader> body,
                                                 std::optional<std::string_view> content_type) {
  return std::make_unique<DecodedStream<ChatChunkDecoder>>(std::move(body), content_type);
}

std::unique_ptr<LlmStream> parse_anthropic_events(std::unique_ptr<BodyReader> body,
                                                  std::optional<std::string_view> content_type) {
  return std::make_unique<DecodedStream<AnthropicEventDecoder>>(std::move(body), content_type);
}

}  // namespace velmor::llm_client
