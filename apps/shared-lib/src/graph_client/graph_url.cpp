/*
 * Prepares outside values for Graph URLs and decides whether a URL may be sent the bearer token.
 * Ids go through path_segment, which id_path also uses, and its refusal passes through id_path
 * unchanged. check_graph_link has origin_of take both the link and the base apart with libcurl's
 * URL parser, then compares the results, so both are read by the same rules.
 */
#include "graph_client/graph_url.h"

#include "auth/secure_endpoint.h"
#include "core/encoding.h"
#include "core/http_client.h"
#include "core/text.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <optional>

namespace velmor::graph_client {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool has_credentials = false;
};

// Answers none both for a part that is absent and for a failed read. The text belongs to libcurl,
// so it is copied before curl_free.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::string out(raw);
  curl_free(raw);
  return out;
}

std::optional<Origin> origin_of(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string text(url);
  // No scheme guessing: a link must be absolute.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Origin o;
  o.scheme = core::to_ascii_lower(part(u.get(), CURLUPART_SCHEME).value_or(""));
  o.host = core::to_ascii_lower(part(u.get(), CURLUPART_HOST).value_or(""));
  // The default-port flag fills in the scheme's port when the URL names none, so an https URL with
  // ":443" and one without it compare equal.
  o.port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  o.has_credentials = part(u.get(), CURLUPART_USER).has_value() || part(u.get(), CURLUPART_PASSWORD).has_value();
  return o;
}

}  // namespace

// Dots survive percent-encoding, so "." and ".." have to be refused by name. Other ids are
// encoded: "a/b" becomes "a%2Fb" and stays one segment.
core::Result<std::string> path_segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..")
    return core::Error(fmt::format("Invalid Graph id: {}", core::debug_quoted(id)), core::ErrorKind::InvalidInput);
  return core::percent_encode(id);
}

// Only `id` is encoded; `before` and `after` go in as given. "/users", "a b" and "/photo" make
// "/users/a%20b/photo".
core::Result<std::string> id_path(std::string_view before, std::string_view id, std::string_view after) {
  VELMOR_ASSIGN_OR_RETURN(std::string segment, path_segment(id));
  return fmt::format("{}/{}{}", before, segment, after);
}

// "it's" becomes "it''s". The enclosing quotes and any URL encoding are left to the caller.
std::string odata_quote(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

core::Status check_graph_link(std::string_view url, std::string_view graph_base) {
  const auto refused = [&url] {
    return core::Error(fmt::format("Refusing to follow a link outside Microsoft Graph: {}", core::url_for_display(url)),
                       core::ErrorKind::InvalidInput);
  };
  const auto link = origin_of(url);
  const auto base = origin_of(graph_base);
  // A base that does not parse refuses every link, so a bad setting fails closed.
  if (!link || !base || link->has_credentials) return refused();
  if (link->scheme != base->scheme || link->host != base->host || link->port != base->port) return refused();
  if (auto st = auth::check_credential_url(url); !st.ok()) return refused();
  return {};
}

}  // namespace velmor::graph_client
