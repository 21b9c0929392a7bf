#pragma once
// What every Graph request path shares: throttled answers (429, 503) are
// sent again after the service's Retry-After, within a bounded number of
// tries and a bounded total wait, and paged reads stop at a next link they
// have already followed or after a cap of pages.

#include "core/cancellation.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "core/result.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velmor::graph_client {

// How long a throttled request may wait for the service.
struct ThrottlePolicy {
  int max_retries = 3;
  // The sum of the waits of one request; a wait that would pass it is not made.
  std::chrono::seconds max_total_wait{120};
  // The wait when the answer names none.
  std::chrono::seconds default_wait{5};
  // Makes one wait; none: a sleep on the client's clock. Answers a
  // Cancelled error when the token fires first.
  std::function<core::Status(std::chrono::seconds, const core::CancellationToken&)> pause;
};

// The policy every client starts with: the defaults above, the total wait
// taken from the setting VELMOR_GRAPH_MAX_THROTTLE_WAIT (whole seconds, 0
// for no waiting at all) when it holds a number.
ThrottlePolicy default_throttle_policy();

// Sends `request`; a 429 or 503 answer is sent again after its wait (a WARN
// line under `module` each time) while the policy allows, then answered as
// it came. `transport_retry` also repeats sends that failed in transit
// (core::send_with_retry). A request with a streamed body is sent once.
core::Result<core::HttpResponse> send_throttled(const core::HttpClient& http, core::HttpRequest request,
                                                std::string_view module, const ThrottlePolicy& policy,
                                                const core::CancellationToken& cancel, core::Clock& clock,
                                                bool transport_retry);

// The Graph permission a request to `url` needs that the sign-in's scopes
// leave out (meetings and their transcripts, the people list, other users
// and photos); none for the rest.
std::optional<std::string_view> permission_outside_sign_in(std::string_view url);
// A 403 answer to such a request says which permission is missing; other
// errors are answered as they are.
core::Error with_permission_hint(core::Error error, std::string_view url);

inline constexpr std::size_t kMaxPages = 5000;

// Follows one paged read: each next link is checked before it is sent.
class PageGuard {
 public:
  // `request`: what the error names, e.g. "drive delta".
  explicit PageGuard(std::string request, std::size_t max_pages = kMaxPages);
  // The first URL counts as seen.
  void start(std::string_view first_url);
  // An error when `link` was followed before in this read or the cap of pages is reached.
  core::Status next(std::string_view link);
  std::size_t pages() const { return pages_; }

 private:
  std::string request_;
  std::size_t max_pages_;
  std::size_t pages_ = 0;
  std::set<std::string, std::less<>> seen_;
};

}  // namespace velmor::graph_client
