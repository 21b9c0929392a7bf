// A token the service stops taking before its own expiry: the Graph client
// renews it once through the token manager and sends that request again; a
// refresh the identity platform refuses ends the session; one it could not
// answer leaves the session as it was.

#include "auth/sign_in_fixture.h"
#include "graph_client/graph_client.h"
#include "support/fake_graph.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace velmor::graph_client {
namespace {

using nlohmann::json;
using testing::FakeGraph;
using testing::FakeHttpResponse;
using testing::GraphRequest;

constexpr std::size_t kPages = 3;
constexpr std::size_t kPerPage = 2;

class RevokedTokenTest : public testing::SignInFixture {
 public:
  RevokedTokenTest() : SignInFixture(static_cast<std::uint16_t>(testing::unused_loopback_port())) {}

  // The calendar list in pages; `on_page` runs after page n is made, before
  // it is answered (the service revoking tokens mid-read).
  void serve_calendars(std::function<void(std::size_t)> on_page) {
    graph_.set_handler("GET", {"me", "calendars"}, [this, on_page](const GraphRequest& r) {
      const auto skip = r.query.find("$skiptoken");
      const std::size_t page = skip == r.query.end() ? 0 : std::stoul(skip->second);
      json items = json::array();
      for (std::size_t i = 0; i < kPerPage; ++i)
        items.push_back({{"id", fmt::format("cal-{}", page * kPerPage + i)}, {"name", "Calendario"}});
      json body = {{"value", items}};
      if (page + 1 < kPages) body["@odata.nextLink"] = graph_.base() + fmt::format("/me/calendars?$skiptoken={}", page + 1);
      if (on_page) on_page(page);
      return FakeHttpResponse::json(200, body.dump());
    });
  }

  // The clients' open connections go first, so the server stops at once.
  void TearDown() override {
    service_.reset();
    tokens_.reset();
  }

  GraphClient client() { return GraphClient::with_token_provider(tokens_, graph_.base()); }

  std::size_t refresh_grants() const {
    std::size_t n = 0;
    for (const auto& form : fake_.token_requests())
      if (form.count("grant_type") && form.at("grant_type") == "refresh_token") ++n;
    return n;
  }

  // The bearer tokens of the calendar requests, in order.
  std::vector<std::string> calendar_bearers() const {
    std::vector<std::string> out;
    for (const auto& r : graph_.requests())
      if (!r.segments.empty() && r.segments.back() == "calendars") out.push_back(r.header("Authorization").value_or(""));
    return out;
  }

  FakeGraph graph_{fake_};
};

TEST_F(RevokedTokenTest, ATokenRevokedMidReadIsRenewedOnceAndTheReadGoesOn) {
  ASSERT_TRUE(sign_in().ok());
  const std::string first = "Bearer " + tokens_->get_token().value();
  serve_calendars([this](std::size_t page) {
    if (page == 0) fake_.revoke_access_tokens();
  });

  auto calendars = client().list_calendars();
  ASSERT_TRUE(calendars.ok()) << calendars.error().full_message();
  EXPECT_EQ(calendars->size(), kPages * kPerPage);
  EXPECT_EQ(refresh_grants(), 1u);
  const std::string renewed = "Bearer " + tokens_->get_token().value();
  EXPECT_NE(renewed, first);
  // Page 1 with the first token, page 2 refused and sent again with the new one.
  EXPECT_EQ(calendar_bearers(), (std::vector<std::string>{first, first, renewed, renewed}));
  EXPECT_EQ(auth::keychain_read_tokens(store_, auth::kServiceName)->access_token, renewed.substr(7));

  // The next read uses the renewed token: no 401, no refresh.
  graph_.clear_requests();
  serve_calendars(nullptr);
  ASSERT_TRUE(client().list_calendars().ok());
  EXPECT_EQ(refresh_grants(), 1u);
  EXPECT_EQ(calendar_bearers(), std::vector<std::string>(kPages, renewed));
  EXPECT_TRUE(events_.payloads(auth::kSessionEvent).size() == 1u);  // the sign-in's "online" only
}

TEST_F(RevokedTokenTest, ARefusedRefreshEndsTheSession) {
  ASSERT_TRUE(sign_in().ok());
  serve_calendars(nullptr);
  fake_.revoke_access_tokens();
  fake_.revoke_refresh_tokens();

  auto calendars = client().list_calendars();
  ASSERT_FALSE(calendars.ok());
  const auth::TokenError* why = calendars.error().payload<auth::TokenError>();
  ASSERT_NE(why, nullptr) << calendars.error().full_message();
  EXPECT_EQ(why->kind(), auth::TokenError::Kind::SessionExpired);
  EXPECT_EQ(calendars.error().message(), "Failed to get access token: Session expired. Please sign in again.");
  EXPECT_EQ(calendars.error().http_status(), 401);
  EXPECT_EQ(refresh_grants(), 1u);
  EXPECT_EQ(calendar_bearers().size(), 1u) << "the refused request is not sent again";

  // Signed out, as the sign-out command does it, and the window is told.
  EXPECT_FALSE(service_->get_current_user());
  EXPECT_FALSE(tokens_->has_auth_client());
  EXPECT_FALSE(auth::has_stored_tokens(store_));
  EXPECT_EQ(observer_->signed_out, 1);
  EXPECT_EQ(events_.payloads(auth::kSessionEvent).back(), (json{{"state", "expired"}}));

  // Later reads send nothing until the user signs in again.
  graph_.clear_requests();
  auto later = client().list_calendars();
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().payload<auth::TokenError>()->kind(), auth::TokenError::Kind::NotAuthenticated);
  EXPECT_TRUE(graph_.requests().empty());
  EXPECT_EQ(refresh_grants(), 1u);
}

TEST_F(RevokedTokenTest, ARefreshTheServiceCouldNotAnswerKeepsTheSession) {
  ASSERT_TRUE(sign_in().ok());
  serve_calendars(nullptr);
  fake_.revoke_access_tokens();
  fake_.fail_token_requests(503, R"({"error":"temporarily_unavailable"})");

  auto calendars = client().list_calendars();
  ASSERT_FALSE(calendars.ok());
  const auth::TokenError* why = calendars.error().payload<auth::TokenError>();
  ASSERT_NE(why, nullptr) << calendars.error().full_message();
  EXPECT_EQ(why->kind(), auth::TokenError::Kind::RefreshFailed);
  EXPECT_TRUE(service_->get_current_user());
  EXPECT_TRUE(auth::has_stored_tokens(store_));
  EXPECT_EQ(observer_->signed_out, 0);

  // Once the service answers again, the next read renews and goes through.
  fake_.fail_token_requests(std::nullopt);
  auto again = client().list_calendars();
  ASSERT_TRUE(again.ok()) << again.error().full_message();
  EXPECT_EQ(again->size(), kPages * kPerPage);
}

// A client over one fixed token has nothing to renew: the refused request
// is not sent again.
TEST_F(RevokedTokenTest, AFixedTokenIsNotSentTwice) {
  ASSERT_TRUE(sign_in().ok());
  serve_calendars(nullptr);
  const std::string token = tokens_->get_token().value();
  fake_.revoke_access_tokens();
  auto calendars = GraphClient::from_token(token, graph_.base()).list_calendars();
  ASSERT_FALSE(calendars.ok());
  EXPECT_EQ(calendars.error().http_status(), 401);
  EXPECT_EQ(calendar_bearers().size(), 1u);
  EXPECT_EQ(refresh_grants(), 0u);
}

}  // namespace
}  // namespace velmor::graph_client
