/*
 * Sends Chat Completions requests and turns the outcome into a parsed response or an error of a
 * fixed form. send_chat_completion_request drives the rest: it builds the URL, logs a summary,
 * adds authentication and extra headers, writes the JSON body, checks the headers, sends, and
 * sorts the result by transport failure, success, rate limit or other status. The order matters in
 * two places: the body step respects a content type set by the headers before it, and the header
 * check must come after both. The functions read an ApiClient without changing it.
 */
#include "llm_client/api_client.h"

#include "core/http_retry.h"
#include "core/json.h"
#include "core/text.h"
#include "llm_client/http_errors.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <charconv>

namespace velmor::llm_client {

// Plain and streaming clients alike get their limits here; options not named keep the defaults of
// HttpClientOptions.
core::HttpClient http_client_for(const HttpTimeouts& t) {
  core::HttpClientOptions options;
  options.connect_timeout = t.connect;
  options.timeout = t.request;
  return core::HttpClient(options);
}

namespace {

constexpr std::string_view kApiClientModule = "api";

// An unset parameter is logged as null, so the log entry has the same keys for every request.
// Floats go through f32_value because a plain conversion widens them to double, and 0.7 would then
// show as 0.699999988079071.
nlohmann::json optional_number(const std::optional<float>& v) {
  return v ? core::json::f32_value(*v) : nlohmann::json(nullptr);
}
nlohmann::json optional_number(const std::optional<std::uint32_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Writes one debug line per message with its role and sizes, never the text itself.
void log_message_lines(const std::vector<ChatMessage>& messages) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    std::string line;
    if (!m.content) {
      line = fmt::format("Message {}: role={}, no content", i, m.role);
    } else if (const auto* text = std::get_if<std::string>(&*m.content)) {
      line = fmt::format("Message {}: role={}, text (preview: {} chars)", i, m.role, text->size());
    } else {
      const auto& parts = std::get<std::vector<ContentPart>>(*m.content);
      std::size_t texts = 0;
      // Parts that are not text are counted as images by subtraction: three parts of which one is
      // text are logged as 1 text part and 2 images.
      for (const auto& p : parts) texts += std::holds_alternative<TextPart>(p) ? 1 : 0;
      line = fmt::format("Message {}: role={}, multimodal ({} text parts, {} images)", i, m.role, texts,
                         parts.size() - texts);
    }
    logger::debug(kApiClientModule, line);
  }
}

}  // namespace

// settings_ must be initialised first, as the other two members read it after the parameter has
// been moved from. A supplied clock is not owned and must outlive the client.
ApiClient::ApiClient(ApiClientSettings settings)
    : settings_(std::move(settings)),
      http_(http_client_for(settings_.timeouts)),
      clock_(settings_.clock ? settings_.clock : &core::system_clock()) {}

std::shared_ptr<ApiClient> ApiClient::create(std::string base_url, ApiAuth auth,
                                             std::optional<std::string> api_version) {
  ApiClientSettings s;
  s.base_url = std::move(base_url);
  s.auth = std::move(auth);
  s.api_version = std::move(api_version);
  return std::make_shared<ApiClient>(std::move(s));
}

std::shared_ptr<ApiClient> ApiClient::with_timeout(std::string base_url, ApiAuth auth,
                                                   std::optional<std::string> api_version,
                                                   std::chrono::seconds request_timeout) {
  ApiClientSettings s;
  s.base_url = std::move(base_url);
  s.auth = std::move(auth);
  s.api_version = std::move(api_version);
  // Only the request limit changes; the connect limit keeps its default. stream_limits() reads the
  // same value, so a longer limit here also allows longer silences in a stream.
  s.timeouts.request = request_timeout;
  return std::make_shared<ApiClient>(std::move(s));
}

// An API version selects the form with the model in the path: base "B", model "m" and version "v"
// give "B/m/chat/completions?api-version=v". Otherwise the model does not appear in the URL. The
// slash is added here, so the base is given without one at its end.
std::string build_chat_url(const ApiClient& api, std::string_view model) {
  if (api.api_version()) {
    return fmt::format("{}/{}/chat/completions?api-version={}", api.base_url(), model, *api.api_version());
  }
  return fmt::format("{}/chat/completions", api.base_url());
}

core::Status apply_auth_header(const ApiClient& api, core::HttpRequest& request,
                               const core::CancellationToken& token) {
  // A provider takes the place of the configured auth entirely. The e-mail header belongs to this
  // route and is added after the token has been obtained, so a failed token leaves the function at
  // once.
  if (const auto& provider = api.token_provider()) {
    if (auto set = set_backend_bearer(*provider, request, kApiClientModule, token); !set.ok()) return set;
    if (const auto& email = api.user_email()) request.headers.set("X-User-Email", *email);
  } else {
    // The visitor picks the header by type at compile time. NoAuth matches none of the branches
    // and adds nothing.
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, auth::ApiKey>) {
            request.headers.set("api-key", a.key);
          } else if constexpr (std::is_same_v<A, auth::Bearer>) {
            request.headers.set("Authorization", fmt::format("Bearer {}", a.key));
          } else if constexpr (std::is_same_v<A, auth::CustomHeader>) {
            request.headers.set(a.name, a.value);
          }
        },
        api.auth());
  }
  for (const auto& [name, value] : api.extra_headers()) request.headers.add(name, value);
  return {};
}

void set_json_body(core::HttpRequest& request, const ChatRequest& chat_request) {
  request.body = write_chat_request(chat_request);
  // Extra headers are already in place when the send function calls this, so a content type given
  // among them is kept.
  if (!request.headers.contains("Content-Type")) request.headers.set("Content-Type", "application/json");
}

core::Result<ChatResponse> send_chat_completion_request(const ApiClient& api, const ChatRequest& chat_request,
                                                        const core::CancellationToken& token) {
  const std::string url = build_chat_url(api, chat_request.model);
  logger::debug(kApiClientModule, "Azure OpenAI Request:");
  logger::debug(kApiClientModule, fmt::format("URL: {}", core::url_for_display(url)));
  logger::debug(kApiClientModule, fmt::format("Model: {}", chat_request.model));
  logger::debug(kApiClientModule, fmt::format("Messages count: {}", chat_request.messages.size()));
  log_message_lines(chat_request.messages);
  // Goes out as one structured entry at info level, unlike the debug lines above, and uses the
  // display form of the URL.
  logger::write_log_entry(logger::kInfo, kApiClientModule, "Sending request with generation params",
                          nlohmann::json{{"url", core::url_for_display(url)},
                                         {"temperature", optional_number(chat_request.temperature)},
                                         {"max_tokens", optional_number(chat_request.max_tokens)},
                                         {"max_completion_tokens", optional_number(chat_request.max_completion_tokens)},
                                         {"top_p", optional_number(chat_request.top_p)},
                                         {"frequency_penalty", optional_number(chat_request.frequency_penalty)}});

  core::HttpRequest request("POST", url);
  VELMOR_TRY(apply_auth_header(api, request, token));
  set_json_body(request, chat_request);
  // Checked once all headers are in, including the extra ones, so a bad value stops the request
  // before it is sent.
  if (auto bad = check_headers(request.headers); !bad.ok()) return request_failed(bad.error());

  auto sent = api.http().send(std::move(request), token);
  if (!sent.ok()) {
    // An answer that broke off while its body was read gets its own message, apart from requests
    // that failed in another way.
    if (is_body_read_error(sent.error())) {
      core::Error e = read_failed(sent.error());
      logger::error(kApiClientModule, e.message());
      return e;
    }
    core::Error e = request_failed(sent.error());
    logger::error(kApiClientModule, e.message());
    return e;
  }
  core::HttpResponse& response = *sent;
  logger::debug(kApiClientModule, "HTTP response received, checking status...");
  logger::debug(kApiClientModule, fmt::format("Response status: {}", core::http_status_text(response.status)));

  if (response.is_success()) {
    logger::debug(kApiClientModule, "Parsing JSON response...");
    logger::debug(kApiClientModule,
                  fmt::format("Raw API response (first ~1000 chars): {}", core::truncate_chars(response.body, 1000)));
    auto parsed = read_chat_response(response.body);
    if (!parsed.ok()) {
      const std::string reason = parsed.error().full_message();
      logger::error(kApiClientModule, fmt::format("Failed to parse response: {}", reason));
      // The debug line above is cut to about 1000 characters; here the whole body is logged, since
      // the part that failed to parse may lie further on.
      logger::error(kApiClientModule, fmt::format("Response text: {}", response.body));
      return core::Error(fmt::format("Failed to parse response: {}", reason), core::ErrorKind::Parse);
    }
    logger::info(kApiClientModule, "Chat response received successfully");
    return std::move(*parsed);
  }
  if (response.status == 429) {
    logger::error(kApiClientModule, fmt::format("Rate limited (429): {}", response.body));
    // The wait comes from the response headers, and 0 stands for a header that is absent or cannot
    // be read. The body travels along in the error.
    return rate_limited_error(core::retry_after_seconds(response.headers).value_or(0), response.body);
  }
  logger::error(kApiClientModule, fmt::format("API error response: {}", response.body));
  // Reached by every status that is neither a success nor 429.
  return api_status_error(response.status, response.body);
}

}  // namespace velmor::llm_client
