#pragma once
// A fake identity platform, Microsoft Graph and institution back end on one
// loopback server. The token endpoint checks the PKCE verifier against the
// challenge of the authorization URL that authorize() saw, so a sign-in only
// passes when the client does its part right.

#include "auth/settings.h"
#include "support/fake_http_server.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::testing {

struct FakeAccount {
  nlohmann::json profile;  // the answer of GET /me
  std::optional<std::string> photo;         // bytes of /me/photo/$value; none: 404
  std::optional<std::string> manager_name;  // /me/manager; none: 404
};

// A profile with the given address as "mail" and a few other fields.
FakeAccount fake_account(std::string email, std::string display_name = "Usuaria Uno");

struct FakeAuthorization {
  std::string code;
  std::string state;
};

class FakeIdentity {
 public:
  FakeIdentity();

  FakeHttpServer& server() { return server_; }
  // Sign-in settings that point at this server; the callback on `callback_port`.
  auth::AuthSettings settings(std::uint16_t callback_port) const;
  std::string backend_url() const { return server_.url(); }

  // The account that signs in at the next authorize().
  void set_account(FakeAccount account);
  // "expires_in" of the next token answers; none leaves it out.
  void set_lifetime(std::optional<std::uint64_t> seconds);
  // Whether token answers carry a refresh token (first one of an exchange,
  // a new one on refresh).
  void set_refresh_tokens(bool on_exchange, bool rotate_on_refresh);
  // Answers every token request with this status and body; none: normal.
  void fail_token_requests(std::optional<int> status, std::string body = {});

  // The browser's part: reads the authorization URL and answers the code
  // and the state that the identity platform would redirect with. Records a
  // failure when the URL lacks a parameter of the flow.
  FakeAuthorization authorize(std::string_view auth_url);

  // Form fields of the token requests received, in order.
  std::vector<std::map<std::string, std::string>> token_requests() const;
  // Access tokens issued so far, in order.
  std::vector<std::string> issued_access_tokens() const;

  // Revocation before the tokens' own expiry, as when an administrator or
  // the user ends the account's sessions: Graph answers 401
  // InvalidAuthenticationToken for every access token issued so far, and the
  // refresh grant answers 400 invalid_grant for every refresh token issued so
  // far (revoke_refresh_tokens). Tokens issued later are good.
  void revoke_access_tokens();
  void revoke_refresh_tokens();
  // Whether Graph takes this bearer token: issued and not revoked.
  bool accepts_access_token(std::string_view token) const;

 private:
  FakeHttpResponse token_endpoint(const FakeHttpRequest& request);
  FakeHttpResponse graph(const FakeHttpRequest& request);
  nlohmann::json issue(const FakeAccount& account, bool with_refresh);

  FakeHttpServer server_;
  mutable std::mutex mu_;
  FakeAccount next_account_;
  std::optional<std::uint64_t> lifetime_ = 3600;
  bool refresh_on_exchange_ = true;
  bool rotate_on_refresh_ = false;
  std::optional<int> fail_status_;
  std::string fail_body_;
  int counter_ = 0;
  struct PendingCode {
    std::string challenge;
    std::string client_id;
    std::string redirect_uri;
    FakeAccount account;
  };
  std::map<std::string, PendingCode> codes_;
  std::map<std::string, FakeAccount> by_access_;
  std::map<std::string, FakeAccount> by_refresh_;
  std::vector<std::map<std::string, std::string>> token_requests_;
  std::vector<std::string> issued_;
  std::set<std::string, std::less<>> revoked_access_;
};

// Parses "a=1&b=2" (form-decoded values).
std::map<std::string, std::string> parse_form(std::string_view text);

}  // namespace velmor::testing
