#pragma once
// The Microsoft identity client: OAuth 2.0 authorization code with PKCE (S256)
// as a public client with a loopback redirect, the token refresh, the Graph
// profile of the signed-in user, and sign-out. Copies of a client share one
// session (the pending state and verifier, and the signed-in user).

#include "auth/settings.h"
#include "core/cancellation.h"
#include "core/result.h"
#include "core/time.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::auth {

// The requested scopes, in the order they are sent.
const std::vector<std::string>& oauth_scopes();

struct MicrosoftUser {
  std::string id;
  std::string email;  // "mail", else "userPrincipalName"
  std::string name;   // "displayName", else "Usuario"
  std::optional<std::string> given_name;
  std::optional<std::string> family_name;
  std::optional<std::string> picture;  // a data URL
  std::optional<std::string> job_title;
  std::optional<std::string> department;
  std::optional<std::string> office_location;
  std::optional<std::string> preferred_language;
  std::optional<std::string> manager_name;

  bool operator==(const MicrosoftUser&) const = default;
};

// The user's JSON form: its fields in declaration order, absent ones as null.
nlohmann::ordered_json user_to_json(const MicrosoftUser& user);

// What an exchange or a refresh hands back; the refresh token is kept apart.
struct TokenAnswer {
  std::string access_token;
  std::string token_type = "Bearer";
  std::uint64_t expires_in = 3600;
};

// The answer of a code exchange, not yet stored: the sign-in stores it only
// after the account has passed the domain check.
struct TokenGrant {
  TokenAnswer answer;
  std::optional<std::string> refresh_token;
  core::Instant received_at;
};

class MicrosoftAuthClient {
 public:
  // Fails with "Invalid auth URL: {}" or "Invalid token URL: {}" when an
  // endpoint is not an https (or loopback) address.
  static core::Result<MicrosoftAuthClient> create(TenantAuthConfig config, AuthEnv env);
  // The same with the default tenant of the settings.
  static core::Result<MicrosoftAuthClient> new_default(AuthEnv env);

  const TenantAuthConfig& config() const;
  std::string_view service_name() const { return kServiceName; }
  const AuthEnv& env() const;

  // A new PKCE verifier and CSRF state replace the pending ones; answers the
  // authorization URL, with "&login_hint=" and the hint when one is given.
  core::Result<std::string> get_auth_url(const std::optional<std::string>& login_hint);
  // The CSRF state of the latest authorization URL.
  std::optional<std::string> pending_state() const;

  // Exchanges the code with the pending verifier. The state must be given and
  // equal the pending one (compared in constant time). Nothing is stored.
  core::Result<TokenGrant> exchange_code(std::string_view code, const std::optional<std::string>& state);
  // Stores an exchanged grant in the secret store.
  core::Status store_grant(const TokenGrant& grant);

  // Renews the access token and stores the new record (the old refresh token
  // is kept when none comes back).
  core::Result<TokenAnswer> refresh_access_token(
      std::string_view refresh_token,
      const core::CancellationToken& cancel = core::CancellationToken::none());

  // Reads the profile, photo and manager from Graph; refuses an account whose
  // domain is not allowed (an error of kind InvalidInput, and only that one
  // has this kind); records the user in the session.
  core::Result<MicrosoftUser> fetch_user_profile(std::string_view access_token);

  // Clears the session and deletes the stored tokens. Never fails.
  void logout();

  // The user recorded by the latest successful profile fetch.
  std::optional<MicrosoftUser> current_user() const;
  // Records a user known without a fetch (the kept profile of a session
  // restored offline).
  void remember_user(MicrosoftUser user);

 private:
  struct Shared;
  explicit MicrosoftAuthClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// Whether a failed refresh_access_token was the identity platform refusing
// the refresh token (revoked, expired, consent withdrawn). A refresh that got
// no answer, or a server error, is not: the session may still be good.
bool refresh_refused(const core::Error& error);

// The access-denied text of a refused domain.
std::string access_denied_message(std::string_view email);

}  // namespace velmor::auth
