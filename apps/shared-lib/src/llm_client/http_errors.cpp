/*
 * Builds the errors the model clients share, putting the facts that code decides on (kind, HTTP
 * status, reply) beside the readable text. Errors for an answered request end in
 * with_service_reply, which scans the body once for an unavailable model and stores the verdict
 * with it.
 */
#include "llm_client/http_errors.h"

#include "core/text.h"
#include "llm_client/token_provider.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace velmor::llm_client {

core::Error request_failed(const core::Error& cause) {
  return cause.prefixed("Request failed");
}

core::Error read_failed(const core::Error& cause) {
  // Not a transport failure any more for the retry rules: the broken body decides.
  return cause.prefixed("Failed to read response text").from_http_client(false);
}

bool is_body_read_error(const core::Error& error) { return error.payload<core::HttpBodyBrokeOff>() != nullptr; }

namespace {

// The service's own words for a model it does not serve.
bool names_unavailable_model(std::string_view reply) {
  // Matched by exact, case-sensitive wording; a reply phrased differently is not recognised.
  return reply.find("Unknown model") != std::string_view::npos ||
         reply.find("No deployment configured") != std::string_view::npos;
}

}  // namespace

core::Error with_service_reply(core::Error error, std::string_view reply) {
  return std::move(error).with_payload(ServiceReply{std::string(reply), names_unavailable_model(reply)});
}

core::Error rate_limited_error(std::uint64_t seconds, std::string_view body, int status) {
  // The wait is unsigned but the HTTP data holds a signed number, so values above INT64_MAX are
  // capped there to avoid turning negative; the text keeps the full number. 30 seconds with body
  // "busy" reads "RATE_LIMITED:30:busy".
  core::Error e = core::Error(fmt::format("RATE_LIMITED:{}:{}", seconds, body), core::ErrorKind::RateLimited)
                      .with_http_status(status, static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, INT64_MAX)));
  return with_service_reply(std::move(e), body);
}

core::Error api_status_error(int status, std::string_view body) {
  core::Error e =
      core::Error(fmt::format("API error ({}): {}", core::http_status_text(status), body)).with_http_status(status);
  // The reply's wording outranks the status for the kind: a 400 saying "Unknown model" becomes
  // NotFound.
  if (names_unavailable_model(body)) e = std::move(e).with_kind(core::ErrorKind::NotFound);
  return with_service_reply(std::move(e), body);
}

core::Error stream_error(const core::Error& cause) {
  return cause.prefixed("Stream error");
}

core::Status set_backend_bearer(TokenProvider& provider, core::HttpRequest& request, std::string_view log_module,
                                const core::CancellationToken& token) {
  auto access = provider.get_access_token(token);
  // An empty token is made an error here so that it shares the failure path below and no bare
  // "Bearer " header is set.
  if (access.ok() && access->empty()) access = core::Error("empty access token");
  if (!access.ok()) {
    const std::string cause = access.error().full_message();
    logger::error(log_module, fmt::format("TokenProvider failed: {}", cause));
    return core::Error(fmt::format("Failed to obtain backend token: {}", cause), access.error().kind());
  }
  request.headers.set("Authorization", fmt::format("Bearer {}", *access));
  return {};
}

}  // namespace velmor::llm_client
