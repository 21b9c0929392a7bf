#pragma once
// The sign-in and the remote configuration's refresh, built together so that
// every sign-in and sign-out reaches the refresh loop.

#include "auth/sign_in.h"
#include "remote_config/refresh.h"

#include <memory>

namespace velmor::remote_config {

struct SessionServices {
  std::shared_ptr<RemoteConfigService> remote;
  // The managed state "AuthState"; it keeps `remote` alive as its observer.
  std::shared_ptr<auth::SignInService> sign_in;
};

// `handles.tokens` is set to `tokens` when empty. The refresh loop waits on
// the environment's clock and runs on `pool`.
SessionServices make_session_services(auth::AuthEnv env, std::shared_ptr<auth::TokenManager> tokens,
                                      RemoteConfigHandles handles, core::EventSink& events,
                                      auth::TelemetrySink telemetry = {},
                                      core::TaskPool& pool = core::default_task_pool());

}  // namespace velmor::remote_config
