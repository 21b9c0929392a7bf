/*
 * Turns the program's chat requests into Anthropic Messages calls and the answers back into its
 * own response or event stream. build_request converts messages and tools into a body, the field
 * tables map that body to JSON and the reply from it, and prepare_request adds headers and
 * authentication. From there chat goes through anthropic_send_request and reads the whole reply,
 * while chat_stream hands the open body to the event parser. Both paths share prepare_request and
 * logged_api_error, so headers and API failures come out alike.
 */
#include "llm_client/anthropic_client.h"

#include "core/http_retry.h"
#include "core/json.h"
#include "core/json_record.h"
#include "llm_client/api_client.h"
#include "llm_client/http_errors.h"
#include "llm_client/http_stream.h"
#include "llm_client/stream_decoders.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>

namespace velmor::llm_client {

namespace json = core::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kAnthropicClientModule = "anthropic_client";

// Names the kind for the log line in tool_input. That caller has already returned for objects and
// unparsable text, so whatever passes the four tests is an array.
const char* json_kind_name(const nlohmann::json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "bool";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  return "array";
}

// Tool arguments arrive as text, but the block needs a JSON object. Parsing with exceptions off
// gives a discarded value for bad text, so "" or "{a" becomes {} without a log line, while valid
// text of another kind, such as "[1]", also becomes {} but is logged.
nlohmann::json tool_input(const std::string& arguments) {
  nlohmann::json parsed = nlohmann::json::parse(arguments, nullptr, false);
  if (parsed.is_discarded()) return nlohmann::json::object();
  if (parsed.is_object()) return parsed;
  logger::debug(kAnthropicClientModule,
                fmt::format("tool_use.input was non-object ({}); coercing to {{}}", json_kind_name(parsed)));
  return nlohmann::json::object();
}

// The reply, as far as it is read.
struct ReplyText {
  std::string text;
};
struct ReplyToolUse {
  std::string id;
  std::string name;
  nlohmann::json input;
};
using ReplyBlock = std::variant<ReplyText, ReplyToolUse>;
// Each count may be missing on its own; chat() counts a missing one as 0.
struct ReplyUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
};
struct Reply {
  std::string id;
  std::vector<ReplyBlock> content;
  std::string model;
  std::optional<std::string> stop_reason;
  std::optional<ReplyUsage> usage;
};

// The table is a function-local static: it is built once, on the first call, with initialisation
// that is safe across threads, and the returned reference stays valid for later calls. The other
// json_table functions work the same way.
const json::Record<ReplyText>& json_table(json::Tag<ReplyText>) {
  static const auto table = json::Record<ReplyText>("AnthropicText").required("text", &ReplyText::text);
  return table;
}
const json::Record<ReplyToolUse>& json_table(json::Tag<ReplyToolUse>) {
  static const auto table = json::Record<ReplyToolUse>("AnthropicToolUse")
                                .required("id", &ReplyToolUse::id)
                                .required("name", &ReplyToolUse::name)
                                .required("input", &ReplyToolUse::input);
  return table;
}
// The tag names stand in the same order as the alternatives of ReplyBlock, ReplyText first and
// ReplyToolUse second. Change the variant and this list together.
const json::Tagged<ReplyBlock>& json_table(json::Tag<ReplyBlock>) {
  static const json::Tagged<ReplyBlock> table("AnthropicResponseBlock", "type", {"text", "tool_use"});
  return table;
}
const json::Record<ReplyUsage>& json_table(json::Tag<ReplyUsage>) {
  static const auto table = json::Record<ReplyUsage>("AnthropicUsage")
                                .optional("input_tokens", &ReplyUsage::input_tokens)
                                .optional("output_tokens", &ReplyUsage::output_tokens);
  return table;
}
// An answer without stop_reason or usage can still be read, and chat() fills in for what is
// absent.
const json::Record<Reply>& json_table(json::Tag<Reply>) {
  static const auto table = json::Record<Reply>("AnthropicResponse")
                                .required("id", &Reply::id)
                                .required("content", &Reply::content)
                                .required("model", &Reply::model)
                                .optional("stop_reason", &Reply::stop_reason)
                                .optional("usage", &Reply::usage);
  return table;
}

// Headers and authentication of a Messages request.
core::Result<core::HttpRequest> prepare_request(const AnthropicClient& client, const AnthropicRequest& body,
                                                const core::CancellationToken& token) {
  const auto& s = client.settings();
  const std::string url = fmt::format("{}/messages", s.base_url);
  logger::debug(kAnthropicClientModule, fmt::format("POST {} (model: {})", core::url_for_display(url), s.model));

  core::HttpRequest request("POST", url);
  request.headers.set("anthropic-version", s.anthropic_version);
  request.headers.set("content-type", "application/json");
  request.body = json::dump(to_json(body));

  // A token provider decides the route: when one is set, the request carries its bearer token and
  // api_key is not used at all.
  if (s.token_provider) {
    auto set = set_backend_bearer(*s.token_provider, request, kAnthropicClientModule, token);
    // Without a token the request is given up here, before anything is sent.
    if (!set.ok()) return std::move(set).error();
    // Calling an empty std::function throws, so the callback is tested before it is called. If it
    // then answers no address, the request simply goes out without the header.
    if (s.user_email) {
      if (auto email = s.user_email()) request.headers.set("X-User-Email", *email);
    }
  } else {
    request.headers.set("x-api-key", s.api_key);
  }
  // Runs after the last header is set, so the key, the token and the e-mail are all covered. A bad
  // header is reported in the same form as a failed request.
  if (auto bad = check_headers(request.headers); !bad.ok()) {
    core::Error e = request_failed(bad.error());
    logger::error(kAnthropicClientModule, e.message());
    return e;
  }
  return request;
}

// 429 (rate limit) and 529 (overloaded) pass: they take the rate-limit form,
// so the chat waits the `retry-after` and tries again like with the other
// clients.
core::Error logged_api_error(int status, const core::HttpHeaders& headers, std::string_view body) {
  if (status == 429 || status == 529) {
    logger::error(kAnthropicClientModule, fmt::format("Rate limited ({}): {}", status, body));
    // An absent or unreadable `retry-after` counts as 0 seconds. The status goes along because two
    // different ones, 429 and 529, share this form.
    return rate_limited_error(core::retry_after_seconds(headers).value_or(0), body, status);
  }
  core::Error e = api_status_error(status, body);
  logger::error(kAnthropicClientModule, e.message());
  return e;
}

}  // namespace

// Field tables of the request, found by argument-dependent lookup.
using AnthropicMessageContent = decltype(AnthropicMessage::content);

const json::Record<AnthropicTextBlock>& json_table(json::Tag<AnthropicTextBlock>) {
  static const auto table =
      json::Record<AnthropicTextBlock>("AnthropicTextBlock").required("text", &AnthropicTextBlock::text);
  return table;
}
const json::Record<AnthropicToolUseBlock>& json_table(json::Tag<AnthropicToolUseBlock>) {
  using T = AnthropicToolUseBlock;
  static const auto table = json::Record<T>("AnthropicToolUseBlock")
                                .required("id", &T::id)
                                .required("name", &T::name)
                                .required("input", &T::input);
  return table;
}
const json::Record<AnthropicToolResultBlock>& json_table(json::Tag<AnthropicToolResultBlock>) {
  using T = AnthropicToolResultBlock;
  static const auto table = json::Record<T>("AnthropicToolResultBlock")
                                .required("tool_use_id", &T::tool_use_id)
                                .required("content", &T::content);
  return table;
}
// The "type" key tells the block kinds apart, which is why the block records above do not list it
// as a field. The names follow the order of the variant's alternatives.
const json::Tagged<AnthropicContentBlock>& json_table(json::Tag<AnthropicContentBlock>) {
  static const json::Tagged<AnthropicContentBlock> table("AnthropicContentBlock", "type",
                                                         {"text", "tool_use", "tool_result"});
  return table;
}
// Message content is either a bare string or an array of blocks, with no key to say which, so it
// needs the untagged table.
const json::Untagged<AnthropicMessageContent>& json_table(json::Tag<AnthropicMessageContent>) {
  static const json::Untagged<AnthropicMessageContent> table("AnthropicMessageContent");
  return table;
}
const json::Record<AnthropicMessage>& json_table(json::Tag<AnthropicMessage>) {
  static const auto table = json::Record<AnthropicMessage>("AnthropicMessage")
                                .required("role", &AnthropicMessage::role)
                                .required("content", &AnthropicMessage::content);
  return table;
}
const json::Record<AnthropicTool>& json_table(json::Tag<AnthropicTool>) {
  using T = AnthropicTool;
  static const auto table = json::Record<T>("AnthropicTool")
                                .required("name", &T::name)
                                .required("description", &T::description)
                                .required("input_schema", &T::input_schema);
  return table;
}
// Optional fields that are unset leave no key in the body instead of a null. A request without a
// temperature, for example, has no "temperature" entry.
const json::Record<AnthropicRequest>& json_table(json::Tag<AnthropicRequest>) {
  using T = AnthropicRequest;
  static const auto table = json::Record<T>("AnthropicRequest")
                                .required("model", &T::model)
                                .optional("system", &T::system, json::skip_if_absent())
                                .required("messages", &T::messages)
                                .required("max_tokens", &T::max_tokens)
                                .optional("temperature", &T::temperature, json::skip_if_absent())
                                .optional("stream", &T::stream, json::skip_if_absent())
                                .optional("tools", &T::tools, json::skip_if_absent())
                                .optional("top_p", &T::top_p, json::skip_if_absent())
                                .optional("top_k", &T::top_k, json::skip_if_absent());
  return table;
}

ordered_json to_json(const AnthropicRequest& request) { return json::to_value(request); }

// Works byte by byte but writes one character for each character read. "call_1.é" becomes
// "call_1__": the "." gives one underscore, the first byte of "é" gives another, and its second
// byte is skipped.
std::string sanitize_tool_id(std::string_view id) {
  if (id.empty()) return "tool_id_missing";
  std::string out;
  out.reserve(id.size());
  for (std::size_t i = 0; i < id.size(); ++i) {
    // std::isalnum is undefined for negative values, which a plain char can hold for bytes from
    // 0x80 up, hence the unsigned type.
    const auto c = static_cast<unsigned char>(id[i]);
    if ((c & 0xC0) == 0x80) continue;  // rest of a multi-byte character
    // The range test comes first so that a locale in which some high bytes count as letters cannot
    // let them through.
    const bool keep = (c < 0x80) && (std::isalnum(c) || c == '-');
    out += keep ? static_cast<char>(c) : '_';
  }
  if (out != id) logger::debug(kAnthropicClientModule, fmt::format("Sanitized tool id '{}' -> '{}'", id, out));
  return out;
}

// Walks the messages once and keeps their order, except that system texts are collected on the
// side. As an example, an assistant message with calls A and B, then tool answers A and B, then a
// user text, gives three messages: the assistant's blocks, one user message with two results, and
// the user text.
ConvertedMessages convert_messages_to_anthropic(const std::vector<LlmMessage>& messages) {
  ConvertedMessages out;
  std::vector<std::string> system_parts;
  for (const LlmMessage& m : messages) {
    if (m.role == "system") {
      // System messages add nothing to out.messages, so one that stands between two tool answers
      // does not split their group.
      if (!m.content.empty()) system_parts.push_back(m.content);
    } else if (m.role == "assistant" && !m.tool_calls) {
      // Without tool calls the content stays a plain string; blocks are built just for messages
      // that carry calls.
      out.messages.push_back({"assistant", m.content});
    } else if (m.role == "assistant") {
      std::vector<AnthropicContentBlock> blocks;
      // The text goes before the calls it introduces, and an empty text yields no block.
      if (!m.content.empty()) blocks.emplace_back(AnthropicTextBlock{m.content});
      for (const ToolCall& call : *m.tool_calls) {
        // The id is cleaned here exactly as in the tool answer below. Both sides must use the same
        // function, or a result would no longer name the call it belongs to.
        blocks.emplace_back(AnthropicToolUseBlock{sanitize_tool_id(call.id), call.function.name,
                                                  tool_input(call.function.arguments)});
      }
      out.messages.push_back({"assistant", std::move(blocks)});
    } else if (m.role == "tool") {
      // A missing tool_call_id is treated as empty and so becomes "tool_id_missing".
      AnthropicToolResultBlock block{sanitize_tool_id(m.tool_call_id.value_or("")), m.content};
      // An ordinary user message holds a string, so a last message with role user and a block list
      // can only come from an earlier tool answer. The variant check also protects the std::get
      // below, which throws on the wrong alternative.
      if (!out.messages.empty() && out.messages.back().role == "user" &&
          std::holds_alternative<std::vector<AnthropicContentBlock>>(out.messages.back().content)) {
        std::get<std::vector<AnthropicContentBlock>>(out.messages.back().content).emplace_back(std::move(block));
      } else {
        out.messages.push_back({"user", std::vector<AnthropicContentBlock>{std::move(block)}});
      }
    } else {
      // Any role not handled above is sent as user, since the message role is user or assistant.
      out.messages.push_back({"user", m.content});
    }
  }
  // With no system text, out.system stays unset and the key is left out of the body. The parts
  // "A", "" and "B" give "A", a blank line, then "B", because the empty one was dropped earlier.
  if (!system_parts.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < system_parts.size(); ++i) {
      if (i > 0) joined += "\n\n";
      joined += system_parts[i];
    }
    out.system = std::move(joined);
  }
  return out;
}

// Keeps "no tools given" apart from "an empty list": the first stays unset, the second becomes an
// empty list that is still present.
std::optional<std::vector<AnthropicTool>> convert_tools_to_anthropic(
    const std::optional<std::vector<ToolDefinition>>& tools) {
  if (!tools) return std::nullopt;
  std::vector<AnthropicTool> out;
  out.reserve(tools->size());
  for (const auto& t : *tools) out.push_back({t.function.name, t.function.description, t.function.parameters});
  return out;
}

// The initialisers read settings_, not the parameter, which has been moved from. This relies on
// settings_ being declared before http_ and clock_ in the class. The clock is a plain pointer the
// client does not own, so a supplied clock must outlive it.
AnthropicClient::AnthropicClient(AnthropicSettings settings)
    : settings_(std::move(settings)),
      http_(http_client_for(settings_.timeouts)),
      clock_(settings_.clock ? settings_.clock : &core::system_clock()) {}

AnthropicRequest AnthropicClient::build_request(const LlmRequest& request, bool stream) const {
  ConvertedMessages converted = convert_messages_to_anthropic(request.messages);
  AnthropicRequest body;
  body.model = settings_.model;
  body.system = std::move(converted.system);
  body.messages = std::move(converted.messages);
  // The caller's limit wins; the configured default fills in because max_tokens is a required
  // field of the body.
  body.max_tokens = request.max_tokens.value_or(settings_.default_max_tokens);
  body.temperature = request.temperature;
  // Left unset otherwise, so a plain request has no "stream" key rather than a false one.
  if (stream) body.stream = true;
  body.tools = convert_tools_to_anthropic(request.tools);
  body.top_p = request.top_p;
  body.top_k = request.top_k;
  return body;
}

core::Result<core::HttpResponse> anthropic_send_request(const AnthropicClient& client, const AnthropicRequest& body,
                                                        const core::CancellationToken& token) {
  VELMOR_ASSIGN_OR_RETURN(core::HttpRequest request, prepare_request(client, body, token));
  auto sent = client.http().send(std::move(request), token);
  if (!sent.ok()) {
    // A body that broke off is the read failure, unchanged.
    if (is_body_read_error(sent.error())) return std::move(sent).error();
    // Covers the failures in which no complete answer came back. An HTTP error status is not among
    // them: it arrives as a response and is sorted out below.
    core::Error e = request_failed(sent.error());
    logger::error(kAnthropicClientModule, e.message());
    return e;
  }
  if (!sent->is_success()) return logged_api_error(sent->status, sent->headers, sent->body);
  return std::move(*sent);
}

core::Result<LlmResponse> AnthropicClient::chat(LlmRequest request, const core::CancellationToken& token) {
  VELMOR_ASSIGN_OR_RETURN(core::HttpResponse response,
                          anthropic_send_request(*this, build_request(request, false), token));
  // The status has been checked by now, so a failure here means a success answer whose body does
  // not fit the Reply table. It is reported as a Parse error.
  auto reply = json::from_text<Reply>(response.body);
  if (!reply.ok()) {
    const std::string reason = reply.error().full_message();
    logger::error(kAnthropicClientModule, fmt::format("Failed to parse response: {}", reason));
    return core::Error(fmt::format("Failed to parse Anthropic response: {}", reason), core::ErrorKind::Parse);
  }
  LlmResponse answer;
  // Text blocks are joined without a separator, so "Hel" and "lo" give "Hello". Tool-use blocks
  // are passed over and do not reach the answer.
  for (const auto& block : reply->content) {
    if (const auto* text = std::get_if<ReplyText>(&block)) answer.content += text->text;
  }
  answer.finish_reason = reply->stop_reason ? map_anthropic_stop_reason(*reply->stop_reason) : "stop";
  if (reply->usage) {
    // The sum is made in 64 bits and then capped at the 32-bit maximum, so the cast cannot wrap.
    // Counts of 1200 and 300 give 1500; a sum of 4294967296 gives 4294967295.
    const std::uint64_t total = reply->usage->input_tokens.value_or(0) + reply->usage->output_tokens.value_or(0);
    answer.tokens_used = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
  }
  answer.model = std::move(reply->model);
  logger::info(kAnthropicClientModule,
               fmt::format("Response received: {} chars, reason={}", answer.content.size(), answer.finish_reason));
  return answer;
}

core::Result<std::unique_ptr<LlmStream>> AnthropicClient::chat_stream(LlmRequest request,
                                                                      const core::CancellationToken& token) {
  VELMOR_ASSIGN_OR_RETURN(core::HttpRequest http_request, prepare_request(*this, build_request(request, true), token));
  // The request timeout serves both as the wait for the answer's head and as the longest silence
  // between pieces, so a long stream is not cut off while data keeps coming.
  const StreamLimits limits{settings_.timeouts.request, settings_.timeouts.request};
  auto started = start_streaming(http_, std::move(http_request), limits, *clock_, token);
  if (!started.ok()) {
    core::Error e = request_failed(started.error());
    logger::error(kAnthropicClientModule, e.message());
    return e;
  }
  // No body stream means the server answered with an error; its text was gathered in failure_body
  // and takes the same path as in a plain call.
  if (!started->body) return logged_api_error(started->head.status, started->head.headers, started->failure_body);
  logger::info(kAnthropicClientModule, "Streaming chat initiated");
  // Ownership of the open body passes to the returned stream. A missing content type is handed on
  // as an empty string.
  return parse_anthropic_events(std::move(started->body), started->head.headers.get("content-type").value_or(""));
}

}  // namespace velmor::llm_client
