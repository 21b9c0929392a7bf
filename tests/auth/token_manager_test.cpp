/*
 * Runs the token manager against a fake identity service, an in-memory secret store and a fake
 * clock, to fix where a token comes from and how a failure is reported. A token is taken from
 * memory while it has enough time left, then from the stored record, and otherwise from a refresh,
 * whose result is stored, kept in memory and told to the listeners. The fixture signs in at the
 * fake, and tests then change the stored expiry, drop the refresh token or make the token endpoint
 * fail. Sign-in must come before those changes, as it needs a working endpoint and writes the
 * record they edit.
 */
#include "auth/stored_tokens.h"
#include "support/temp_home.h"
#include "auth/token_manager.h"
#include "secrets/memory_store.h"
#include "support/fake_clock.h"
#include "support/fake_identity.h"

#include <gtest/gtest.h>

#include <mutex>

namespace velmor::auth {
namespace {

// The TokenError a failed token answer carries.
std::optional<TokenError::Kind> kind_of(const TokenResult& token) {
  // Success and an error without a TokenError both give nullopt, so comparing the result with a
  // kind fails the test in either case instead of reading through a null pointer.
  if (token.ok()) return std::nullopt;
  const TokenError* why = token.error().payload<TokenError>();
  return why ? std::optional(why->kind()) : std::nullopt;
}

// Writes what it hears into a log shared with other listeners, each entry led by its own name, so
// the order between listeners can be checked too. Log and mutex are held by reference and must be
// alive whenever a callback runs.
class RecordingListener final : public TokenListener {
 public:
  RecordingListener(std::string name, std::vector<std::string>& log, std::mutex& mu)
      : name_(std::move(name)), log_(log), mu_(mu) {}
  void on_token_updated(const std::string& token) override {
    std::lock_guard lock(mu_);
    log_.push_back(name_ + ":" + token);
  }
  void on_token_cleared() override {
    std::lock_guard lock(mu_);
    log_.push_back(name_ + ":cleared");
  }
  std::string name() const override { return name_; }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  std::mutex& mu_;
};

class TokenManagerTest : public ::testing::Test {
 protected:
  TokenManagerTest() : manager_(kRefreshBufferSeconds, clock_) {
    // The environment ties settings, store and clock to the fakes. The account signed in below
    // belongs to the one allowed domain.
    env_.settings = fake_.settings(9898);
    env_.settings.default_tenant.allowed_domains = {"brenlow.example"};
    env_.secrets = &store_;
    env_.clock = &clock_;
    fake_.set_account(testing::fake_account("ana@brenlow.example"));
    // Registration order matters: tests expect "first" to hear each event before "second".
    manager_.add_listener(std::make_shared<RecordingListener>("first", heard_, mu_));
    manager_.add_listener(std::make_shared<RecordingListener>("second", heard_, mu_));
  }

  core::Instant now() const { return core::Instant(clock_.system_now()); }

  // A real sign-in at the fake, its grant stored; answers the client.
  MicrosoftAuthClient signed_in_client() {
    // The steps depend on each other: the URL leads to the fake's answer, whose code and state are
    // then exchanged for a grant. Storing the grant leaves the record in store_ that
    // set_stored_expiry later edits.
    auto c = MicrosoftAuthClient::new_default(env_);
    EXPECT_TRUE(c.ok());
    auto url = c->get_auth_url(std::nullopt);
    auto auth = fake_.authorize(*url);
    auto grant = c->exchange_code(auth.code, auth.state);
    EXPECT_TRUE(grant.ok());
    EXPECT_TRUE(c->store_grant(*grant).ok());
    return *c;
  }

  // Rewrites the expiry of the stored record and can drop its refresh token, leaving the other
  // fields as they were. A record must already exist, so sign in first. A failed ASSERT here
  // leaves only this helper; the calling test goes on.
  void set_stored_expiry(std::optional<std::int64_t> expires_at, bool keep_refresh = true) {
    auto stored = keychain_read_tokens(store_, kServiceName);
    ASSERT_TRUE(stored.ok());
    stored->expires_at = expires_at;
    if (!keep_refresh) stored->refresh_token.reset();
    ASSERT_TRUE(keychain_store_tokens(store_, kServiceName, *stored).ok());
  }

  std::vector<std::string> heard() {
    // The copy is made under the lock the listeners take, so callers compare a snapshot that
    // cannot change under them.
    std::lock_guard lock(mu_);
    return heard_;
  }

  testing::FakeIdentity fake_;
  secrets::MemorySecretStore store_;
  testing::FakeClock clock_;
  AuthEnv env_;
  TokenManager manager_;
  std::mutex mu_;
  std::vector<std::string> heard_;
};

TEST_F(TokenManagerTest, CachedTokenIsUsedUntilTheBuffer) {
  struct Case {
    int seconds_left;
    bool from_memory;
  };
  // The buffer edge counts as expiring: with 301 seconds left the cached token is used, with 300
  // it no longer is. The call still succeeds in the last two cases, because the sign-in left a
  // usable grant in the store.
  for (const Case c : {Case{301, true}, Case{300, false}, Case{-5, false}}) {
    SCOPED_TRACE(c.seconds_left);
    // A new manager for each case, so no token cached by the case before can answer.
    TokenManager manager(kRefreshBufferSeconds, clock_);
    manager.set_auth_client(signed_in_client());
    manager.update_cached_token("in-memory", now() + std::chrono::seconds(c.seconds_left));
    auto token = manager.get_token();
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(token.value() == "in-memory", c.from_memory);
  }
}

TEST_F(TokenManagerTest, StoredRecordWithoutExpiryCountsForAnHour) {
  manager_.set_auth_client(signed_in_client());
  set_stored_expiry(std::nullopt);
  const std::string stored = keychain_read_tokens(store_, kServiceName)->access_token;
  EXPECT_EQ(manager_.get_token().value(), stored);
  EXPECT_TRUE(heard().empty());  // loading from the store tells nobody

  // With the record gone, only memory can answer from here on.
  ASSERT_TRUE(keychain_delete_tokens(store_, kServiceName).ok());
  // Without an expiry the token counts as good for 3600 seconds. After 3299 it has 301 left and is
  // still served; one second later it has 300, falls inside the buffer, and the manager turns to
  // the store, where nothing is left.
  clock_.advance(std::chrono::seconds(3299));
  EXPECT_EQ(manager_.get_token().value(), stored);  // still from memory
  clock_.advance(std::chrono::seconds(1));
  auto gone = manager_.get_token();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(kind_of(gone), TokenError::Kind::StorageError);
  EXPECT_EQ(gone.error().message().rfind("Failed to retrieve tokens: Failed to retrieve token from keychain: ", 0), 0u);
}

TEST_F(TokenManagerTest, ExpiringStoredTokenIsRefreshedAndListenersHear) {
  manager_.set_auth_client(signed_in_client());
  // Exactly 300 seconds left is already inside the buffer, so the stored token must be refreshed
  // rather than returned.
  set_stored_expiry(now().unix_seconds() + 300);
  auto token = manager_.get_token();
  ASSERT_TRUE(token.ok()) << token.error().message();
  // Taken after get_token, so the last entry is the token the refresh produced, and the size
  // serves as the mark for the later call.
  const auto issued = fake_.issued_access_tokens();
  EXPECT_EQ(token.value(), issued.back());
  EXPECT_EQ(fake_.token_requests().back().at("grant_type"), "refresh_token");
  EXPECT_EQ(heard(), (std::vector<std::string>{"first:" + token.value(), "second:" + token.value()}));
  EXPECT_EQ(keychain_read_tokens(store_, kServiceName)->access_token, token.value());

  // Now answered from memory until the new token nears its end.
  EXPECT_EQ(manager_.get_token().value(), token.value());
  // An unchanged count shows that the second call did not reach the token endpoint.
  EXPECT_EQ(fake_.issued_access_tokens().size(), issued.size());
  // The model clients see the same token.
  EXPECT_EQ(*manager_.get_access_token(), token.value());
}

TEST_F(TokenManagerTest, FailuresAndTheirTexts) {
  struct Case {
    const char* name;
    bool client;
    bool refresh_token;
    bool force;
    const char* text;
  };
  // A missing client is reported differently by the two calls: get_token asks the user to sign in,
  // while force_refresh names the missing client. With a client but no refresh token, the session
  // counts as expired.
  const Case cases[] = {
      {"no client", false, true, false, "User not authenticated. Please sign in with Microsoft."},
      {"no client, refresh", false, true, true, "Auth client not initialized"},
      {"no refresh token", true, false, false, "Session expired. Please sign in again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenManager manager(kRefreshBufferSeconds, clock_);
    // Signs in for every case, since the stored record is needed even where the manager is never
    // given the client.
    MicrosoftAuthClient client = signed_in_client();
    // Ten seconds left is inside the buffer, so the stored access token cannot simply be returned
    // and the case reaches its failure.
    set_stored_expiry(now().unix_seconds() + 10, c.refresh_token);
    if (c.client) manager.set_auth_client(client);
    auto token = c.force ? manager.force_refresh() : manager.get_token();
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().message(), c.text);
    EXPECT_EQ(manager.get_access_token().ok(), false);
    // The general form keeps the typed error under the same text, through
    // the contexts later layers add.
    const velmor::core::Error general = token.error().context("Failed to get token");
    EXPECT_EQ(general.full_message(), std::string("Failed to get token: ") + c.text);
    ASSERT_NE(general.payload<TokenError>(), nullptr);
    EXPECT_EQ(general.payload<TokenError>()->kind(), kind_of(token));
  }
}

TEST_F(TokenManagerTest, FailedRefreshKeepsTheCachedToken) {
  manager_.set_auth_client(signed_in_client());
  // Memory and store both have 100 seconds left, under the buffer, so neither can answer and the
  // failing refresh decides the result.
  manager_.update_cached_token("old", now() + std::chrono::seconds(100));
  set_stored_expiry(now().unix_seconds() + 100);
  fake_.fail_token_requests(500, "down");
  auto token = manager_.get_token();
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().message(), "Failed to refresh token: Token refresh failed (500): down");
  fake_.fail_token_requests(std::nullopt);
  manager_.set_auth_client(std::nullopt);
  // has_token reports that a token is cached, not that get_token would hand it out: the cached one
  // is still inside the buffer, so without a client the next call fails.
  EXPECT_TRUE(manager_.has_token());
  EXPECT_EQ(kind_of(manager_.get_token()), TokenError::Kind::NotAuthenticated);
}

// Only the identity platform's refusal of the stored refresh token ends the
// session; a service that cannot answer leaves it.
TEST_F(TokenManagerTest, ARefusedRefreshTellsTheSessionOnce) {
  struct Case {
    const char* name;
    bool refused;  // else the token endpoint fails with 503
    TokenError::Kind kind;
    int told;
  };
  const Case cases[] = {
      {"refused", true, TokenError::Kind::SessionExpired, 1},
      {"service failing", false, TokenError::Kind::RefreshFailed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by the cases, and the sign-in below needs a token endpoint that works.
    fake_.fail_token_requests(std::nullopt);
    TokenManager manager(kRefreshBufferSeconds, clock_);
    int told = 0;
    manager.set_session_refused_handler([&] { ++told; });
    manager.set_auth_client(signed_in_client());
    // Comes after the sign-in, which uses the same endpoint and obtains the refresh token that is
    // revoked here.
    if (c.refused)
      fake_.revoke_refresh_tokens();
    else
      fake_.fail_token_requests(503, "busy");
    auto token = manager.force_refresh();
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(kind_of(token), c.kind);
    EXPECT_EQ(told, c.told);
    // The identity platform's answer stays under the token's error as data.
    const TokenError* why = token.error().payload<TokenError>();
    ASSERT_NE(why, nullptr);
    ASSERT_NE(why->cause(), nullptr);
    // The status explains the kind: a 400 for the revoked token ends the session and calls the
    // handler once, while a 503 is only a failed refresh and does not call it.
    EXPECT_EQ(why->cause()->http_status(), c.refused ? std::optional<int>(400) : std::optional<int>(503));
  }
}

TEST_F(TokenManagerTest, UpdateAndInvalidateTellListenersInOrder) {
  manager_.update_cached_token("t1", now() + std::chrono::hours(1));
  manager_.invalidate();
  EXPECT_FALSE(manager_.has_token());
  // Both listeners hear the update before either hears the clearing.
  EXPECT_EQ(heard(), (std::vector<std::string>{"first:t1", "second:t1", "first:cleared", "second:cleared"}));
  // The limit is inclusive: 300 seconds ahead counts as expiring, 301 does not, and neither does a
  // missing expiry.
  EXPECT_TRUE(token_expires_within_300s(now().unix_seconds() + 300, now()));
  EXPECT_FALSE(token_expires_within_300s(now().unix_seconds() + 301, now()));
  EXPECT_FALSE(token_expires_within_300s(std::nullopt, now()));
}

}  // namespace
}  // namespace velmor::auth
