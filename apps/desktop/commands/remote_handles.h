/*
 * Gathers what a remote configuration fetch needs from three managed states into one value of
 * handles.
 */
#pragma once
// What a fetch of the remote configuration takes, from the managed states.

#include "auth/token_manager.h"
#include "remote_config/remote_config.h"
#include "state/app_state.h"

namespace velmor::commands {

inline remote_config::RemoteConfigHandles remote_handles(const state::AppState& app,
                                                         const state::TokenManagerState& tokens,
                                                         const state::RemoteConfigStateHandle& remote) {
  remote_config::RemoteConfigHandles h;
  h.tokens = tokens.manager;
  h.config = app.config;
  h.state = remote.state;
  h.clients = app.client_slot;
  h.set_web_search_key = app.set_web_search_key;
  // The callback captures the readiness object itself, so it doesn't depend on the app argument
  // later; without such an object it stays unset.
  if (auto ready = app.model_ready) h.notify_client_ready = [ready] { ready->notify_ready(); };
  return h;
}

}  // namespace velmor::commands
