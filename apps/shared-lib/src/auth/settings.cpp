/*
 * Turns the build settings into two tenant configurations and answers which tenant an email
 * address belongs to and whether its domain is allowed. auth_settings_for assembles the settings,
 * default_auth_settings keeps one shared instance, and the overloads without a settings argument
 * use that instance. The address checks cut out the domain with domain_part, lower-case it and
 * compare it with lists that split_domains has already lower-cased.
 */
#include "auth/settings.h"

#include "core/text.h"

#include <fmt/format.h>

#include <optional>

// Build settings (auth/CMakeLists.txt). The placeholders keep a build without
// the institution's registration well-formed; sign-in then fails at the
// identity platform.
#ifndef VELMOR_AUTH_LOGIN_BASE
#define VELMOR_AUTH_LOGIN_BASE "https://login.microsoftonline.com"
#endif
#ifndef VELMOR_GRAPH_BASE
#define VELMOR_GRAPH_BASE "https://graph.microsoft.com/v1.0"
#endif
#ifndef VELMOR_AUTH_DEFAULT_TENANT_ID
#define VELMOR_AUTH_DEFAULT_TENANT_ID "00000000-0000-0000-0000-000000000001"
#endif
#ifndef VELMOR_AUTH_DEFAULT_CLIENT_ID
#define VELMOR_AUTH_DEFAULT_CLIENT_ID "00000000-0000-0000-0000-0000000000a1"
#endif
#ifndef VELMOR_AUTH_DEFAULT_DOMAINS
// A comma-separated list for split_domains, which tolerates spaces around the commas and capital
// letters.
#define VELMOR_AUTH_DEFAULT_DOMAINS \
  "brenlow.example,alumnos.brenlow.example,docentes.brenlow.example,sendaro.example,alumnos.sendaro.example"
#endif
#ifndef VELMOR_AUTH_SECONDARY_TENANT_ID
#define VELMOR_AUTH_SECONDARY_TENANT_ID "00000000-0000-0000-0000-000000000002"
#endif
#ifndef VELMOR_AUTH_SECONDARY_CLIENT_ID
#define VELMOR_AUTH_SECONDARY_CLIENT_ID "00000000-0000-0000-0000-0000000000a2"
#endif
#ifndef VELMOR_AUTH_SECONDARY_DOMAINS
#define VELMOR_AUTH_SECONDARY_DOMAINS "quellon.example,alumnos.quellon.example"
#endif

namespace velmor::auth {

namespace {

// " A.example,,b.example" gives "a.example" and "b.example". Dropping empty pieces matters: an
// empty entry would match the empty domain that resolve_tenant_config uses for an address without
// "@".
std::vector<std::string> split_domains(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view piece = core::trim(list.substr(0, comma));
    if (!piece.empty()) out.push_back(core::to_ascii_lower(piece));
    // Without this exit, npos + 1 would wrap to 0, nothing would be removed and the loop would not
    // end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

TenantAuthConfig tenant(std::string_view login_base, std::string tenant_id, std::string client_id,
                        std::string_view domains) {
  TenantAuthConfig config;
  // Must run before tenant_id is moved on the next line.
  config.authority = fmt::format("{}/{}", login_base, tenant_id);
  config.tenant_id = std::move(tenant_id);
  config.client_id = std::move(client_id);
  config.allowed_domains = split_domains(domains);
  return config;
}

// The text between the first "@" and the next "@" (or the end).
std::optional<std::string_view> domain_part(std::string_view email) {
  // The result is a view into email and must not outlive it.
  const auto at = email.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = email.substr(at + 1);
  return rest.substr(0, rest.find('@'));
}

// Expects both sides in lower case. For "quellon.example" (15 characters), "x.quellon.example" has
// 17, and the character at 17 - 15 - 1 = 1 is a dot, so it matches; "myquellon.example" has "y"
// there and does not. The size test keeps that index from going below zero.
bool matches_domain(std::string_view candidate, std::string_view domain) {
  if (candidate == domain) return true;
  return candidate.size() > domain.size() && candidate.ends_with(domain) &&
         candidate[candidate.size() - domain.size() - 1] == '.';
}

bool matches_any(std::string_view candidate, const std::vector<std::string>& domains) {
  for (const auto& d : domains)
    if (matches_domain(candidate, d)) return true;
  return false;
}

}  // namespace

std::string AuthSettings::redirect_uri() const {
  return fmt::format("http://localhost:{}/auth/callback", callback_port);
}

// Slashes are stripped before the tenants are built, because tenant adds its own "/" between the
// base and the identifier.
AuthSettings auth_settings_for(std::string login_base, std::string graph_base) {
  AuthSettings s;
  s.login_base = without_trailing_slashes(std::move(login_base));
  s.graph_base = without_trailing_slashes(std::move(graph_base));
  s.default_tenant = tenant(s.login_base, VELMOR_AUTH_DEFAULT_TENANT_ID, VELMOR_AUTH_DEFAULT_CLIENT_ID,
                            VELMOR_AUTH_DEFAULT_DOMAINS);
  s.secondary_tenant = tenant(s.login_base, VELMOR_AUTH_SECONDARY_TENANT_ID,
                              VELMOR_AUTH_SECONDARY_CLIENT_ID, VELMOR_AUTH_SECONDARY_DOMAINS);
  return s;
}

// Built on first use and kept for the life of the program, so the reference may be held.
const AuthSettings& default_auth_settings() {
  static const AuthSettings settings = auth_settings_for(VELMOR_AUTH_LOGIN_BASE, VELMOR_GRAPH_BASE);
  return settings;
}

// An address without "@" or with an unknown domain gets the default tenant, so a result here does
// not mean the address is allowed; is_allowed_email_domain decides that.
TenantAuthConfig resolve_tenant_config(std::string_view email, const AuthSettings& settings) {
  const std::string domain = core::to_ascii_lower(core::trim(domain_part(email).value_or("")));
  if (matches_any(domain, settings.secondary_tenant.allowed_domains)) return settings.secondary_tenant;
  return settings.default_tenant;
}

TenantAuthConfig resolve_tenant_config(std::string_view email) {
  return resolve_tenant_config(email, default_auth_settings());
}

// An address without "@" is refused. Since nothing is trimmed, a trailing space also makes the
// domain fail, although resolve_tenant_config would ignore it.
bool is_allowed_email_domain(std::string_view email, const AuthSettings& settings) {
  const auto part = domain_part(email);
  if (!part) return false;
  const std::string domain = core::to_ascii_lower(*part);
  return matches_any(domain, settings.default_tenant.allowed_domains) ||
         matches_any(domain, settings.secondary_tenant.allowed_domains);
}

bool is_allowed_email_domain(std::string_view email) {
  return is_allowed_email_domain(email, default_auth_settings());
}

// Returns a new list, so the caller may change it; a domain listed for both tenants appears twice.
std::vector<std::string> get_allowed_domains(const AuthSettings& settings) {
  std::vector<std::string> out = settings.default_tenant.allowed_domains;
  out.insert(out.end(), settings.secondary_tenant.allowed_domains.begin(),
             settings.secondary_tenant.allowed_domains.end());
  return out;
}

std::vector<std::string> get_allowed_domains() { return get_allowed_domains(default_auth_settings()); }

}  // namespace velmor::auth
