/*
 * Plays an OAuth token endpoint and three Graph routes from memory for sign-in tests. authorize()
 * turns an authorization URL into a one-time code, token_endpoint() trades that code or a refresh
 * token for new tokens through issue(), and graph() looks up the account behind the access token
 * it is sent. The account travels by copy from next_account_ to the code and on to the tokens.
 * Server callbacks and test calls share this state under mu_.
 */
#include "support/fake_identity.h"

#include "core/encoding.h"
#include "core/hash.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

namespace velmor::testing {

namespace {

// Computes the S256 challenge of PKCE: base64url over the raw digest bytes, not over their hex
// text, which would not match the challenge of a correct client.
std::string challenge_of(std::string_view verifier) {
  const core::Sha256Digest d = core::sha256(verifier);
  return core::base64url_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Strips the seven characters of "Bearer ", so "Bearer access-2" gives "access-2". A missing
// header or another scheme gives an empty string, which is never an issued token, so graph()
// answers 401.
std::string bearer_of(const FakeHttpRequest& request) {
  const std::string value = request.header("Authorization").value_or("");
  return value.rfind("Bearer ", 0) == 0 ? value.substr(7) : std::string();
}

FakeHttpResponse oauth_error(std::string error) {
  return FakeHttpResponse::json(400, nlohmann::json{{"error", std::move(error)}}.dump());
}

// Graph's answer to a token it no longer takes.
FakeHttpResponse invalid_token() {
  FakeHttpResponse r = FakeHttpResponse::json(
      401, R"({"error":{"code":"InvalidAuthenticationToken","message":"Access token has expired or is not yet valid."}})");
  r.headers.emplace_back("WWW-Authenticate", R"(Bearer realm="", error="invalid_token")");
  return r;
}

}  // namespace

// Splits at "&" and "=" before decoding, so an encoded separator stays inside its value. Only the
// first "=" divides: "a=b=c" gives "b=c" for "a". A piece without "=" is dropped, and a repeated
// key keeps its last value.
std::map<std::string, std::string> parse_form(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos)
      out[core::form_urldecode(piece.substr(0, eq))] = core::form_urldecode(piece.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

FakeAccount fake_account(std::string email, std::string display_name) {
  FakeAccount account;
  // The id is derived from the address, so accounts with different addresses have different ids.
  account.profile = {{"id", "user-" + email},
                     {"displayName", std::move(display_name)},
                     {"givenName", "Usuaria"},
                     {"surname", "Uno"},
                     {"mail", email},
                     {"userPrincipalName", email},
                     {"jobTitle", "Docente"},
                     {"department", nullptr}};
  account.photo = std::string("\xFF\xD8\xFF\xE0jpeg", 8);
  account.manager_name = "Usuario Dos";
  return account;
}

FakeIdentity::FakeIdentity() {
  // Only the tenant ids are read from these settings, so the port passed here has no effect.
  const auto s = settings(9898);
  for (const auto* tenant : {&s.default_tenant, &s.secondary_tenant}) {
    server_.on("POST", fmt::format("/{}/oauth2/v2.0/token", tenant->tenant_id),
               [this](const FakeHttpRequest& r) { return token_endpoint(r); });
  }
  for (const char* path : {"/v1.0/me", "/v1.0/me/photo/$value", "/v1.0/me/manager"})
    server_.on("GET", path, [this](const FakeHttpRequest& r) { return graph(r); });
}

auth::AuthSettings FakeIdentity::settings(std::uint16_t callback_port) const {
  auth::AuthSettings s = auth::auth_settings_for(server_.url(), server_.url("/v1.0"));
  s.callback_port = callback_port;
  s.connect_timeout = std::chrono::milliseconds(2000);
  s.request_timeout = std::chrono::milliseconds(5000);
  return s;
}

void FakeIdentity::set_account(FakeAccount account) {
  std::lock_guard lock(mu_);
  next_account_ = std::move(account);
}

void FakeIdentity::set_lifetime(std::optional<std::uint64_t> seconds) {
  std::lock_guard lock(mu_);
  lifetime_ = seconds;
}

void FakeIdentity::set_refresh_tokens(bool on_exchange, bool rotate_on_refresh) {
  std::lock_guard lock(mu_);
  refresh_on_exchange_ = on_exchange;
  rotate_on_refresh_ = rotate_on_refresh;
}

// The status alone switches the failure on; without one, token_endpoint() ignores the body.
void FakeIdentity::fail_token_requests(std::optional<int> status, std::string body) {
  std::lock_guard lock(mu_);
  fail_status_ = status;
  fail_body_ = std::move(body);
}

// The checks are non-fatal: a URL that lacks a parameter fails the test, yet a code still comes
// back, with empty strings in the missing places.
FakeAuthorization FakeIdentity::authorize(std::string_view auth_url) {
  const auto q = auth_url.find('?');
  EXPECT_NE(q, std::string_view::npos) << auth_url;
  const auto params = parse_form(q == std::string_view::npos ? "" : auth_url.substr(q + 1));
  for (const char* name : {"response_type", "client_id", "state", "code_challenge", "code_challenge_method",
                           "redirect_uri", "scope"})
    EXPECT_TRUE(params.contains(name)) << "missing " << name << " in " << auth_url;
  EXPECT_EQ(params.count("code_challenge_method") ? params.at("code_challenge_method") : "", "S256");
  std::lock_guard lock(mu_);
  FakeAuthorization out;
  // One counter numbers codes and tokens alike, so a first sign-in gives code-1, then access-2 and
  // refresh-2.
  out.code = fmt::format("code-{}", ++counter_);
  out.state = params.count("state") ? params.at("state") : "";
  // Keeps what the token request must repeat or prove, and fixes the account now: a later
  // set_account() does not alter this code.
  codes_[out.code] = PendingCode{params.count("code_challenge") ? params.at("code_challenge") : "",
                                 params.count("client_id") ? params.at("client_id") : "",
                                 params.count("redirect_uri") ? params.at("redirect_uri") : "", next_account_};
  return out;
}

// The caller must hold mu_, which is not recursive and so cannot be locked again here. Files a
// copy of the account under each new token, which is how graph() and the refresh grant find it
// later.
nlohmann::json FakeIdentity::issue(const FakeAccount& account, bool with_refresh) {
  const int n = ++counter_;
  nlohmann::json answer = {{"access_token", fmt::format("access-{}", n)},
                           {"token_type", "Bearer"},
                           {"scope", "User.Read"}};
  if (lifetime_) answer["expires_in"] = *lifetime_;
  by_access_[answer["access_token"]] = account;
  issued_.push_back(answer["access_token"]);
  if (with_refresh) {
    const std::string refresh = fmt::format("refresh-{}", n);
    answer["refresh_token"] = refresh;
    by_refresh_[refresh] = account;
  }
  return answer;
}

FakeHttpResponse FakeIdentity::token_endpoint(const FakeHttpRequest& request) {
  const auto form = parse_form(request.body);
  std::lock_guard lock(mu_);
  // Recorded ahead of the checks, so refused requests and scripted failures show up in
  // token_requests() too.
  token_requests_.push_back(form);
  // Returns before the code is looked up, so the same code can still be redeemed once the failure
  // is switched off.
  if (fail_status_) return FakeHttpResponse::json(*fail_status_, fail_body_);
  if (request.header("Authorization")) return oauth_error("unexpected_authorization_header");
  const std::string grant = form.count("grant_type") ? form.at("grant_type") : "";
  if (grant == "authorization_code") {
    auto it = codes_.find(form.count("code") ? form.at("code") : "");
    if (it == codes_.end()) return oauth_error("invalid_grant");
    // Copied because the erase below destroys the entry. As that erase comes before the checks, a
    // wrong verifier, client id or redirect URI also uses up the code.
    const PendingCode pending = it->second;
    codes_.erase(it);  // codes are single-use
    const std::string verifier = form.count("code_verifier") ? form.at("code_verifier") : "";
    if (challenge_of(verifier) != pending.challenge) return oauth_error("invalid_grant: PKCE verification failed");
    if (form.count("client_id") == 0 || form.at("client_id") != pending.client_id)
      return oauth_error("invalid_client");
    if (form.count("redirect_uri") == 0 || form.at("redirect_uri") != pending.redirect_uri)
      return oauth_error("invalid_redirect_uri");
    return FakeHttpResponse::json(200, issue(pending.account, refresh_on_exchange_).dump());
  }
  if (grant == "refresh_token") {
    auto it = by_refresh_.find(form.count("refresh_token") ? form.at("refresh_token") : "");
    if (it == by_refresh_.end()) {
      return FakeHttpResponse::json(
          400, nlohmann::json{{"error", "invalid_grant"},
                              {"error_description",
                               "AADSTS50173: The provided grant has expired due to it being revoked, a fresh auth "
                               "token is needed."},
                              {"error_codes", {50173}}}
                   .dump());
    }
    // The refresh token just used stays in by_refresh_, even when rotation hands out a new one.
    const FakeAccount account = it->second;
    return FakeHttpResponse::json(200, issue(account, rotate_on_refresh_).dump());
  }
  return oauth_error("unsupported_grant_type");
}

FakeHttpResponse FakeIdentity::graph(const FakeHttpRequest& request) {
  std::lock_guard lock(mu_);
  auto it = by_access_.find(bearer_of(request));
  if (it == by_access_.end()) return invalid_token();
  const FakeAccount& account = it->second;
  if (request.path == "/v1.0/me") return FakeHttpResponse::json(200, account.profile.dump());
  if (request.path == "/v1.0/me/photo/$value") {
    if (!account.photo) return FakeHttpResponse::json(404, R"({"error":{"code":"ImageNotFound"}})");
    FakeHttpResponse r = FakeHttpResponse::text(200, *account.photo);
    r.content_type = "image/jpeg";
    return r;
  }
  // Only three paths are routed here, so what is left at this point is /v1.0/me/manager.
  if (!account.manager_name) return FakeHttpResponse::json(404, R"({"error":{"code":"Request_ResourceNotFound"}})");
  return FakeHttpResponse::json(200, nlohmann::json{{"displayName", *account.manager_name}}.dump());
}

std::vector<std::map<std::string, std::string>> FakeIdentity::token_requests() const {
  std::lock_guard lock(mu_);
  return token_requests_;
}

std::vector<std::string> FakeIdentity::issued_access_tokens() const {
  std::lock_guard lock(mu_);
  return issued_;
}

// issued_ keeps its entries as the record of what was handed out, so a second call goes over them
// again without effect. Refresh tokens are untouched and can still obtain new access tokens.
void FakeIdentity::revoke_access_tokens() {
  std::lock_guard lock(mu_);
  for (const auto& token : issued_) {
    revoked_access_.insert(token);
    by_access_.erase(token);
  }
}

void FakeIdentity::revoke_refresh_tokens() {
  std::lock_guard lock(mu_);
  by_refresh_.clear();
}

// Reads the two records instead of by_access_, so an unknown token and a revoked one both give
// false.
bool FakeIdentity::accepts_access_token(std::string_view token) const {
  std::lock_guard lock(mu_);
  return std::find(issued_.begin(), issued_.end(), token) != issued_.end() && !revoked_access_.contains(token);
}

}  // namespace velmor::testing
