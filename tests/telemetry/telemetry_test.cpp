// The telemetry queue and its batches against a fake back end on 127.0.0.1.

#include "telemetry/telemetry_client.h"

#include "config/app_config.h"
#include "core/time.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace telemetry = velmor::telemetry;
namespace core = velmor::core;
using velmor::testing::FakeClock;
using velmor::testing::FakeHttpRequest;
using velmor::testing::FakeHttpResponse;
using velmor::testing::FakeHttpServer;
using nlohmann::json;

namespace {

// Joins a client to a local server, a fake clock and a switchable sign-in. Tests change status and
// signed_in to choose how the next send turns out.
class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The status is read when a request arrives, so a test can change the answer after the handler
    // is registered.
    server.on("POST", "/v1/telemetry", [this](const FakeHttpRequest&) {
      return FakeHttpResponse::json(status.load(), "{}");
    });
  }

  // Builds a client with its own queue; the defaults describe a user with a saved address and
  // telemetry switched on.
  telemetry::TelemetryClientPtr make(std::string url, std::optional<std::string> email = "ana@edu.example",
                                     bool enabled = true) {
    telemetry::TelemetrySettings s;
    s.backend_url = std::move(url);
    s.app_version = "1.2.3";
    s.user_email = std::move(email);
    s.enabled = enabled;
    auto client = telemetry::TelemetryClient::create(
        std::move(s),
        [this]() -> core::Result<std::string> {
          if (!signed_in.load()) return core::Error("No auth client - user not authenticated");
          return std::string("tok-1");
        },
        clock);
    EXPECT_TRUE(client.ok()) << client.error().full_message();
    return *client;
  }
  telemetry::TelemetryClientPtr make() { return make(server.url()); }

  // Reduces events to their type names in queue order, so order and content are compared in one
  // step.
  static std::vector<std::string> types(const std::vector<telemetry::TelemetryEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.event_type);
    return out;
  }

  velmor::testing::TempHome home;
  // This start time appears in the batch test as "2025-03-04T10:00:00.250+00:00", milliseconds
  // included.
  FakeClock clock{std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::hours(10) +
                  std::chrono::milliseconds(250)};
  FakeHttpServer server;
  // Atomic because the server's handler and the token callback may run on other threads than the
  // test.
  std::atomic<int> status{200};
  std::atomic<bool> signed_in{true};
};

TEST_F(TelemetryTest, EmptyQueueSendsNothing) {
  auto client = make();
  telemetry::send_telemetry_batch(*client);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(TelemetryTest, BatchCarriesTokenEmailAndStampedEvents) {
  auto client = make(server.url("/"));  // a trailing "/" gives the same address
  // The "other" given here must not survive: the client's own os value replaces it, as the
  // expected body shows.
  telemetry::telemetry_enqueue(*client, "login", json{{"result", "success"}, {"os", "other"}});
  telemetry::telemetry_enqueue(*client, "integration_toggled", json{{"integration", "teams"}, {"enabled", true}});
  telemetry::send_telemetry_batch(*client);

  ASSERT_EQ(server.request_count(), 1u);
  const FakeHttpRequest req = server.requests().front();
  EXPECT_EQ(req.path, "/v1/telemetry");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(req.header("X-User-Email"), "ana@edu.example");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  // The whole body is compared as text. Property names come out sorted because plain json orders
  // its members, so the stamped app_version, arch and os are mixed with the event's own
  // properties.
  EXPECT_EQ(req.body,
            R"({"events":[{"event_type":"login","timestamp":"2025-03-04T10:00:00.250+00:00",)"
            R"("properties":{"app_version":"1.2.3","arch":")" +
                std::string(telemetry::platform_arch()) +
                R"(","os":"linux","result":"success"}},)"
                R"({"event_type":"integration_toggled","timestamp":"2025-03-04T10:00:00.250+00:00",)"
                R"("properties":{"app_version":"1.2.3","arch":")" +
                std::string(telemetry::platform_arch()) + R"(","enabled":true,"integration":"teams","os":"linux"}}]})");
  // A delivered batch leaves the queue, otherwise the next flush would send it twice.
  EXPECT_TRUE(client->queued_events().empty());
}

TEST_F(TelemetryTest, NoEmailHeaderWithoutSavedAddress) {
  // The second address contains a line break, which would start another header line if it were
  // sent. It is treated like a missing address: the header is left out, yet the batch still goes,
  // so two requests arrive.
  for (std::optional<std::string> email : {std::optional<std::string>(), std::optional<std::string>("a@b\r\nX: y")}) {
    auto client = make(server.url(), email);
    telemetry::telemetry_enqueue(*client, "app_launch", json::object());
    telemetry::send_telemetry_batch(*client);
  }
  ASSERT_EQ(server.request_count(), 2u);
  for (const auto& req : server.requests()) EXPECT_FALSE(req.header("X-User-Email").has_value());
}

TEST_F(TelemetryTest, UndeliveredBatchIsKeptForTheNextFlush) {
  // The requests field is the number of calls that reach the server. It is 0 without a sign-in,
  // because no request goes out without a token.
  struct Case {
    const char* name;
    int status;
    bool signed_in;
    bool unreachable;
    std::size_t requests;
  };
  const Case cases[] = {
      {"not signed in", 200, false, false, 0},
      {"rejected", 500, true, false, 1},
      {"unreachable", 200, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each case keeps the handler and the count of one case out of the next.
    FakeHttpServer local;
    std::atomic<int> hits{0};
    local.on("POST", "/v1/telemetry", [&](const FakeHttpRequest&) {
      ++hits;
      return FakeHttpResponse::json(c.status, "{}");
    });
    signed_in = c.signed_in;
    // An unused loopback port has no listener, so the connection itself fails and no HTTP status
    // comes back.
    auto client = make(c.unreachable ? "http://127.0.0.1:" + std::to_string(velmor::testing::unused_loopback_port())
                                     : local.url());
    telemetry::telemetry_enqueue(*client, "a", json::object());
    telemetry::telemetry_enqueue(*client, "b", json::object());
    telemetry::send_telemetry_batch(*client);
    EXPECT_EQ(static_cast<std::size_t>(hits.load()), c.requests);
    // The batch comes back complete and in its first order, whichever way the send failed.
    EXPECT_EQ(types(client->queued_events()), (std::vector<std::string>{"a", "b"}));

    // Once the back end takes it, the same batch leaves the queue.
    signed_in = true;
    if (!c.unreachable) {
      // Registering the same route again replaces the failing handler. The 204 shows that success
      // is not limited to status 200.
      local.on("POST", "/v1/telemetry", [&](const FakeHttpRequest&) { return FakeHttpResponse::json(204, ""); });
      telemetry::send_telemetry_batch(*client);
      EXPECT_TRUE(client->queued_events().empty());
    }
  }
}

TEST_F(TelemetryTest, QueueHoldsAtMost500Events) {
  auto client = make();
  // One more than the queue holds: adding e500 pushes out e0, so the oldest event is the one lost.
  for (int i = 0; i < 501; ++i) telemetry::telemetry_enqueue(*client, "e" + std::to_string(i), json::object());
  auto events = client->queued_events();
  ASSERT_EQ(events.size(), telemetry::kMaxQueuedEvents);
  EXPECT_EQ(events.front().event_type, "e1");
  EXPECT_EQ(events.back().event_type, "e500");
}

TEST_F(TelemetryTest, PutBackComesAfterNewEventsAndFillsOnlyTo500) {
  auto client = make();
  // Leaves room for exactly five events, so only half of the ten put back can fit.
  for (int i = 0; i < 495; ++i) telemetry::telemetry_enqueue(*client, "new", json::object());
  std::vector<telemetry::TelemetryEvent> batch;
  for (int i = 0; i < 10; ++i) batch.push_back({"old" + std::to_string(i), "t", json::object()});
  // Put-back events never displace newer ones. They fill positions 495 to 499 with old0 to old4,
  // and old5 to old9 are dropped.
  telemetry::telemetry_requeue(*client, batch);
  auto events = client->queued_events();
  ASSERT_EQ(events.size(), 500u);
  EXPECT_EQ(events[494].event_type, "new");
  EXPECT_EQ(events[495].event_type, "old0");
  EXPECT_EQ(events[499].event_type, "old4");
}

TEST_F(TelemetryTest, UserSwitchGatesQueueAndSending) {
  // While the switch is off, events are not queued at all, so nothing is waiting to go out when it
  // is turned on later.
  auto client = make(server.url(), "ana@edu.example", /*enabled=*/false);
  telemetry::telemetry_enqueue(*client, "app_launch", json::object());
  telemetry::send_telemetry_batch(*client);
  EXPECT_TRUE(client->queued_events().empty());
  EXPECT_EQ(server.request_count(), 0u);

  client->set_enabled(true);
  telemetry::telemetry_enqueue(*client, "login", json::object());
  EXPECT_EQ(client->queued_events().size(), 1u);

  // Switching off drops what was waiting, and a failed batch is not kept.
  client->set_enabled(false);
  EXPECT_TRUE(client->queued_events().empty());
  // Stands for a batch that was already being sent when the switch went off; putting it back must
  // not refill the queue.
  telemetry::telemetry_requeue(*client, {{"late", "t", json::object()}});
  EXPECT_TRUE(client->queued_events().empty());
}

TEST_F(TelemetryTest, FlushLoopSendsEveryMinuteOnTheClock) {
  auto client = make();
  telemetry::telemetry_enqueue(*client, "app_launch", json::object());
  core::CancellationToken stop;
  // The loop blocks until its token is cancelled, so it needs its own thread. The client and token
  // it refers to outlive it because of the join below.
  std::thread loop([&] { telemetry::telemetry_flush_loop(*client, stop); });

  // The loop must already be asleep on the fake clock before time moves; if it began its sleep
  // afterwards, the minute would be counted from a later start.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(server.request_count(), 0u);
  // Completes the 60 seconds. The polling that follows uses real time and gives up after about
  // four seconds, so a missing request fails the test instead of hanging it.
  clock.advance(std::chrono::seconds(1));
  // The flush runs on the loop's thread; once it has its answer the loop
  // sleeps on the clock again. Stopping earlier would abort the send.
  for (int i = 0; i < 2000 && server.request_count() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // Cancelling ends the loop's sleep, which lets the join return without the clock moving again.
  stop.cancel();
  loop.join();
  // Exactly one request shows that the cancelled sleep did not set off a further flush.
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(client->queued_events().empty());
}

TEST_F(TelemetryTest, AppCloseIsSentAtOnce) {
  auto client = make();
  // No flush is requested here. The call itself has to deliver the event before it returns, since
  // a closing app will not reach the next minute's flush.
  telemetry::track_app_close(*client, 42);
  ASSERT_EQ(server.request_count(), 1u);
  const json body = json::parse(server.requests().front().body);
  EXPECT_EQ(body["events"][0]["event_type"], "app_close");
  EXPECT_EQ(body["events"][0]["properties"]["session_duration_secs"], 42);
}

TEST_F(TelemetryTest, ConnectionErrorReasonKeeps200Characters) {
  auto client = make();
  std::string error;
  // Builds 300 characters in 600 bytes. A limit counted in bytes would keep only 100 of them, so
  // the expected 400 bytes prove that characters are counted.
  for (int i = 0; i < 300; ++i) error += "é";
  telemetry::track_mcp_connection_error(*client, "remoto", "auto_connect", error);
  const auto events = client->queued_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "mcp_connection_error");
  EXPECT_EQ(events[0].properties["reason"].get<std::string>().size(), 400u);  // 200 two-byte characters
  EXPECT_EQ(events[0].properties["level"], "error");
  EXPECT_EQ(events[0].properties["server"], "remoto");
  EXPECT_EQ(events[0].properties["source"], "auto_connect");
}

TEST_F(TelemetryTest, NonObjectPropertiesAreQueuedUnchanged) {
  auto client = make();
  // An array cannot take named members such as app_version, and json throws when indexed by name
  // on an array, so such properties skip the stamping.
  telemetry::telemetry_enqueue(*client, "x", json::array({1, 2}));
  EXPECT_EQ(client->queued_events().at(0).properties, json::array({1, 2}));
}

TEST(TelemetryBackendUrl, OnlyHttpsOrLoopback) {
  const std::pair<const char*, bool> cases[] = {
      {"https://api.edu.example", true},
      {"HTTPS://api.edu.example/base", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost", true},
      {"http://[::1]:9000/x", true},
      {"http://api.edu.example", false},
      {"http://127.0.0.1@evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"ftp://127.0.0.1", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(telemetry::check_backend_url(url).ok(), ok) << url;
}

TEST(TelemetryAppLaunch, PropertiesFollowTheConfiguration) {
  auto config = velmor::config::AppConfig::default_config();
  config.integrations.teams_enabled = true;
  // A single file is enough for local_files_configured to be true; the default configuration at
  // the end gives false.
  config.individual_files = {"/x/a.pdf"};
  // first_launch is the opposite of setup_complete, so false here must give true.
  const json p = telemetry::app_launch_properties(config, /*setup_complete=*/false);
  EXPECT_EQ(p["first_launch"], true);
  // All six integrations are listed even when off, so a disabled one is reported as false, not
  // left out.
  EXPECT_EQ(p["integrations"], (json{{"onedrive", false}, {"sharepoint", false}, {"teams", true},
                                     {"outlook", false}, {"onenote", false}, {"calendar", false}}));
  EXPECT_EQ(p["model_id"], config.ai_models.active_selection.model_entry_id);
  EXPECT_EQ(p["provider"], "AzureOpenAI");
  EXPECT_EQ(p["local_files_configured"], true);
  EXPECT_EQ(telemetry::app_launch_properties(velmor::config::AppConfig::default_config(), true)["local_files_configured"],
            false);
}

}  // namespace
