// The address check of page fetches: which literals pass, with and without
// the loopback setting, and names that resolve to several addresses.

#include "mcp_servers/internal/websearch/address_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::mcp_servers::websearch {
namespace {

// Checks the functions that decide whether a page may be fetched, in tables and direct calls
// without a fixture or a server. An address literal is judged alone, a name by the list of
// addresses it resolved to, and a URL by its scheme before its host and port are taken. Redirect
// targets are only turned into full addresses here; judging them is a separate step.
struct AddressCase {
  const char* literal;
  bool fetchable;
  // Differs from the field above only for loopback addresses. The setting opens no other range.
  bool fetchable_with_loopback;
};

TEST(AddressGuard, LiteralsByRange) {
  const AddressCase cases[] = {
      {"93.184.216.34", true, true},
      {"127.0.0.1", false, true},
      {"127.8.9.10", false, true},
      {"10.1.2.3", false, false},
      {"172.16.0.1", false, false},
      {"172.31.255.255", false, false},
      {"172.32.0.1", true, true},
      {"192.168.1.1", false, false},
      {"169.254.169.254", false, false},
      {"100.64.0.1", false, false},
      {"100.127.255.255", false, false},
      {"100.128.0.1", true, true},
      {"224.0.0.251", false, false},
      {"239.255.255.250", false, false},
      {"255.255.255.255", false, false},
      {"0.0.0.0", false, false},
      {"0.1.2.3", false, false},
      {"2606:4700:4700::1111", true, true},
      {"::1", false, true},
      {"::", false, false},
      {"fc00::1", false, false},
      {"fd12:3456::1", false, false},
      {"fe80::1", false, false},
      {"febf::1", false, false},
      {"ff02::1", false, false},
      {"::ffff:127.0.0.1", false, true},
      {"::ffff:10.0.0.1", false, false},
      {"::ffff:169.254.169.254", false, false},
      {"::ffff:93.184.216.34", true, true},
      {"::10.0.0.1", false, false},
      {"64:ff9b::a00:1", false, false},
      {"example.com", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_fetchable_address(c.literal, false), c.fetchable) << c.literal;
    EXPECT_EQ(is_fetchable_address(c.literal, true), c.fetchable_with_loopback) << c.literal << " (loopback allowed)";
  }
}

TEST(AddressGuard, EveryAddressOfANameMustPass) {
  struct Case {
    std::vector<std::string> addresses;
    const char* refused;  // null: passes
  };
  // One refused address fails the whole name, whether it comes first or last.
  const Case cases[] = {
      {{"93.184.216.34", "2606:4700:4700::1111"}, nullptr},
      {{"93.184.216.34", "10.0.0.7"}, "10.0.0.7"},
      {{"fe80::1", "93.184.216.34"}, "fe80::1"},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    auto checked = check_addresses("site.test", c.addresses, false);
    // An empty list has no refused address to name but must fail too, so it is handled before the
    // null check.
    if (c.addresses.empty()) {
      EXPECT_FALSE(checked.ok());
    } else if (c.refused == nullptr) {
      EXPECT_TRUE(checked.ok()) << checked.error().message();
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().message(), std::string("address ") + c.refused + " of site.test is not allowed");
    }
  }
}

TEST(AddressGuard, OnlyHttpAndHttpsTargets) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
  };
  // The port comes from the scheme when the URL has none, 443 for https, and an IPv6 host loses
  // its brackets.
  const Case cases[] = {
      {"https://example.com/a", true, "example.com", 443},
      {"http://[::1]:8080/", true, "::1", 8080},
      {"file:///etc/passwd", false, "", 0},
      {"ftp://example.com/", false, "", 0},
      {"gopher://127.0.0.1:25/", false, "", 0},
      {"not a url", false, "", 0},
  };
  for (const auto& c : cases) {
    auto t = parse_fetch_target(c.url);
    ASSERT_EQ(t.ok(), c.ok) << c.url;
    // A refused target has no value, so the host and port must not be read.
    if (!c.ok) continue;
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
  }
}

TEST(AddressGuard, RedirectLocationsResolveAgainstThePage) {
  // The base directory is /x/, so one step up gives /z, and the query of the page is dropped.
  EXPECT_EQ(*resolve_location("http://a.test/x/y?q=1", "../z"), "http://a.test/z");
  // A private address resolves normally, so the caller has to check the result before connecting.
  EXPECT_EQ(*resolve_location("http://a.test/x", "http://10.0.0.1/p"), "http://10.0.0.1/p");
  // A location without a scheme takes that of the page, here https.
  EXPECT_EQ(*resolve_location("https://a.test/x", "//b.test/p"), "https://b.test/p");
}

}  // namespace
}  // namespace velmor::mcp_servers::websearch
