#pragma once
// TokenManager: the one place the program gets a Microsoft access token from.
// It answers the token in memory until it comes within the refresh buffer of
// its expiry, then the stored record, refreshing it through the identity
// client when the stored expiry is within 300 s; listeners hear of changes.

#include "auth/identity_client.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "core/result.h"
#include "core/time.h"
#include "llm_client/token_provider.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace velmor::auth {

inline constexpr std::string_view kTokenLogModule = "token_manager";
inline constexpr std::int64_t kRefreshBufferSeconds = 300;

// Why there is no access token: carried as the payload of the core::Error a
// TokenResult holds, with the failure under it kept whole.
class TokenError {
 public:
  enum class Kind { NotAuthenticated, SessionExpired, StorageError, RefreshFailed, AuthClientNotInitialized };

  explicit TokenError(Kind kind, std::optional<core::Error> cause = std::nullopt)
      : kind_(kind), cause_(std::move(cause)) {}

  Kind kind() const { return kind_; }
  // The underlying failure (the keyring's, the identity platform's, a
  // cancellation), with its kind, HTTP data and chain; none when there is none.
  const core::Error* cause() const { return cause_ ? &*cause_ : nullptr; }
  // "User not authenticated. Please sign in with Microsoft.", ...
  std::string display_text() const;
  // The display text as a core::Error that carries this error as its
  // payload, so later layers still tell a missing sign-in from the rest. A
  // refresh keeps its failure's kind (one that got no answer is Connect or
  // Timeout), so a caller tells "offline" from the rest.
  core::Error to_error() const;

 private:
  Kind kind_;
  std::optional<core::Error> cause_;
};

// An access token, or an error whose payload is the TokenError why there is none.
using TokenResult = core::Result<std::string>;

// Told about token changes, in registration order, one after the other.
class TokenListener {
 public:
  virtual ~TokenListener() = default;
  virtual void on_token_updated(const std::string& access_token) = 0;
  virtual void on_token_cleared() = 0;
  virtual std::string name() const = 0;
};

// The token interface of the Graph-backed services.
class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  virtual TokenResult get_token() = 0;
  virtual TokenResult force_refresh() = 0;
};

struct CachedToken {
  std::string access_token;
  core::Instant expires_at;
};

// True when `expires_at` is present and `now` is at or after it minus 300 s.
bool token_expires_within_300s(std::optional<std::int64_t> expires_at, core::Instant now);

// A stored expiry as an instant; none when absent or outside the years 0 to 9999.
std::optional<core::Instant> stored_expiry_instant(std::optional<std::int64_t> expires_at);

// Also the token source of the back-end routed model clients: their
// get_access_token answers the display text of a TokenError.
class TokenManager final : public TokenProvider, public llm_client::TokenProvider {
 public:
  // The stored record is read through the installed client's secret store.
  explicit TokenManager(std::int64_t refresh_buffer_seconds, core::Clock& clock = core::system_clock());

  // A valid access token (the typed form of get_access_token).
  TokenResult get_token() override;
  // Refreshes unconditionally.
  TokenResult refresh_and_store();
  TokenResult force_refresh() override;

  core::Result<std::string> get_access_token(
      const core::CancellationToken& cancel = core::CancellationToken::none()) override;

  // Replaces the token in memory and tells the listeners.
  void update_cached_token(std::string access_token, core::Instant expires_at);
  // Clears the token in memory and tells the listeners.
  void invalidate();
  void set_auth_client(std::optional<MicrosoftAuthClient> client);
  bool has_auth_client() const;
  // Whether a token is held in memory.
  bool has_token() const;
  void add_listener(std::shared_ptr<TokenListener> listener);
  // Called, outside the manager's locks, when the identity platform refused
  // the stored refresh token: the session is over and the user must sign in
  // again. A refresh that got no answer does not call it.
  void set_session_refused_handler(std::function<void()> handler);

  bool is_expiring(const CachedToken& token) const;
  std::int64_t refresh_buffer_seconds() const { return refresh_buffer_seconds_; }
  core::Instant now() const;

 private:
  TokenResult load(const core::CancellationToken& cancel);
  TokenResult refresh_and_store_with(const core::CancellationToken& cancel);
  // The refresh under the client lock; `refused` tells whether the service refused it.
  TokenResult refresh_locked(const core::CancellationToken& cancel, bool& refused);

  // Lock order: auth_client, then cached_token, then listeners.
  mutable core::SharedMutex client_mu_;
  std::optional<MicrosoftAuthClient> auth_client_ VELMOR_GUARDED_BY(client_mu_);
  mutable core::SharedMutex cache_mu_;
  std::optional<CachedToken> cached_token_ VELMOR_GUARDED_BY(cache_mu_);
  mutable core::SharedMutex listeners_mu_;
  std::vector<std::shared_ptr<TokenListener>> listeners_ VELMOR_GUARDED_BY(listeners_mu_);

  mutable core::Mutex refused_mu_;
  std::function<void()> on_refused_ VELMOR_GUARDED_BY(refused_mu_);

  std::int64_t refresh_buffer_seconds_;
  core::Clock& clock_;
};

}  // namespace velmor::auth
