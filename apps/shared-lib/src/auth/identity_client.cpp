/*
 * Runs the OAuth code sign-in and token renewal against the identity platform and saves the tokens
 * in the secret store. The order of calls matters: get_auth_url leaves a state and a verifier in
 * the shared session, exchange_code checks the returned state and sends that verifier, and
 * store_grant saves the grant as a separate step. refresh_access_token needs no session and saves
 * its result itself. Both token requests go through form_body and form_post, and both answers are
 * read as an AzureTokenResponse. The methods here lock session_mu before touching the session,
 * while the configuration, URLs and HTTP client are filled in by create and then read without a
 * lock.
 */
#include "auth/identity_client.h"

#include "auth/identity_internal.h"
#include "auth/secure_endpoint.h"
#include "auth/stored_tokens.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "core/hash.h"
#include "core/http_retry.h"
#include "core/json_record.h"
#include "core/random.h"
#include "logger/logger.h"
#include "secrets/secret_store.h"
#include "secrets/timed_store.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmor::auth {

namespace {

using nlohmann::json;

// The token endpoint's JSON answer, for both the code exchange and the refresh. A missing
// expires_in becomes kDefaultLifetime in both. A missing refresh_token is passed on as absent by
// the exchange, while the refresh falls back to the token it was called with.
struct AzureTokenResponse {
  std::string access_token;
  std::string token_type;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> refresh_token;

  // The function-local static is built once, on the first call, and C++ makes that initialization
  // thread-safe. The member pointers tie each JSON key to its field.
  static const core::json::Record<AzureTokenResponse>& json_table() {
    static const auto table = core::json::Record<AzureTokenResponse>("AzureTokenResponse")
                                  .required("access_token", &AzureTokenResponse::access_token)
                                  .required("token_type", &AzureTokenResponse::token_type)
                                  .optional("expires_in", &AzureTokenResponse::expires_in)
                                  .optional("refresh_token", &AzureTokenResponse::refresh_token);
    return table;
  }
};

// Seconds assumed when the answer names no lifetime: a grant received at second 1,000 is then
// stored as expiring at 4,600.
constexpr std::uint64_t kDefaultLifetime = 3600;

void log_identity(std::string_view level, std::string_view message, std::optional<json> data = std::nullopt) {
  logger::write_log_entry(level, kLogModule, message, std::move(data));
}

// Logs the message and hands it back as an error, so a caller can write "return fail(...)". The
// log call must come first, because the message is moved into the error afterwards.
core::Error fail(std::string message) {
  log_identity(logger::kError, message);
  return core::Error(std::move(message));
}

// Takes the time from the environment's clock, so stored expiry times follow whichever clock the
// caller supplied. The pointer is not checked, so env.clock must be set.
core::Instant now_of(const AuthEnv& env) { return core::Instant(env.clock->system_now()); }

// Encodes names and values separately, so a "&" or "=" inside a value cannot start a new field:
// {"a","1"},{"b","x&y"} becomes a=1&b=x%26y. The pairs keep their order. get_auth_url uses the
// same function for its query string.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Each pair adds at least a "=", so out is empty only before the first one and no separator is
    // lost.
    if (!out.empty()) out += '&';
    out += core::form_urlencode(name);
    out += '=';
    out += core::form_urlencode(value);
  }
  return out;
}

// The body must already be form-encoded, as form_body leaves it; it is sent unchanged under the
// matching content type.
core::HttpRequest form_post(const std::string& url, std::string body) {
  core::HttpRequest request("POST", url);
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  request.body = std::move(body);
  request.follow_redirects = false;  // credentials go to the configured host only
  return request;
}

// The argument counts random bytes, not characters: 32 bytes encode to 43 base64url characters and
// 16 bytes to 22, padding aside. A failing random source is returned as an error, so no weaker
// token is ever used.
core::Result<std::string> random_token(std::size_t bytes) {
  VELMOR_ASSIGN_OR_RETURN(std::string raw, core::secure_random_bytes(bytes));
  return core::base64url_encode(raw);
}

// Hashes the encoded verifier text, exactly as exchange_code later sends it, and not the random
// bytes behind it. The platform repeats this calculation, so hashing anything else would make
// every exchange fail. The raw digest is encoded, not its hex form.
std::string pkce_challenge(std::string_view verifier) {
  const core::Sha256Digest digest = core::sha256(verifier);
  return core::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace

// The static list outlives every caller, so the reference may be kept. "offline_access" is the
// scope that asks for a refresh token; without it a session could not be renewed.
const std::vector<std::string>& oauth_scopes() {
  static const std::vector<std::string> scopes = {
      "openid",           "profile",         "offline_access",          "User.Read",
      "Notes.Read",       "Notes.Read.All",  "Chat.Read",               "ChannelMessage.Read.All",
      "Team.ReadBasic.All", "Channel.ReadBasic.All", "Mail.Read",       "Mail.ReadBasic",
      "Calendars.Read",   "Files.Read",      "Files.Read.All"};
  return scopes;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// output; plain json would sort the keys.
nlohmann::ordered_json user_to_json(const MicrosoftUser& user) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Writes an absent value as an explicit null, so the key is present in every result.
  auto opt = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  out["id"] = user.id;
  out["email"] = user.email;
  out["name"] = user.name;
  out["given_name"] = opt(user.given_name);
  out["family_name"] = opt(user.family_name);
  out["picture"] = opt(user.picture);
  out["job_title"] = opt(user.job_title);
  out["department"] = opt(user.department);
  out["office_location"] = opt(user.office_location);
  out["preferred_language"] = opt(user.preferred_language);
  out["manager_name"] = opt(user.manager_name);
  return out;
}

// The address is inserted unescaped, so whoever places this text in HTML must escape it.
std::string access_denied_message(std::string_view email) {
  return fmt::format(
      "Acceso denegado. El dominio del email '{}' no está autorizado. Velmor está disponible "
      "únicamente para la comunidad del Brenlow de Halvard.",
      email);
}

core::Result<MicrosoftAuthClient> MicrosoftAuthClient::create(TenantAuthConfig config, AuthEnv env) {
  log_identity(logger::kInfo, "Initializing Microsoft Auth Client",
               json{{"tenant_id", config.tenant_id}, {"service_name", kServiceName}});
  auto shared = std::make_shared<Shared>();
  shared->authorize_url = config.authority + "/oauth2/v2.0/authorize";
  shared->token_url = config.authority + "/oauth2/v2.0/token";
  shared->redirect_url = env.settings.redirect_uri();
  // Checking both endpoints here lets the later methods send codes and refresh tokens without
  // testing the URL again.
  if (auto st = check_credential_url(shared->authorize_url); !st.ok())
    return st.error().outermost().prefixed("Invalid auth URL");
  if (auto st = check_credential_url(shared->token_url); !st.ok())
    return st.error().outermost().prefixed("Invalid token URL");
  core::HttpClientOptions options;
  options.connect_timeout = env.settings.connect_timeout;
  options.timeout = env.settings.request_timeout;
  shared->http = core::HttpClient(options);
  // These moves come last because the URLs, the redirect address and the time limits above are
  // still read from config and env.
  shared->config = std::move(config);
  shared->env = std::move(env);
  log_identity(logger::kInfo, "Microsoft Auth Client initialized successfully");
  return MicrosoftAuthClient(std::move(shared));
}

// Copies the tenant into a local first. Reading it from env in the same call that moves env away
// would depend on the order in which the arguments are evaluated.
core::Result<MicrosoftAuthClient> MicrosoftAuthClient::new_default(AuthEnv env) {
  TenantAuthConfig config = env.settings.default_tenant;
  return create(std::move(config), std::move(env));
}

// Both references point into the shared state and stay valid as long as some copy of the client
// exists.
const TenantAuthConfig& MicrosoftAuthClient::config() const { return shared_->config; }
const AuthEnv& MicrosoftAuthClient::env() const { return shared_->env; }

// Both random values are made before the session is touched, so a failure leaves the earlier
// pending pair in place. After a success, the state of an older URL no longer matches and
// exchange_code rejects it.
core::Result<std::string> MicrosoftAuthClient::get_auth_url(const std::optional<std::string>& login_hint) {
  log_identity(logger::kInfo, "Generating authorization URL");
  VELMOR_ASSIGN_OR_RETURN(std::string verifier, random_token(32));
  VELMOR_ASSIGN_OR_RETURN(std::string state, random_token(16));
  std::string scope;
  for (const auto& s : oauth_scopes()) {
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  // Only the hash of the verifier goes through the browser; the verifier itself waits in the
  // session. The state is copied here because it is moved into the session below.
  std::string url = shared_->authorize_url + "?" +
                    form_body({{"response_type", "code"},
                               {"client_id", shared_->config.client_id},
                               {"state", state},
                               {"code_challenge", pkce_challenge(verifier)},
                               {"code_challenge_method", "S256"},
                               {"redirect_uri", shared_->redirect_url},
                               {"scope", scope}});
  {
    // State and verifier change under one lock, so an exchange on another thread cannot see a new
    // state beside an old verifier.
    std::lock_guard lock(shared_->session_mu);
    shared_->session.csrf_token = std::move(state);
    shared_->session.pkce_verifier = std::move(verifier);
  }
  // Added after form_body with plain percent-encoding, so a "+" in an address arrives as %2B.
  if (login_hint) url += "&login_hint=" + core::percent_encode(*login_hint);
  // Without the query: the state stays out of the log.
  log_identity(logger::kDebug, fmt::format("Authorization URL generated: {}", core::url_for_display(url)));
  return url;
}

// Returns a copy made under the lock, which stays valid when another thread replaces the state. It
// is empty before the first authorization URL and after logout.
std::optional<std::string> MicrosoftAuthClient::pending_state() const {
  std::lock_guard lock(shared_->session_mu);
  return shared_->session.csrf_token;
}

// Each check returns before anything is sent: a missing state, no pending state, a mismatch, then
// no verifier. On success the grant goes back to the caller, who decides whether store_grant runs.
core::Result<TokenGrant> MicrosoftAuthClient::exchange_code(std::string_view code,
                                                            const std::optional<std::string>& state) {
  log_identity(logger::kInfo, "Exchanging authorization code for token");
  // Held until the method returns, so get_auth_url, pending_state, current_user and logout on any
  // copy of the client wait for the request to end.
  std::lock_guard lock(shared_->session_mu);
  AuthSession& session = shared_->session;
  if (!state) return fail("No state parameter provided - potential security issue");
  if (!session.csrf_token) return core::Error("No CSRF token found in session");
  if (!constant_time_equals(*state, *session.csrf_token)) {
    log_identity(logger::kError, "CSRF token mismatch");
    return core::Error("CSRF token mismatch - potential security issue");
  }
  if (!session.pkce_verifier) return core::Error("No PKCE verifier found in session");
  const std::string verifier = *session.pkce_verifier;

  // Logs lengths instead of the values, because the code and the verifier together are enough to
  // redeem the grant.
  log_identity(logger::kDebug, "Sending manual token exchange request to Microsoft",
               json{{"token_url", shared_->token_url},
                    {"client_id", shared_->config.client_id},
                    {"redirect_uri", shared_->redirect_url},
                    {"code_length", code.size()},
                    {"code_verifier_length", verifier.size()}});
  // The redirect address must equal the one in the authorization request, which is why both read
  // the same field. No client secret is sent: for a public client the verifier takes its place.
  std::string body = form_body({{"client_id", shared_->config.client_id},
                                {"grant_type", "authorization_code"},
                                {"code", std::string(code)},
                                {"redirect_uri", shared_->redirect_url},
                                {"code_verifier", verifier}});
  log_identity(logger::kDebug, "Token exchange request parameters prepared",
               json{{"has_client_id", true}, {"has_redirect_uri", true}, {"has_code_verifier", true}});

  auto response = shared_->http.send(form_post(shared_->token_url, std::move(body)));
  if (!response.ok())
    return fail(fmt::format("Failed to send token exchange request: {}", response.error().full_message()));
  // An answer with an error status still counts as a received response, so it passes the check
  // above and needs its own.
  if (!response->is_success()) {
    log_identity(logger::kError,
                 fmt::format("Token exchange failed with status {}: {}", response->status, response->body));
    return core::Error(fmt::format("Token exchange failed ({}): {}", response->status, response->body));
  }
  auto parsed = core::json::from_text<AzureTokenResponse>(response->body);
  if (!parsed.ok())
    return fail(fmt::format("Failed to parse token response: {}", parsed.error().full_message()));

  TokenGrant grant;
  grant.answer.access_token = std::move(parsed->access_token);
  grant.answer.expires_in = parsed->expires_in.value_or(kDefaultLifetime);
  grant.refresh_token = std::move(parsed->refresh_token);
  // Taken when the answer arrives, so time spent before storing does not lengthen the token's
  // life: received at 1,000 with 3,600 seconds and stored at 1,060, it still expires at 4,600.
  grant.received_at = now_of(shared_->env);
  log_identity(logger::kInfo, "Token exchange successful",
               json{{"expires_in", grant.answer.expires_in}, {"has_refresh_token", grant.refresh_token.has_value()}});
  return grant;
}

// Combines the grant with the client's tenant identifier into one record. The lifetime is cast to
// a signed type to match the Unix seconds it is added to.
core::Status MicrosoftAuthClient::store_grant(const TokenGrant& grant) {
  StoredTokens tokens;
  tokens.access_token = grant.answer.access_token;
  tokens.refresh_token = grant.refresh_token;
  tokens.expires_at = grant.received_at.unix_seconds() + static_cast<std::int64_t>(grant.answer.expires_in);
  tokens.tenant_id = shared_->config.tenant_id;
  auto stored = keychain_store_tokens(*shared_->env.secrets, kServiceName, tokens);
  if (!stored.ok()) {
    auto failure = fail(fmt::format("Failed to store tokens securely: {}", stored.error().full_message()));
    // An unanswered keychain prompt gets its own text because trying again can help; other
    // failures report the keychain as unavailable. The technical message has already been logged
    // by fail.
    if (stored.error().payload<secrets::PromptNotAnswered>()) {
      return failure.context("No se pudo completar el inicio de sesión: no se confirmó el llavero del sistema en la "
                             "ventana que se abrió, así que la sesión no se guardó. Inténtalo de nuevo.");
    }
    return failure.context("No se pudo completar el inicio de sesión: el llavero del sistema no está disponible para "
                           "guardar la sesión");
  }
  log_identity(logger::kInfo, "Tokens stored securely in system keychain/credential manager");
  return {};
}

// Takes no session lock, so it can run beside a code exchange. Unlike exchange_code it stores the
// new record itself, and when storing fails the caller gets the error instead of the token.
core::Result<TokenAnswer> MicrosoftAuthClient::refresh_access_token(std::string_view refresh_token,
                                                                    const core::CancellationToken& cancel) {
  log_identity(logger::kInfo, "Refreshing access token");
  log_identity(logger::kDebug, "Sending manual token refresh request to Microsoft",
               json{{"token_url", shared_->token_url},
                    {"client_id", shared_->config.client_id},
                    {"refresh_token_length", refresh_token.size()}});
  std::string body = form_body({{"client_id", shared_->config.client_id},
                                {"grant_type", "refresh_token"},
                                {"refresh_token", std::string(refresh_token)}});
  auto response = shared_->http.send(form_post(shared_->token_url, std::move(body)), cancel);
  // The kind and status stay on the error: a refresh that got no answer
  // (offline) and one the service refused mean different things to a session.
  if (!response.ok())
    return fail(fmt::format("Failed to send token refresh request: {}", response.error().full_message()))
        .with_kind(response.error().kind())
        .from_http_client(response.error().is_http_client_error());
  // The status attached to this error is what refresh_refused reads later, so it must not be
  // dropped on the way to the caller.
  if (!response->is_success()) {
    log_identity(logger::kError,
                 fmt::format("Token refresh failed with status {}: {}", response->status, response->body));
    return core::Error(fmt::format("Token refresh failed ({}): {}", response->status, response->body))
        .with_http_status(response->status, core::retry_after_seconds(response->headers));
  }
  auto parsed = core::json::from_text<AzureTokenResponse>(response->body);
  if (!parsed.ok())
    return fail(fmt::format("Failed to parse token refresh response: {}", parsed.error().full_message()));

  // One value feeds the log, the stored expiry and the answer, so the three agree.
  const std::uint64_t lifetime = parsed->expires_in.value_or(kDefaultLifetime);
  log_identity(logger::kInfo, "Token refresh successful",
               json{{"expires_in", lifetime}, {"has_new_refresh_token", parsed->refresh_token.has_value()}});

  StoredTokens tokens;
  tokens.access_token = parsed->access_token;
  // The record is built from scratch, so the old token has to be written back when the platform
  // sends no new one; otherwise the next renewal would have nothing to send.
  tokens.refresh_token = parsed->refresh_token ? *parsed->refresh_token : std::string(refresh_token);
  tokens.expires_at = now_of(shared_->env).unix_seconds() + static_cast<std::int64_t>(lifetime);
  tokens.tenant_id = shared_->config.tenant_id;
  VELMOR_TRY(keychain_store_tokens(*shared_->env.secrets, kServiceName, tokens));

  TokenAnswer answer;
  // The token can be moved now because the stored record took its own copy above.
  answer.access_token = std::move(parsed->access_token);
  answer.expires_in = lifetime;
  return answer;
}

// An error without an HTTP status, such as a lost connection, gives false, and so do 429 and 503;
// 400 and 401 give true.
bool refresh_refused(const core::Error& error) {
  // The token endpoint answers a refused grant with an OAuth error: 400
  // (invalid_grant, interaction_required, ...) or 401 (invalid_client).
  const auto status = error.http_status();
  return status && (*status == 400 || *status == 401);
}

void MicrosoftAuthClient::logout() {
  log_identity(logger::kInfo, "Logging out user");
  std::lock_guard lock(shared_->session_mu);
  // Also drops the pending state and verifier, so a browser callback that arrives after sign-out
  // ends in "No CSRF token found in session".
  shared_->session = AuthSession{};
  (void)keychain_delete_tokens(*shared_->env.secrets, kServiceName);
  log_identity(logger::kInfo, "Logout successful - all tokens cleared");
}

// Replaces the user alone; a sign-in that is under way keeps its state and verifier.
void MicrosoftAuthClient::remember_user(MicrosoftUser user) {
  std::lock_guard lock(shared_->session_mu);
  shared_->session.user = std::move(user);
}

// A copy taken under the lock, empty until a user is recorded and again after logout.
std::optional<MicrosoftUser> MicrosoftAuthClient::current_user() const {
  std::lock_guard lock(shared_->session_mu);
  return shared_->session.user;
}

}  // namespace velmor::auth
