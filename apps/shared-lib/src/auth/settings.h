#pragma once
// Where sign-in talks to: the two directories (tenants) of the institution,
// the identity platform, Microsoft Graph, the loopback callback port and the
// time limits. The defaults are build settings; tests point every address at
// a fake server on 127.0.0.1.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::secrets {
class SecretStore;
}
namespace velmor::core {
class Clock;
}

namespace velmor::auth {

inline constexpr std::string_view kLogModule = "auth";
// The secret store's service of the token item.
inline constexpr std::string_view kServiceName = "Velmor-Desktop";

struct TenantAuthConfig {
  std::string tenant_id;
  std::string client_id;
  // The identity platform's sign-in address, "/", the directory identifier.
  std::string authority;
  // Lower-case mail domains of the directory's users.
  std::vector<std::string> allowed_domains;

  bool operator==(const TenantAuthConfig&) const = default;
};

struct AuthSettings {
  // The identity platform's sign-in address, without a trailing "/".
  std::string login_base;
  // The Microsoft Graph v1.0 service root, without a trailing "/".
  std::string graph_base;
  std::uint16_t callback_port = 9898;
  TenantAuthConfig default_tenant;
  TenantAuthConfig secondary_tenant;
  // Every identity and Graph request of the sign-in is bounded, so a stalled
  // request cannot hold the session locks.
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{30'000};
  // How long the callback listener waits for the browser.
  std::chrono::seconds listener_lifetime{300};

  // "http://localhost:<port>/auth/callback".
  std::string redirect_uri() const;
};

// The build's settings.
const AuthSettings& default_auth_settings();

// Settings for a sign-in against other addresses (tests, staging): the
// build's tenants with their authorities moved under `login_base`.
AuthSettings auth_settings_for(std::string login_base, std::string graph_base);

// What the sign-in pieces share. The store and the clock outlive every user.
struct AuthEnv {
  AuthSettings settings;
  secrets::SecretStore* secrets = nullptr;
  core::Clock* clock = nullptr;
};

// The tenant an address belongs to: the secondary one when its domain (trimmed,
// lower-cased) is one of the secondary domains or a subdomain of one, else the
// default one.
TenantAuthConfig resolve_tenant_config(std::string_view email, const AuthSettings& settings);
TenantAuthConfig resolve_tenant_config(std::string_view email);

// Whether the address's domain (lower-cased, not trimmed) is one of the
// allowed domains of either tenant or a subdomain of one.
bool is_allowed_email_domain(std::string_view email, const AuthSettings& settings);
bool is_allowed_email_domain(std::string_view email);

// The allowed domains, the default tenant's first.
std::vector<std::string> get_allowed_domains(const AuthSettings& settings);
std::vector<std::string> get_allowed_domains();

}  // namespace velmor::auth
