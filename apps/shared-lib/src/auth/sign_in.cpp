/*
 * Runs the account session from browser sign-in to sign-out. A sign-in has two halves: the first
 * puts a client in state_ and starts the callback listener, the second uses that same client to
 * exchange the code, check the profile and store the grant. Restore builds its own client from the
 * stored record and installs it once the session is accepted, online or from the kept profile. The
 * client slot, the token manager's cache and the secret store describe one session, so sign-out
 * empties them together. Locks are taken holder first, and steps that lead to a sign-out wait
 * until they are released.
 */
#include "auth/sign_in.h"

#include "auth/stored_tokens.h"
#include "core/clock.h"
#include "core/text.h"
#include "logger/logger.h"

#include <fmt/format.h>

namespace velmor::auth {

namespace {

using nlohmann::json;

constexpr std::string_view kInteractive = "interactive";
constexpr std::string_view kSessionRestore = "session_restore";
constexpr std::size_t kDetailChars = 200;

void log_sign_in(std::string_view level, std::string_view message, std::optional<json> data = std::nullopt) {
  logger::write_log_entry(level, kAuthCommandsLogModule, message, std::move(data));
}

// Builds a new error from the text alone, so the kind and HTTP status of the cause do not travel
// with it. Code that must still classify an error has to look at the original before calling this.
core::Error fail_with(std::string message) { return core::Error(std::move(message)); }

// `stage` names the step that failed. The address is left out where it is not yet known, as in a
// restore that fails before the profile has been fetched.
LoginEvent failure(std::string_view method, std::optional<std::string> email, std::string_view stage,
                   std::optional<std::string> detail = std::nullopt) {
  return LoginEvent{"failure", method, std::move(email), stage, std::move(detail)};
}

// The service could not be reached (no network, no answer in time, or a
// server failure): the session may well be good, it only cannot be checked.
bool unreachable(const core::Error& error) {
  if (error.is_http_client_error()) return true;
  if (error.is(core::ErrorKind::Connect) || error.is(core::ErrorKind::Timeout) || error.is(core::ErrorKind::Send))
    return true;
  // An error without a status does not count here. A 503 passes the test and leads to an offline
  // restore or an "offline" event; a 401 does not pass it.
  const auto status = error.http_status();
  return status && *status >= 500;
}

}  // namespace

nlohmann::ordered_json status_to_json(const AuthStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["is_authenticated"] = status.is_authenticated;
  // The key is written as null when nobody is signed in, so readers find all three keys in each
  // answer.
  out["user"] = status.user ? user_to_json(*status.user) : nlohmann::ordered_json(nullptr);
  out["has_stored_tokens"] = status.has_stored_tokens;
  return out;
}

json login_event_properties(const LoginEvent& event) {
  json props = {{"result", event.result}, {"method", event.method}};
  // Absent values leave their key out instead of writing null, so a plain success carries only
  // result, method and email.
  if (event.email) props["email"] = *event.email;
  if (event.stage) props["stage"] = *event.stage;
  // Details are full error messages of open length; the cut to 200 characters is made here, so
  // callers may pass them whole.
  if (event.detail) props["detail"] = std::string(core::truncate_chars(*event.detail, kDetailChars));
  return props;
}

SignInService::SignInService(SignInDeps deps) : deps_(std::move(deps)) {
  // The handler captures a bare `this`, which is why the class cannot be copied and why the
  // destructor has to take the handler back. Sign-in, restore and sign-out all use the token
  // manager, so it must be set before they are called.
  if (deps_.tokens) deps_.tokens->set_session_refused_handler([this] { end_refused_session(); });
}

SignInService::~SignInService() {
  // The token manager is shared and may outlive this service, so the handler goes first; otherwise
  // a later refusal would call into a destroyed object.
  if (deps_.tokens) deps_.tokens->set_session_refused_handler({});
  std::lock_guard lock(listener_mu_);
  listener_.reset();
}

void SignInService::emit_session(std::string_view state) { emit(kSessionEvent, json{{"state", state}}); }

// Entered from the token manager's handler and from refresh_microsoft_session. It must be called
// without the state locks, because logout_microsoft takes them. The event follows the sign-out, so
// whoever receives "expired" finds the session already gone.
void SignInService::end_refused_session() {
  log_sign_in(logger::kWarn, "The stored session cannot be renewed any more, signing out");
  logout_microsoft();
  emit_session("expired");
}

void SignInService::keep_profile(const MicrosoftUser& user) {
  // A failed write is only logged: the sign-in itself stands, but a later start without a network
  // then has no fresh profile to show.
  if (auto kept = keychain_store_profile(*deps_.env.secrets, kServiceName, user); !kept.ok())
    log_sign_in(logger::kWarn, fmt::format("Failed to keep the user profile: {}", kept.error().full_message()));
}

// Hands the error back unchanged, unlike the methods that wrap it with fail_with, because the
// restore still has to tell an unreachable service from a refused refresh token.
core::Result<TokenAnswer> SignInService::renew(MicrosoftAuthClient& client, const std::string& refresh_token) {
  auto refreshed = client.refresh_access_token(refresh_token);
  if (!refreshed.ok()) {
    const std::string cause = refreshed.error().full_message();
    log_sign_in(logger::kError, fmt::format("Token refresh failed: {}", cause));
    return std::move(refreshed).error();
  }
  log_sign_in(logger::kInfo, "Token refreshed successfully");
  return refreshed;
}

core::Result<MicrosoftUser> SignInService::restore_offline(MicrosoftAuthClient& client, const StoredTokens& stored,
                                                           const core::Error& cause) {
  // The kept address goes through the domain check again, since no online profile request does it
  // on this path. An unreadable profile and a domain that is not allowed end the same way,
  // reported with the network cause that led here.
  auto kept = keychain_read_profile(*deps_.env.secrets, client.service_name());
  if (!kept.ok() || !is_allowed_email_domain(kept->email, deps_.env.settings)) {
    // Without the kept profile nobody can be shown as signed in.
    const std::string text = cause.full_message();
    log_sign_in(logger::kError, fmt::format("Failed to get user info: {}", text));
    track_login(failure(kSessionRestore, std::nullopt, "user_info", text));
    return fail_with(fmt::format("Failed to retrieve user information: {}", text));
  }
  log_sign_in(logger::kWarn,
              fmt::format("Microsoft services unreachable, session restored offline: {}", cause.full_message()),
              json{{"email", kept->email}});
  // A token that is about to expire is not put in the cache; the client installed below is then
  // what the token manager has to work with. When the stored expiry gives no instant, one hour is
  // assumed: at 10:00 the cache entry runs until 11:00.
  if (!token_expires_within_300s(stored.expires_at, now())) {
    deps_.tokens->update_cached_token(stored.access_token, stored_expiry_instant(stored.expires_at)
                                                               .value_or(now() + std::chrono::seconds(3600)));
  }
  // Must come before the client is handed on: get_current_user asks the client in state_ for the
  // user, and here no profile request has filled it in.
  client.remember_user(*kept);
  deps_.tokens->set_auth_client(client);
  {
    // Held for the assignment alone, so the observer and the session event below run without the
    // locks.
    std::lock_guard holder(state_.holder);
    std::lock_guard slot(state_.client_mu);
    state_.client = client;
  }
  // An offline restore counts as a successful login in telemetry; only the session event tells it
  // from an online one.
  track_login(LoginEvent{"success", kSessionRestore, kept->email, std::nullopt, std::nullopt});
  if (deps_.observer) deps_.observer->on_signed_in();
  emit_session("offline");
  return kept;
}

core::Instant SignInService::now() const { return core::Instant(deps_.env.clock->system_now()); }

void SignInService::track_login(const LoginEvent& event) {
  if (deps_.telemetry) deps_.telemetry("login", login_event_properties(event));
}

void SignInService::emit(std::string_view name, const json& payload) {
  if (deps_.events) deps_.events->emit(name, payload);
}

core::Result<std::string> SignInService::start_microsoft_login(std::string_view email) {
  log_sign_in(logger::kInfo, "Starting Microsoft login flow", json{{"email", email}});
  // The address alone decides the tenant, and the client is bound to it from here on. The restore
  // repeats this lookup with the address from the profile and compares the two.
  TenantAuthConfig tenant = resolve_tenant_config(email, deps_.env.settings);
  log_sign_in(logger::kInfo, "Tenant resolved", json{{"tenant_id", tenant.tenant_id}});

  auto client = MicrosoftAuthClient::create(std::move(tenant), deps_.env);
  if (!client.ok()) {
    const std::string cause = client.error().full_message();
    log_sign_in(logger::kError, fmt::format("Failed to create auth client: {}", cause));
    return fail_with(fmt::format("Failed to initialize authentication: {}", cause));
  }
  auto url = client->get_auth_url(std::string(email));
  if (!url.ok()) {
    const std::string cause = url.error().full_message();
    log_sign_in(logger::kError, fmt::format("Failed to generate auth URL: {}", cause));
    return fail_with(fmt::format("Failed to generate authorization URL: {}", cause));
  }
  // Read now because the client is moved into state_ below. The listener needs this value to
  // recognise the callback that belongs to this sign-in.
  const std::string pending_state = client->pending_state().value_or("");
  {
    // A second start replaces the address and client of the first, so the latest one wins. The
    // address lock sits in its own block and is released before the client lock is taken, as the
    // lock order demands.
    std::lock_guard holder(state_.holder);
    {
      std::lock_guard lock(state_.email_mu);
      state_.pending_email = std::string(email);
    }
    std::lock_guard lock(state_.client_mu);
    state_.client = std::move(client).value();
  }

  // The listener knows the state it must see; an earlier sign-in's listener
  // goes first, so its port is free and its state no longer accepted.
  {
    // The client is already installed at this point, so a callback that arrives at once finds the
    // client it belongs to. The holder is free again too, which lets complete_microsoft_login
    // proceed.
    std::lock_guard lock(listener_mu_);
    listener_.reset();
    CallbackListenerOptions options;
    options.port = deps_.env.settings.callback_port;
    options.lifetime = deps_.env.settings.listener_lifetime;
    options.clock = deps_.env.clock;
    // The listener takes its sink by reference, so a null `events` is replaced with the sink that
    // drops what it gets.
    listener_ = CallbackListener::start(pending_state, deps_.events ? *deps_.events : core::null_event_sink(),
                                        options);
  }
  log_sign_in(logger::kInfo, "Authorization URL generated successfully");
  return url;
}

core::Result<MicrosoftUser> SignInService::complete_microsoft_login(std::string_view code,
                                                                    const std::optional<std::string>& state) {
  log_sign_in(logger::kInfo, "Completing Microsoft login with authorization code");
  // Held until the method returns, across the network requests. `client` below is a reference into
  // state_, and a new start or a sign-out in between would replace or destroy the object behind
  // it.
  std::lock_guard holder(state_.holder);
  std::optional<std::string> pending_email;
  {
    // Copied out so that this lock is gone before the client lock is taken. The address serves the
    // failure events only; a success reports the address of the fetched profile, which can differ
    // from the one typed.
    std::lock_guard lock(state_.email_mu);
    pending_email = state_.pending_email;
  }
  std::lock_guard slot(state_.client_mu);
  if (!state_.client) {
    log_sign_in(logger::kError, "No auth client found in state");
    track_login(failure(kInteractive, pending_email, "no_auth_client"));
    return fail_with("Authentication session not found. Please start login again.");
  }
  MicrosoftAuthClient& client = *state_.client;

  auto grant = client.exchange_code(code, state);
  if (!grant.ok()) {
    const std::string cause = grant.error().full_message();
    log_sign_in(logger::kError, fmt::format("Failed to exchange code for token: {}", cause));
    track_login(failure(kInteractive, pending_email, "token_exchange", cause));
    return fail_with(fmt::format("Failed to complete authentication: {}", cause));
  }
  log_sign_in(logger::kDebug, fmt::format("Token exchange successful, expires_in: {}", grant->answer.expires_in));

  // The profile (and its domain check) comes before anything is stored, so
  // a refused account leaves no tokens behind.
  auto user = client.fetch_user_profile(grant->answer.access_token);
  if (!user.ok()) {
    const std::string cause = user.error().full_message();
    log_sign_in(logger::kError, fmt::format("Failed to get user info: {}", cause));
    track_login(failure(kInteractive, pending_email, "user_info", cause));
    return fail_with(fmt::format("Failed to retrieve user information: {}", cause));
  }
  // The store comes before the cache: if the write fails, the sign-in fails as a whole and no
  // token is cached for a session that a restart could not find.
  if (auto stored = client.store_grant(*grant); !stored.ok()) {
    const std::string cause = stored.error().full_message();
    track_login(failure(kInteractive, pending_email, "token_exchange", cause));
    // The user's answer is the keyring's reason in Spanish; the cause is in the log.
    return fail_with(stored.error().message());
  }

  // Counted from the moment the grant arrived, not from now, because the profile request and the
  // store write have taken time since. A grant received at 12:00:00 with 3600 seconds ends at
  // 13:00:00 even if those steps took ten seconds.
  const core::Instant expiry =
      grant->received_at + std::chrono::seconds(static_cast<std::int64_t>(grant->answer.expires_in));
  deps_.tokens->update_cached_token(grant->answer.access_token, expiry);
  deps_.tokens->set_auth_client(client);

  log_sign_in(logger::kInfo, "Microsoft login completed successfully",
              json{{"email", user->email}, {"name", user->name}});
  track_login(LoginEvent{"success", kInteractive, user->email, std::nullopt, std::nullopt});
  keep_profile(*user);
  emit(kLoginCompleteEvent, json{{"email", user->email}, {"success", true}});
  if (deps_.observer) deps_.observer->on_signed_in();
  emit_session("online");
  return user;
}

core::Result<MicrosoftUser> SignInService::restore_microsoft_session() {
  log_sign_in(logger::kInfo, "Attempting to restore Microsoft session from stored tokens");
  // Needed only for its service name, under which the record is read. The client that does the
  // work is created afterwards, since its tenant is known only from that record.
  auto probe = MicrosoftAuthClient::new_default(deps_.env);
  if (!probe.ok()) {
    const std::string cause = probe.error().full_message();
    log_sign_in(logger::kError, fmt::format("Failed to create auth client: {}", cause));
    return fail_with(fmt::format("Failed to initialize authentication: {}", cause));
  }
  auto stored = keychain_read_tokens(*deps_.env.secrets, probe->service_name());
  // Ends without a telemetry or session event: a start with no stored session is ordinary and not
  // a failed login. Read errors of other kinds leave here too.
  if (!stored.ok()) {
    const std::string cause = stored.error().full_message();
    log_sign_in(logger::kWarn, fmt::format("No stored tokens found: {}", cause));
    return fail_with(fmt::format("No stored authentication session found: {}", cause));
  }

  const AuthSettings& settings = deps_.env.settings;
  // Only an exact match selects the secondary tenant. A record without a tenant id, or with an
  // unknown one, falls back to the default; the mismatch check further down catches a wrong
  // choice.
  TenantAuthConfig tenant = stored->tenant_id && *stored->tenant_id == settings.secondary_tenant.tenant_id
                                ? settings.secondary_tenant
                                : settings.default_tenant;
  log_sign_in(logger::kInfo, "Tenant resolved for session restore", json{{"tenant_id", tenant.tenant_id}});
  auto created = MicrosoftAuthClient::create(tenant, deps_.env);
  if (!created.ok()) {
    const std::string cause = created.error().full_message();
    log_sign_in(logger::kError, fmt::format("Failed to create tenant-aware auth client: {}", cause));
    return fail_with(fmt::format("Failed to initialize authentication: {}", cause));
  }
  MicrosoftAuthClient client = std::move(created).value();

  std::string access_token;
  core::Instant expiry;
  // Keeps a restore to one renewal: once set, a 401 from the profile request is final.
  bool refreshed = false;
  // A refresh that fails: offline when the service was out of reach, the
  // session ended when it refused the refresh token.
  std::optional<core::Result<MicrosoftUser>> stopped;
  // On true, the token and its expiry are set; on false, `stopped` holds the result to return, so
  // it may be dereferenced only then. That result can be a success, when the offline restore
  // worked. Both callers check that a refresh token exists before calling.
  const auto refresh = [&]() -> bool {
    auto answer = renew(client, *stored->refresh_token);
    if (answer.ok()) {
      access_token = answer->access_token;
      expiry = now() + std::chrono::seconds(static_cast<std::int64_t>(answer->expires_in));
      refreshed = true;
      return true;
    }
    if (unreachable(answer.error())) {
      stopped = restore_offline(client, *stored, answer.error());
      return false;
    }
    const std::string cause = answer.error().full_message();
    track_login(failure(kSessionRestore, std::nullopt, "token_refresh", cause));
    // Only a clear refusal signs out. After other failures the stored session is left alone, so a
    // later start can try it again.
    if (refresh_refused(answer.error())) {
      client.logout();
      emit_session("expired");
    }
    stopped = fail_with(fmt::format("Failed to refresh authentication session: {}", cause));
    return false;
  };

  // No renewal request is made while more than the 300-second margin is left. With 200 seconds to
  // go the token counts as expired and the refresh token is needed.
  if (!token_expires_within_300s(stored->expires_at, now())) {
    log_sign_in(logger::kDebug, "Stored token is still valid");
    access_token = stored->access_token;
    expiry = stored_expiry_instant(stored->expires_at).value_or(now() + std::chrono::seconds(3600));
  } else {
    log_sign_in(logger::kInfo, "Stored token is expired, attempting refresh");
    if (!stored->refresh_token) {
      log_sign_in(logger::kError, "No refresh token available");
      track_login(failure(kSessionRestore, std::nullopt, "no_refresh_token"));
      emit_session("expired");
      return fail_with("Session expired and cannot be refreshed. Please login again.");
    }
    if (!refresh()) return std::move(*stopped);
  }

  auto user = client.fetch_user_profile(access_token);
  if (!user.ok() && user.error().http_status() == 401 && !refreshed && stored->refresh_token) {
    // Refused before its stored expiry (revoked): the refresh token decides.
    log_sign_in(logger::kInfo, "Stored token refused by Microsoft Graph, attempting refresh");
    if (!refresh()) return std::move(*stopped);
    user = client.fetch_user_profile(access_token);
  }
  // Tested ahead of the general failure, so a 503 on the profile request still brings the user in
  // from the kept profile, even though the token itself was accepted or renewed.
  if (!user.ok() && unreachable(user.error())) return restore_offline(client, *stored, user.error());
  if (!user.ok()) {
    const std::string cause = user.error().full_message();
    log_sign_in(logger::kError, fmt::format("Failed to get user info: {}", cause));
    track_login(failure(kSessionRestore, std::nullopt, "user_info", cause));
    // A refused account keeps no tokens.
    if (user.error().is(core::ErrorKind::InvalidInput)) client.logout();
    return fail_with(fmt::format("Failed to retrieve user information: {}", cause));
  }

  // The client was chosen from the stored tenant id, the user's address may say otherwise. If the
  // record has no id, the default tenant is used; an address that resolves to the secondary one
  // then fails here, and the tokens are dropped so the next login starts with the right tenant.
  const TenantAuthConfig expected = resolve_tenant_config(user->email, settings);
  if (expected.tenant_id != tenant.tenant_id) {
    log_sign_in(logger::kWarn, "Tenant mismatch detected during session restore, forcing re-login",
                json{{"user_email", user->email},
                     {"expected_tenant", expected.tenant_id},
                     {"restored_tenant", tenant.tenant_id}});
    track_login(failure(kSessionRestore, user->email, "tenant_mismatch"));
    client.logout();
    return fail_with("Tenant mismatch: please login again with your email.");
  }

  // On the online path the cache and the client slot are first changed here, after the profile and
  // tenant checks, so a rejected restore never shows up as a signed-in session.
  deps_.tokens->update_cached_token(access_token, expiry);
  deps_.tokens->set_auth_client(client);
  {
    std::lock_guard holder(state_.holder);
    std::lock_guard slot(state_.client_mu);
    state_.client = client;
  }
  keep_profile(*user);
  log_sign_in(logger::kInfo, "Session restored successfully", json{{"email", user->email}, {"name", user->name}});
  track_login(LoginEvent{"success", kSessionRestore, user->email, std::nullopt, std::nullopt});
  if (deps_.observer) deps_.observer->on_signed_in();
  emit_session("online");
  return user;
}

core::Result<bool> SignInService::refresh_microsoft_session() {
  log_sign_in(logger::kInfo, "Refreshing Microsoft access token");
  // What ends the session is done after the locks are released: signing out takes them.
  enum class After { Nothing, Online, Offline, Expired, NoSession };
  // Stays Nothing for failures that say nothing about the session, such as a locked keyring: the
  // caller gets the error, but no event is sent and nobody is signed out.
  After after = After::Nothing;
  // The lambda limits the locks to its own scope, so each early return releases them before the
  // switch runs. Its result is kept apart from `after`, which decides only the follow-up.
  core::Result<bool> answer = [&]() -> core::Result<bool> {
    std::lock_guard holder(state_.holder);
    std::lock_guard slot(state_.client_mu);
    // Without a client there is nothing to sign out, so this case sends "expired" alone and does
    // not go through end_refused_session.
    if (!state_.client) {
      log_sign_in(logger::kError, "No auth client found in state");
      after = After::NoSession;
      return fail_with("No active authentication session");
    }
    MicrosoftAuthClient& client = *state_.client;
    auto stored = keychain_read_tokens(*client.env().secrets, client.service_name());
    if (!stored.ok()) {
      const std::string cause = stored.error().full_message();
      log_sign_in(logger::kError, fmt::format("Failed to retrieve stored tokens: {}", cause));
      // No stored session any more (deleted); a locked keyring is not an end.
      if (stored.error().is(core::ErrorKind::NotFound)) after = After::Expired;
      return fail_with(fmt::format("Failed to retrieve authentication tokens: {}", cause));
    }
    if (!stored->refresh_token) {
      log_sign_in(logger::kError, "No refresh token available");
      after = After::Expired;
      return fail_with("No refresh token available. Please login again.");
    }
    auto refreshed = client.refresh_access_token(*stored->refresh_token);
    if (!refreshed.ok()) {
      const std::string cause = refreshed.error().full_message();
      log_sign_in(logger::kError, fmt::format("Token refresh failed: {}", cause));
      // Refusal is tested first, as it ends the session; an unreachable service only changes its
      // state to offline and keeps the tokens. An error that is neither leaves `after` at Nothing.
      if (refresh_refused(refreshed.error()))
        after = After::Expired;
      else if (unreachable(refreshed.error()))
        after = After::Offline;
      return fail_with(fmt::format("Failed to refresh token: {}", cause));
    }
    deps_.tokens->update_cached_token(
        refreshed->access_token, now() + std::chrono::seconds(static_cast<std::int64_t>(refreshed->expires_in)));
    log_sign_in(logger::kInfo, "Token refreshed successfully");
    after = After::Online;
    return true;
  }();
  switch (after) {
    case After::Nothing:
      break;
    case After::Online:
      emit_session("online");
      break;
    case After::Offline:
      emit_session("offline");
      break;
    // end_refused_session signs out and sends "expired" itself, so no second event belongs here.
    case After::Expired:
      end_refused_session();
      break;
    case After::NoSession:
      emit_session("expired");
      break;
  }
  return answer;
}

// Sends no session event of its own; end_refused_session adds one when the session ended without
// the user asking.
void SignInService::logout_microsoft() {
  log_sign_in(logger::kInfo, "Logging out Microsoft user");
  {
    std::lock_guard holder(state_.holder);
    std::lock_guard slot(state_.client_mu);
    // The stored tokens, the cache and both clients are cleared under the same locks, so other
    // methods that take them never see a half-ended session. Without a client the delete's result
    // is ignored, because it also fails when nothing was stored.
    if (state_.client) {
      state_.client->logout();
    } else {
      // Signing out must not leave a stored session behind, also when no
      // client was ever installed in this run.
      (void)keychain_delete_tokens(*deps_.env.secrets, kServiceName);
    }
    deps_.tokens->invalidate();
    deps_.tokens->set_auth_client(std::nullopt);
    state_.client.reset();
  }
  if (deps_.observer) deps_.observer->on_signed_out();
  log_sign_in(logger::kInfo, "Logout completed successfully");
}

// Waits for a sign-in that is being completed, since that holds the same locks across its
// requests.
std::optional<MicrosoftUser> SignInService::get_current_user() {
  log_sign_in(logger::kDebug, "Getting current authenticated user");
  std::lock_guard holder(state_.holder);
  std::lock_guard slot(state_.client_mu);
  if (!state_.client) {
    log_sign_in(logger::kDebug, "No auth client initialized");
    return std::nullopt;
  }
  auto user = state_.client->current_user();
  log_sign_in(logger::kDebug, user ? "User found in session state" : "No user in session state");
  return user;
}

// Takes no lock for the store read; get_current_user locks for itself. The two flags are filled
// separately, so the answer can be "tokens stored, but not signed in", as before a restore has
// run.
AuthStatus SignInService::check_auth_status() {
  log_sign_in(logger::kDebug, "Checking authentication status");
  AuthStatus status;
  auto stored = keychain_read_tokens(*deps_.env.secrets, kServiceName);
  status.has_stored_tokens = stored.ok();
  log_sign_in(logger::kDebug, fmt::format("Has stored tokens: {}", status.has_stored_tokens));
  if (!stored.ok()) return status;
  // A record that expired an hour ago still counts if it has a refresh token; without one it
  // counts only while its access token is outside the 300-second margin.
  const bool renewable = stored->refresh_token.has_value() || !token_expires_within_300s(stored->expires_at, now());
  if (!renewable) return status;
  auto user = get_current_user();
  // The user and the token manager's client are both required: a name to show is not enough if no
  // token can be obtained for it.
  if (!user || !deps_.tokens->has_auth_client()) return status;
  status.is_authenticated = true;
  status.user = std::move(user);
  return status;
}

}  // namespace velmor::auth
