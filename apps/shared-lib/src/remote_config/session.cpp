/*
 * Wires the configuration refresh and the sign-in into one pair that shares an event sink, with
 * the refresh service registered as the sign-in's observer.
 */
#include "remote_config/session.h"

namespace velmor::remote_config {

SessionServices make_session_services(auth::AuthEnv env, std::shared_ptr<auth::TokenManager> tokens,
                                      RemoteConfigHandles handles, core::EventSink& events,
                                      auth::TelemetrySink telemetry, core::TaskPool& pool) {
  if (!handles.tokens) handles.tokens = tokens;
  SessionServices out;
  // Read before `env` is moved into the sign-in's dependencies below, which leaves it unusable
  // here.
  core::Clock& clock = env.clock ? *env.clock : core::system_clock();
  out.remote = std::make_shared<RemoteConfigService>(std::move(handles), events, pool, clock);
  auth::SignInDeps deps;
  deps.env = std::move(env);
  deps.tokens = std::move(tokens);
  deps.events = &events;
  deps.observer = out.remote;
  deps.telemetry = std::move(telemetry);
  out.sign_in = std::make_shared<auth::SignInService>(std::move(deps));
  return out;
}

}  // namespace velmor::remote_config
