#pragma once
// Sends a request again after failures a new attempt may cure.

#include "core/cancellation.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "core/result.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmor::core {

inline constexpr int kMaxSendRetries = 2;
inline constexpr std::chrono::milliseconds kFirstRetryDelay{500};

// Sends `request` on `client`. A send that timed out, could not connect or
// failed while transmitting is repeated with a copy of the request, at most
// twice, after 500 ms and then 1000 ms, each retry logged at WARN under
// `module`. A request with a streamed body cannot be copied and is sent once.
// Returns the first response whatever its status, or the last error. The
// pauses run on `clock` and end early, with a Cancelled error, on `token`.
core::Result<core::HttpResponse> send_with_retry(
    const core::HttpClient& client, core::HttpRequest request, std::string_view module,
    const core::CancellationToken& token = core::CancellationToken::none(),
    core::Clock& clock = core::system_clock());

// The whole seconds a Retry-After header asks for; none when the header is
// missing or is not a plain non-negative number (the date form included).
std::optional<std::int64_t> retry_after_seconds(const core::HttpHeaders& headers);

}  // namespace velmor::core
