// The account commands (Microsoft sign-in, session, sign-out) and the
// commands that reach the remote configuration directly. Thin: the services
// live in the shared library.

#include "auth/identity_client.h"
#include "auth/sign_in.h"
#include "auth/token_manager.h"
#include "commands/command_kit.h"
#include "commands/commands.h"
#include "commands/remote_handles.h"
#include "remote_config/refresh.h"
#include "remote_config/remote_config.h"
#include "secrets/timed_store.h"
#include "state/app_state.h"

#include <memory>
#include <optional>
#include <string>

namespace velmor::commands {
namespace {

using AuthStatePtr = std::shared_ptr<auth::SignInService>;

// Answers the window's account, remote configuration and keyring commands by calling a shared
// service and turning its result into JSON or an error. Sign-in takes two calls:
// start_microsoft_login gives a URL, and complete_microsoft_login takes the code and optional
// state that follow. This helper gives the second call and restore_microsoft_session the same
// answer, the user as JSON or the error unchanged. Sign-out also empties the shared state that
// get_feature_flags reads. While a sign-in waits on the keyring, cancel_keyring_prompt can
// interrupt it.
CommandResult user_answer(const core::Result<auth::MicrosoftUser>& user) {
  if (!user.ok()) return user.error();
  return auth::user_to_json(*user);
}

}  // namespace

void register_account_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "start_microsoft_login", CommandMode::Task,
      [](std::string email, AuthStatePtr auth) -> CommandResult {
        auto url = auth->start_microsoft_login(email);
        if (!url.ok()) return url.error();
        return ordered_json(*url);
      },
      Arg<std::string>{"email"}, State<auth::SignInService>{"authState"});

  registry.add(
      "complete_microsoft_login", CommandMode::Task,
      [](std::string code, std::optional<std::string> state, AuthStatePtr auth, AppStatePtr, TokenStatePtr) {
        // Storing the session may make the keyring ask the user (a keyring to
        // create or unlock): this call waits for the answer.
        secrets::UserStartedCalls users;
        // The guard above lives until the lambda returns, so it covers the whole call. A
        // temporary, or a narrower scope, would end before the session is stored.
        return user_answer(auth->complete_microsoft_login(code, state));
      },
      Arg<std::string>{"code"}, Arg<std::optional<std::string>>{"state"}, State<auth::SignInService>{"authState"},
      State<state::AppState>{"appState"}, State<state::TokenManagerState>{"tokenManager"});

  registry.add(
      "get_current_user", CommandMode::Task,
      [](AuthStatePtr auth) -> CommandResult {
        auto user = auth->get_current_user();
        // Having no user is a normal answer here, null, and not an error; the page has to accept
        // both shapes.
        return user ? auth::user_to_json(*user) : ordered_json(nullptr);
      },
      State<auth::SignInService>{"authState"});

  // Reads the session through the application: the command declares no state.
  registry.add(
      "check_auth_status", CommandMode::Task,
      [](ipc::AppHandle& app) -> CommandResult {
        auto auth = app.states().get<auth::SignInService>();
        // With no state declared for this command, a missing service shows up only here as a null
        // pointer, so it is turned into an error before the call below uses it.
        if (!auth) return core::Error(ipc::state_not_managed_text("authState", "check_auth_status"));
        return auth::status_to_json(auth->check_auth_status());
      },
      AppParam{});

  registry.add(
      "restore_microsoft_session", CommandMode::Task,
      [](AuthStatePtr auth, AppStatePtr, TokenStatePtr) { return user_answer(auth->restore_microsoft_session()); },
      State<auth::SignInService>{"authState"}, State<state::AppState>{"appState"},
      State<state::TokenManagerState>{"tokenManager"});

  registry.add(
      "refresh_microsoft_session", CommandMode::Task,
      [](AuthStatePtr auth, TokenStatePtr) -> CommandResult {
        auto refreshed = auth->refresh_microsoft_session();
        // Only the failure is told apart here; on success the service's value goes to the page as
        // it is.
        if (!refreshed.ok()) return refreshed.error();
        return ordered_json(*refreshed);
      },
      State<auth::SignInService>{"authState"}, State<state::TokenManagerState>{"tokenManager"});

  registry.add(
      "logout_microsoft", CommandMode::Task,
      [](AuthStatePtr auth, TokenStatePtr, RemoteStatePtr remote) -> CommandResult {
        // The session ends first and the remote state is cleared after it, so the flags are not
        // emptied while the user still counts as signed in.
        auth->logout_microsoft();
        // The session observer clears these too; the command does not rely on it.
        if (remote && remote->state) {
          // The ETag and the flags are dropped together. If the old ETag stayed, a conditional
          // request could be answered "not modified" and leave the flags empty.
          remote->state->set_etag(std::nullopt);
          remote->state->set_feature_flags({});
        }
        return ordered_json(nullptr);
      },
      State<auth::SignInService>{"authState"}, State<state::TokenManagerState>{"tokenManager"},
      State<state::RemoteConfigStateHandle>{"remoteConfigState"});
}

void register_remote_config_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "get_feature_flags", CommandMode::Task,
      [](RemoteStatePtr remote) -> CommandResult {
        // The handle can exist without a state inside it. The page then gets an empty object, the
        // same shape as when no flag is set.
        if (!remote->state) return ordered_json::object();
        return ordered_json(remote_config::get_feature_flags(*remote->state));
      },
      State<state::RemoteConfigStateHandle>{"remoteConfigState"});

  registry.add(
      "refetch_system_models", CommandMode::Task,
      [](AppStatePtr app, TokenStatePtr tokens, RemoteStatePtr remote, ipc::AppHandle& handle) -> CommandResult {
        // The page gets null or an error, not the models themselves. The event sink is passed
        // along because this command, unlike the voice one, hands the refresh a way to emit
        // events.
        return ipc::null_or_error(remote_config::refetch_system_models(remote_handles(*app, *tokens, *remote), handle.events()));
      },
      State<state::AppState>{"appState"}, State<state::TokenManagerState>{"tokenManager"},
      State<state::RemoteConfigStateHandle>{"remoteConfigState"}, AppParam{});
}

void register_voice_credentials_command(ipc::CommandRegistry& registry) {
  registry.add(
      "ensure_voice_credentials", CommandMode::Task,
      [](AppStatePtr app, TokenStatePtr tokens, RemoteStatePtr remote) -> CommandResult {
        // The answer tells only whether the credentials could be ensured; they are not sent to the
        // page.
        return ipc::null_or_error(remote_config::ensure_speech_credentials(remote_handles(*app, *tokens, *remote)));
      },
      State<state::AppState>{"appState"}, State<state::TokenManagerState>{"tokenManager"},
      State<state::RemoteConfigStateHandle>{"remoteConfigState"});
}

void register_keyring_prompt_command(ipc::CommandRegistry& registry) {
  // The sign-in dialog's "Cancelar" while the keyring's prompt is showing.
  registry.add(
      "cancel_keyring_prompt", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        // With no secret store there is nothing to interrupt, and the command still answers null.
        // The interrupted call reports its own outcome to its own caller.
        if (s->secrets) s->secrets->interrupt();
        return ordered_json(nullptr);
      },
      State<state::AppState>{"appState"});
}

}  // namespace velmor::commands
