#pragma once
// The shared Chat Completions request client: endpoint, authentication and
// HTTP client, the chat-completions URL, and one non-streaming call with full
// status handling. Immutable after construction; any number of requests may
// use one at once.

#include "core/cancellation.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "core/result.h"
#include "llm_client/chat_types.h"
#include "llm_client/http_stream.h"
#include "llm_client/token_provider.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velmor::llm_client {

namespace auth {
struct ApiKey {  // header `api-key` (Azure OpenAI)
  std::string key;
};
struct Bearer {  // `Authorization: Bearer <key>`
  std::string key;
};
struct CustomHeader {
  std::string name;
  std::string value;
};
struct NoAuth {};
}  // namespace auth

using ApiAuth = std::variant<auth::ApiKey, auth::Bearer, auth::CustomHeader, auth::NoAuth>;

// Time limits of a client's HTTP exchanges.
struct HttpTimeouts {
  std::chrono::milliseconds connect{60000};
  // The whole exchange of a plain request; for a stream, the wait for the
  // answer's head and the longest silence while it streams.
  std::chrono::milliseconds request{120000};
};

inline constexpr std::chrono::seconds kLocalServerTimeout{600};  // Ollama, LM Studio

// An HTTP client with these limits.
core::HttpClient http_client_for(const HttpTimeouts& t);

struct ApiClientSettings {
  std::string base_url;
  ApiAuth auth = auth::NoAuth{};
  std::optional<std::string> api_version;  // selects the Azure URL form
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::shared_ptr<TokenProvider> token_provider;  // overrides `auth`
  // Sent as `X-User-Email` after the back-end token, never without one.
  std::optional<std::string> user_email;
  HttpTimeouts timeouts;
  core::Clock* clock = nullptr;  // null: the system clock
};

class ApiClient {
 public:
  explicit ApiClient(ApiClientSettings settings);

  // Connect 60 s, whole request 120 s; no extra headers, no token provider.
  static std::shared_ptr<ApiClient> create(std::string base_url, ApiAuth auth,
                                           std::optional<std::string> api_version);
  // As create(), with the given whole-request limit.
  static std::shared_ptr<ApiClient> with_timeout(std::string base_url, ApiAuth auth,
                                                 std::optional<std::string> api_version,
                                                 std::chrono::seconds request_timeout);

  const std::string& base_url() const { return settings_.base_url; }
  const ApiAuth& auth() const { return settings_.auth; }
  const std::optional<std::string>& api_version() const { return settings_.api_version; }
  const std::vector<std::pair<std::string, std::string>>& extra_headers() const {
    return settings_.extra_headers;
  }
  const std::shared_ptr<TokenProvider>& token_provider() const { return settings_.token_provider; }
  const std::optional<std::string>& user_email() const { return settings_.user_email; }
  const HttpTimeouts& timeouts() const { return settings_.timeouts; }
  const core::HttpClient& http() const { return http_; }
  core::Clock& clock() const { return *clock_; }
  StreamLimits stream_limits() const { return {settings_.timeouts.request, settings_.timeouts.request}; }

 private:
  ApiClientSettings settings_;
  core::HttpClient http_;
  core::Clock* clock_;
};

// "{base}/{model}/chat/completions?api-version={v}" with an API version,
// else "{base}/chat/completions".
std::string build_chat_url(const ApiClient& api, std::string_view model);

// Adds the authentication headers, then the extra headers. With a token
// provider its token is required: a failure fails the request with
// "Failed to obtain backend token: {}" and nothing is sent.
core::Status apply_auth_header(const ApiClient& api, core::HttpRequest& request,
                               const core::CancellationToken& token = core::CancellationToken::none());

// The request as the JSON body, with the content type "application/json"
// unless one is set already.
void set_json_body(core::HttpRequest& request, const ChatRequest& chat_request);

// One non-streaming chat-completions call. Failures: "Request failed: {}",
// "Failed to read response text: {}", "Failed to parse response: {}",
// "RATE_LIMITED:{seconds}:{body}", "API error ({status}): {body}".
core::Result<ChatResponse> send_chat_completion_request(
    const ApiClient& api, const ChatRequest& chat_request,
    const core::CancellationToken& token = core::CancellationToken::none());

}  // namespace velmor::llm_client
