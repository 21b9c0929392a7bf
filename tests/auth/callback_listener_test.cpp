/*
 * Tests the local listener that receives the browser's redirect at the end of a sign-in. The first
 * two tests call the query parser and the request answerer directly, without a socket. The
 * ListenerTest fixture starts real listeners on an unused loopback port, sends them HTTP requests
 * and reads the outcome from the recorded events. Its fake clock drives the listener's lifetime,
 * so no test waits minutes for it to pass.
 */
#include "auth/callback_listener.h"
#include "support/temp_home.h"
#include "core/http_client.h"
#include "support/event_recorder.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace velmor::auth {
namespace {

constexpr std::string_view kState = "S7a9-pending_state_xyz";

TEST(CallbackQueryTest, DecodingRules) {
  // Covers the odd pieces in one string: plus and %20 both become spaces, a broken escape such as
  // %zz stays as it is, a second equals sign ends the value, and a piece with no equals sign is
  // dropped while "a2=" is kept as empty.
  const auto p = parse_callback_query("a=x+y%20z&b=%C3%B1&c=50%zz&d=1=2&flag&a2=&b=again");
  EXPECT_EQ(p.at("a"), "x y z");
  EXPECT_EQ(p.at("b"), "again");  // a later piece replaces an earlier one
  EXPECT_EQ(p.at("c"), "50%zz");
  EXPECT_EQ(p.at("d"), "1");
  EXPECT_EQ(p.at("a2"), "");
  EXPECT_FALSE(p.contains("flag"));
  // The byte FF cannot occur in UTF-8, so it comes out as U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(parse_callback_query("n=%C3%B1%FF").at("n"), "ñ\xEF\xBF\xBD");
}

TEST(CallbackAnswerTest, TableOfRequests) {
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    int status;
    bool completes;
    const char* body_part;
  };
  const std::string s = "&state=" + std::string(kState);
  // The status alone does not tell whether the sign-in is over: an error callback answers 400 and
  // completes it, while a request with the right state but neither code nor error answers 200 and
  // does not. A missing or wrong state looks the same as an unknown path.
  const Case cases[] = {
      {"favicon", "GET", "/favicon.ico", 404, false, "Not Found"},
      {"other method", "POST", "/auth/callback?code=c" + s, 404, false, "Not Found"},
      {"longer path", "GET", "/auth/callbackx?code=c" + s, 404, false, "Not Found"},
      {"no query", "GET", "/auth/callback", 404, false, "Not Found"},
      {"no state", "GET", "/auth/callback?code=c", 404, false, "Not Found"},
      {"wrong state", "GET", "/auth/callback?code=c&state=other", 404, false, "Not Found"},
      {"code", "GET", "/auth/callback?code=c" + s, 200, true, "¡Autenticación exitosa!"},
      {"error", "GET", "/auth/callback?error=access_denied" + s, 400, true, "No se proporcionó descripción del error."},
      {"markup in description", "GET", "/auth/callback?error=e&error_description=%3Cb%3Ehi%3C%2Fb%3E" + s, 400, true,
       "&lt;b&gt;hi&lt;/b&gt;"},
      {"neither", "GET", "/auth/callback?x=1" + s, 200, false, "Callback inesperado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CallbackAnswer a = answer_callback_request(c.method, c.target, kState);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.completes, c.completes);
    // An event exists exactly when the request completes the sign-in.
    EXPECT_EQ(a.event.has_value(), c.completes);
    EXPECT_NE(a.body.find(c.body_part), std::string::npos) << a.body.substr(0, 200);
    // The description comes from the URL, so its markup must never reach the page unescaped.
    EXPECT_EQ(a.body.find("<b>hi"), std::string::npos);
  }
  const auto code = answer_callback_request("GET", "/auth/callback?code=abc" + s, kState);
  EXPECT_EQ(code.event->dump(), fmt::format(R"({{"code":"abc","state":"{}"}})", kState));
  EXPECT_EQ(code.content_type, "text/html; charset=utf-8");
  EXPECT_NE(code.body.find("alt=\"Brenlow de Halvard\""), std::string::npos);
  const auto error = answer_callback_request("GET", "/auth/callback?error=e" + s, kState);
  // The event carries null for a missing description, whereas the page shows a Spanish sentence in
  // its place.
  EXPECT_EQ(error.event->dump(), R"({"error":"e","error_description":null})");
  // Without a pending state nothing is accepted.
  EXPECT_EQ(answer_callback_request("GET", "/auth/callback?code=c&state=", "").status, 404);
}

class ListenerTest : public ::testing::Test {
 protected:
  ListenerTest() : port_(static_cast<std::uint16_t>(testing::unused_loopback_port())) {
    core::HttpClientOptions o;
    o.connect_timeout = std::chrono::milliseconds(2000);
    o.timeout = std::chrono::milliseconds(5000);
    http_ = core::HttpClient(o);
  }

  std::unique_ptr<CallbackListener> start() {
    CallbackListenerOptions options;
    options.port = port_;
    options.clock = &clock_;
    auto listener = CallbackListener::start(std::string(kState), events_, options);
    // One address is enough, because a machine may lack IPv6. EXPECT is used since ASSERT cannot
    // return from a function with a result.
    EXPECT_GE(listener->bound_count(), 1);
    return listener;
  }

  core::Result<core::HttpResponse> get(std::string_view target, std::string_view host = "127.0.0.1") {
    return http_.send(core::HttpRequest("GET", fmt::format("http://{}:{}{}", host, port_, target)));
  }

  std::uint16_t port_;
  testing::FakeClock clock_;
  testing::EventRecorder events_;
  core::HttpClient http_;
};

TEST_F(ListenerTest, ProbesDoNotUseUpTheListener) {
  auto listener = start();
  // Each of these must leave the listener open, or a stray browser request would end the sign-in
  // before the real callback.
  for (std::string target : {"/favicon.ico", "/auth/callback", "/auth/callback?code=x&state=wrong"}) {
    auto r = get(target);
    ASSERT_TRUE(r.ok()) << r.error().full_message();
    EXPECT_EQ(r->status, 404) << target;
  }
  EXPECT_TRUE(events_.events().empty());

  auto r = get(fmt::format("/auth/callback?code=the-code&state={}", kState));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("Autenticación Exitosa - Velmor"), std::string::npos);
  const auto payloads = events_.payloads(kOAuthCallbackEvent);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0]["code"], "the-code");
  EXPECT_EQ(payloads[0]["state"], kState);

  // The valid callback closes both addresses.
  ASSERT_TRUE(listener->wait_closed(std::chrono::seconds(5)));
  EXPECT_FALSE(get("/auth/callback").ok());
}

TEST_F(ListenerTest, ErrorCallbackOverIpv6WhenAvailable) {
  auto listener = start();
  // Two bound addresses mean that IPv6 loopback is there too; otherwise the test falls back to
  // IPv4.
  const std::string_view host = listener->bound_count() == 2 ? "[::1]" : "127.0.0.1";
  auto r = get(fmt::format("/auth/callback?error=access_denied&error_description=User+cancelled&state={}", kState),
               host);
  ASSERT_TRUE(r.ok()) << r.error().full_message();
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("User cancelled"), std::string::npos);
  const auto payloads = events_.payloads(kOAuthCallbackEvent);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].dump(), R"({"error":"access_denied","error_description":"User cancelled"})");
  EXPECT_TRUE(listener->wait_closed(std::chrono::seconds(5)));
}

TEST_F(ListenerTest, ClosesWhenItsLifetimePasses) {
  auto listener = start();
  // The clock may be advanced only once the listener waits on it, so that the steps below count
  // against its deadline.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  clock_.advance(std::chrono::seconds(299));
  // At 299 seconds it must still be open, and the one further second makes 300 and closes it. The
  // 50 ms are real time, spent to see that nothing closes early.
  EXPECT_FALSE(listener->wait_closed(std::chrono::milliseconds(50)));
  EXPECT_EQ(get("/favicon.ico")->status, 404);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(listener->wait_closed(std::chrono::seconds(5)));
  EXPECT_FALSE(get(fmt::format("/auth/callback?code=c&state={}", kState)).ok());
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(ListenerTest, StoppedListenerFreesThePortForTheNextOne) {
  auto first = start();
  first->stop();
  EXPECT_TRUE(first->wait_closed(std::chrono::milliseconds(10)));
  // Uses the same port_ as the first, so it can bind only if stop really released it.
  auto second = start();
  EXPECT_EQ(second->bound_count(), first->bound_count());
  EXPECT_EQ(get("/favicon.ico")->status, 404);
}

TEST_F(ListenerTest, TakenPortIsLoggedNotFatal) {
  auto first = start();
  CallbackListenerOptions options;
  options.port = port_;
  options.clock = &clock_;
  auto second = CallbackListener::start(std::string(kState), events_, options);
  // A listener with nothing bound is still a usable object, and stopping it must not disturb the
  // first.
  EXPECT_EQ(second->bound_count(), 0);
  second->stop();
  EXPECT_EQ(get("/favicon.ico")->status, 404);  // the first still serves
}

}  // namespace
}  // namespace velmor::auth
