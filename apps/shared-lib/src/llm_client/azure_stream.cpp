/*
 * Starts a streaming chat completion and returns a decoder over its event stream. The request is
 * built from the caller's options, serialized, given its auth header and checked, then started;
 * only after that are the queued log entries written, while the reply is on its way. The response
 * head then decides the outcome: a rate limit error, another status error, or a stream over the
 * body. Log entries made before sending go through one DeferredLog, and those after the flush go
 * straight to the logger.
 */
#include "llm_client/azure_client.h"

#include "core/http_retry.h"
#include "core/json.h"
#include "core/text.h"
#include "llm_client/http_errors.h"
#include "llm_client/stream_decoders.h"
#include "logger/logger.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::llm_client {

namespace {

constexpr std::string_view kClientModule = "azure_llm_client";
constexpr std::string_view kApiModule = "api";
// Longest request body, in bytes, that log_request writes out whole.
constexpr std::size_t kLoggedRequestBytes = 2000;

// Entries made before the request is sent, written while it travels: each
// one is a write to the log file, and together they would hold the request
// back by a good part of a local answer's first token. They are written on
// every path, at the latest when the stream call returns.
class DeferredLog {
 public:
  DeferredLog() = default;
  DeferredLog(const DeferredLog&) = delete;
  DeferredLog& operator=(const DeferredLog&) = delete;
  // Covers the early returns before the explicit flush, such as a failed auth header, so their
  // entries still reach the log.
  ~DeferredLog() { flush(); }

  void debug(std::string_view module, std::string message) { add(logger::kDebug, module, std::move(message)); }
  void add(std::string_view level, std::string_view module, std::string message,
           std::optional<nlohmann::json> data = std::nullopt) {
    entries_.push_back({level, module, std::move(message), std::move(data)});
  }
  // Writes in the order of adding, then clears, so the destructor's later flush does not write the
  // same entries twice.
  void flush() {
    for (const Entry& e : entries_) logger::write_log_entry(e.level, e.module, e.message, e.data);
    entries_.clear();
  }

 private:
  struct Entry {
    // Views are stored without copying the text, so whatever is passed as level or module must
    // outlive the flush; the message is owned.
    std::string_view level, module;  // constants
    std::string message;
    std::optional<nlohmann::json> data;
  };
  std::vector<Entry> entries_;
};

// An absent setting becomes an explicit null, which keeps its key visible in the logged data
// instead of dropping it.
nlohmann::json number_or_null(const std::optional<float>& v) {
  return v ? core::json::f32_value(*v) : nlohmann::json(nullptr);
}
nlohmann::json number_or_null(const std::optional<std::uint32_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Takes the options by reference and moves the tool or function lists out of them, so the caller
// must not read those lists afterwards. Messages are copied, not moved.
ChatRequest build_stream_request(const AzureLlmClient& client, LlmRequest& options, DeferredLog& log) {
  const bool reasoning = options.reasoning_effort.has_value();
  ChatRequest request;
  request.model = client.model();
  request.messages.reserve(options.messages.size());
  for (const auto& m : options.messages) request.messages.push_back(build_multimodal_message(m, reasoning));

  // Tools win over functions: if both are given, only the tools are sent and the functions are
  // left in the options. An empty but present list also counts as given.
  if (options.tools) {
    log.debug(kClientModule, fmt::format("Using tools API with {} tools", options.tools->size()));
    request.tools = std::move(options.tools);
    // The std::string picks the variant's mode alternative, written as the plain JSON string
    // "auto".
    request.tool_choice = ToolChoice(std::string("auto"));
  } else if (options.functions) {
    log.debug(kClientModule,
              fmt::format("Using deprecated functions API with {} functions", options.functions->size()));
    request.functions = std::move(options.functions);
    request.function_call = FunctionCall(std::string("auto"));
  }

  request.stream = true;
  // Asks the server to report token counts in the stream, which otherwise leaves them out;
  // StreamChunk::usage receives them.
  request.stream_options = nlohmann::json{{"include_usage", true}};
  request.max_completion_tokens = options.max_tokens;
  if (!reasoning) {
    request.temperature = options.temperature;
    request.top_p = options.top_p;
  }
  request.frequency_penalty = options.frequency_penalty;
  request.reasoning_effort = options.reasoning_effort;
  return request;
}

// Only queues entries, so it can run before sending. It needs the serialized body, and therefore
// has to follow set_json_body.
void log_request(const ChatRequest& request, const std::string& body, DeferredLog& log) {
  const std::size_t tools = request.tools ? request.tools->size() : 0;
  const std::size_t functions = request.functions ? request.functions->size() : 0;
  log.debug(kApiModule,
            fmt::format("chat_stream request - tools: {}, functions: {}, tool_choice: {}, function_call: {}", tools,
                        functions, request.tool_choice.has_value(), request.function_call.has_value()));
  if (tools > 0) {
    const auto& first = request.tools->front();
    log.debug(kApiModule, fmt::format("First tool definition: type={}, name={}, description={}", first.type,
                                      first.function.name, core::safe_truncate(first.function.description, 100)));
  }
  // A body of exactly 2000 bytes is logged whole, and one of 2001 takes the shortened form. The
  // total given there is the size of the full body in bytes.
  if (body.size() <= kLoggedRequestBytes) {
    log.debug(kApiModule, fmt::format("Full request JSON: {}", body));
  } else {
    log.debug(kApiModule, fmt::format("Full request JSON: {}... [truncated, total {} chars]",
                                      core::truncate_chars(body, kLoggedRequestBytes), body.size()));
  }
}

}  // namespace

core::Result<std::unique_ptr<LlmStream>> azure_chat_stream(const AzureLlmClient& client, LlmRequest options,
                                                           const core::CancellationToken& token) {
  DeferredLog log;
  // The counts have to be read here, because build_stream_request moves the lists out of the
  // options.
  log.debug(kClientModule,
            fmt::format("Processing streaming chat completion via Azure OpenAI ({} messages, {} tools, {} functions)",
                        options.messages.size(), options.tools ? options.tools->size() : 0,
                        options.functions ? options.functions->size() : 0));
  const ChatRequest chat_request = build_stream_request(client, options, log);
  const ApiClient& api = client.api();
  const std::string url = build_chat_url(api, chat_request.model);

  core::HttpRequest request("POST", url);
  set_json_body(request, chat_request);
  // Reads request.body, so it must stay ahead of the move into begin_streaming.
  log_request(chat_request, request.body, log);
  log.add(logger::kInfo, kApiModule, "Streaming request with generation params",
          nlohmann::json{{"url", core::url_for_display(url)},
                         {"temperature", number_or_null(chat_request.temperature)},
                         {"max_tokens", number_or_null(chat_request.max_tokens)},
                         {"max_completion_tokens", number_or_null(chat_request.max_completion_tokens)},
                         {"top_p", number_or_null(chat_request.top_p)},
                         {"frequency_penalty", number_or_null(chat_request.frequency_penalty)}});
  VELMOR_TRY(apply_auth_header(api, request, token));
  // Runs after the auth header is added so that this header is checked along with the others; a
  // bad one ends the call before anything is sent.
  if (auto bad = check_headers(request.headers); !bad.ok()) return request_failed(bad.error());

  PendingStream pending = begin_streaming(api.http(), std::move(request), api.stream_limits(), api.clock(), token);
  // The request is already under way here, so the log writes overlap with the wait for the
  // response head.
  log.flush();
  VELMOR_ASSIGN_OR_RETURN(StreamStart start, pending.wait_for_head());
  // Handled ahead of the general status error because it also carries the retry delay; 0 stands
  // for a reply without a usable one.
  if (start.head.status == 429) {
    logger::error(kApiModule, fmt::format("Rate limited (429): {}", start.failure_body));
    return rate_limited_error(core::retry_after_seconds(start.head.headers).value_or(0), start.failure_body);
  }
  // A missing body marks a failed reply, whose text is then in failure_body.
  if (!start.body) {
    // With its status, so that 401/403 get their own messages in the chat.
    return api_status_error(start.head.status, start.failure_body);
  }
  logger::info(kClientModule, "Streaming chat initiated via Azure OpenAI");
  // Ownership of the body passes to the returned stream. A reply without a content type is passed
  // on as an empty string.
  return parse_sse_chat_chunks(std::move(start.body), start.head.headers.get("content-type").value_or(""));
}

}  // namespace velmor::llm_client
