/*
 * Checks how auth settings turn base addresses into tenant authorities and a redirect address, and
 * how an email address picks a tenant and passes the domain check. The first test uses the factory
 * results as they come. The second lays fixed tenant ids and domain lists over one, so its table
 * does not depend on the built-in values. Tenant choice and permission are asserted apart, because
 * they can disagree for the same address.
 */
#include "auth/settings.h"

#include <gtest/gtest.h>

namespace velmor::auth {
namespace {

AuthSettings two_tenants() {
  AuthSettings s = auth_settings_for("https://login.test", "https://graph.test/v1.0");
  s.default_tenant.tenant_id = "tenant-default";
  s.default_tenant.allowed_domains = {"brenlow.example", "alumnos.brenlow.example", "sendaro.example", "staff.sendaro.example",
                                      "campus.example"};
  s.secondary_tenant.tenant_id = "tenant-secondary";
  s.secondary_tenant.allowed_domains = {"quellon.example", "alumnos.quellon.example"};
  return s;
}

TEST(SettingsTest, AuthoritiesLieUnderTheLoginAddress) {
  // All three trailing slashes must go, so the authority is joined with exactly one slash; the
  // single slash after v1.0 goes too.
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
  // An address that matches no domain still resolves to the default tenant, so the tenant id alone
  // does not show that it is allowed.
  const Case cases[] = {
      {"ana@brenlow.example", "tenant-default", true},
      {"ana@QUELLON.example", "tenant-secondary", true},
      {"ana@Sub.Quellon.EXAMPLE", "tenant-secondary", true},    // one more label
      {"ana@notquellon.example", "tenant-default", false},      // no dot boundary
      {"ana@quellon.example@evil.test", "tenant-secondary", true},  // judged between the two @
      {"ana@evil.test@quellon.example", "tenant-default", false},
      {"no-at-sign", "tenant-default", false},
      {"ana@ quellon.example ", "tenant-secondary", false},     // trimmed for the tenant only
      {"ana@", "tenant-default", false},
      {"ana@x.campus.example", "tenant-default", true},
  };
  const AuthSettings s = two_tenants();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    EXPECT_EQ(resolve_tenant_config(c.email, s).tenant_id, c.tenant);
    EXPECT_EQ(is_allowed_email_domain(c.email, s), c.allowed);
  }
  // 5 default plus 2 secondary domains make 7, and the last entry shows that the default list
  // comes first.
  EXPECT_EQ(get_allowed_domains(s).size(), 7u);
  EXPECT_EQ(get_allowed_domains(s).back(), "alumnos.quellon.example");
}

}  // namespace
}  // namespace velmor::auth
