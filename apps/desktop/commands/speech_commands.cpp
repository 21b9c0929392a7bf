// The speech commands: text to spoken audio and recorded audio to text.

#include "commands/command_kit.h"
#include "commands/commands.h"
#include "commands/remote_handles.h"
#include "remote_config/refresh.h"
#include "speech/speech.h"
#include "state/app_state.h"

#include <string>

namespace velmor::commands {
namespace {

// Builds a fresh context for each command call, so a call takes the configuration and client
// handles that the app state holds at that moment.
speech::SpeechContext speech_context(const AppStatePtr& app, const TokenStatePtr& tokens,
                                     const RemoteStatePtr& remote) {
  speech::SpeechContext cx;
  cx.config = app->config;
  // The app's shared client is preferred; without one, this call gets a client of its own.
  cx.http = app->http_client ? app->http_client : std::make_shared<core::HttpClient>();
  // The handles are collected now and stored in the closure by value, so it keeps no reference to
  // the three arguments. Credentials are only asked for when the speech code calls it.
  cx.ensure_credentials = [handles = remote_handles(*app, *tokens, *remote)] {
    return remote_config::ensure_speech_credentials(handles);
  };
  return cx;
}

// Both commands answer with one string or an error, so they share this conversion.
CommandResult text_or_error(core::Result<std::string> r) {
  if (!r.ok()) return r.error();
  return ordered_json(std::move(r).value());
}

}  // namespace

// Both commands are registered as tasks and take the same three states, which speech_context needs
// for the credentials callback.
void register_speech_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "transcribe_audio", CommandMode::Task,
      [](AppStatePtr app, TokenStatePtr tokens, RemoteStatePtr remote, std::string audio_data,
         std::string content_type) -> CommandResult {
        return text_or_error(speech::transcribe_audio(speech_context(app, tokens, remote), audio_data, content_type));
      },
      State<state::AppState>{"state"}, State<state::TokenManagerState>{"tokenManager"},
      State<state::RemoteConfigStateHandle>{"remoteConfigState"}, Arg<std::string>{"audioData"},
      Arg<std::string>{"contentType"});

  registry.add(
      "synthesize_speech", CommandMode::Task,
      [](AppStatePtr app, TokenStatePtr tokens, RemoteStatePtr remote, std::string text) -> CommandResult {
        return text_or_error(speech::synthesize_speech(speech_context(app, tokens, remote), text));
      },
      State<state::AppState>{"state"}, State<state::TokenManagerState>{"tokenManager"},
      State<state::RemoteConfigStateHandle>{"remoteConfigState"}, Arg<std::string>{"text"});
}

}  // namespace velmor::commands
