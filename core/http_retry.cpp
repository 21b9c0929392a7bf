/*
 * A send is run in a bounded loop: a response of any status leaves it at once, and only a failure
 * of a transient kind goes round again. Each round clones the request, gives the original away to
 * the client, and after the pause makes the clone the next round's request. retry_after_seconds
 * stands apart, as the loop does not consult it.
 */
#include "core/http_retry.h"

#include "core/log_hook.h"
#include "core/text.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <utility>

namespace velmor::core {
namespace {

bool is_transient(const core::Error& e) {
  return e.is(core::ErrorKind::Timeout) || e.is(core::ErrorKind::Connect) ||
         e.is(core::ErrorKind::Send);
}

}  // namespace

core::Result<core::HttpResponse> send_with_retry(const core::HttpClient& client,
                                                 core::HttpRequest request, std::string_view module,
                                                 const core::CancellationToken& token,
                                                 core::Clock& clock) {
  for (int attempt = 0;; ++attempt) {
    // Cloned before the send, since the move leaves nothing in request to repeat.
    std::optional<core::HttpRequest> copy = request.try_clone();
    core::Result<core::HttpResponse> result = client.send(std::move(request), token);
    if (result.ok()) return result;
    const core::Error& error = result.error();
    if (attempt >= kMaxSendRetries || !copy || !is_transient(error)) return result;

    const auto delay = kFirstRetryDelay * (1 << attempt);
    log_warn(module, fmt::format("Transient network error: {}. Retry {}/{} in {}ms",
                                 error.full_message(), attempt + 1, kMaxSendRetries, delay.count()));
    // A cancelled pause returns its own error in place of the network error just logged.
    VELMOR_TRY(core::sleep_for(clock, delay, token));
    request = std::move(*copy);
  }
}

std::optional<std::int64_t> retry_after_seconds(const core::HttpHeaders& headers) {
  const auto value = headers.get("Retry-After");
  if (!value) return std::nullopt;
  const std::string_view text = core::trim(*value);
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Overflow and empty text set ec; the end check refuses trailing text such as "120s" or "1.5".
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 0) return std::nullopt;
  return seconds;
}

}  // namespace velmor::core
