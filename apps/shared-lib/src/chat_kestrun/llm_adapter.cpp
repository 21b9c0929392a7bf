/*
 * Carries a model call from the agent loop to a Chat Completions client and back.
 * `LlmAdapter::stream` converts the request, starts the client's stream and wraps it in
 * `ProviderStream`, which turns client events into agent chunks as the caller pulls them. Tool
 * calls arrive in pieces and are gathered per index until the client's stream ends. Errors at the
 * start and in mid-stream both go through `classify_llm_error`, which decides whether they are
 * transient or permanent.
 */
#include "chat_kestrun/llm_adapter.h"

#include "core/http_client.h"
#include "logger/logger.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

namespace velmor::chat_kestrun {

using nlohmann::json;

namespace {

constexpr std::string_view kConvertModule = "chat_kestrun::request_convert";

// Sections are joined by a blank line. The separator depends on what is already in `out`, so
// leading empty sections leave no gap: {"", "a", "b"} gives "a", a blank line, "b".
std::string join_system(const kestrun::SystemValue& system) {
  if (const auto* s = std::get_if<std::string>(&system)) return *s;
  std::string out;
  for (const auto& section : std::get<std::vector<std::string>>(system)) {
    if (!out.empty()) out += "\n\n";
    out += section;
  }
  return out;
}

llm_client::LlmMessage message(std::string role, std::string content) {
  llm_client::LlmMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// Folds all blocks into one assistant message: texts joined by blank lines, tool uses gathered in
// their order. Other block kinds are dropped. The message is added even when its text is empty, as
// in a turn that only calls tools.
void convert_assistant(const kestrun::AssistantMessage& a, std::vector<llm_client::LlmMessage>& out) {
  std::string text;
  bool first = true;
  std::vector<llm_client::ToolCall> calls;
  for (const auto& block : a.blocks) {
    if (const auto* t = std::get_if<kestrun::assistant::Text>(&block)) {
      if (!first) text += "\n\n";
      text += t->text;
      first = false;
    } else if (const auto* use = std::get_if<kestrun::assistant::ToolUse>(&block)) {
      llm_client::ToolCall call;
      call.id = use->id;
      call.type = "function";
      call.function.name = use->name;
      // Chat Completions carries the arguments as a string of JSON, not as a nested object.
      call.function.arguments = kestrun::compact_json(use->input);
      calls.push_back(std::move(call));
    }
  }
  auto m = message("assistant", std::move(text));
  // Left unset when there are no calls, so the field differs from an empty list.
  if (!calls.empty()) m.tool_calls = std::move(calls);
  out.push_back(std::move(m));
}

// One user message may become several, because a tool result needs a message of its own. Blocks
// text, tool result, text become the roles user, tool, user. Within one run, texts are joined and
// images collected apart, so their order relative to each other is not kept.
void convert_user(const kestrun::UserMessage& u, std::vector<llm_client::LlmMessage>& out) {
  std::string text;
  bool has_text = false;
  std::vector<llm_client::ContentPart> images;
  auto flush = [&] {
    // Keeps a tool result at the start or end of the blocks from producing an empty user message
    // around it.
    if (text.empty() && images.empty()) return;
    auto m = message("user", std::move(text));
    if (!images.empty()) m.parts = std::move(images);
    out.push_back(std::move(m));
    // The moved-from string has an unspecified value, so it must be cleared before the next run of
    // blocks starts.
    text.clear();
    has_text = false;
    images = {};
  };
  for (const auto& block : u.blocks) {
    if (const auto* t = std::get_if<kestrun::user::Text>(&block)) {
      if (has_text) text += "\n\n";
      text += t->text;
      has_text = true;
    } else if (const auto* img = std::get_if<kestrun::user::Image>(&block)) {
      if (const auto* url = std::get_if<kestrun::source::Url>(&img->source)) {
        images.push_back(llm_client::ImageUrlPart{{url->url, std::nullopt}});
      } else if (const auto* b64 = std::get_if<kestrun::source::Base64>(&img->source)) {
        images.push_back(llm_client::ImageUrlPart{{"data:" + b64->media_type + ";base64," + b64->data, std::nullopt}});
      } else {
        logger::warn(kConvertModule,
                     "skipping UserBlock::Image with unsupported source (FileId not supported by Chat Completions "
                     "adapter)");
      }
    } else if (std::holds_alternative<kestrun::user::Document>(block)) {
      logger::warn(kConvertModule, "skipping UserBlock::Document — Chat Completions has no document content type");
    } else if (const auto* result = std::get_if<kestrun::user::ToolResult>(&block)) {
      // Sends what was gathered so far first, so the tool message keeps its place among the
      // blocks.
      flush();
      auto m = message("tool", kestrun::join_text_parts(result->content, "\n"));
      // Ties the result to the call whose `id` was sent by `convert_assistant`.
      m.tool_call_id = result->tool_use_id;
      out.push_back(std::move(m));
    }
  }
  flush();
}

// A token budget is mapped to a level: 2047 gives "low", 2048 and 8191 give "medium", 8192 gives
// "high". A kind outside the listed ones gives none.
std::optional<std::string> effort_text(const kestrun::ReasoningEffort& effort) {
  using K = kestrun::ReasoningEffort::Kind;
  switch (effort.kind) {
    case K::Minimal: return "minimal";
    case K::Low: return "low";
    case K::Medium: return "medium";
    case K::High: return "high";
    case K::Budget:
      if (effort.budget_tokens < 2048) return "low";
      if (effort.budget_tokens < 8192) return "medium";
      return "high";
  }
  return std::nullopt;
}

}  // namespace

// The system text goes first, then the history in its order. Streaming is always switched on,
// because the adapter reads the answer through `chat_stream`.
llm_client::LlmRequest convert_request(const kestrun::ModelRequest& request) {
  llm_client::LlmRequest out;
  if (request.system) {
    std::string system = join_system(*request.system);
    // An empty system text sends no system message at all.
    if (!system.empty()) out.messages.push_back(message("system", std::move(system)));
  }
  for (const auto& m : request.messages) {
    if (const auto* a = std::get_if<kestrun::AssistantMessage>(&m))
      convert_assistant(*a, out.messages);
    else
      convert_user(std::get<kestrun::UserMessage>(m), out.messages);
  }
  // The engine always offers a list, so the client always gets one: an empty
  // list is still a list (the client writes `tools: []`).
  std::vector<llm_client::ToolDefinition> tools;
  for (const auto& def : request.tools) {
    llm_client::ToolDefinition t;
    t.function.name = def.name;
    t.function.description = def.description;
    t.function.parameters = def.parameters;
    tools.push_back(std::move(t));
  }
  out.tools = std::move(tools);
  out.max_tokens = request.max_tokens;
  out.temperature = request.temperature;
  out.top_p = request.top_p;
  out.top_k = request.top_k;
  if (request.reasoning_effort) out.reasoning_effort = effort_text(*request.reasoning_effort);
  out.stream = true;
  return out;
}

namespace {

// Turns pulled client events into agent chunks. One event can yield no chunk or several, so chunks
// wait in `pending_` and `next` hands them out one at a time, oldest first. `calls_` holds the
// tool calls being assembled until `finish` completes them.
class ProviderStream final : public kestrun::ModelStream {
 public:
  explicit ProviderStream(std::unique_ptr<llm_client::LlmStream> inner) : inner_(std::move(inner)) {}

  std::optional<kestrun::ModelItem> next(const kestrun::CancellationToken& cancel) override {
    // Loops because usage, finish reason and empty text queue nothing, and the caller must not
    // take that for the end. The queue is emptied before `ended_` is looked at, since `finish`
    // sets the flag and queues the last chunks together.
    for (;;) {
      if (!pending_.empty()) {
        kestrun::AgentChunk c = std::move(pending_.front());
        pending_.erase(pending_.begin());
        return kestrun::ModelItem(std::move(c));
      }
      if (ended_) return std::nullopt;
      auto item = inner_->next(cancel);
      if (!item) {
        finish();
        continue;
      }
      if (!item->ok()) {
        // After an error the next call answers none: no turn-finished chunk follows, and
        // half-assembled calls are not reported as finished.
        ended_ = true;
        pending_.clear();
        return kestrun::ModelItem(kestrun::unexpected(classify_llm_error(item->error())));
      }
      apply(std::move(**item));
    }
  }

 private:
  // A tool call under assembly. Id and name may come in different fragments, so both stay optional
  // until seen.
  struct Partial {
    std::string arguments;
    std::optional<std::string> id;
    std::optional<std::string> name;
    bool started = false;
  };

  // Announces a call once, as soon as both id and name are known; `started` stops later fragments
  // from announcing it again.
  void start_rule(Partial& p) {
    if (!p.started && p.id && p.name) {
      p.started = true;
      pending_.push_back(kestrun::chunk::ToolCallStarted{*p.id, *p.name});
    }
  }

  void apply(llm_client::LlmStreamEvent event) {
    namespace ev = llm_client::stream_event;
    if (auto* r = std::get_if<ev::Reasoning>(&event)) {
      if (!r->text.empty()) pending_.push_back(kestrun::chunk::ReasoningDelta{std::move(r->text)});
    } else if (auto* c = std::get_if<ev::Content>(&event)) {
      if (!c->text.empty()) pending_.push_back(kestrun::chunk::TextDelta{std::move(c->text)});
    } else if (auto* fn = std::get_if<ev::FunctionCallName>(&event)) {
      // These events are read for their text alone, so the call takes slot 0 and the fixed id
      // "fn-0". The first name seen is kept.
      Partial& p = calls_[0];
      if (!p.id) p.id = "fn-0";
      if (!p.name) p.name = fn->text;
      start_rule(p);
    } else if (auto* args = std::get_if<ev::FunctionCallArguments>(&event)) {
      Partial& p = calls_[0];
      p.arguments += args->text;
      // Without an id there is nothing to attach a delta to. The text is still kept in `arguments`
      // and reaches the caller in the finished call.
      if (p.id) pending_.push_back(kestrun::chunk::ToolCallDelta{*p.id, args->text});
    } else if (auto* frag = std::get_if<ev::ToolCallFragment>(&event)) {
      // Creates the slot at the first fragment of an index. A fragment with id "a" and name "f",
      // then argument pieces `{"x":` and `1}`, gives one started chunk, two deltas and at the end
      // the input {"x":1}.
      Partial& p = calls_[frag->index];
      if (frag->id) p.id = frag->id;
      if (frag->name) p.name = frag->name;
      start_rule(p);
      if (frag->arguments && !frag->arguments->empty()) {
        p.arguments += *frag->arguments;
        if (p.id) pending_.push_back(kestrun::chunk::ToolCallDelta{*p.id, *frag->arguments});
      }
    } else if (auto* reason = std::get_if<ev::FinishReason>(&event)) {
      // Only remembered here; the turn is closed when the client's stream ends, so usage that
      // arrives after the reason is still counted.
      finish_reason_ = std::move(reason->text);
    } else if (auto* usage = std::get_if<ev::Usage>(&event)) {
      // Assigned, not added: a later usage event replaces the earlier one.
      usage_.input_tokens = usage->prompt_tokens;
      usage_.output_tokens = usage->completion_tokens;
      usage_.reasoning_tokens = usage->reasoning_tokens.value_or(0);
    }
  }

  // Runs once, when the client's stream ends without an error. Finished tool calls are queued in
  // index order and the turn-finished chunk last.
  void finish() {
    ended_ = true;
    for (auto& [index, p] : calls_) {
      // A call without id or name was never announced as started, so it is not reported as
      // finished either.
      if (!p.id || !p.name) continue;
      json input;
      // An empty string is not valid JSON, so a call without arguments gets an empty object.
      if (p.arguments.empty()) {
        input = json::object();
      } else {
        // Parsing without exceptions marks bad text as discarded; the raw text is then passed on
        // as a JSON string, so a broken call does not end the turn with an error.
        input = json::parse(p.arguments, nullptr, false);
        if (input.is_discarded()) input = p.arguments;
      }
      pending_.push_back(kestrun::chunk::ToolCallFinished{*p.id, *p.name, std::move(input)});
    }
    // Also the answer when the stream ended without giving a reason. Reasons not matched below are
    // kept by their text.
    kestrun::StopReason stop = kestrun::StopReason::end_turn();
    if (finish_reason_) {
      const std::string& r = *finish_reason_;
      if (r == "stop")
        stop = kestrun::StopReason::end_turn();
      else if (r == "tool_calls" || r == "function_call")
        stop = kestrun::StopReason::tool_use();
      else if (r == "length")
        stop = kestrun::StopReason::max_tokens();
      else
        stop = kestrun::StopReason::other(r);
    }
    pending_.push_back(kestrun::chunk::TurnFinished{std::move(stop), std::nullopt, usage_});
  }

  std::unique_ptr<llm_client::LlmStream> inner_;
  std::map<std::uint64_t, Partial> calls_;  // ordered by index
  std::optional<std::string> finish_reason_;
  kestrun::RunUsage usage_;
  std::vector<kestrun::AgentChunk> pending_;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<kestrun::ModelStream> convert_provider_stream(std::unique_ptr<llm_client::LlmStream> stream) {
  return std::make_unique<ProviderStream>(std::move(stream));
}

// A failure to start is returned here; one that comes later reaches the caller as an item of the
// stream.
kestrun::Expected<std::unique_ptr<kestrun::ModelStream>, kestrun::ModelError> LlmAdapter::stream(
    const kestrun::ModelRequest& request, const kestrun::CancellationToken& cancel) {
  auto started = client_->chat_stream(convert_request(request), cancel);
  if (!started.ok()) return kestrun::unexpected(classify_llm_error(started.error()));
  return convert_provider_stream(std::move(started).value());
}

namespace {

bool is_passing_server_status(int status) { return status == 500 || status == 502 || status == 503 || status == 504; }

// Decided on the kind, HTTP data and payload the clients set where the
// failure was born; the text is only carried along for people.
kestrun::ModelError classify_without_cause(const core::Error& error) {
  std::string text = error.full_message();
  // A failure of the transport itself: a time limit, no connection or a
  // request that did not get through pass; anything else stays.
  if (error.is_http_client_error()) {
    if (error.is(core::ErrorKind::Timeout) || error.is(core::ErrorKind::Connect) || error.is(core::ErrorKind::Send))
      return kestrun::ModelError::transient(std::move(text));
    return kestrun::ModelError::permanent(std::move(text));
  }
  const std::optional<int> status = error.http_status();
  // A rate limit (429, or an overloaded 529) waits what the provider asked.
  if (error.is(core::ErrorKind::RateLimited) || (status && (*status == 429 || *status == 529))) {
    // A missing, zero or negative wait gives a transient error without a delay; 30 gives one with
    // a delay of 30 seconds.
    const std::int64_t seconds = error.retry_after_seconds().value_or(0);
    if (seconds <= 0) return kestrun::ModelError::transient(std::move(text));
    return kestrun::ModelError::transient(std::move(text), std::chrono::seconds(seconds));
  }
  // 500, 502, 503 and 504 are transient; any other status that gets here, such as 400 or 501, is
  // permanent. Statuses 429 and 529 have already returned above.
  if (status) {
    if (is_passing_server_status(*status)) return kestrun::ModelError::transient(std::move(text));
    return kestrun::ModelError::permanent(std::move(text));
  }
  // An answer whose body broke off after its head.
  if (error.payload<core::HttpBodyBrokeOff>()) return kestrun::ModelError::transient(std::move(text));
  return kestrun::ModelError::permanent(std::move(text));
}

}  // namespace

// The cause must stay attached: `run_error_user_message` and `telemetry_error_code` read its kind,
// status and payload.
kestrun::ModelError classify_llm_error(const core::Error& error) {
  return classify_without_cause(error).caused_by(error);
}

}  // namespace velmor::chat_kestrun
