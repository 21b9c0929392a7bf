#include "auth/sign_in_fixture.h"
#include "remote_config/refresh.h"
#include "remote_config/remote_config_fixture.h"
#include "remote_config/session.h"
#include "support/event_recorder.h"
#include "support/fake_clock.h"

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <chrono>
#include <thread>

namespace velmor::remote_config {
namespace {

using nlohmann::json;
using std::chrono::seconds;

TEST(BackoffTest, WaitsGrowThenStay) {
  const std::pair<std::uint64_t, int> table[] = {{0, 30},  {1, 60},   {2, 120},  {3, 300},
                                                 {4, 900}, {5, 1800}, {6, 1800}, {UINT64_MAX, 1800}};
  for (const auto& [attempt, wait] : table) EXPECT_EQ(backoff_wait(attempt), seconds(wait)) << attempt;
}

// Polls (in real time, briefly) until `pred` holds.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

class RefreshTest : public testing::RemoteConfigFixture {
 public:
  RefreshTest() : pool_(core::TaskPoolOptions{2, 4}) {
    // The back end fails while `failing_` is set, else answers a new document.
    server_.on("GET", "/v1/config", [this](const testing::FakeHttpRequest&) {
      if (failing_) return testing::FakeHttpResponse::text(503, "down");
      return testing::FakeHttpResponse::json(
          200, testing::config_document(json::array({testing::published("modelo-prueba-1")})).dump());
    });
    service_ = std::make_unique<RemoteConfigService>(handles_, events_, pool_, clock_);
  }
  ~RefreshTest() override { service_.reset(); }

  // Waits until the loop sleeps and answers how long it sleeps.
  seconds sleeping_for() {
    EXPECT_TRUE(clock_.wait_for_waiters(1));
    const auto deadline = clock_.next_deadline();
    EXPECT_TRUE(deadline);
    return std::chrono::duration_cast<seconds>(*deadline - clock_.now());
  }

  testing::FakeClock clock_;
  core::TaskPool pool_;
  testing::EventRecorder events_;
  std::atomic<bool> failing_{true};
  std::unique_ptr<RemoteConfigService> service_;
};

TEST_F(RefreshTest, BackOffUnderFailuresAndResetAfterSuccess) {
  handles_.state->set_etag(std::string("\"stale\""));
  service_->start_remote_config_refresh();
  const int waits[] = {30, 60, 120, 300, 900, 1800, 1800};
  for (int expected : waits) {
    const seconds wait = sleeping_for();
    EXPECT_EQ(wait, seconds(expected));
    if (expected == waits[6] && server_.request_count() == 7) failing_ = false;  // the next fetch succeeds
    clock_.advance(wait);
  }
  // The first fetch of the loop carried no tag.
  EXPECT_FALSE(server_.requests().front().header("If-None-Match"));

  EXPECT_EQ(sleeping_for(), seconds(1800));
  EXPECT_EQ(events_.payloads(kSystemModelsUpdatedEvent).size(), 1u);
  EXPECT_EQ(events_.payloads(kSystemModelsUpdatedEvent)[0], nullptr);
  failing_ = true;
  clock_.advance(seconds(1800));
  EXPECT_EQ(sleeping_for(), seconds(30));
  EXPECT_EQ(server_.request_count(), 9u);
}

TEST_F(RefreshTest, NewerSignInOrSignOutEndsTheLoop) {
  service_->start_remote_config_refresh();
  EXPECT_EQ(sleeping_for(), seconds(30));
  EXPECT_EQ(server_.request_count(), 1u);

  // A second sign-in: the old loop leaves without fetching, the new one fetches at once.
  service_->on_signed_in();
  EXPECT_TRUE(eventually([&] { return server_.request_count() == 2 && clock_.waiters() == 1; }));
  EXPECT_EQ(sleeping_for(), seconds(30));
  EXPECT_EQ(service_->login_generation(), 2u);

  handles_.state->set_feature_flags({{"voice", true}});
  handles_.state->set_etag(std::string("\"t\""));
  service_->on_signed_out();
  EXPECT_EQ(service_->login_generation(), 3u);
  EXPECT_EQ(service_->get_feature_flags(), json::object());
  EXPECT_FALSE(handles_.state->etag());
  clock_.advance(seconds(3600));
  service_.reset();  // waits for the loop, which has ended
  EXPECT_EQ(server_.request_count(), 2u);
}

// The application's end ends a loop in the middle of its wait, so a quit never
// waits for the next fetch; a session started after it starts none.
TEST_F(RefreshTest, TheApplicationsEndEndsTheLoop) {
  core::CancellationToken quit;
  service_ = std::make_unique<RemoteConfigService>(handles_, events_, pool_, clock_, quit);
  service_->start_remote_config_refresh();
  EXPECT_EQ(sleeping_for(), seconds(30));
  quit.cancel();
  EXPECT_TRUE(eventually([&] { return clock_.waiters() == 0; }));
  service_->on_signed_in();
  service_.reset();  // waits for both loops, which have ended
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(RefreshTest, NoBackendNoLoop) {
  change([](config::AppConfig& c) { c.backend_url.clear(); });
  handles_.state->set_etag(std::string("\"kept\""));
  service_->start_remote_config_refresh();
  service_.reset();
  EXPECT_EQ(handles_.state->etag(), "\"kept\"");
  EXPECT_EQ(server_.request_count(), 0u);
}

// The application's quit ends the loop whatever the back end does: refused
// connections (the loop is then between retries) or a server that accepts
// and never answers (the loop is then inside its fetch).
TEST(RefreshQuitTest, QuitEndsTheLoopWhenTheBackEndCannotBeReached) {
  enum class BackEnd { Closed, Silent };
  for (const BackEnd kind : {BackEnd::Closed, BackEnd::Silent}) {
    SCOPED_TRACE(kind == BackEnd::Closed ? "closed port" : "silent port");
    testing::RemoteConfigWorld world;
    world.server_.on("GET", "/v1/config", [](const testing::FakeHttpRequest&) {
      testing::FakeHttpResponse never;
      never.delay = std::chrono::hours(1);
      return never;
    });
    if (kind == BackEnd::Closed) {
      const std::string closed = fmt::format("http://127.0.0.1:{}/", testing::unused_loopback_port());
      world.change([&](config::AppConfig& c) { c.backend_url = closed; });
    }
    // Longer than any test: only the quit can end the fetch.
    world.handles_.request_timeout = std::chrono::hours(1);
    testing::FakeClock clock;
    core::TaskPool pool(core::TaskPoolOptions{2, 4});
    testing::EventRecorder events;
    core::CancellationToken quit;
    auto service = std::make_unique<RemoteConfigService>(world.handles_, events, pool, clock, quit);
    service->start_remote_config_refresh();
    if (kind == BackEnd::Closed) EXPECT_TRUE(clock.wait_for_waiters(1));  // between retries
    else EXPECT_TRUE(eventually([&] { return world.server_.request_count() == 1; }));  // inside the fetch

    quit.cancel();
    // The process's end waits for the pool's threads, the loop's among them,
    // while the service itself stays: a liveness bound, not a speed goal.
    auto ended = std::async(std::launch::async, [&] { pool.shutdown(); });
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    if (ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      service.reset();  // lets a loop that ignored the quit go, so the case can end
      world.server_.stop();
    }
    ended.wait();
    EXPECT_EQ(world.server_.request_count(), kind == BackEnd::Closed ? 0u : 1u);
    service.reset();
  }
}

TEST_F(RefreshTest, RefetchTellsTheWindowOnlyOfNewDocuments) {
  server_.on("GET", "/v1/config", [](const testing::FakeHttpRequest& r) {
    if (r.header("If-None-Match") == "\"v1\"") return testing::FakeHttpResponse::text(304, "");
    auto res = testing::FakeHttpResponse::json(200, testing::config_document(json::array()).dump());
    res.headers.emplace_back("ETag", "\"v1\"");
    return res;
  });
  EXPECT_TRUE(service_->refetch_system_models().ok());
  EXPECT_TRUE(service_->refetch_system_models().ok());
  EXPECT_EQ(events_.payloads(kSystemModelsUpdatedEvent).size(), 1u);
  EXPECT_EQ(service_->get_feature_flags(), (json{{"beta", false}, {"voice", true}}));

  failing_ = true;
  server_.on("GET", "/v1/config", [](const testing::FakeHttpRequest&) {
    return testing::FakeHttpResponse::text(500, "x");
  });
  auto failed = service_->refetch_system_models();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Failed to fetch remote config: Remote config error (500 Internal Server Error): x");
}

TEST_F(RefreshTest, SpeechCredentials) {
  struct Case {
    const char* name;
    std::optional<std::string> present;  // the key before the call
    json api_keys;                       // what the back end supplies
    const char* error;
    std::size_t requests;
  };
  const Case cases[] = {
      {"already there", "k", json{{"azure_speech_key", "new"}}, nullptr, 0},
      {"supplied", std::nullopt, json{{"azure_speech_key", "new"}}, nullptr, 1},
      {"not supplied", std::nullopt, json::object(), "No se pudieron obtener las credenciales de voz del servidor", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RemoteConfigWorld w;
    w.change([&](config::AppConfig& cfg) { cfg.advanced.api_endpoints.azure_speech_key = c.present.value_or(""); });
    w.serve(testing::config_document(json::array(), c.api_keys));
    testing::EventRecorder events;
    RemoteConfigService service(w.handles_, events, pool_, clock_);
    auto st = service.ensure_speech_credentials();
    if (c.error) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.error);
    } else {
      EXPECT_TRUE(st.ok()) << st.error().full_message();
    }
    EXPECT_EQ(w.server_.request_count(), c.requests);
  }
}

// The sign-in drives the loop: the signed-in user's token reaches the back
// end, and a sign-out stops the loop.
class SignInRefreshTest : public testing::SignInFixture {
 public:
  SignInRefreshTest() : SignInFixture(static_cast<std::uint16_t>(testing::unused_loopback_port())) {}
};

TEST_F(SignInRefreshTest, SignInStartsTheRefreshWithTheUsersToken) {
  testing::RemoteConfigWorld world;
  core::TaskPool pool(core::TaskPoolOptions{2, 4});
  testing::EventRecorder window;
  std::atomic<int> fetched{0};
  world.server_.on("GET", "/v1/config", [&](const testing::FakeHttpRequest& r) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + fake_.issued_access_tokens().back());
    ++fetched;
    return testing::FakeHttpResponse::json(
        200, testing::config_document(json::array({testing::published("modelo-prueba-1")})).dump());
  });
  world.handles_.tokens.reset();  // the sign-in's token manager takes its place
  world.handles_.make_backend_client = [](const config::AIModelEntry& entry, std::string_view,
                                          std::shared_ptr<llm_client::TokenProvider>) {
    return core::Result<llm_client::LlmClientPtr>(std::make_shared<testing::NamedClient>(entry.id));
  };
  auto session = make_session_services(env_, tokens_, world.handles_, window, {}, pool);
  std::shared_ptr<RemoteConfigService> remote = session.remote;
  std::shared_ptr<auth::SignInService> sign_in_service = session.sign_in;
  session = {};
  auto url = sign_in_service->start_microsoft_login("ana@brenlow.example");
  ASSERT_TRUE(url.ok());
  const testing::FakeAuthorization auth = fake_.authorize(*url);
  ASSERT_TRUE(sign_in_service->complete_microsoft_login(auth.code, auth.state).ok());
  // Fetched once, now sleeping beside the callback listener.
  ASSERT_TRUE(eventually([&] { return fetched == 1 && clock_.waiters() == 2; }));
  EXPECT_EQ(window.payloads(kSystemModelsUpdatedEvent).size(), 1u);
  EXPECT_EQ(remote->get_feature_flags()["voice"], true);

  sign_in_service->logout_microsoft();
  EXPECT_EQ(remote->get_feature_flags(), json::object());
  sign_in_service.reset();
  remote.reset();  // the loop has ended with the sign-out
  EXPECT_EQ(clock_.waiters(), 0u);
  EXPECT_EQ(fetched, 1);
}

}  // namespace
}  // namespace velmor::remote_config
