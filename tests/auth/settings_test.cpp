#include "auth/settings.h"

#include <gtest/gtest.h>

namespace velmor::auth {
namespace {

AuthSettings two_tenants() {
  AuthSettings s = auth_settings_for("https://login.test", "https://graph.test/v1.0");
  s.default_tenant.tenant_id = "tenant-default";
  s.default_tenant.allowed_domains = {"brenlow.edu", "alumnos.brenlow.edu", "sendaro.edu", "staff.sendaro.edu",
                                      "campus.edu"};
  s.secondary_tenant.tenant_id = "tenant-secondary";
  s.secondary_tenant.allowed_domains = {"quellon.edu", "alumnos.quellon.edu"};
  return s;
}

TEST(SettingsTest, AuthoritiesLieUnderTheLoginAddress) {
  const AuthSettings s = auth_settings_for("https://login.test///", "https://graph.test/v1.0/");
  EXPECT_EQ(s.graph_base, "https://graph.test/v1.0");
  EXPECT_EQ(s.default_tenant.authority, "https://login.test/" + s.default_tenant.tenant_id);
  EXPECT_EQ(s.secondary_tenant.authority, "https://login.test/" + s.secondary_tenant.tenant_id);
  EXPECT_EQ(s.redirect_uri(), "http://localhost:9898/auth/callback");
  EXPECT_EQ(default_auth_settings().default_tenant.allowed_domains.size(), 5u);
  EXPECT_EQ(default_auth_settings().secondary_tenant.allowed_domains.size(), 2u);
}

TEST(SettingsTest, TenantResolutionAndDomainCheck) {
  struct Case {
    const char* email;
    const char* tenant;
    bool allowed;
  };
  const Case cases[] = {
      {"ana@brenlow.edu", "tenant-default", true},
      {"ana@QUELLON.edu", "tenant-secondary", true},
      {"ana@Sub.Quellon.EDU", "tenant-secondary", true},    // one more label
      {"ana@notquellon.edu", "tenant-default", false},      // no dot boundary
      {"ana@quellon.edu@evil.test", "tenant-secondary", true},  // judged between the two @
      {"ana@evil.test@quellon.edu", "tenant-default", false},
      {"no-at-sign", "tenant-default", false},
      {"ana@ quellon.edu ", "tenant-secondary", false},     // trimmed for the tenant only
      {"ana@", "tenant-default", false},
      {"ana@x.campus.edu", "tenant-default", true},
  };
  const AuthSettings s = two_tenants();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    EXPECT_EQ(resolve_tenant_config(c.email, s).tenant_id, c.tenant);
    EXPECT_EQ(is_allowed_email_domain(c.email, s), c.allowed);
  }
  EXPECT_EQ(get_allowed_domains(s).size(), 7u);
  EXPECT_EQ(get_allowed_domains(s).back(), "alumnos.quellon.edu");
}

}  // namespace
}  // namespace velmor::auth
