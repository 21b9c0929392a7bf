#pragma once
// The account services behind the sign-in commands: start and complete the
// browser sign-in, restore the stored session at start, renew the token, sign
// out, and say who is signed in. Nothing here knows of IPC.

#include "auth/callback_listener.h"
#include "auth/identity_client.h"
#include "auth/stored_tokens.h"
#include "auth/token_manager.h"
#include "core/event_sink.h"
#include "core/mutex.h"
#include "core/result.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::auth {

inline constexpr std::string_view kAuthCommandsLogModule = "auth_commands";
inline constexpr std::string_view kLoginCompleteEvent = "oauth-login-complete";
// {"state": "online" | "offline" | "expired"}: whether the session reaches the
// service, or has ended because the service refused its refresh token.
inline constexpr std::string_view kSessionEvent = "microsoft-session";

struct AuthStatus {
  bool is_authenticated = false;
  std::optional<MicrosoftUser> user;
  bool has_stored_tokens = false;
};

// {"is_authenticated", "user", "has_stored_tokens"} in this order.
nlohmann::ordered_json status_to_json(const AuthStatus& status);

// Told when a session starts (sign-in or restore) and ends (sign-out); the
// remote configuration's refresh follows these.
class SessionObserver {
 public:
  virtual ~SessionObserver() = default;
  virtual void on_signed_in() = 0;
  virtual void on_signed_out() = 0;
};

// Queues one telemetry event (type, properties). Empty: no telemetry.
using TelemetrySink = std::function<void(std::string_view event_type, const nlohmann::json& properties)>;

struct LoginEvent {
  std::string_view result;  // "success", "failure"
  std::string_view method;  // "interactive", "session_restore"
  std::optional<std::string> email;
  std::optional<std::string_view> stage;
  std::optional<std::string> detail;  // cut to 200 characters
};

// The properties of a "login" event.
nlohmann::json login_event_properties(const LoginEvent& event);

// The managed sign-in session state: the identity client of the current or
// pending sign-in, and the address of the pending one. Lock order: the
// holder, then the pending address or the client slot (never both).
class AuthState {
 public:
  core::Mutex holder;
  core::Mutex email_mu;
  std::optional<std::string> pending_email VELMOR_GUARDED_BY(email_mu);
  core::Mutex client_mu;
  std::optional<MicrosoftAuthClient> client VELMOR_GUARDED_BY(client_mu);
};

struct SignInDeps {
  AuthEnv env;
  std::shared_ptr<TokenManager> tokens;
  core::EventSink* events = nullptr;            // null: events are dropped
  std::shared_ptr<SessionObserver> observer;    // may be null
  TelemetrySink telemetry;                      // may be empty
};

// The managed state "AuthState" of the account commands.
class SignInService {
 public:
  static constexpr std::string_view kStateName = "AuthState";

  explicit SignInService(SignInDeps deps);
  ~SignInService();
  SignInService(const SignInService&) = delete;
  SignInService& operator=(const SignInService&) = delete;

  // Creates the client for the address's tenant, answers the authorization
  // URL and listens for the browser's callback (closing an earlier listener).
  core::Result<std::string> start_microsoft_login(std::string_view email);
  // Exchanges the code of the pending sign-in; `state` must be the callback's.
  core::Result<MicrosoftUser> complete_microsoft_login(std::string_view code,
                                                       const std::optional<std::string>& state);
  core::Result<MicrosoftUser> restore_microsoft_session();
  // Answers true or an error, never false.
  core::Result<bool> refresh_microsoft_session();
  void logout_microsoft();
  std::optional<MicrosoftUser> get_current_user();
  // Authenticated only with a signed-in user whose stored session can still
  // give a token (valid, or renewable with its refresh token).
  AuthStatus check_auth_status();

  AuthState& state() { return state_; }
  const std::shared_ptr<TokenManager>& token_manager() const { return deps_.tokens; }

 private:
  // Renews the access token with the stored refresh token.
  core::Result<TokenAnswer> renew(MicrosoftAuthClient& client, const std::string& refresh_token);
  // The restore when the service cannot be reached: the stored session and
  // the kept profile, signed in but offline.
  core::Result<MicrosoftUser> restore_offline(MicrosoftAuthClient& client, const StoredTokens& stored,
                                              const core::Error& cause);
  // The service refused the refresh token: the session is signed out.
  void end_refused_session();
  void keep_profile(const MicrosoftUser& user);
  void emit_session(std::string_view state);
  void track_login(const LoginEvent& event);
  void emit(std::string_view name, const nlohmann::json& payload);
  core::Instant now() const;

  SignInDeps deps_;
  AuthState state_;
  core::Mutex listener_mu_;
  std::unique_ptr<CallbackListener> listener_ VELMOR_GUARDED_BY(listener_mu_);
};

}  // namespace velmor::auth
