#pragma once
// Inside the identity client: the session shared by copies of one client.

#include "auth/identity_client.h"
#include "core/http_client.h"
#include "core/mutex.h"

#include <mutex>

namespace velmor::auth {

struct AuthSession {
  std::optional<std::string> csrf_token;
  std::optional<std::string> pkce_verifier;
  std::optional<MicrosoftUser> user;
};

struct MicrosoftAuthClient::Shared {
  TenantAuthConfig config;
  AuthEnv env;
  std::string authorize_url;
  std::string token_url;
  std::string redirect_url;
  core::HttpClient http;

  // Held across the code exchange's request; the request's time limit keeps
  // that bounded.
  mutable core::Mutex session_mu;
  AuthSession session VELMOR_GUARDED_BY(session_mu);
};

}  // namespace velmor::auth
