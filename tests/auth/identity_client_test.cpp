/*
 * Tests the sign-in client against a fake identity service, an in-memory secret store and a fake
 * clock. Most tests follow the real order of calls: get_auth_url makes a pending state, the fake's
 * authorize plays the browser, exchange_code trades the code for a grant, and store_grant or
 * fetch_user_profile uses that grant. The exchange does not save anything, so tests that look at
 * stored tokens must call store_grant first. The others change one part of the setup, such as the
 * domain, the keyring or the endpoint, and check which error comes back.
 */
#include "auth/identity_client.h"
#include "auth/stored_tokens.h"
#include "support/temp_home.h"
#include "secrets/memory_store.h"
#include "secrets/timed_store.h"
#include "support/fake_clock.h"
#include "support/fake_identity.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmor::auth {
namespace {

constexpr std::int64_t kWallStart = 1704067200;  // the fake clock's 2024-01-01T00:00:00Z

class IdentityClientTest : public ::testing::Test {
 protected:
  IdentityClientTest() {
    // The port given here reappears in the redirect address that the tests expect.
    env_.settings = fake_.settings(9898);
    allow_domain("brenlow.example");
    env_.secrets = &store_;
    env_.clock = &clock_;
    fake_.set_account(testing::fake_account("ana@brenlow.example"));
  }

  // Gives the secondary tenant another domain, so an account accepted in these tests is accepted
  // through the default tenant.
  void allow_domain(std::string domain) {
    env_.settings.default_tenant.allowed_domains = {std::move(domain)};
    env_.settings.secondary_tenant.allowed_domains = {"quellon.example"};
  }

  MicrosoftAuthClient client() {
    auto c = MicrosoftAuthClient::new_default(env_);
    // EXPECT is used because ASSERT returns without a value, which a function with a result does
    // not allow.
    EXPECT_TRUE(c.ok()) << c.error().full_message();
    return std::move(c).value();
  }

  // The browser step: a new authorization URL, signed in at the fake.
  testing::FakeAuthorization sign_in(MicrosoftAuthClient& c) {
    auto url = c.get_auth_url(std::nullopt);
    EXPECT_TRUE(url.ok());
    return fake_.authorize(*url);
  }

  testing::FakeIdentity fake_;
  secrets::MemorySecretStore store_;
  testing::FakeClock clock_;
  // Points at store_ and clock_, so it is declared after them and destroyed before them.
  AuthEnv env_;
};

TEST_F(IdentityClientTest, AuthorizationUrlCarriesTheFlowInOrder) {
  MicrosoftAuthClient c = client();
  auto url = c.get_auth_url(std::string("ana@brenlow.example"));
  ASSERT_TRUE(url.ok());
  const std::string prefix = env_.settings.default_tenant.authority + "/oauth2/v2.0/authorize?response_type=code&client_id=" +
                             env_.settings.default_tenant.client_id + "&state=";
  // rfind with position 0 matches only at the start, so this checks a prefix and, with it, the
  // order of the first parameters.
  ASSERT_EQ(url->rfind(prefix, 0), 0u) << *url;
  const auto params = testing::parse_form(url->substr(url->find('?') + 1));
  EXPECT_EQ(params.at("state"), c.pending_state().value());
  // 16 bytes give 22 characters in base64 without padding, and the 32 bytes of a SHA-256 digest
  // give the 43 of an S256 challenge.
  EXPECT_EQ(params.at("state").size(), 22u);
  EXPECT_EQ(params.at("code_challenge").size(), 43u);
  EXPECT_NE(url->find("&code_challenge_method=S256&redirect_uri=http%3A%2F%2Flocalhost%3A9898%2Fauth%2Fcallback"
                      "&scope=openid+profile+offline_access+User.Read+"),
            std::string::npos);
  // The hint comes last and is percent-encoded, with @ as %40.
  EXPECT_TRUE(url->ends_with("Files.Read.All&login_hint=ana%40brenlow.example")) << *url;
  EXPECT_EQ(url->find("prompt="), std::string::npos);

  // A second URL replaces the pending state.
  auto again = c.get_auth_url(std::nullopt);
  EXPECT_NE(testing::parse_form(again->substr(again->find('?') + 1)).at("state"), params.at("state"));
}

TEST_F(IdentityClientTest, ExchangeRequiresThePendingState) {
  struct Case {
    const char* name;
    bool start;                        // whether an authorization URL was made
    std::optional<std::string> state;  // "*" stands for the right one
    const char* error;
  };
  const Case cases[] = {
      {"no state", true, std::nullopt, "No state parameter provided - potential security issue"},
      {"no pending sign-in", false, "x", "No CSRF token found in session"},
      {"wrong state", true, "AAAAAAAAAAAAAAAAAAAAAA", "CSRF token mismatch - potential security issue"},
      {"right state", true, "*", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MicrosoftAuthClient c = client();
    testing::FakeAuthorization auth{"code-none", ""};
    if (tc.start) auth = sign_in(c);
    // The right state is known only after the sign-in, so the star is replaced here. An absent
    // state does not equal the star and is passed on as absent.
    const auto state = tc.state == "*" ? std::optional<std::string>(auth.state) : tc.state;
    auto grant = c.exchange_code(auth.code, state);
    if (tc.error) {
      ASSERT_FALSE(grant.ok());
      EXPECT_EQ(grant.error().message(), tc.error);
    } else {
      ASSERT_TRUE(grant.ok()) << grant.error().full_message();
      EXPECT_EQ(grant->answer.token_type, "Bearer");
    }
  }
  // The exchange itself stores nothing.
  EXPECT_TRUE(store_.items().empty());
}

TEST_F(IdentityClientTest, StoredGrantHasItsExpiryAndTenant) {
  struct Case {
    std::optional<std::uint64_t> lifetime;
    bool refresh;
    std::int64_t expires_at;
  };
  // The second row leaves out both the lifetime and the refresh token. An hour is then assumed,
  // which makes the expiry 1704067200 + 3600 = 1704070800, against 1704074400 for the first row.
  const Case cases[] = {{7200, true, kWallStart + 7200}, {std::nullopt, false, kWallStart + 3600}};
  for (const auto& tc : cases) {
    fake_.set_lifetime(tc.lifetime);
    fake_.set_refresh_tokens(tc.refresh, false);
    MicrosoftAuthClient c = client();
    auto auth = sign_in(c);
    auto grant = c.exchange_code(auth.code, auth.state);
    ASSERT_TRUE(grant.ok()) << grant.error().full_message();
    EXPECT_EQ(grant->answer.expires_in, tc.lifetime.value_or(3600));
    // Both rounds write the same entry, so the read below sees this round's grant only if the
    // store replaced the earlier one.
    ASSERT_TRUE(c.store_grant(*grant).ok());
    auto stored = keychain_read_tokens(store_, kServiceName);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->access_token, grant->answer.access_token);
    EXPECT_EQ(stored->refresh_token.has_value(), tc.refresh);
    EXPECT_EQ(stored->expires_at, tc.expires_at);
    EXPECT_EQ(stored->tenant_id, env_.settings.default_tenant.tenant_id);
  }
  // The last request is enough to check the form fields, among them the redirect address, which
  // has to match the one in the authorization URL.
  const auto requests = fake_.token_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().at("grant_type"), "authorization_code");
  EXPECT_EQ(requests.back().at("redirect_uri"), "http://localhost:9898/auth/callback");
}

TEST_F(IdentityClientTest, AGrantTheKeyringCannotKeepIsRefusedInSpanish) {
  MicrosoftAuthClient c = client();
  auto auth = sign_in(c);
  auto grant = c.exchange_code(auth.code, auth.state);
  ASSERT_TRUE(grant.ok()) << grant.error().full_message();
  constexpr const char* kRefused =
      "No se pudo completar el inicio de sesión: el llavero del sistema no está disponible para guardar la sesión";

  store_.fail_with(core::Error("no Secret Service", core::ErrorKind::Io));
  auto absent = c.store_grant(*grant);
  // Lifted right after the call, so that the steps that follow find a working store.
  store_.fail_with(std::nullopt);
  ASSERT_FALSE(absent.ok());
  // The user sees only the Spanish sentence; the technical cause stays in the full message.
  EXPECT_EQ(absent.error().message(), kRefused);
  EXPECT_NE(absent.error().full_message().find("no Secret Service"), std::string::npos);

  // A locked collection: the earlier session is neither read nor overwritten.
  ASSERT_TRUE(store_.set(kServiceName, kTokenAccount, "earlier").ok());
  store_.set_locked(true);
  auto locked = c.store_grant(*grant);
  store_.set_locked(false);
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().message(), kRefused);
  EXPECT_NE(locked.error().full_message().find("locked"), std::string::npos);
  // Read only after unlocking. The old value proves that the refused grant did not replace the
  // earlier session.
  EXPECT_EQ(store_.get(kServiceName, kTokenAccount).value_or(""), "earlier");

  // The keyring's prompt dismissed or left unanswered: the user is told to
  // try again and answer it, not that the keyring is missing.
  // Told apart by the mark the keyring layer sets, whatever its words say.
  struct Prompt {
    const char* name;
    core::Error failure;
    bool unanswered;
  };
  // The first three rows carry the mark, the third with its text changed. The last uses the same
  // words without the mark and must get the general refusal, which shows that no text is compared.
  const Prompt prompts[] = {
      {"Dismissed", secrets::prompt_not_answered("Secret Service store: the prompt was dismissed",
                                                 core::ErrorKind::Cancelled), true},
      {"LeftUnanswered", secrets::prompt_not_answered("Secret Service store: the prompt was not answered in time",
                                                      core::ErrorKind::Timeout), true},
      {"Reworded", secrets::prompt_not_answered("the keyring's window was closed", core::ErrorKind::Cancelled)
                       .reworded("Keyring refused"), true},
      {"OnlyTheWords", core::Error("Secret Service store: the prompt was dismissed", core::ErrorKind::Cancelled)
                           .context(std::string(secrets::kSecretPromptNotAnsweredText)), false},
  };
  for (const Prompt& p : prompts) {
    SCOPED_TRACE(p.name);
    store_.fail_with(p.failure);
    auto unanswered = c.store_grant(*grant);
    store_.fail_with(std::nullopt);
    ASSERT_FALSE(unanswered.ok());
    EXPECT_EQ(unanswered.error().message(),
              p.unanswered
                  ? "No se pudo completar el inicio de sesión: no se confirmó el llavero del sistema en la ventana "
                    "que se abrió, así que la sesión no se guardó. Inténtalo de nuevo."
                  : kRefused);
  }
}

// A failed exchange must not use up the pending state: once the service recovers, the same code
// and state succeed without a new trip through the browser.
TEST_F(IdentityClientTest, FailedExchangeKeepsThePendingSignIn) {
  MicrosoftAuthClient c = client();
  auto auth = sign_in(c);
  fake_.fail_token_requests(400, R"({"error":"invalid_grant"})");
  auto failed = c.exchange_code(auth.code, auth.state);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), R"(Token exchange failed (400): {"error":"invalid_grant"})");
  fake_.fail_token_requests(std::nullopt);
  EXPECT_TRUE(c.exchange_code(auth.code, auth.state).ok());
}

TEST_F(IdentityClientTest, RefreshKeepsOrReplacesTheRefreshToken) {
  // The first round has the service send no new refresh token, so the stored one must survive the
  // refresh. In the second a new one arrives and must replace it.
  for (bool rotate : {false, true}) {
    SCOPED_TRACE(rotate);
    fake_.set_refresh_tokens(true, rotate);
    MicrosoftAuthClient c = client();
    auto auth = sign_in(c);
    auto grant = c.exchange_code(auth.code, auth.state);
    ASSERT_TRUE(grant.ok());
    ASSERT_TRUE(c.store_grant(*grant).ok());
    // Moves time on so that the refreshed expiry differs from the stored one: in the first round
    // kWallStart + 3600 becomes kWallStart + 3700.
    clock_.advance(std::chrono::seconds(100));
    auto answer = c.refresh_access_token(*grant->refresh_token);
    ASSERT_TRUE(answer.ok()) << answer.error().full_message();
    auto stored = keychain_read_tokens(store_, kServiceName);
    EXPECT_EQ(stored->access_token, answer->access_token);
    // Reads as: the token is unchanged exactly when the service did not rotate it.
    EXPECT_EQ(stored->refresh_token == grant->refresh_token, !rotate);
    // Taken from the clock and not from kWallStart, because the clock runs on by 100 seconds in
    // each round.
    EXPECT_EQ(*stored->expires_at, core::Instant(clock_.system_now()).unix_seconds() + 3600);
    const auto last = fake_.token_requests().back();
    EXPECT_EQ(last.at("grant_type"), "refresh_token");
    EXPECT_FALSE(last.contains("scope"));
  }
  MicrosoftAuthClient c = client();
  // A token the service never issued leads to an error with the status in its text.
  auto refused = c.refresh_access_token("unknown");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("Token refresh failed (400): ", 0), 0u);
}

TEST_F(IdentityClientTest, ProfileFallbacksAndOptionalParts) {
  testing::FakeAccount account = testing::fake_account("ignored@brenlow.example");
  // Without mail the address comes from userPrincipalName, and without displayName the name
  // becomes "Usuario". The domain check then applies to the fallback address, which is why that
  // one uses the allowed domain.
  account.profile.erase("mail");
  account.profile.erase("displayName");
  account.profile["userPrincipalName"] = "upn@brenlow.example";
  account.photo.reset();
  account.manager_name.reset();
  fake_.set_account(account);
  MicrosoftAuthClient c = client();
  auto auth = sign_in(c);
  auto grant = c.exchange_code(auth.code, auth.state);
  ASSERT_TRUE(grant.ok());
  auto user = c.fetch_user_profile(grant->answer.access_token);
  ASSERT_TRUE(user.ok()) << user.error().full_message();
  EXPECT_EQ(user->email, "upn@brenlow.example");
  EXPECT_EQ(user->name, "Usuario");
  // A missing photo or manager leaves its field empty and does not fail the whole profile.
  EXPECT_FALSE(user->picture);
  EXPECT_FALSE(user->manager_name);
  EXPECT_EQ(c.current_user(), *user);
  // Pins the exact text, including the order of the keys, and shows that absent fields are written
  // as null instead of being left out.
  EXPECT_EQ(user_to_json(*user).dump(),
            R"({"id":"user-ignored@brenlow.example","email":"upn@brenlow.example","name":"Usuario","given_name":"Usuaria",)"
            R"("family_name":"Uno","picture":null,"job_title":"Docente","department":null,)"
            R"("office_location":null,"preferred_language":null,"manager_name":null})");
}

TEST_F(IdentityClientTest, ProfileWithPhotoAndManager) {
  MicrosoftAuthClient c = client();
  auto auth = sign_in(c);
  auto grant = c.exchange_code(auth.code, auth.state);
  auto user = c.fetch_user_profile(grant->answer.access_token);
  ASSERT_TRUE(user.ok());
  // The photo is delivered inside the profile as a data URL, so showing it needs no further
  // request.
  EXPECT_EQ(user->picture, "data:image/jpeg;base64,/9j/4GpwZWc=");
  EXPECT_EQ(user->manager_name, "Usuario Dos");
  EXPECT_EQ(user->name, "Usuaria Uno");
}

TEST_F(IdentityClientTest, RefusedDomainIsNotRecorded) {
  fake_.set_account(testing::fake_account("eve@elsewhere.test"));
  MicrosoftAuthClient c = client();
  auto auth = sign_in(c);
  auto grant = c.exchange_code(auth.code, auth.state);
  auto user = c.fetch_user_profile(grant->answer.access_token);
  ASSERT_FALSE(user.ok());
  // The error kind is what separates a refused domain from a failed request; the unknown token
  // below fails with another kind.
  EXPECT_TRUE(user.error().is(core::ErrorKind::InvalidInput));
  EXPECT_EQ(user.error().message(), access_denied_message("eve@elsewhere.test"));
  // The profile was fetched before the domain was refused, so this checks that it was not kept as
  // the current user.
  EXPECT_FALSE(c.current_user());

  auto bad_token = c.fetch_user_profile("nobody");
  ASSERT_FALSE(bad_token.ok());
  EXPECT_EQ(bad_token.error().message().rfind("Failed to fetch user profile: 401 - ", 0), 0u);
  EXPECT_FALSE(bad_token.error().is(core::ErrorKind::InvalidInput));
}

TEST_F(IdentityClientTest, CredentialsGoOnlyToSecureEndpoints) {
  TenantAuthConfig plain = env_.settings.default_tenant;
  plain.authority = "http://login.example.test/tenant";
  // A sign-in address without TLS is refused when the client is created, before any URL can be
  // made from it.
  auto refused = MicrosoftAuthClient::create(plain, env_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("Invalid auth URL: ", 0), 0u);

  // The profile address is checked later: the client is still created, and only the fetch, which
  // would send the token, is refused.
  env_.settings.graph_base = "http://graph.example.test/v1.0";
  MicrosoftAuthClient c = client();
  auto profile = c.fetch_user_profile("token");
  ASSERT_FALSE(profile.ok());
  EXPECT_EQ(profile.error().message().rfind("Failed to fetch user profile: refusing", 0), 0u);
}

TEST_F(IdentityClientTest, LogoutClearsTheSharedSessionAndTheStore) {
  MicrosoftAuthClient c = client();
  // Copies share one session. The copy sees the user that the original fetched, and its logout
  // clears the user and the pending state for both.
  MicrosoftAuthClient copy = c;
  auto auth = sign_in(c);
  auto grant = c.exchange_code(auth.code, auth.state);
  ASSERT_TRUE(c.store_grant(*grant).ok());
  ASSERT_TRUE(c.fetch_user_profile(grant->answer.access_token).ok());
  EXPECT_TRUE(copy.current_user());
  copy.logout();
  EXPECT_FALSE(c.current_user());
  EXPECT_FALSE(c.pending_state());
  EXPECT_TRUE(store_.items().empty());
  copy.logout();  // nothing stored: still fine
}

}  // namespace
}  // namespace velmor::auth
