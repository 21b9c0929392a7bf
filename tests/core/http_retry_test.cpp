/*
 * Drives send_with_retry() against a local HTTP server and unused ports, with its pauses on a fake
 * clock and its warnings read back from the log file. The helper runs on a second thread while the
 * test waits for it to pause, compares the pause and moves the clock on. Together the tests fix
 * which failures are retried, how long the pauses are, what is logged and what the caller gets in
 * the end.
 */
#include "core/http_retry.h"

#include "logger/log_state.h"
#include "logger/logger.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <future>

namespace velmor::core {
namespace {

using core::ErrorKind;
using core::HttpRequest;
using core::HttpResponse;
using core::Result;
using ::testing::ElementsAre;
using testing::FakeHttpRequest;
using testing::FakeHttpResponse;
using namespace std::chrono_literals;

// Passed to the helper as its log module and used again by log_lines() as the filter, so both must
// use the same name.
constexpr const char* kModule = "graph_client";

class SendWithRetryTest : public ::testing::Test {
 protected:
  void SetUp() override { logger::reset_for_tests(); }
  void TearDown() override { logger::reset_for_tests(); }

  // Runs send_with_retry on another thread and plays the pauses on the fake
  // clock: each expected pause must be the one the helper waits for.
  Result<HttpResponse> run(HttpRequest request, std::vector<std::chrono::milliseconds> pauses,
                           const core::CancellationToken& token = core::CancellationToken::none()) {
    // The lambda refers to the caller's token and this fixture, which is fine because run() does
    // not return before the result is there. The request is moved in because it may hold a body
    // source that cannot be copied.
    auto pending = std::async(std::launch::async, [&, req = std::move(request)]() mutable {
      return send_with_retry(client, std::move(req), kModule, token, clock);
    });
    for (auto pause : pauses) {
      if (!clock.wait_for_waiters(1)) {
        ADD_FAILURE() << "no retry pause of " << pause.count() << "ms";
        break;
      }
      // The helper is blocked at this point, so its deadline minus the current fake time is
      // exactly the pause it asked for. Moving the clock by the expected pause then ends the wait.
      auto deadline = clock.next_deadline();
      EXPECT_TRUE(deadline.has_value());
      if (deadline) {
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock.now()), pause);
      }
      clock.advance(pause);
    }
    // Nobody moves the clock any more, so a pause beyond the expected list would keep this call
    // waiting.
    return pending.get();
  }

  // This module's log lines as (level, message).
  std::vector<std::pair<std::string, std::string>> log_lines() {
    std::vector<std::pair<std::string, std::string>> out;
    // If no log file exists the stream fails to open, the loop does not run and the result is
    // empty, which the tests read as nothing logged.
    std::ifstream in(logger::current_log_path());
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line);
      if (j.value("module", "") == kModule) out.emplace_back(j.value("level", ""), j.value("message", ""));
    }
    return out;
  }

  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (auto& [level, message] : log_lines()) {
      // Any line of this module at another level fails the test here, so callers need to compare
      // only the messages.
      EXPECT_EQ(level, "WARN");
      out.push_back(message);
    }
    return out;
  }

  testing::TempHome home;
  testing::FakeClock clock;
  testing::FakeHttpServer server;
  core::HttpClient client;
};

TEST_F(SendWithRetryTest, ErrorStatusIsReturnedWithoutRetry) {
  // A 503 is still a complete answer, so it comes back as a successful result. The request count
  // of one and the empty log show that it was not retried.
  server.on("GET", "/busy", [](const FakeHttpRequest&) { return FakeHttpResponse::text(503, "busy"); });
  auto r = run(HttpRequest("GET", server.url("/busy")), {});
  ASSERT_TRUE(r.ok()) << r.error().full_message();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "busy");
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(SendWithRetryTest, ConnectFailuresRetriedTwiceThenLastErrorReturned) {
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/x";
  // Two pauses mean three attempts. The pause doubles from 500ms to 1000ms, and the third failure
  // is returned without another pause or warning.
  auto r = run(HttpRequest("GET", url), {500ms, 1000ms});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Connect);

  const std::string error = "error sending request for url (" + url + "): could not connect: Connection refused";
  EXPECT_EQ(r.error().full_message(), error);
  EXPECT_THAT(warnings(), ElementsAre("Transient network error: " + error + ". Retry 1/2 in 500ms",
                                      "Transient network error: " + error + ". Retry 2/2 in 1000ms"));
}

TEST_F(SendWithRetryTest, TimeoutThenSuccess) {
  std::atomic<int> calls{0};
  server.on("POST", "/t", [&](const FakeHttpRequest& req) {
    FakeHttpResponse r = FakeHttpResponse::text(200, "second " + req.body);
    // The first answer is held back far beyond the 200ms request limit, so attempt one times out.
    // The counter is then 1, and attempt two is answered at once.
    if (calls++ == 0) r.delay = 30s;  // ended when the server stops
    return r;
  });
  HttpRequest req("POST", server.url("/t"));
  req.body = "payload";
  req.timeout = 200ms;  // curl's own limit, in real time
  // Only the request limit runs in real time; the 500ms pause passes on the fake clock.
  auto r = run(std::move(req), {500ms});
  ASSERT_TRUE(r.ok()) << r.error().full_message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "second payload");  // the copy carried the body
  EXPECT_THAT(warnings(), ElementsAre("Transient network error: error sending request for url (" +
                                      server.url("/t") + "): operation timed out. Retry 1/2 in 500ms"));
}

class FailingSource : public core::HttpBodySource {
 public:
  // Nothing listens on the port, so the request fails while connecting and this error does not
  // surface. The test therefore expects Connect.
  core::Result<std::size_t> read(std::span<char>) override { return core::Error("unreadable"); }
};

TEST_F(SendWithRetryTest, ReturnedAtOnceWithoutWarning) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/x";
  struct Case {
    const char* name;
    // A factory and not a stored request, because a request that owns a body source can be neither
    // copied nor moved out of the const table.
    std::function<HttpRequest()> make;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"streamed body cannot be copied",
       [&] {
         HttpRequest r("POST", closed);
         // A connect failure is normally retried, but the source is held by a unique_ptr, so no
         // second copy of the request can be made and the first error is returned at once.
         r.body_source = std::make_unique<FailingSource>();
         return r;
       },
       ErrorKind::Connect},
      {"not a transient error", [] { return HttpRequest("GET", "ftp://127.0.0.1/x"); }, ErrorKind::Other},
  };
  for (const Case& c : cases) {
    auto r = run(c.make(), {});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().full_message();
  }
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(SendWithRetryTest, CancellationEndsThePause) {
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/x";
  core::CancellationToken token;
  // Does not use run(), which would move the clock and so end the pause in the normal way.
  auto pending = std::async(std::launch::async, [&] {
    return send_with_retry(client, HttpRequest("GET", url), kModule, token, clock);
  });
  // The first attempt has failed and its warning is written before the pause begins. Cancelling
  // now must give Cancelled and not the earlier Connect error, and the single warning shows that
  // no second failure followed.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  token.cancel();
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(warnings().size(), 1u);
}

}  // namespace
}  // namespace velmor::core
