/*
 * Serves an access token from the first source that can give one: the copy in memory, then the
 * stored record, then a refresh through the auth client. load() walks that path for both public
 * getters. A record read from storage fills the memory copy silently, while a refresh goes through
 * update_cached_token(), which also tells the listeners. refresh_and_store_with() wraps the locked
 * refresh so that the refused handler runs after the client lock is gone. Failures leave as a
 * core::Error carrying a TokenError.
 */
#include "auth/token_manager.h"

#include "auth/stored_tokens.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

namespace velmor::auth {

namespace {

void log_token(std::string_view level, std::string_view message) {
  logger::write_log_entry(level, kTokenLogModule, message);
}

// Years 0 to 9999: the instants a date-time can show.
constexpr std::int64_t kMinUnixSeconds = -62'167'219'200;
// The last second of 31 December 9999 in UTC. Both bounds are themselves accepted by
// stored_expiry_instant().
constexpr std::int64_t kMaxUnixSeconds = 253'402'300'799;

}  // namespace

std::string TokenError::display_text() const {
  // Just the storage and refresh texts print this detail. A refused refresh also has a cause, but
  // its text stays the plain request to sign in, and the cause is reached through cause().
  const std::string detail = cause_ ? cause_->full_message() : std::string();
  switch (kind_) {
    case Kind::NotAuthenticated:
      return "User not authenticated. Please sign in with Microsoft.";
    case Kind::SessionExpired:
      return "Session expired. Please sign in again.";
    case Kind::StorageError:
      return fmt::format("Failed to retrieve tokens: {}", detail);
    case Kind::RefreshFailed:
      return fmt::format("Failed to refresh token: {}", detail);
    case Kind::AuthClientNotInitialized:
      return "Auth client not initialized";
  }
  return "Auth client not initialized";
}

core::Error TokenError::to_error() const {
  // A refresh that failed with Timeout stays Timeout, while a storage failure becomes Other
  // whatever its cause was.
  const core::ErrorKind kind = kind_ == Kind::RefreshFailed && cause_ ? cause_->kind() : core::ErrorKind::Other;
  return core::Error(display_text(), kind).with_payload(*this);
}

bool token_expires_within_300s(std::optional<std::int64_t> expires_at, core::Instant now) {
  // An unknown expiry does not count as expiring, so load() serves such a record instead of
  // refreshing it on each call.
  if (!expires_at) return false;
  // With an expiry of 1000 this turns true at 700 and is still false at 699.
  return now.unix_seconds() >= *expires_at - kRefreshBufferSeconds;
}

std::optional<core::Instant> stored_expiry_instant(std::optional<std::int64_t> expires_at) {
  if (!expires_at || *expires_at < kMinUnixSeconds || *expires_at > kMaxUnixSeconds) return std::nullopt;
  return core::Instant::from_unix(*expires_at);
}

TokenManager::TokenManager(std::int64_t refresh_buffer_seconds, core::Clock& clock)
    : refresh_buffer_seconds_(refresh_buffer_seconds), clock_(clock) {}

core::Instant TokenManager::now() const { return core::Instant(clock_.system_now()); }

bool TokenManager::is_expiring(const CachedToken& token) const {
  // Uses the buffer given to the constructor, not the fixed 300 s applied to the stored record.
  // With a buffer of 60 and an expiry at 12:00:00, the token counts as expiring from 11:59:00.
  return now() >= token.expires_at - std::chrono::seconds(refresh_buffer_seconds_);
}

TokenResult TokenManager::get_token() { return load(core::CancellationToken::none()); }

core::Result<std::string> TokenManager::get_access_token(const core::CancellationToken& cancel) {
  return load(cancel);
}

TokenResult TokenManager::load(const core::CancellationToken& cancel) {
  {
    // Shared, so callers can read the token side by side. The block ends before client_mu_ is
    // taken, because the lock order puts the client first.
    std::shared_lock cache(cache_mu_);
    if (cached_token_ && !is_expiring(*cached_token_)) {
      log_token(logger::kDebug, "Using cached token");
      return cached_token_->access_token;
    }
  }

  StoredTokens stored;
  {
    std::shared_lock client_lock(client_mu_);
    if (!auth_client_) {
      log_token(logger::kError, "No auth client - user not authenticated");
      return TokenError(TokenError::Kind::NotAuthenticated).to_error();
    }
    auto read = keychain_read_tokens(*auth_client_->env().secrets, auth_client_->service_name());
    if (!read.ok()) {
      log_token(logger::kError, fmt::format("Failed to retrieve tokens: {}", read.error().full_message()));
      return TokenError(TokenError::Kind::StorageError, std::move(read).error()).to_error();
    }
    stored = std::move(read).value();
    if (token_expires_within_300s(stored.expires_at, now())) {
      log_token(logger::kInfo, "Token expired, refreshing...");
      // refresh_locked() takes client_mu_ itself, and a second shared lock on the same thread
      // could block behind a waiting set_auth_client(). The client may be gone by then, so it is
      // tested again there.
      client_lock.unlock();
      // A call already cancelled ends here with the cancellation as its cause, before any refresh
      // request is made.
      if (auto st = cancel.check(); !st.ok())
        return TokenError(TokenError::Kind::RefreshFailed, std::move(st).error().outermost()).to_error();
      return refresh_and_store_with(cancel);
    }
  }

  core::Instant expiry;
  if (auto at = stored_expiry_instant(stored.expires_at)) {
    expiry = *at;
  } else {
    log_token(logger::kWarn, "No expires_at, assuming 1 hour");
    // Counted from this load, as the record does not say when the token was issued. An expiry
    // beyond the year 9999 ends up here too.
    expiry = now() + std::chrono::seconds(3600);
  }
  {
    std::unique_lock cache(cache_mu_);
    // Written directly and not through update_cached_token(), so loading a token that was already
    // stored raises no on_token_updated().
    cached_token_ = CachedToken{stored.access_token, expiry};
  }
  log_token(logger::kDebug, "Loaded token from storage");
  return stored.access_token;
}

TokenResult TokenManager::refresh_and_store() { return refresh_and_store_with(core::CancellationToken::none()); }

TokenResult TokenManager::force_refresh() {
  log_token(logger::kInfo, "Force refresh requested");
  return refresh_and_store();
}

TokenResult TokenManager::refresh_and_store_with(const core::CancellationToken& cancel) {
  bool refused = false;
  TokenResult result = refresh_locked(cancel, refused);
  if (refused) {
    std::function<void()> handler;
    {
      std::lock_guard lock(refused_mu_);
      // Copied under the lock and called outside it, so the handler may install another handler.
      // client_mu_ is free as well by now, so it may also call set_auth_client().
      handler = on_refused_;
    }
    if (handler) handler();
  }
  return result;
}

TokenResult TokenManager::refresh_locked(const core::CancellationToken& cancel, bool& refused) {
  // Held while the refresh runs, so set_auth_client waits for it.
  std::shared_lock client_lock(client_mu_);
  if (!auth_client_) {
    log_token(logger::kError, "No auth client for refresh");
    return TokenError(TokenError::Kind::AuthClientNotInitialized).to_error();
  }
  MicrosoftAuthClient& client = *auth_client_;
  auto stored = keychain_read_tokens(*client.env().secrets, client.service_name());
  if (!stored.ok()) {
    log_token(logger::kError, fmt::format("Failed to retrieve tokens for refresh: {}", stored.error().full_message()));
    return TokenError(TokenError::Kind::StorageError, std::move(stored).error()).to_error();
  }
  // Nothing was sent, so `refused` stays false and the handler is not called, although the caller
  // still sees SessionExpired.
  if (!stored->refresh_token) {
    log_token(logger::kError, "No refresh token - session expired");
    return TokenError(TokenError::Kind::SessionExpired).to_error();
  }
  auto refreshed = client.refresh_access_token(*stored->refresh_token, cancel);
  if (!refreshed.ok()) {
    log_token(logger::kError, fmt::format("Token refresh failed: {}", refreshed.error().full_message()));
    if (refresh_refused(refreshed.error())) {
      // The service said no: no later request can succeed with this session.
      log_token(logger::kWarn, "Refresh token refused by the identity platform - session expired");
      // Only the session of that refresh token ends: a sign-in that stored
      // new tokens meanwhile stays.
      auto now_stored = keychain_read_tokens(*client.env().secrets, client.service_name());
      // If the service refuses token A while a sign-in has stored token B, the two differ and the
      // handler stays quiet. It also stays quiet when this second read fails. The caller gets
      // SessionExpired either way.
      refused = now_stored.ok() && now_stored->refresh_token == stored->refresh_token;
      return TokenError(TokenError::Kind::SessionExpired, std::move(refreshed).error()).to_error();
    }
    return TokenError(TokenError::Kind::RefreshFailed, std::move(refreshed).error()).to_error();
  }
  log_token(logger::kInfo, "Token refreshed successfully");
  const core::Instant expiry = now() + std::chrono::seconds(refreshed->expires_in);
  // client_mu_ is still held here, so a listener must not call set_auth_client() from
  // on_token_updated(): it would wait for this very refresh to end.
  update_cached_token(refreshed->access_token, expiry);
  return refreshed->access_token;
}

void TokenManager::update_cached_token(std::string access_token, core::Instant expires_at) {
  log_token(logger::kDebug, "Updating cached token");
  {
    std::unique_lock cache(cache_mu_);
    cached_token_ = CachedToken{access_token, expires_at};
  }
  // The cache lock is already released, so a listener may query the token. This lock is held
  // through the callbacks, so a listener must not call add_listener().
  std::shared_lock listeners(listeners_mu_);
  for (const auto& listener : listeners_) listener->on_token_updated(access_token);
}

void TokenManager::invalidate() {
  log_token(logger::kInfo, "Invalidating token");
  {
    std::unique_lock cache(cache_mu_);
    // Just the memory copy goes. The stored record is untouched, and the next get_token() can load
    // it again while a client is installed.
    cached_token_.reset();
  }
  std::shared_lock listeners(listeners_mu_);
  for (const auto& listener : listeners_) listener->on_token_cleared();
}

void TokenManager::set_auth_client(std::optional<MicrosoftAuthClient> client) {
  std::unique_lock lock(client_mu_);
  log_token(logger::kInfo, client ? "Auth client configured" : "Auth client cleared");
  // The token in memory is left alone, and load() looks there first, so ending a session also
  // takes a call to invalidate().
  auth_client_ = std::move(client);
}

bool TokenManager::has_auth_client() const {
  std::shared_lock lock(client_mu_);
  return auth_client_.has_value();
}

bool TokenManager::has_token() const {
  std::shared_lock lock(cache_mu_);
  // True for an expired token as well, as the expiry is not looked at.
  return cached_token_.has_value();
}

void TokenManager::set_session_refused_handler(std::function<void()> handler) {
  std::lock_guard lock(refused_mu_);
  on_refused_ = std::move(handler);
}

void TokenManager::add_listener(std::shared_ptr<TokenListener> listener) {
  std::unique_lock lock(listeners_mu_);
  // The name is read before the pointer is moved away, and the listener must not be null. A token
  // already held is not announced to it.
  log_token(logger::kInfo, fmt::format("Adding token listener: {}", listener->name()));
  listeners_.push_back(std::move(listener));
}

}  // namespace velmor::auth
