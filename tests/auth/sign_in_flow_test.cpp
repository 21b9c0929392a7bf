// The whole sign-in through the real listener, on a port the system gives
// this run, so parallel runs cannot collide.

#include "auth/sign_in_fixture.h"
#include "support/temp_home.h"

namespace velmor::auth {
namespace {

class CountingListener final : public TokenListener {
 public:
  void on_token_updated(const std::string& token) override {
    std::lock_guard lock(mu);
    updates.push_back(token);
  }
  void on_token_cleared() override { ++cleared; }
  std::string name() const override { return "counting"; }
  std::mutex mu;
  std::vector<std::string> updates;
  std::atomic<int> cleared{0};
};

class SignInFlowTest : public testing::SignInFixture {
 protected:
  SignInFlowTest() : SignInFixture(static_cast<std::uint16_t>(testing::unused_loopback_port())) {}
};

TEST_F(SignInFlowTest, SignInRestoreRefreshAndLogout) {
  auto heard = std::make_shared<CountingListener>();
  tokens_->add_listener(heard);

  // Start: the listener waits on the real port for this sign-in's state.
  auto url = service_->start_microsoft_login("ana@brenlow.example");
  ASSERT_TRUE(url.ok()) << url.error().full_message();
  const testing::FakeAuthorization auth = fake_.authorize(*url);

  // The browser: a stray request first, then the redirect.
  auto probe = http_.send(
      core::HttpRequest("GET", fmt::format("http://127.0.0.1:{}/favicon.ico", env_.settings.callback_port)));
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(probe->status, 404);
  auto page = redirect(auth);
  ASSERT_TRUE(page.ok()) << page.error().full_message();
  EXPECT_EQ(page->status, 200);
  const auto callbacks = events_.payloads(kOAuthCallbackEvent);
  ASSERT_EQ(callbacks.size(), 1u);

  // The window hands the callback's code and state back.
  auto user = service_->complete_microsoft_login(callbacks[0]["code"].get<std::string>(),
                                                 callbacks[0]["state"].get<std::string>());
  ASSERT_TRUE(user.ok()) << user.error().full_message();
  EXPECT_EQ(user->email, "ana@brenlow.example");
  EXPECT_EQ(events_.payloads(kLoginCompleteEvent),
            (std::vector<nlohmann::json>{{{"email", "ana@brenlow.example"}, {"success", true}}}));
  EXPECT_EQ(observer_->signed_in, 1);
  auto stored = keychain_read_tokens(store_, kServiceName);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->tenant_id, env_.settings.default_tenant.tenant_id);
  EXPECT_EQ(tokens_->get_token().value(), stored->access_token);
  EXPECT_EQ(service_->get_current_user(), *user);
  const AuthStatus status = service_->check_auth_status();
  EXPECT_TRUE(status.is_authenticated);
  EXPECT_EQ(status.user, *user);
  EXPECT_EQ(telemetry_.logins().back(),
            (nlohmann::json{{"result", "success"}, {"method", "interactive"}, {"email", "ana@brenlow.example"}}));

  // The next start of the program restores the session from the store.
  service_ = make_service();
  tokens_->add_listener(heard);
  EXPECT_FALSE(service_->get_current_user());
  auto restored = service_->restore_microsoft_session();
  ASSERT_TRUE(restored.ok()) << restored.error().full_message();
  EXPECT_EQ(restored->email, "ana@brenlow.example");
  EXPECT_EQ(observer_->signed_in, 2);
  EXPECT_EQ(tokens_->get_token().value(), stored->access_token);

  // Ahead of expiry (inside the 300 s buffer) the token is renewed.
  const std::size_t updates_before = heard->updates.size();
  clock_.advance(std::chrono::seconds(3600 - 300));
  auto renewed = tokens_->get_token();
  ASSERT_TRUE(renewed.ok()) << renewed.error().message();
  EXPECT_NE(renewed.value(), stored->access_token);
  EXPECT_EQ(keychain_read_tokens(store_, kServiceName)->access_token, renewed.value());
  {
    std::lock_guard lock(heard->mu);
    ASSERT_EQ(heard->updates.size(), updates_before + 1);
    EXPECT_EQ(heard->updates.back(), renewed.value());
  }

  // Sign-out clears everything.
  service_->logout_microsoft();
  EXPECT_FALSE(has_stored_tokens(store_));
  EXPECT_FALSE(tokens_->has_token());
  EXPECT_FALSE(tokens_->has_auth_client());
  EXPECT_EQ(heard->cleared, 1);
  EXPECT_EQ(observer_->signed_out, 1);
  EXPECT_FALSE(service_->get_current_user());
  EXPECT_FALSE(service_->restore_microsoft_session().ok());
}

TEST_F(SignInFlowTest, NewStartClosesTheEarlierListener) {
  auto first = service_->start_microsoft_login("ana@brenlow.example");
  const testing::FakeAuthorization old_auth = fake_.authorize(*first);
  auto second = service_->start_microsoft_login("ana@brenlow.example");
  const testing::FakeAuthorization new_auth = fake_.authorize(*second);

  auto stale = redirect(old_auth);
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(stale->status, 404);  // the earlier state is no longer accepted
  auto page = redirect(new_auth);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(service_->complete_microsoft_login(new_auth.code, new_auth.state).ok());
}

}  // namespace
}  // namespace velmor::auth
