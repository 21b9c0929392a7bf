#pragma once
// The error texts the model clients share, and their back-end token header.
// The chat's retry classification reads the texts, so their forms are fixed.

#include "core/cancellation.h"
#include "core/http_client.h"
#include "core/result.h"

#include <cstdint>
#include <string_view>

namespace velmor::llm_client {

// "Request failed: {}" (the transport error's kind and origin are kept).
core::Error request_failed(const core::Error& cause);
// "Failed to read response text: {}". Only the text tells what it is: the
// retry rules take a body that broke off for a passing failure.
core::Error read_failed(const core::Error& cause);
// True when the failure came after the answer's head: the body broke off.
bool is_body_read_error(const core::Error& error);
// "RATE_LIMITED:{seconds}:{body}"; the status (429, or an overloaded 529)
// and the seconds also ride along as the error's HTTP data.
core::Error rate_limited_error(std::uint64_t seconds, std::string_view body, int status = 429);
// "API error ({status with reason}): {body}", e.g. "API error (500 Internal Server Error): ...",
// with the status as the error's HTTP data.
core::Error api_status_error(int status, std::string_view body);
// "Stream error: {}" (kind and origin kept).
core::Error stream_error(const core::Error& cause);

class TokenProvider;

// Sets `Authorization: Bearer <token>` from the provider. A failure, or an
// empty token, is logged under `log_module` and answers "Failed to obtain
// backend token: {cause}" with the cause's kind.
core::Status set_backend_bearer(TokenProvider& provider, core::HttpRequest& request, std::string_view log_module,
                                const core::CancellationToken& token);

}  // namespace velmor::llm_client
