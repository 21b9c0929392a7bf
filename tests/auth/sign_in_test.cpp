/*
 * Drives the sign-in service against the fake platform and checks what each path leaves behind:
 * the result, stored tokens, token manager, hook counts and events. Many cases sign in, change one
 * thing such as a stored field, a platform reply or a setting, and then restore, refresh, log out
 * or ask for the status, often on a new service that stands for a restart. Because the store,
 * clock and recorders outlive a service, the table loops undo earlier changes and clear the events
 * before the step they judge. The last test checks the telemetry properties alone, without a
 * service.
 */
#include "auth/sign_in_fixture.h"
#include "support/temp_home.h"

namespace velmor::auth {
namespace {

class SignInTest : public testing::SignInFixture {
 public:
  SignInTest() : SignInFixture(static_cast<std::uint16_t>(testing::unused_loopback_port())) {}

  // Edits only the store; a token already held by the token manager stays as it was. It is public
  // because the table's lambdas call it through a SignInTest reference. A failed ASSERT leaves
  // just this function, so the calling test is marked failed but runs on.
  void rewrite_stored(const std::function<void(StoredTokens&)>& change) {
    auto stored = keychain_read_tokens(store_, kServiceName);
    ASSERT_TRUE(stored.ok());
    change(*stored);
    ASSERT_TRUE(keychain_store_tokens(store_, kServiceName, *stored).ok());
  }
};

TEST_F(SignInTest, NobodySignedInYet) {
  EXPECT_FALSE(service_->get_current_user());
  const AuthStatus status = service_->check_auth_status();
  EXPECT_FALSE(status.is_authenticated);
  // The text comparison fixes the key order too. It is not alphabetical, so a plain
  // nlohmann::json, which sorts its keys, would not pass.
  EXPECT_EQ(status_to_json(status).dump(), R"({"is_authenticated":false,"user":null,"has_stored_tokens":false})");
  auto refreshed = service_->refresh_microsoft_session();
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error().message(), "No active authentication session");
}

TEST_F(SignInTest, CompletionFailures) {
  auto no_start = service_->complete_microsoft_login("code", std::string("state"));
  ASSERT_FALSE(no_start.ok());
  EXPECT_EQ(no_start.error().message(), "Authentication session not found. Please start login again.");
  EXPECT_EQ(telemetry_.logins().back(),
            (nlohmann::json{{"result", "failure"}, {"method", "interactive"}, {"stage", "no_auth_client"}}));

  auto url = service_->start_microsoft_login("ana@brenlow.example");
  const testing::FakeAuthorization auth = fake_.authorize(*url);
  // The code is real and unused, so the missing state is the only thing wrong with this call.
  auto no_state = service_->complete_microsoft_login(auth.code, std::nullopt);
  ASSERT_FALSE(no_state.ok());
  EXPECT_EQ(no_state.error().message(),
            "Failed to complete authentication: No state parameter provided - potential security issue");
  // Unlike the failure before any start, this event carries the address given to
  // start_microsoft_login.
  const auto event = telemetry_.logins().back();
  EXPECT_EQ(event["stage"], "token_exchange");
  EXPECT_EQ(event["email"], "ana@brenlow.example");
  EXPECT_TRUE(store_.items().empty());
  EXPECT_TRUE(events_.payloads(kLoginCompleteEvent).empty());

  // The pending sign-in survives a failed completion.
  EXPECT_TRUE(service_->complete_microsoft_login(auth.code, auth.state).ok());
}

// The address is in neither tenant's list. The failure stage is user_info, after the code
// exchange, so the test makes sure that the tokens obtained by then are neither stored nor left in
// the manager.
TEST_F(SignInTest, RefusedDomainLeavesNoTokens) {
  fake_.set_account(testing::fake_account("eve@elsewhere.test"));
  auto user = sign_in("eve@elsewhere.test");
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error().message(),
            "Failed to retrieve user information: " + access_denied_message("eve@elsewhere.test"));
  EXPECT_TRUE(store_.items().empty());
  EXPECT_FALSE(tokens_->has_token());
  EXPECT_EQ(observer_->signed_in, 0);
  EXPECT_EQ(telemetry_.logins().back()["stage"], "user_info");
}

TEST_F(SignInTest, EmptyAddressGivesADefaultTenantUrl) {
  auto url = service_->start_microsoft_login("");
  ASSERT_TRUE(url.ok());
  EXPECT_TRUE(url->ends_with("&login_hint=")) << *url;
  // A search with rfind limited to position 0 can match only at the very start, so a result of 0
  // means the URL begins with the authority. The error checks below use the same form to compare a
  // prefix.
  EXPECT_EQ(url->rfind(env_.settings.default_tenant.authority, 0), 0u);
}

TEST_F(SignInTest, RestoreCases) {
  struct Case {
    const char* name;
    std::function<void(SignInTest&)> arrange;
    // Compared as a prefix, so a row may leave out the tail of a message, such as the reply body
    // after "(400): ".
    const char* error;       // null: restored
    const char* stage;       // the failure's telemetry stage, if any
    bool tokens_remain;
    const char* session;     // the window is told: "online", "expired", or nothing
  };
  const Case cases[] = {
      {"nothing stored", [](SignInTest& t) { (void)keychain_delete_tokens(t.store_, kServiceName); },
       "No stored authentication session found: ", nullptr, false, nullptr},
      {"expiring without refresh token",
       [](SignInTest& t) {
         // With 100 s left the token lies inside the 300 s renewal buffer, so it is due for
         // renewal although it has not expired. Without a refresh token that cannot happen: the
         // session is reported expired, yet the tokens stay in the store.
         t.rewrite_stored([&](StoredTokens& s) {
           s.expires_at = t.now().unix_seconds() + 100;
           s.refresh_token.reset();
         });
       },
       "Session expired and cannot be refreshed. Please login again.", "no_refresh_token", true, "expired"},
      {"expiring, refreshed",
       [](SignInTest& t) { t.rewrite_stored([&](StoredTokens& s) { s.expires_at = t.now().unix_seconds() + 100; }); },
       nullptr, nullptr, true, "online"},
      {"refresh refused",
       [](SignInTest& t) {
         t.rewrite_stored([&](StoredTokens& s) { s.expires_at = t.now().unix_seconds() + 100; });
         // A 400 counts as a refusal of the refresh token, so the stored tokens are deleted. The
         // row with status 500 has the same 100 s left but keeps its tokens and restores offline.
         t.fake_.fail_token_requests(400, "nope");
       },
       "Failed to refresh authentication session: Token refresh failed (400): nope", "token_refresh", false, "expired"},
      // Revoked before its stored expiry: Graph refuses it, the refresh token decides.
      {"stored token revoked, refreshed", [](SignInTest& t) { t.fake_.revoke_access_tokens(); }, nullptr, nullptr,
       true, "online"},
      {"stored token and refresh token revoked",
       [](SignInTest& t) {
         // The stored expiry is untouched and still looks good, so the failure shows that restore
         // does not rely on it alone.
         t.fake_.revoke_access_tokens();
         t.fake_.revoke_refresh_tokens();
       },
       "Failed to refresh authentication session: Token refresh failed (400): ", "token_refresh", false, "expired"},
      {"identity platform failing",
       [](SignInTest& t) {
         t.rewrite_stored([&](StoredTokens& s) { s.expires_at = t.now().unix_seconds() + 100; });
         t.fake_.fail_token_requests(500, "down");
       },
       nullptr, nullptr, true, "offline"},
      {"no expiry stored", [](SignInTest& t) { t.rewrite_stored([](StoredTokens& s) { s.expires_at.reset(); }); },
       nullptr, nullptr, true, "online"},
      {"tenant mismatch",
       [](SignInTest& t) {
         // Only the tenant id is swapped; the tokens themselves still work. Restore must fail all
         // the same, empty the store and send no session event.
         t.rewrite_stored([&](StoredTokens& s) { s.tenant_id = t.env_.settings.secondary_tenant.tenant_id; });
       },
       "Tenant mismatch: please login again with your email.", "tenant_mismatch", false, nullptr},
      {"account no longer allowed",
       [](SignInTest& t) { t.env_.settings.default_tenant.allowed_domains = {"other.example"}; },
       "Failed to retrieve user information: ", "user_info", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what earlier rows changed, since a failing token endpoint or a foreign domain list
    // would break the sign-in below. This has to come before make_service, which passes on env_ as
    // it stands at that moment.
    fake_.fail_token_requests(std::nullopt);
    env_.settings.default_tenant.allowed_domains = {"brenlow.example"};
    service_ = make_service();
    ASSERT_TRUE(sign_in().ok());
    // Read before arrange runs, so that the row without an expiry can show that restore kept this
    // very token.
    const std::string signed_in_token = keychain_read_tokens(store_, kServiceName)->access_token;
    c.arrange(*this);
    service_ = make_service();  // the next start of the program
    // Drops the events of the sign-in, so the count below covers the restore alone.
    events_.clear();
    auto restored = service_->restore_microsoft_session();
    if (c.error) {
      ASSERT_FALSE(restored.ok());
      EXPECT_EQ(restored.error().message().rfind(c.error, 0), 0u) << restored.error().message();
      // Holds even for the row whose tokens remain in the store: a failed restore must not leave a
      // token ready for use.
      EXPECT_FALSE(tokens_->has_token());
    } else {
      ASSERT_TRUE(restored.ok()) << restored.error().full_message();
      EXPECT_EQ(service_->get_current_user(), *restored);
      // Needed offline as well, because a later renewal goes through this client.
      EXPECT_TRUE(tokens_->has_auth_client());
    }
    if (c.stage) {
      EXPECT_EQ(telemetry_.logins().back()["stage"], c.stage);
    }
    EXPECT_EQ(has_stored_tokens(store_), c.tokens_remain);
    const auto told = events_.payloads(kSessionEvent);
    if (c.session) {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0], (nlohmann::json{{"state", c.session}}));
    } else {
      EXPECT_TRUE(told.empty()) << told.size();
    }
    if (std::string(c.name) == "no expiry stored") {
      // Used unchanged, valid for an hour from now.
      EXPECT_EQ(tokens_->get_token().value(), signed_in_token);
      // An hour is 3600 s, so 3300 s later 300 s remain, which is exactly the renewal buffer. With
      // the client removed nothing can renew the token, and get_token has to fail. The clock stays
      // ahead for the following rows, which sign in again and count from the new time.
      clock_.advance(std::chrono::seconds(3300));
      tokens_->set_auth_client(std::nullopt);
      EXPECT_FALSE(tokens_->get_token().ok());
    }
  }
}

// A start without a network (a laptop opened on a train): the stored session
// and the kept profile sign the window in, offline; nothing is deleted.
TEST_F(SignInTest, RestoreWithoutANetworkShowsTheStoredSessionOffline) {
  struct Case {
    const char* name;
    bool token_expiring;
    bool profile_kept;
  };
  const Case cases[] = {
      {"token still valid", false, true},
      {"token expiring", true, true},
      {"no kept profile", false, false},
  };
  // Each row overwrites env_.settings with a dead address, so the working settings are kept to let
  // the next row sign in.
  const AuthSettings reachable = env_.settings;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.settings = reachable;
    service_ = make_service();
    auto user = sign_in();
    ASSERT_TRUE(user.ok()) << user.error().full_message();
    if (c.token_expiring) rewrite_stored([&](StoredTokens& s) { s.expires_at = now().unix_seconds() + 100; });
    // Removes the profile but not the tokens. Offline there is then no source for the user's
    // details, so restore fails, while the tokens must survive for a later try.
    if (!c.profile_kept) ASSERT_TRUE(store_.remove(kServiceName, kProfileAccount).ok());

    // Nothing answers on the identity platform's or Graph's address.
    const std::string nowhere = fmt::format("http://127.0.0.1:{}", testing::unused_loopback_port());
    env_.settings = auth_settings_for(nowhere, nowhere + "/v1.0");
    // Only the addresses are meant to differ from the working settings, so the port and both
    // domain lists are copied back.
    env_.settings.callback_port = reachable.callback_port;
    env_.settings.default_tenant.allowed_domains = reachable.default_tenant.allowed_domains;
    env_.settings.secondary_tenant.allowed_domains = reachable.secondary_tenant.allowed_domains;
    service_ = make_service();
    events_.clear();
    // Earlier rows and this row's own sign-in have already raised the count, so only the
    // difference tells whether restore called the hook.
    const int signed_in_before = observer_->signed_in;
    auto restored = service_->restore_microsoft_session();
    EXPECT_TRUE(has_stored_tokens(store_));
    if (!c.profile_kept) {
      ASSERT_FALSE(restored.ok());
      EXPECT_EQ(restored.error().message().rfind("Failed to retrieve user information: ", 0), 0u);
      EXPECT_TRUE(events_.payloads(kSessionEvent).empty());
      continue;
    }
    ASSERT_TRUE(restored.ok()) << restored.error().full_message();
    MicrosoftUser expected = *user;
    // The offline user equals the signed-in one except for the picture, which must be empty.
    expected.picture.reset();
    EXPECT_EQ(*restored, expected);
    EXPECT_EQ(service_->get_current_user(), expected);
    EXPECT_TRUE(tokens_->has_auth_client());
    // A token that is still valid is put to use; one with 100 s left is not, though the user is
    // shown as signed in either way.
    EXPECT_EQ(tokens_->has_token(), !c.token_expiring);
    EXPECT_EQ(observer_->signed_in, signed_in_before + 1);
    EXPECT_EQ(events_.payloads(kSessionEvent), (std::vector<nlohmann::json>{{{"state", "offline"}}}));

    // Renewing while still offline keeps the session and says so.
    events_.clear();
    auto renewed = service_->refresh_microsoft_session();
    EXPECT_FALSE(renewed.ok());
    EXPECT_TRUE(service_->get_current_user());
    EXPECT_TRUE(has_stored_tokens(store_));
    EXPECT_EQ(events_.payloads(kSessionEvent), (std::vector<nlohmann::json>{{{"state", "offline"}}}));
  }
}

// Only the service's refusal of the refresh token signs the renewal out.
TEST_F(SignInTest, RefreshSessionSignsOutOnlyWhenRefused) {
  ASSERT_TRUE(sign_in().ok());
  events_.clear();
  // A 503 says nothing about the refresh token itself, so the user and the session stay.
  fake_.fail_token_requests(503, "busy");
  EXPECT_FALSE(service_->refresh_microsoft_session().ok());
  EXPECT_TRUE(service_->get_current_user());
  EXPECT_EQ(events_.payloads(kSessionEvent).back(), (nlohmann::json{{"state", "offline"}}));

  // Lets the fake answer normally again. The same session goes back online without another
  // sign-in.
  fake_.fail_token_requests(std::nullopt);
  EXPECT_TRUE(service_->refresh_microsoft_session().ok());
  EXPECT_EQ(events_.payloads(kSessionEvent).back(), (nlohmann::json{{"state", "online"}}));

  fake_.revoke_refresh_tokens();
  auto refused = service_->refresh_microsoft_session();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("Failed to refresh token: Token refresh failed (400): ", 0), 0u);
  EXPECT_FALSE(service_->get_current_user());
  EXPECT_FALSE(has_stored_tokens(store_));
  // The total is 1 after all three renewals, so the 503 did not call the hook either.
  EXPECT_EQ(observer_->signed_out, 1);
  EXPECT_EQ(events_.payloads(kSessionEvent).back(), (nlohmann::json{{"state", "expired"}}));
}

TEST_F(SignInTest, RefreshSessionRenewsTheToken) {
  ASSERT_TRUE(sign_in().ok());
  const std::string before = tokens_->get_token().value();
  auto refreshed = service_->refresh_microsoft_session();
  ASSERT_TRUE(refreshed.ok());
  EXPECT_TRUE(*refreshed);
  // The clock has not moved, so the old token was not due; an explicit refresh renews it
  // regardless.
  EXPECT_NE(tokens_->get_token().value(), before);

  // Changing the store is enough to make the next refresh fail, so the refresh token is looked up
  // there on each call.
  rewrite_stored([](StoredTokens& s) { s.refresh_token.reset(); });
  auto no_refresh = service_->refresh_microsoft_session();
  ASSERT_FALSE(no_refresh.ok());
  EXPECT_EQ(no_refresh.error().message(), "No refresh token available. Please login again.");
}

TEST_F(SignInTest, LogoutWithoutClientStillDeletesTheStoredTokens) {
  ASSERT_TRUE(sign_in().ok());
  // The new token manager has no auth client, so logout has to find and delete the tokens through
  // the store.
  service_ = make_service();  // a new start, nothing restored yet
  EXPECT_TRUE(has_stored_tokens(store_));
  EXPECT_FALSE(service_->check_auth_status().is_authenticated);  // stored is not usable yet
  EXPECT_TRUE(service_->check_auth_status().has_stored_tokens);
  service_->logout_microsoft();
  EXPECT_FALSE(has_stored_tokens(store_));
  EXPECT_EQ(observer_->signed_out, 1);
  service_->logout_microsoft();  // twice is harmless
  // The hook runs on every logout, even when nothing was left to delete.
  EXPECT_EQ(observer_->signed_out, 2);
}

TEST_F(SignInTest, StatusNeedsAUsableSession) {
  ASSERT_TRUE(sign_in().ok());
  EXPECT_TRUE(service_->check_auth_status().is_authenticated);
  // Expired 10 s ago and not renewable. The manager's own token is untouched by this edit, so the
  // status has to take the stored data into account.
  rewrite_stored([&](StoredTokens& s) {
    s.expires_at = now().unix_seconds() - 10;
    s.refresh_token.reset();
  });
  const AuthStatus stale = service_->check_auth_status();
  EXPECT_FALSE(stale.is_authenticated);
  EXPECT_TRUE(stale.has_stored_tokens);
  EXPECT_FALSE(stale.user);
}

TEST(LoginEventTest, PropertiesAreSortedAndDetailIsCut) {
  const std::string detail(250, 'x');
  // The literal below has its keys in alphabetical order, the order in which nlohmann::json writes
  // them. Of the 250 characters of detail, 200 remain.
  const nlohmann::json props = login_event_properties(
      LoginEvent{"failure", "session_restore", std::string("a@b.c"), std::string_view("token_refresh"), detail});
  EXPECT_EQ(props.dump(), R"({"detail":")" + std::string(200, 'x') +
                              R"(","email":"a@b.c","method":"session_restore","result":"failure","stage":"token_refresh"})");
  // One character over the limit is already cut: 201 becomes 200. The absent email and stage must
  // not get in the way.
  EXPECT_EQ(login_event_properties(LoginEvent{"failure", "interactive", std::nullopt, std::nullopt,
                                              std::string(201, 'y')})["detail"].get<std::string>().size(),
            200u);
}

}  // namespace
}  // namespace velmor::auth
