#pragma once
// The errors the model clients share, and their back-end token header. The
// chat decides on their kind, HTTP data and payload; the texts are for people
// and logs.

#include "core/cancellation.h"
#include "core/http_client.h"
#include "core/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::llm_client {

// The payload of a failure the model service answered: its reply, and whether
// the reply says it has no such model or deployment ("Unknown model", "No
// deployment configured"), on which the chat fetches the model list again.
struct ServiceReply {
  std::string body;
  bool model_unavailable = false;
};

// "Request failed: {}" (the transport error's kind and origin are kept).
core::Error request_failed(const core::Error& cause);
// "Failed to read response text: {}"; the cause's core::HttpBodyBrokeOff
// stays, which the retry rules take for a passing failure.
core::Error read_failed(const core::Error& cause);
// True when the failure came after the answer's head: the body broke off.
bool is_body_read_error(const core::Error& error);
// "RATE_LIMITED:{seconds}:{body}", written from the data it also carries:
// kind RateLimited, the status (429, or an overloaded 529) and the seconds
// as the error's HTTP data, the body as its ServiceReply.
core::Error rate_limited_error(std::uint64_t seconds, std::string_view body, int status = 429);
// "API error ({status with reason}): {body}", e.g. "API error (500 Internal Server Error): ...",
// with the status as the error's HTTP data. A reply naming a model the
// service lacks gives kind NotFound.
core::Error api_status_error(int status, std::string_view body);
// `error` with the service's reply as its ServiceReply.
core::Error with_service_reply(core::Error error, std::string_view reply);
// "Stream error: {}" (kind and origin kept).
core::Error stream_error(const core::Error& cause);

class TokenProvider;

// Sets `Authorization: Bearer <token>` from the provider. A failure, or an
// empty token, is logged under `log_module` and answers "Failed to obtain
// backend token: {cause}" with the cause's kind.
core::Status set_backend_bearer(TokenProvider& provider, core::HttpRequest& request, std::string_view log_module,
                                const core::CancellationToken& token);

}  // namespace velmor::llm_client
