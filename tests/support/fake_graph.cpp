/*
 * Answers HTTP requests under /v1.0 from tables that a test fills in memory. The constructors
 * install serve() as the server's catch-all; it decodes and records a request, uses up a planned
 * failure if one is due, checks the bearer token and then runs the handler found for method and
 * segments. The paged resources are closures that read their position from a token in the query,
 * so no cursor is kept per client. mu_ guards the tables and is not held while a handler runs,
 * because handlers lock it again through loops().
 */
#include "support/fake_graph.h"

#include "core/encoding.h"
#include "support/fake_identity.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmor::testing {

namespace {

constexpr std::string_view kRoot = "/v1.0";

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Gives one more piece than there are separators: "a//b" yields "a", "" and "b", and empty text
// yields one empty string. For that reason decode_query() tests for empty text first and
// graph_path() drops empty pieces.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  while (true) {
    const auto at = text.find(sep);
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

std::map<std::string, std::string> decode_query(std::string_view raw) {
  std::map<std::string, std::string> out;
  if (raw.empty()) return out;
  // Splits before decoding, so an escaped & or = inside a value does not cut it. "a=1&b" gives a
  // the value "1" and b an empty one; a repeated name keeps its last value.
  for (const std::string& piece : split(raw, '&')) {
    const auto eq = piece.find('=');
    const std::string name = core::percent_decode(piece.substr(0, eq));
    out[name] = eq == std::string::npos ? std::string() : core::percent_decode(piece.substr(eq + 1));
  }
  return out;
}

// The raw query without the parameter `name`, to carry into a next link.
std::string query_without(std::string_view raw, std::string_view name) {
  std::string out;
  if (raw.empty()) return out;
  for (const std::string& piece : split(raw, '&')) {
    const auto eq = piece.find('=');
    // Names are compared decoded, so "$skiptoken" and "%24skiptoken" are both left out, while the
    // kept pieces are copied with their escapes as sent.
    if (core::percent_decode(piece.substr(0, eq)) == name) continue;
    if (!out.empty()) out += '&';
    out += piece;
  }
  return out;
}

FakeHttpResponse graph_error(int status, std::string_view code, std::string_view message) {
  return FakeHttpResponse::json(status, nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump());
}

}  // namespace

std::optional<std::string> GraphRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

GraphPath graph_path(std::string_view slash_separated) {
  GraphPath out;
  for (auto& s : split(slash_separated, '/'))
    if (!s.empty()) out.push_back(std::move(s));
  return out;
}

FakeGraph::FakeGraph() : own_server_(std::make_unique<FakeHttpServer>()), server_(own_server_.get()) {
  // The server is already listening here, so serve() is installed in the constructor body, once
  // mu_ and the tables exist.
  server_->on_any([this](const FakeHttpRequest& r) { return serve(r); });
}

// own_server_ stays null and the identity's server is only borrowed, so the identity must outlive
// this fake. Paths registered there with on() still win over serve(), which is just the fallback.
FakeGraph::FakeGraph(FakeIdentity& identity) : server_(&identity.server()), identity_(&identity) {
  server_->on_any([this](const FakeHttpRequest& r) { return serve(r); });
}

FakeGraph::~FakeGraph() {
  // Answers in flight must not reach a destroyed fake.
  server_->stop();
}

std::string FakeGraph::base() const { return server_->url(kRoot); }

std::string FakeGraph::url(const GraphPath& path) const {
  std::string out = base();
  for (const auto& s : path) out += "/" + core::percent_encode(s);
  return out;
}

void FakeGraph::accept_token(std::string token) {
  std::lock_guard lock(mu_);
  tokens_.insert(std::move(token));
}

void FakeGraph::revoke_token(const std::string& token) {
  std::lock_guard lock(mu_);
  tokens_.erase(token);
}

void FakeGraph::accept_tokens_of(FakeIdentity& identity) {
  std::lock_guard lock(mu_);
  identity_ = &identity;
}

void FakeGraph::set_handler(std::string method, const GraphPath& path, GraphHandler handler) {
  std::lock_guard lock(mu_);
  routes_[{std::move(method), path}] = std::move(handler);
}

void FakeGraph::set_response(std::string method, const GraphPath& path, FakeHttpResponse response) {
  set_handler(std::move(method), path, [response = std::move(response)](const GraphRequest&) { return response; });
}

void FakeGraph::set_json(const GraphPath& path, nlohmann::json body) {
  set_response("GET", path, FakeHttpResponse::json(200, body.dump()));
}

// The token is a page index, not an item offset: with 5 items and page_size 2, token 2 gives begin
// 4 and end 5, the last page. An index past the end gives an empty page.
FakeHttpResponse FakeGraph::collection_page(const GraphRequest& request, const std::vector<nlohmann::json>& items,
                                            std::size_t page_size, const std::string& link_base) const {
  std::size_t page = 0;
  // std::stoul throws on a token that is not a number, which the HTTP server answers with status
  // 500.
  if (auto it = request.query.find("$skiptoken"); it != request.query.end()) page = std::stoul(it->second);
  const std::size_t begin = std::min(items.size(), page * page_size);
  const std::size_t end = std::min(items.size(), begin + page_size);
  nlohmann::json body = {{"@odata.context", base() + "/$metadata#collection"},
                         {"value", nlohmann::json::array()}};
  for (std::size_t i = begin; i < end; ++i) body["value"].push_back(items[i]);
  const bool last = end >= items.size();
  if (!last || loops(request.segments)) {
    const auto q = request.target.find('?');
    // A client follows the link as it stands, so the other parameters, such as $select, are
    // carried over and only the old token is replaced.
    std::string rest = q == std::string::npos ? std::string() : query_without(request.target.substr(q + 1), "$skiptoken");
    if (!rest.empty()) rest += '&';
    body["@odata.nextLink"] = fmt::format("{}?{}%24skiptoken={}", link_base, rest, last ? 0 : page + 1);
  }
  return FakeHttpResponse::json(200, body.dump());
}

void FakeGraph::set_collection(const GraphPath& path, std::vector<nlohmann::json> items, std::size_t page_size) {
  const std::string link_base = url(path);
  set_handler("GET", path,
              [this, items = std::move(items), page_size, link_base](const GraphRequest& request) {
                return collection_page(request, items, page_size, link_base);
              });
}

// With rounds {A, B, C} and {D} and page_size 2, no token gives A, B and a next link p0_1; that
// gives C and the delta link d1; d1 gives D and d2; d2 gives an empty page and d2 again.
void FakeGraph::set_delta(const GraphPath& path, std::vector<std::vector<nlohmann::json>> rounds,
                          std::size_t page_size) {
  const std::string link_base = url(path);
  set_handler("GET", path, [this, rounds = std::move(rounds), page_size, link_base](const GraphRequest& request) {
    // Tokens: "d<r>" starts round r (a delta link), "p<r>_<k>" is page k of round r.
    std::size_t round = 0, page = 0;
    if (auto it = request.query.find("token"); it != request.query.end()) {
      const std::string& token = it->second;
      {
        // The lock ends with this block because loops() below takes mu_ again, and one thread must
        // not lock a std::mutex twice.
        std::lock_guard lock(mu_);
        if (expired_delta_tokens_.count(token))
          return graph_error(410, "resyncRequired", "The delta token has expired.");
      }
      if (token.rfind('d', 0) == 0) {
        round = std::stoul(token.substr(1));
      } else if (token.rfind('p', 0) == 0) {
        const auto sep = token.find('_');
        // For "p12_3" sep is 3, so two characters from index 1 give round 12 and the rest gives
        // page 3.
        round = std::stoul(token.substr(1, sep - 1));
        page = std::stoul(token.substr(sep + 1));
      } else {
        return graph_error(400, "badRequest", "Unknown delta token.");
      }
    }
    static const std::vector<nlohmann::json> kNone;
    const std::vector<nlohmann::json>& items = round < rounds.size() ? rounds[round] : kNone;
    const std::size_t begin = std::min(items.size(), page * page_size);
    const std::size_t end = std::min(items.size(), begin + page_size);
    nlohmann::json body = {{"value", nlohmann::json::array()}};
    for (std::size_t i = begin; i < end; ++i) body["value"].push_back(items[i]);
    if (end < items.size()) {
      body["@odata.nextLink"] = fmt::format("{}?token=p{}_{}", link_base, round, page + 1);
    } else if (loops(request.segments)) {
      body["@odata.nextLink"] = fmt::format("{}?token=p{}_0", link_base, round);
    } else {
      const std::size_t next = round < rounds.size() ? round + 1 : round;
      const std::string token = fmt::format("d{}", next);
      {
        std::lock_guard lock(mu_);
        handed_delta_tokens_.insert(token);
        // A link handed out anew (after a full listing) is a fresh one.
        expired_delta_tokens_.erase(token);
      }
      body["@odata.deltaLink"] = fmt::format("{}?token={}", link_base, token);
    }
    return FakeHttpResponse::json(200, body.dump());
  });
}

void FakeGraph::loop_next_link(const GraphPath& path) {
  std::lock_guard lock(mu_);
  looping_.insert(path);
}

bool FakeGraph::loops(const GraphPath& path) const {
  std::lock_guard lock(mu_);
  return looping_.contains(path);
}

void FakeGraph::expire_delta_links() {
  std::lock_guard lock(mu_);
  // Tokens carry no path, so this covers the delta links of every path on this fake. Page tokens
  // are not in the set, so a round being paged through can still be finished.
  expired_delta_tokens_.insert(handed_delta_tokens_.begin(), handed_delta_tokens_.end());
}

void FakeGraph::fail_path(std::string method, const GraphPath& path, FakeHttpResponse failure, std::size_t times) {
  std::lock_guard lock(mu_);
  auto& queue = path_failures_[{std::move(method), path}];
  for (std::size_t i = 0; i < times; ++i) queue.push_back(failure);
}

void FakeGraph::fail_request(std::size_t nth, FakeHttpResponse failure) {
  std::lock_guard lock(mu_);
  // Keyed by the absolute number: after 3 requests, nth 2 is stored as 5, the value served_
  // reaches on the second request from now. An nth of 0 never matches.
  nth_failures_[served_ + nth] = std::move(failure);
}

FakeHttpResponse FakeGraph::too_many_requests(int retry_after_seconds) {
  FakeHttpResponse r = graph_error(429, "TooManyRequests", "Too many requests");
  r.headers.emplace_back("Retry-After", std::to_string(retry_after_seconds));
  return r;
}

FakeHttpResponse FakeGraph::server_error(std::string body) { return FakeHttpResponse::json(500, std::move(body)); }

FakeHttpResponse FakeGraph::dropped() {
  FakeHttpResponse r;
  r.drop_connection = true;
  return r;
}

std::vector<GraphRequest> FakeGraph::requests() const {
  std::lock_guard lock(mu_);
  return recorded_;
}

void FakeGraph::clear_requests() {
  std::lock_guard lock(mu_);
  // served_ is left alone, so failures planned with fail_request() keep their place.
  recorded_.clear();
}

bool FakeGraph::authorised(const GraphRequest& request) const {
  const std::string value = request.header("Authorization").value_or("");
  if (value.rfind("Bearer ", 0) != 0) return false;
  const std::string token = value.substr(7);
  FakeIdentity* identity = nullptr;
  {
    std::lock_guard lock(mu_);
    if (tokens_.count(token)) return true;
    identity = identity_;
  }
  if (identity == nullptr) return false;
  return identity->accepts_access_token(token);
}

FakeHttpResponse FakeGraph::serve(const FakeHttpRequest& raw) {
  GraphRequest request;
  request.method = raw.method;
  request.target = raw.target;
  request.headers = raw.headers;
  request.body = raw.body;
  request.query = decode_query(raw.query);
  // Works on the undecoded target, so an escaped slash stays inside its segment: "/v1.0/me/a%2Fb"
  // gives "me" and "a/b".
  const std::string_view raw_path = std::string_view(raw.target).substr(0, raw.target.find('?'));
  // The added slash keeps "/v1.0x" out. Requests refused here are neither recorded nor counted for
  // fail_request().
  if (raw_path != kRoot && raw_path.rfind(std::string(kRoot) + "/", 0) != 0)
    return FakeHttpResponse::text(404, "not a Graph path: " + raw.path);
  for (const auto& s : split(raw_path.substr(kRoot.size()), '/'))
    if (!s.empty()) request.segments.push_back(core::percent_decode(s));

  GraphHandler handler;
  std::optional<FakeHttpResponse> failure;
  {
    // Recording, counting and lookup happen under one lock, so each request gets its own number
    // and a planned failure is used once even when requests arrive together.
    std::lock_guard lock(mu_);
    recorded_.push_back(request);
    const std::size_t number = ++served_;
    // A numbered failure goes before one planned for the path, which then stays queued for the
    // next match.
    if (auto it = nth_failures_.find(number); it != nth_failures_.end()) {
      failure = std::move(it->second);
      nth_failures_.erase(it);
    } else if (auto pf = path_failures_.find({request.method, request.segments});
               pf != path_failures_.end() && !pf->second.empty()) {
      failure = std::move(pf->second.front());
      pf->second.erase(pf->second.begin());
    }
    if (auto route = routes_.find({request.method, request.segments}); route != routes_.end())
      handler = route->second;
  }
  // Comes before the token check, so a planned failure is answered whatever token was sent.
  if (failure) return *failure;
  if (!authorised(request))
    return graph_error(401, "InvalidAuthenticationToken", "Access token is empty or invalid.");
  // Every notebook and section group has its (possibly empty) list of
  // section groups: one a test did not fill holds none.
  if (!handler && request.method == "GET" && request.segments.size() == 5 && request.segments[0] == "me" &&
      request.segments[1] == "onenote" && request.segments[4] == "sectionGroups" &&
      (request.segments[2] == "notebooks" || request.segments[2] == "sectionGroups"))
    return FakeHttpResponse::json(200, R"({"value":[]})");
  if (!handler) return graph_error(404, "ResourceNotFound", "Resource not found for the segment.");
  return handler(request);
}

// Names must match exactly, and names that the item lacks are left out. With $select=title,
// {"id":1,"title":"T","size":3} becomes {"id":1,"title":"T"}.
nlohmann::json select_fields(const nlohmann::json& item, const GraphRequest& request) {
  const auto select = request.query.find("$select");
  if (select == request.query.end() || !item.is_object()) return item;
  nlohmann::json out = nlohmann::json::object();
  if (item.contains("id")) out["id"] = item["id"];
  for (const std::string& name : split(select->second, ','))
    if (auto it = item.find(name); it != item.end()) out[name] = *it;
  return out;
}

}  // namespace velmor::testing
