/*
 * Runs HttpClient over real loopback sockets against a scripted server and checks both ends: what
 * the caller gets back, and what the server recorded. A test registers handlers by method and
 * path, sends, and then inspects the result, the bytes its callbacks collected, or the server's
 * request list and count. The stream tests steer the exchange from inside the callbacks, by
 * returning false or by holding it, and the cancellation tests do so through a token from a second
 * thread. Error tests look at the kind, the text and an attached payload, since together these
 * tell a refused connection, a failed request and a broken body apart. The last tests cover URL
 * display and header storage and need no server.
 */
#include "core/http_client.h"

#include "support/fake_http_server.h"
#include "support/time_limit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <future>
#include <thread>

namespace velmor::core {
namespace {

using testing::FakeHttpRequest;
using testing::FakeHttpResponse;
using testing::FakeHttpServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so routes, recorded requests and the client's
// connections never carry over from one test to the next.
class HttpClientTest : public ::testing::Test {
 protected:
  // "/sse" sends one event, then stays open: the stream never ends on its own.
  void serve_open_stream() {
    // Tests on this route must end the exchange themselves, by returning false from a callback or
    // by cancelling a token.
    server.on("GET", "/sse", [](const FakeHttpRequest&) {
      FakeHttpResponse r = FakeHttpResponse::event_stream({"data: first\n\n"});
      r.hold_open = true;
      return r;
    });
  }

  FakeHttpServer server;  // declared first: outlives the client's connections
  HttpClient client;
};

// A 404 or 503 is an ok result with a status in it; the error side is kept for exchanges that did
// not complete.
TEST_F(HttpClientTest, ErrorStatusesAreResponses) {
  for (int status : {200, 404, 503}) {
    // The same path is registered again on each pass and the newest handler must win, or the
    // second pass would still see 200.
    server.on("GET", "/s", [status](const FakeHttpRequest&) {
      FakeHttpResponse r = FakeHttpResponse::text(status, "body " + std::to_string(status));
      r.headers.emplace_back("X-Trace", "t" + std::to_string(status));
      return r;
    });
    auto r = client.send(HttpRequest("GET", server.url("/s")));
    ASSERT_TRUE(r.ok()) << r.error().full_message();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, "body " + std::to_string(status));
    // Both lookups use a different case from the name as sent, so they also show that response
    // headers match without regard to case.
    EXPECT_EQ(r->headers.get("x-trace"), "t" + std::to_string(status));
    EXPECT_EQ(r->headers.get("CONTENT-TYPE"), "text/plain");
  }
}

// Compares the server's record of each request with what was built, for methods with and without a
// body.
TEST_F(HttpClientTest, RequestArrivesAsBuilt) {
  server.on_any([](const FakeHttpRequest&) { return FakeHttpResponse::text(201, ""); });
  struct Case {
    std::string method;
    std::string body;
  };
  for (const Case& c : {Case{"POST", R"({"a":1})"}, Case{"PUT", "x"}, Case{"PATCH", ""},
                        Case{"DELETE", ""}, Case{"GET", ""}}) {
    // The `%20` must reach the server still encoded: neither decoded to a space nor escaped a
    // second time to `%2520`.
    HttpRequest req(c.method, server.url("/items/7?top=5&q=a%20b"));
    req.headers.add("Authorization", "Bearer abc");
    req.body = c.body;
    auto r = client.send(std::move(req));
    ASSERT_TRUE(r.ok()) << c.method << ": " << r.error().full_message();
    EXPECT_EQ(r->status, 201);

    // Sends run one at a time here, so the last recorded request is the one this pass made.
    const FakeHttpRequest seen = server.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.path, "/items/7");
    EXPECT_EQ(seen.query, "top=5&q=a%20b");
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.header("authorization"), "Bearer abc");
    // Nothing the caller did not ask for.
    EXPECT_FALSE(seen.header("Content-Type").has_value()) << c.method;
    EXPECT_FALSE(seen.header("Expect").has_value()) << c.method;
  }
}

// A body source that gives out at most three bytes per read, so even a short text takes several
// reads. A read that returns 0 marks the end. With an error set, the first read delivers data and
// the next one fails, which puts the failure in the middle of the body.
class StringSource : public HttpBodySource {
 public:
  StringSource(std::string text, std::optional<Error> fail_after_first = std::nullopt)
      : text_(std::move(text)), fail_(std::move(fail_after_first)) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    // The offset tells the first read from later ones. It moves only when bytes were given out, so
    // the error needs a text that is not empty.
    if (fail_ && offset_ > 0) return *fail_;
    // The smallest of the buffer, three bytes and what is left. With room in the buffer, "abcdef"
    // goes out as 3, 3, 0; the final 0 comes from 6 - 6 and ends the body.
    const std::size_t n = std::min(buffer.size(), std::min<std::size_t>(3, text_.size() - offset_));
    std::copy_n(text_.data() + offset_, n, buffer.data());
    offset_ += n;
    return n;
  }

 private:
  std::string text_;
  std::optional<Error> fail_;
  std::size_t offset_ = 0;
};

// Covers a body read in pieces and a source that fails halfway. The route echoes the body, so the
// response shows whether the pieces were joined whole and in order.
TEST_F(HttpClientTest, StreamedRequestBody) {
  server.on("POST", "/up", [](const FakeHttpRequest& r) { return FakeHttpResponse::text(200, r.body); });

  HttpRequest req("POST", server.url("/up"));
  req.body_source = std::make_unique<StringSource>("streamed request body");
  // A source is consumed as it is read and cannot be duplicated, so a request that holds one
  // refuses to clone. The check has to come before the request is moved into send.
  EXPECT_FALSE(req.try_clone().has_value());
  auto r = client.send(std::move(req));
  ASSERT_TRUE(r.ok()) << r.error().full_message();
  EXPECT_EQ(r->body, "streamed request body");

  HttpRequest failing("POST", server.url("/up"));
  failing.body_source = std::make_unique<StringSource>("abcdef", Error("disk gone"));
  auto f = client.send(std::move(failing));
  ASSERT_FALSE(f.ok());
  // The source's own error ends the exchange as a Send failure, and its text stays readable in the
  // full message.
  EXPECT_EQ(f.error().kind(), ErrorKind::Send);
  EXPECT_THAT(f.error().full_message(), HasSubstr("disk gone"));
}

// Sets fields to values that differ from an untouched request, so a field that try_clone forgot
// would show. Nothing is sent, so the address need not answer.
TEST(HttpRequestTest, CloneKeepsEverythingOfAnInMemoryRequest) {
  HttpRequest req("POST", "http://127.0.0.1:1/x");
  req.headers.add("A", "1");
  req.body = "payload";
  req.timeout = 3s;
  req.follow_redirects = false;
  req.resolve = {"a.test:80:127.0.0.1"};
  req.allow_connect = [](const void*, std::size_t) { return false; };
  auto copy = req.try_clone();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->method, "POST");
  EXPECT_EQ(copy->url, req.url);
  EXPECT_EQ(copy->headers.get("a"), "1");
  EXPECT_EQ(copy->body, "payload");
  EXPECT_EQ(copy->timeout, 3s);
  // Redirects are followed unless a request says otherwise, so false here can only come from the
  // copy.
  EXPECT_FALSE(copy->follow_redirects);
  EXPECT_EQ(copy->resolve, req.resolve);
  // Only the presence of the callback is checked, as two callables cannot be compared.
  EXPECT_TRUE(copy->allow_connect);
}

// Checks that a pinned name skips ordinary lookup and that allow_connect sees the actual address
// and can refuse it. Both passes share one client, so the second also shows that an earlier
// success does not spare the check.
TEST_F(HttpClientTest, PinnedNamesAndVettedConnections) {
  server.on("GET", "/p", [](const FakeHttpRequest& r) {
    return FakeHttpResponse::text(200, r.header("Host").value_or(""));
  });
  const std::string port = std::to_string(server.port());
  // Names under `.invalid` are reserved and never resolve, so reaching the server at all proves
  // that the pin was used.
  const std::string url = "http://pinned.invalid:" + port + "/p";
  for (bool allow : {true, false}) {
    HttpRequest req("GET", url);
    // The entry has the form host:port:address, and its port must be the one in the URL.
    req.resolve.push_back("pinned.invalid:" + port + ":127.0.0.1");
    std::vector<std::string> seen;
    // The callback gets a raw socket address and its length. Returning false must stop the
    // connection before any request goes out.
    req.allow_connect = [&](const void* address, std::size_t length) {
      const auto* in = static_cast<const sockaddr_in*>(address);
      char text[INET_ADDRSTRLEN] = {};
      if (length >= sizeof(sockaddr_in) && in->sin_family == AF_INET)
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      seen.push_back(text);
      return allow;
    };
    // Taken before the send, so the refused pass can show that the server's count did not move.
    const std::size_t before = server.request_count();
    auto r = client.send(std::move(req));
    EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.1"});
    if (allow) {
      ASSERT_TRUE(r.ok()) << r.error().full_message();
      // The Host header keeps the name and port from the URL; pinning changes only where the
      // connection goes.
      EXPECT_EQ(r->body, "pinned.invalid:" + port);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::Connect);
      EXPECT_EQ(server.request_count(), before);
    }
  }
}

// Follows one redirect, then declines it, then follows it while streaming. In each case the caller
// must see exactly one response.
TEST_F(HttpClientTest, Redirects) {
  server.on("GET", "/old", [&](const FakeHttpRequest&) {
    // The Location is relative, so the client has to resolve it against the URL of the first
    // request.
    FakeHttpResponse r = FakeHttpResponse::text(302, "moved");
    r.headers.emplace_back("Location", "/new");
    return r;
  });
  server.on("GET", "/new", [](const FakeHttpRequest&) { return FakeHttpResponse::text(200, "here"); });

  auto followed = client.send(HttpRequest("GET", server.url("/old")));
  ASSERT_TRUE(followed.ok()) << followed.error().full_message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "here");
  // Headers of the 302 must not be mixed into those of the final response.
  EXPECT_FALSE(followed->headers.contains("Location"));

  HttpRequest manual("GET", server.url("/old"));
  manual.follow_redirects = false;
  auto kept = client.send(std::move(manual));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->headers.get("location"), "/new");

  // A stream shows only the final head.
  std::vector<int> heads;
  std::string body;
  auto streamed = client.send_streaming(
      HttpRequest("GET", server.url("/old")),
      {.on_head = [&](const HttpResponseHead& h) { heads.push_back(h.status); return true; },
       .on_chunk = [&](std::string_view c) { body += c; return true; }});
  ASSERT_TRUE(streamed.ok()) << streamed.error().full_message();
  EXPECT_THAT(heads, ::testing::ElementsAre(200));
  // The 302 has a body of its own, "moved", which must not reach on_chunk.
  EXPECT_EQ(body, "here");
}

// Checks that the head is reported once, before any data, and that the joined chunks equal the
// events sent.
TEST_F(HttpClientTest, StreamDeliversHeadThenChunksInOrder) {
  const std::vector<std::string> events = {"data: one\n\n", "data: two\n\n", "data: three\n\n"};
  server.on("GET", "/sse", [&](const FakeHttpRequest&) {
    FakeHttpResponse r = FakeHttpResponse::event_stream(events);
    // Spaces the events out, so the body comes over time and not in one burst.
    r.chunk_interval = 20ms;
    return r;
  });

  std::vector<std::string> order;
  std::string body;
  auto head = client.send_streaming(
      HttpRequest("GET", server.url("/sse")),
      {.on_head =
           [&](const HttpResponseHead& h) {
             order.push_back("head " + std::to_string(h.status) + " " +
                             std::string(h.headers.get("content-type").value_or("")));
             return true;
           },
       .on_chunk =
           [&](std::string_view chunk) {
             // A run of chunks is folded into one entry, because how the bytes are divided between
             // calls is not fixed. A second head, or one after the data, would still add an entry
             // and fail the comparison.
             if (order.back() != "chunk") order.push_back("chunk");
             body += chunk;
             return true;
           }});
  ASSERT_TRUE(head.ok()) << head.error().full_message();
  EXPECT_EQ(head->status, 200);
  EXPECT_THAT(order, ::testing::ElementsAre("head 200 text/event-stream", "chunk"));
  EXPECT_EQ(body, "data: one\n\ndata: two\n\ndata: three\n\n");
}

// The server never finishes this stream, so a client that collected the body before calling back
// would not return. Stopping from either callback counts as success: the result still holds the
// head.
TEST_F(HttpClientTest, StreamChunksArriveBeforeTheEndAndCallbackCanStop) {
  serve_open_stream();
  std::string got;
  HttpStreamHandler stop_at_first;
  stop_at_first.on_chunk = [&](std::string_view c) {
    got += c;
    return false;
  };
  auto head = client.send_streaming(HttpRequest("GET", server.url("/sse")), stop_at_first);
  ASSERT_TRUE(head.ok()) << head.error().full_message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(got, "data: first\n\n");

  // Stopping at the head must also suppress data that has already arrived, hence the on_chunk that
  // fails the test when called.
  auto stopped_at_head = client.send_streaming(
      HttpRequest("GET", server.url("/sse")),
      {.on_head = [](const HttpResponseHead&) { return false; },
       .on_chunk = [](std::string_view) -> bool { ADD_FAILURE() << "chunk after stop"; return true; }});
  ASSERT_TRUE(stopped_at_head.ok()) << stopped_at_head.error().full_message();
}

// The caller's steps move the exchange: a handler that holds after each
// piece gets one receive's worth per step, not all that the connection
// holds, and the body whole and in order; a handle dropped while held
// leaves nothing behind for the next exchange.
TEST_F(HttpClientTest, DrivenExchangeMovesInItsCallersSteps) {
  std::string big;
  // Numbered lines make each part of the body distinct, so a lost, repeated or swapped piece
  // cannot go unseen.
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "line " + std::to_string(i) + "\n";
  server.on("GET", "/big", [&](const FakeHttpRequest&) { return FakeHttpResponse::text(200, big); });
  for (const bool drop_midway : {false, true}) {
    SCOPED_TRACE(drop_midway ? "dropped midway" : "to the end");
    std::string got;
    std::size_t in_step = 0, most_in_step = 0;
    {
      // The callback needs the handle, but the handle exists only once open_streaming returns. The
      // pointer is filled in right after that, so no chunk may be delivered during the open.
      HttpStreamExchange* exchange = nullptr;
      HttpStreamHandler handler;
      handler.on_chunk = [&](std::string_view piece) {
        got += piece;
        in_step += piece.size();
        // Holding from inside the callback ends delivery for this step; the next call to step
        // takes it up again.
        exchange->hold();
        return true;
      };
      auto opened = client.open_streaming(HttpRequest("GET", server.url("/big")), handler);
      ASSERT_TRUE(opened.ok()) << opened.error().full_message();
      exchange = &*opened;
      // Time for the server to fill the connection's buffers.
      std::this_thread::sleep_for(50ms);
      bool running = true;
      // A step that returns false means the exchange is over. The midway pass leaves the loop once
      // more than half the body has come, and the handle is then destroyed at the end of the block
      // with data still on its way.
      while (running && !(drop_midway && got.size() > big.size() / 2)) {
        running = opened->step(in_step == 0 ? 1000ms : 0ms);
        most_in_step = std::max(most_in_step, in_step);
        // Cleared after each step, so the maximum is that of a single step and not a running
        // total.
        in_step = 0;
      }
      if (!drop_midway) {
        auto head = opened->result();
        ASSERT_TRUE(head.ok()) << head.error().full_message();
        EXPECT_EQ(head->status, 200);
        EXPECT_EQ(got.size(), big.size());
        // Compared as a plain boolean, so a mismatch does not print two bodies of 3 MiB.
        EXPECT_TRUE(got == big);
      }
    }
    // With at most 128 KiB per step, a body of 3 MiB needs at least 24 steps that deliver data.
    EXPECT_LE(most_in_step, 128u * 1024);
    // Sent on the same client after the handle is gone. Bytes left from a dropped exchange would
    // show up in this body.
    auto again = client.send(HttpRequest("GET", server.url("/big")));
    ASSERT_TRUE(again.ok()) << again.error().full_message();
    EXPECT_TRUE(again->body == big);
  }
}

// A step waiting for a silent server ends as soon as the token is cancelled.
TEST_F(HttpClientTest, DrivenExchangeWakesOnCancellation) {
  serve_open_stream();
  CancellationToken token;
  std::string got;
  HttpStreamHandler handler;
  handler.on_chunk = [&](std::string_view piece) {
    got += piece;
    return true;
  };
  auto opened = client.open_streaming(HttpRequest("GET", server.url("/sse")), handler, token);
  ASSERT_TRUE(opened.ok()) << opened.error().full_message();
  // A step may return without having delivered anything, so this repeats until the event is in or
  // the exchange ends.
  while (got.empty() && opened->step(1000ms)) {
  }
  ASSERT_EQ(got, "data: first\n\n");
  // Started only after the assertion above: a failed ASSERT returns at once, and destroying a
  // thread that was not joined would end the whole program. The pause gives the step below time to
  // begin waiting.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  // The step may wait 60 s but must return within 10 s, so neither its own limit nor the silent
  // server can account for the wake-up.
  auto ended = velmor::testing::within(10s, [&] { return opened->step(60s); });
  canceller.join();
  ASSERT_TRUE(ended.has_value()) << "the step did not wake";
  EXPECT_FALSE(*ended);
  auto head = opened->result();
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error().kind(), ErrorKind::Cancelled);
  EXPECT_THAT(head.error().full_message(), HasSubstr("error reading response body for url ("));
  // The head had already arrived, so the error also carries the mark of a body that broke off.
  EXPECT_NE(head.error().payload<HttpBodyBrokeOff>(), nullptr);
}

// Sets the limit once on the request and once on the client, against a server that stays silent
// for far longer.
TEST_F(HttpClientTest, TotalTimeLimitGivesTimeout) {
  server.on("GET", "/slow", [](const FakeHttpRequest&) {
    FakeHttpResponse r = FakeHttpResponse::text(200, "late");
    r.delay = 30s;  // ended when the server stops
    return r;
  });
  HttpRequest req("GET", server.url("/slow?token=secret"));
  req.timeout = 200ms;
  auto r = client.send(std::move(req));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
  // The query is absent from the error text: the URL is shown only as far as its path.
  EXPECT_EQ(r.error().full_message(),
            "error sending request for url (" + server.url("/slow") + "): operation timed out");
  // Before the head nothing broke off: the request did not get through.
  EXPECT_EQ(r.error().payload<HttpBodyBrokeOff>(), nullptr);

  // The client's own limit applies to requests without one.
  HttpClientOptions options;
  options.timeout = 200ms;
  HttpClient limited(options);
  auto d = limited.send(HttpRequest("GET", server.url("/slow")));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().kind(), ErrorKind::Timeout);
}

// The head and one event arrive, then nothing more, so the limit runs out while the body is being
// read. The total limit therefore covers the body as well as the wait for the head.
TEST_F(HttpClientTest, TimeLimitDuringBodyIsTimeout) {
  server.on("GET", "/trickle", [](const FakeHttpRequest&) {
    FakeHttpResponse r = FakeHttpResponse::event_stream({"data: a\n\n"});
    r.hold_open = true;
    return r;
  });
  HttpRequest req("GET", server.url("/trickle"));
  req.timeout = 500ms;  // ample for the head, which comes at once
  auto r = client.send(std::move(req));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
  EXPECT_THAT(r.error().message(), HasSubstr("error reading response body"));
  // Said as data, for callers that treat a broken body apart from a failed request.
  EXPECT_NE(r.error().payload<HttpBodyBrokeOff>(), nullptr);
}

// Needs no fixture, as the point is that nothing listens on the port. The text joins the URL, the
// failed stage and the system's own reason.
TEST(HttpClientErrors, ClosedPortGivesConnect) {
  HttpClient client;
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/x";
  auto r = client.send(HttpRequest("GET", url));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Connect);
  EXPECT_EQ(r.error().full_message(),
            "error sending request for url (" + url + "): could not connect: Connection refused");
}

// Here the connection is made and then lost before a response, which gives Send, where a refused
// one gives Connect.
TEST_F(HttpClientTest, DroppedConnectionGivesSend) {
  server.on("POST", "/drop", [](const FakeHttpRequest&) {
    FakeHttpResponse r;
    r.drop_connection = true;
    return r;
  });
  HttpRequest req("POST", server.url("/drop"));
  req.body = "x";
  auto r = client.send(std::move(req));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Send) << r.error().full_message();
}

TEST_F(HttpClientTest, CancellationMidTransfer) {
  serve_open_stream();
  CancellationToken token;
  std::promise<void> first_chunk;
  // Waits for the first chunk before cancelling, so the token fires while the body is being read
  // and not before the head.
  std::thread canceller([&] {
    first_chunk.get_future().wait();
    token.cancel();
  });
  bool signalled = false;
  HttpRequest req("GET", server.url("/sse"));
  req.timeout = 60s;  // far beyond the test; only cancellation can end it
  HttpStreamHandler handler;
  handler.on_chunk = [&](std::string_view) {
    // Setting a promise twice throws, and the callback may run more than once, so the flag lets
    // only the first call through.
    if (!signalled) first_chunk.set_value();
    signalled = true;
    return true;
  };
  auto r = client.send_streaming(std::move(req), handler, token);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);

  // Already cancelled: nothing is sent.
  const std::size_t before = server.request_count();
  // The token stays cancelled after the first exchange, so it can be used again here. The
  // unchanged count shows that it is looked at before the request goes out.
  auto again = client.send(HttpRequest("GET", server.url("/sse")), token);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(server.request_count(), before);
}

TEST_F(HttpClientTest, CancellationWhileWaitingForTheHead) {
  server.on("GET", "/slow", [](const FakeHttpRequest&) {
    FakeHttpResponse r = FakeHttpResponse::text(200, "late");
    r.delay = 30s;
    return r;
  });
  CancellationToken token;
  // Waits until the server has counted the request, so the cancellation lands while the client is
  // waiting for the head.
  std::thread canceller([&] {
    while (server.request_count() == 0) std::this_thread::sleep_for(1ms);
    token.cancel();
  });
  auto r = client.send(HttpRequest("GET", server.url("/slow")), token);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
}

// Eight threads share one client, and each sends its own number and gets it echoed back. A
// response handed to the wrong thread would put a foreign digit into its string.
TEST_F(HttpClientTest, ConcurrentSendsOnOneClient) {
  server.on("GET", "/n", [](const FakeHttpRequest& r) { return FakeHttpResponse::text(200, r.query); });
  std::vector<std::thread> threads;
  std::vector<std::string> bodies(8);
  for (int t = 0; t < 8; ++t) {
    // The number is captured by value because the loop goes on changing it. Each thread writes
    // only its own element of a vector sized beforehand, so no lock is needed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto r = client.send(HttpRequest("GET", server.url("/n?" + std::to_string(t))));
        // A failed send adds nothing and shows up later as a short string: four successes of
        // thread 3 give "3333" and not "33333".
        if (r.ok()) bodies[t] += r->body;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(bodies[t], std::string(5, static_cast<char>('0' + t)));
}

// User name, password, query and fragment are all dropped, also when the query follows the host
// directly. Text that is not a URL comes back unchanged.
TEST(HttpUrlDisplay, HidesCredentialsAndQuery) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"http://127.0.0.1:1234/x", "http://127.0.0.1:1234/x"},
                        Case{"https://user:pw@host/p?key=abc#f", "https://host/p"},
                        Case{"https://host?sig=1", "https://host"},
                        Case{"not a url", "not a url"}}) {
    EXPECT_EQ(url_for_display(c.in), c.out) << c.in;
  }
}

TEST(HttpHeadersTest, CaseInsensitiveAndOrdered) {
  HttpHeaders h;
  h.add("Set-Cookie", "a");
  h.add("X-One", "1");
  h.add("set-cookie", "b");
  EXPECT_THAT(h.get_all("SET-COOKIE"), ::testing::ElementsAre("a", "b"));
  // Setting replaces all entries of that name, whatever their case, and puts the new one last: a,
  // 1, b becomes 1, c. That is why the size is 2 and X-One is now first.
  h.set("SET-cookie", "c");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.entries()[0].name, "X-One");
  EXPECT_EQ(h.get("set-cookie"), "c");
  h.remove("x-one");
  EXPECT_FALSE(h.contains("X-One"));
}

}  // namespace
}  // namespace velmor::core
