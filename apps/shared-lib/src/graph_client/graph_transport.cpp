/*
 * Carries a described Graph call from its URL check to an answer or an error. A call enters
 * through request, which hands it to send; send checks the URL, fetches a token and lets send_with
 * build the HTTP request and run it through send_throttled. On the way back send deals with a 401
 * and, where the call asks for it, one redirect, and request turns a remaining failure status into
 * an error. PageGuard stands apart and holds the state of one paged read: start must come before
 * next, or the first URL is neither counted nor remembered.
 */
#include "graph_client/graph_transport.h"
#include "core/process.h"

#include "auth/secure_endpoint.h"
#include "core/http_retry.h"
#include "core/log_hook.h"
#include "core/text.h"
#include "graph_client/graph_url.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>

namespace velmor::graph_client {

// The setting counts only when the whole trimmed text is a non-negative number: "90" gives 90
// seconds, while "90s", "-5", blank text or a number too large for 64 bits leave the default in
// place.
ThrottlePolicy default_throttle_policy() {
  ThrottlePolicy policy;
  const char* value = core::own_setting("VELMOR_GRAPH_MAX_THROTTLE_WAIT");
  if (value == nullptr) return policy;
  const std::string_view text = core::trim(value);
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec == std::errc() && end == text.data() + text.size() && seconds >= 0 && !text.empty())
    policy.max_total_wait = std::chrono::seconds(seconds);
  return policy;
}

// The limits cover one call of this function. With 3 retries and 120s, answers that each name 50s
// are waited out twice (50, then 100), and the third is returned because 150 would pass the limit.
// Answers that name no wait use 5s each, so the fourth answer is returned after 15s.
core::Result<core::HttpResponse> send_throttled(const core::HttpClient& http, core::HttpRequest request,
                                                std::string_view module, const ThrottlePolicy& policy,
                                                const core::CancellationToken& cancel, core::Clock& clock,
                                                bool transport_retry) {
  std::chrono::seconds waited{0};
  for (int attempt = 0;; ++attempt) {
    // Cloned before the send, which consumes the request. Without a clone there is nothing to send
    // again, so even a 429 is returned at once.
    std::optional<core::HttpRequest> copy = request.try_clone();
    const std::string shown = core::url_for_display(request.url);
    core::Result<core::HttpResponse> sent = transport_retry
                                                ? core::send_with_retry(http, std::move(request), module, cancel, clock)
                                                : http.send(std::move(request), cancel);
    if (!sent.ok()) return sent;
    const int status = sent->status;
    if ((status != 429 && status != 503) || !copy) return sent;
    const auto named = core::retry_after_seconds(sent->headers);
    const std::chrono::seconds wait = named ? std::chrono::seconds(*named) : policy.default_wait;
    // Tested before the pause, so a wait too long for the budget is not begun. A wait that lands
    // exactly on the limit is still made.
    if (attempt >= policy.max_retries || waited + wait > policy.max_total_wait) {
      core::log_warn(module, fmt::format("Graph API still throttled ({}) after {} retries and {}s of waiting: {}",
                                         status, attempt, waited.count(), shown));
      return sent;
    }
    waited += wait;
    core::log_warn(module, fmt::format("Graph API throttled ({}), waiting {}s before retry {}/{}: {}", status,
                                       wait.count(), attempt + 1, policy.max_retries, shown));
    core::Status paused = policy.pause ? policy.pause(wait, cancel) : core::sleep_for(clock, wait, cancel);
    if (!paused.ok()) return std::move(paused).error();
    // A pause may end well although the token has fired meanwhile; this keeps another send from
    // starting.
    if (cancel.is_cancelled()) return core::Error("cancelled", core::ErrorKind::Cancelled);
    request = std::move(*copy);
  }
}

// The order of the tests matters: a transcript path also contains "/onlineMeetings" and would get
// the meetings permission if that test came first. The views returned point to literals, so they
// outlive `url`.
std::optional<std::string_view> permission_outside_sign_in(std::string_view url) {
  // Only the path decides: the query may name anything.
  std::string_view path = url.substr(0, url.find('?'));
  if (const auto root = path.find("/v1.0/"); root != std::string_view::npos) path.remove_prefix(root + 5);
  const auto has = [path](std::string_view part) { return path.find(part) != std::string_view::npos; };
  if (has("/onlineMeetings") && has("/transcripts")) return "OnlineMeetingTranscript.Read.All";
  if (has("/onlineMeetings")) return "OnlineMeetings.Read";
  if (path.starts_with("/me/people")) return "People.Read";
  if (has("/photo")) return "User.ReadBasic.All";
  if (path.starts_with("/users/") || path == "/users") return "User.ReadBasic.All";
  return std::nullopt;
}

// Rebuilds the message chain from the inside out. For messages A, B, C, outermost first, the error
// is reworded to C, wrapped in B, then in A with the hint. A single message takes the hint
// directly.
core::Error with_permission_hint(core::Error error, std::string_view url) {
  if (error.http_status() != 403) return error;
  const auto permission = permission_outside_sign_in(url);
  if (!permission) return error;
  // Only the outermost message gains the hint: the inner ones, the kind, the
  // status and the payload stay as they came.
  const std::vector<std::string> chain = error.chain();
  const std::string hinted = fmt::format("{} (missing permission: {}; the Microsoft sign-in does not ask for it, so an "
                                         "administrator must grant it to the app)",
                                         chain.front(), *permission);
  core::Error out = std::move(error).reworded(chain.size() == 1 ? hinted : chain.back());
  for (std::size_t i = chain.size() - 1; i > 1; --i) out = std::move(out).context(chain[i - 1]);
  if (chain.size() > 1) out = std::move(out).context(hinted);
  return out;
}

// A 503 that outlasted its retries falls under Other, unlike a 429; callers that must tell it
// apart need the status.
core::ErrorKind graph_status_kind(int status) {
  switch (status) {
    case 401: return core::ErrorKind::Unauthenticated;
    case 403: return core::ErrorKind::PermissionDenied;
    case 404: return core::ErrorKind::NotFound;
    case 410: return core::ErrorKind::Expired;
    case 429: return core::ErrorKind::RateLimited;
    default: return core::ErrorKind::Other;
  }
}

core::Error graph_status_error(std::string_view prefix, const core::HttpResponse& response) {
  return core::Error(fmt::format("{}: {} - {}", prefix, core::http_status_text(response.status), response.body),
                     graph_status_kind(response.status))
      .with_http_status(response.status, core::retry_after_seconds(response.headers));
}

// `clock` is kept as a pointer and `module` as a view, so both must outlive the transport and its
// copies. Without trailing slashes the base can be joined to a path that starts with one.
GraphTransport::GraphTransport(std::shared_ptr<auth::TokenProvider> provider, std::string graph_base,
                               core::Clock& clock, core::HttpClientOptions options, std::string_view module)
    : http_(std::move(options)), provider_(std::move(provider)), base_(std::move(graph_base)), clock_(&clock),
      module_(module) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

// Both session failures take status 401, so callers can handle them like a 401 from Graph itself.
// Other token failures keep their own kind.
core::Error GraphTransport::token_error(const core::Error& error) {
  core::Error out = error.prefixed("Failed to get access token");
  // A session that needs a new sign-in reads as the service's refusal.
  const auto* why = error.payload<auth::TokenError>();
  if (why && (why->kind() == auth::TokenError::Kind::SessionExpired ||
              why->kind() == auth::TokenError::Kind::NotAuthenticated))
    return std::move(out).with_kind(core::ErrorKind::Unauthenticated).with_http_status(401);
  return out;
}

// Asks the provider on every call and keeps nothing. The renewal after a 401 belongs to send and
// does not happen for a header taken from here.
core::Result<std::string> GraphTransport::bearer_header() const {
  const auth::TokenResult token = provider_->get_token();
  if (!token.ok()) return token_error(token.error());
  return "Bearer " + token.value();
}

// Builds a fresh request from the unchanged call, so send can run it twice with different tokens.
// Each run has its own throttle budget, since the waited time is local to send_throttled.
core::Result<core::HttpResponse> GraphTransport::send_with(const GraphCall& call, std::string bearer) const {
  core::HttpRequest request(call.method, call.url);
  request.headers.add("Authorization", std::move(bearer));
  if (!call.accept.empty()) request.headers.add("Accept", call.accept);
  for (const auto& [name, value] : call.headers) request.headers.add(name, value);
  if (call.body) request.body = *call.body;
  // A redirect would carry the token to wherever it points.
  request.follow_redirects = false;
  auto sent = send_throttled(http_, std::move(request), module_, throttle_, cancel_, *clock_, call.transport_retry);
  if (!sent.ok()) return std::move(sent).error().context(call.send_context);
  return sent;
}

core::Result<core::HttpResponse> GraphTransport::send(const GraphCall& call) const {
  // Checked before the token is asked for, so a foreign URL never sees it.
  VELMOR_TRY(check_graph_link(call.url, base_));
  const auth::TokenResult token = provider_->get_token();
  if (!token.ok()) return token_error(token.error());
  VELMOR_ASSIGN_OR_RETURN(core::HttpResponse response, send_with(call, "Bearer " + token.value()));
  if (response.status == 401) {
    // The token was refused before its local expiry (revoked, or the
    // account's sessions ended): one refresh, then this request once more.
    logger::warn(module_, fmt::format("Graph API answered 401 Unauthorized, refreshing the token: {}",
                                      core::url_for_display(call.url)));
    // A request that ran alongside may have renewed it already.
    auth::TokenResult fresh = provider_->get_token();
    // If token A was refused and the provider now answers B, B is used as it is; only when it
    // still answers A is a refresh forced. This spares a second renewal when parallel requests
    // fail together.
    if (fresh.ok() && fresh.value() == token.value()) fresh = provider_->force_refresh();
    if (!fresh.ok()) return token_error(fresh.error());
    // A provider that cannot renew answers the same token: sending it again
    // would only be refused again.
    if (fresh.value() == token.value()) return response;
    // A second 401 is not retried: it goes back as the answer.
    VELMOR_ASSIGN_OR_RETURN(response, send_with(call, "Bearer " + fresh.value()));
  }
  // Without follow_redirect a 3xx is returned like any other status, because send_with turned
  // automatic following off.
  if (call.follow_redirect && response.status >= 300 && response.status < 400) {
    // Graph answers content with a redirect to a pre-signed download
    // address; that hop goes without the token.
    const auto location = response.headers.get("Location");
    if (!location) return graph_status_error(call.error_prefix, response);
    // The target is not compared with the service root, as the download may live on another host,
    // but it must still be an address fit for credentials.
    if (auto st = auth::check_credential_url(*location); !st.ok()) return std::move(st).error().context(call.send_context);
    // A new GET that takes no headers or body from the call. It goes straight to the client, so a
    // throttled answer here is not waited out.
    auto hop = http_.send(core::HttpRequest("GET", std::string(*location)), cancel_);
    if (!hop.ok()) return std::move(hop).error().context(call.send_context);
    response = std::move(hop).value();
  }
  return response;
}

// Statuses the caller reads itself return before the log line, so an expected 404 leaves no error
// in the log. The permission hint is added after logging and appears only in the error.
core::Result<core::HttpResponse> GraphTransport::request(const GraphCall& call) const {
  VELMOR_ASSIGN_OR_RETURN(core::HttpResponse response, send(call));
  if (response.is_success() || std::ranges::find(call.own_statuses, response.status) != call.own_statuses.end())
    return response;
  if (!call.log_prefix.empty())
    logger::error(module_, fmt::format("{}: {} - {}", call.log_prefix, core::http_status_text(response.status),
                                       response.body));
  core::Error error = graph_status_error(call.error_prefix, response);
  return call.permission_hint ? with_permission_hint(std::move(error), call.url) : error;
}

PageGuard::PageGuard(std::string request, std::size_t max_pages)
    : request_(std::move(request)), max_pages_(max_pages) {}

// Earlier links are not cleared, so a guard serves one read.
void PageGuard::start(std::string_view first_url) {
  pages_ = 1;
  seen_.emplace(first_url);
}

// A link is recorded only once accepted. With a cap of 3, start counts page 1, two links pass and
// the next is refused. Links are compared as exact text, and the repeat test comes first, so a
// loop is reported as one even at the cap.
core::Status PageGuard::next(std::string_view link) {
  if (seen_.contains(link))
    return core::Error(fmt::format("Paging of {} stopped: the next link points to a page already read ({})",
                                   request_, core::url_for_display(link)));
  if (pages_ >= max_pages_)
    return core::Error(fmt::format("Paging of {} stopped after {} pages", request_, pages_));
  seen_.emplace(link);
  ++pages_;
  return {};
}

}  // namespace velmor::graph_client
