#pragma once
// What every Graph request path shares: one authorised send of a described
// call with its status check, throttled answers (429, 503) sent again after
// the service's Retry-After within a bounded number of tries and a bounded
// total wait, and paged reads that stop at a next link they have already
// followed or after a cap of pages.

#include "auth/token_manager.h"
#include "core/cancellation.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "core/json_record.h"
#include "core/result.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::graph_client {

// `provider` shared without ownership, for a client that lives within the
// caller's use of it.
inline std::shared_ptr<auth::TokenProvider> borrowed_provider(auth::TokenProvider& provider) {
  return std::shared_ptr<auth::TokenProvider>(std::shared_ptr<void>(), &provider);
}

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
// A 403 answer to such a request says which permission is missing in its
// outermost message (the rest of the error kept); other errors are answered
// as they are.
core::Error with_permission_hint(core::Error error, std::string_view url);

// The kind of a Graph answer's status: 401 unauthenticated, 403 permission
// denied, 404 not found, 410 expired (a delta link the service dropped), 429
// rate limited; other.
core::ErrorKind graph_status_kind(int status);
// The Graph error of an answer outside 200-299: "{prefix}: {status} - {body}",
// of the status's kind, keeping the status and the Retry-After seconds as data.
core::Error graph_status_error(std::string_view prefix, const core::HttpResponse& response);

// One Graph request as its caller describes it; the defaults are those of
// the Graph client's plain reads.
struct GraphCall {
  std::string method = "GET";
  std::string url;
  // Empty: no Accept header.
  std::string accept = "application/json";
  // Sent after Accept, in this order.
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::optional<std::string> body = {};
  // Also repeat sends that failed in transit.
  bool transport_retry = false;
  // A 3xx is followed once, without the token, to a credential-safe address.
  bool follow_redirect = false;
  // The context of a send that failed.
  std::string send_context = "Failed to send request to Graph API";
  // An answer outside 200-299 is the error "{error_prefix}: {status} - {body}",
  // logged before as "{log_prefix}: {status} - {body}" (not when empty).
  std::string error_prefix = "Graph API returned error";
  std::string log_prefix = "Graph API error";
  // A 403 names the permission the sign-in leaves out (with_permission_hint).
  bool permission_hint = false;
  // Statuses outside 200-299 that the caller reads itself (a 404 that means
  // none, a 410 that means expired).
  std::vector<int> own_statuses = {};
};

// The request path of a Graph client: a token per request from its
// provider, only URLs below its service root, its own time limits and log
// module. Cheap to copy.
class GraphTransport {
 public:
  // `graph_base` loses any trailing "/". Retry pauses run on `clock`.
  GraphTransport(std::shared_ptr<auth::TokenProvider> provider, std::string graph_base, core::Clock& clock,
                 core::HttpClientOptions options, std::string_view module);

  void set_cancellation(core::CancellationToken token) { cancel_ = std::move(token); }
  void set_throttle(ThrottlePolicy policy) { throttle_ = std::move(policy); }

  const std::string& base() const { return base_; }
  core::Clock& clock() const { return *clock_; }

  // "Bearer <token>", or "Failed to get access token: {}" (the TokenError
  // as payload; a session that needs a new sign-in also carries status 401).
  core::Result<std::string> bearer_header() const;

  // The call sent (throttled answers sent again), whatever its status. A 401
  // makes the provider renew its token once and the call go once more.
  core::Result<core::HttpResponse> send(const GraphCall& call) const;
  // The same, but an answer outside 200-299 that the call does not read
  // itself is an error.
  core::Result<core::HttpResponse> request(const GraphCall& call) const;
  // request's body read as R; a body that does not read fails with `parse_context`.
  template <class R>
  core::Result<R> request_json(const GraphCall& call, std::string_view parse_context) const {
    VELMOR_ASSIGN_OR_RETURN(core::HttpResponse response, request(call));
    return core::json::from_text<R>(response.body).context(std::string(parse_context));
  }

 private:
  static core::Error token_error(const core::Error& error);
  core::Result<core::HttpResponse> send_with(const GraphCall& call, std::string bearer) const;

  core::HttpClient http_;
  std::shared_ptr<auth::TokenProvider> provider_;
  std::string base_;
  core::Clock* clock_;
  std::string_view module_;
  core::CancellationToken cancel_ = core::CancellationToken::none();
  ThrottlePolicy throttle_ = default_throttle_policy();
};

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
