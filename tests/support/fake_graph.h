#pragma once
// A fake Microsoft Graph on a loopback FakeHttpServer, for every test that
// talks to Graph. It may share a FakeIdentity's server (and so its /v1.0/me
// and the tokens it issued) or run on a server of its own.
//
// Resources are registered by their path below /v1.0, as decoded segments,
// so a test names an id the way the client meant it, whatever its escaping.
// Collections are served page by page with absolute @odata.nextLink links
// back to this server; delta resources serve rounds that end in an
// @odata.deltaLink, which can be made to expire (410). Failures can be
// injected per path or for the nth request. Every request that reaches the
// fake is recorded with its decoded path segments. A notebook's or section
// group's list of section groups that a test did not set is empty, as the
// service answers it for one that holds none.

#include "support/fake_http_server.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::testing {

class FakeIdentity;

struct GraphRequest {
  std::string method;
  std::vector<std::string> segments;  // below /v1.0, each percent-decoded
  std::string target;                 // as sent
  std::map<std::string, std::string> query;  // percent-decoded names and values
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

using GraphPath = std::vector<std::string>;
// "/me/onenote/notebooks" as segments (no decoding: for plain paths).
GraphPath graph_path(std::string_view slash_separated);

using GraphHandler = std::function<FakeHttpResponse(const GraphRequest&)>;

class FakeGraph {
 public:
  // On a server of its own.
  FakeGraph();
  // On the identity's server; also accepts the access tokens it issued.
  explicit FakeGraph(FakeIdentity& identity);
  ~FakeGraph();
  FakeGraph(const FakeGraph&) = delete;
  FakeGraph& operator=(const FakeGraph&) = delete;

  FakeHttpServer& server() { return *server_; }
  // "http://127.0.0.1:<port>/v1.0"
  std::string base() const;
  // base() followed by the segments, each percent-encoded.
  std::string url(const GraphPath& path) const;

  // A bearer token the fake accepts (besides the identity's).
  void accept_token(std::string token);
  // From now on that token answers 401 InvalidAuthenticationToken, as a
  // token revoked before its expiry does.
  void revoke_token(const std::string& token);
  // Also accepts the access tokens `identity` issued and has not revoked
  // (for a fake on a server of its own).
  void accept_tokens_of(FakeIdentity& identity);

  // Items served `page_size` at a time; every page but the last links to the next.
  void set_collection(const GraphPath& path, std::vector<nlohmann::json> items, std::size_t page_size = 100);
  // One JSON answer with status 200 to GET.
  void set_json(const GraphPath& path, nlohmann::json body);
  // One fixed answer.
  void set_response(std::string method, const GraphPath& path, FakeHttpResponse response);
  void set_handler(std::string method, const GraphPath& path, GraphHandler handler);

  // Delta rounds: the first request (no token) serves round 0, each delta
  // link the next round; past the last round an empty page with the same
  // delta link. Pages of `page_size` items.
  void set_delta(const GraphPath& path, std::vector<std::vector<nlohmann::json>> rounds, std::size_t page_size = 200);
  // The page of `path` that would end its collection or delta round links
  // back to the first page instead, as a faulty service might.
  void loop_next_link(const GraphPath& path);
  // Every delta link handed out so far answers 410 Gone from now on.
  void expire_delta_links();

  // The next `times` requests to that method and path get `failure`.
  void fail_path(std::string method, const GraphPath& path, FakeHttpResponse failure, std::size_t times = 1);
  // The nth request (1-based) counted from now gets `failure`.
  void fail_request(std::size_t nth, FakeHttpResponse failure);
  static FakeHttpResponse too_many_requests(int retry_after_seconds);
  static FakeHttpResponse server_error(std::string body = R"({"error":{"code":"InternalServerError"}})");
  static FakeHttpResponse dropped();

  std::vector<GraphRequest> requests() const;
  void clear_requests();

 private:
  struct Route {
    GraphHandler handler;
  };
  FakeHttpResponse serve(const FakeHttpRequest& raw);
  FakeHttpResponse collection_page(const GraphRequest& request, const std::vector<nlohmann::json>& items,
                                   std::size_t page_size, const std::string& link_base) const;
  bool loops(const GraphPath& path) const;
  bool authorised(const GraphRequest& request) const;

  std::unique_ptr<FakeHttpServer> own_server_;
  FakeHttpServer* server_;
  FakeIdentity* identity_ = nullptr;

  mutable std::mutex mu_;
  std::set<std::string> tokens_;
  std::map<std::pair<std::string, GraphPath>, GraphHandler> routes_;
  std::map<std::pair<std::string, GraphPath>, std::vector<FakeHttpResponse>> path_failures_;
  std::map<std::size_t, FakeHttpResponse> nth_failures_;  // by absolute request number
  std::size_t served_ = 0;
  std::set<std::string> handed_delta_tokens_;
  std::set<std::string> expired_delta_tokens_;
  std::set<GraphPath> looping_;
  std::vector<GraphRequest> recorded_;
};

// The item as Graph answers a request that names `$select`: only the named
// properties, and the id, which Graph always sends; the whole item without
// one.
nlohmann::json select_fields(const nlohmann::json& item, const GraphRequest& request);

}  // namespace velmor::testing
