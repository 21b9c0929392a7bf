/*
 * Checks streamed answers end to end: a fake server sends event-stream bytes in chosen pieces and
 * at chosen times, and the tests read the stream back, mostly as short texts such as "Content(a)".
 * Failures can show up in two places. chat_stream() itself returns an error when no successful
 * reply head arrives, and otherwise gives a stream whose next() yields events, may yield one
 * error, and then yields nothing. Cancellation also has two ways in: the token the request was
 * made with and the token given to a single next().
 */
#include "llm_client/azure_client.h"
#include "llm_client/event_text.h"
#include "core/task_pool.h"
#include "support/fake_clock.h"
#include "support/fake_llm_servers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmor::llm_client {
namespace {

using nlohmann::json;
using velmor::testing::FakeHttpResponse;
using velmor::testing::FakeOpenAiServer;
using velmor::testing::sse_data;
using Texts = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so a reply set in one test never reaches another
// and the server lasts as long as the test body.
class OpenAiStream : public ::testing::Test {
 protected:
  // The request limit does double duty: it bounds the wait for the reply head and, once the stream
  // runs, the silence between pieces. The clock is a plain pointer, so a test that passes one must
  // keep it alive while the stream is in use.
  AzureLlmClient client(std::chrono::milliseconds request_limit = std::chrono::seconds(10),
                        core::Clock* clock = nullptr) {
    ApiClientSettings s;
    s.base_url = server.base_url();
    s.timeouts.request = request_limit;
    s.clock = clock;
    return AzureLlmClient("m", std::make_shared<ApiClient>(std::move(s)));
  }
  // The limit of 64 is what the request test expects to find as max_completion_tokens.
  static LlmRequest hello() {
    LlmRequest r;
    r.messages.push_back({"user", "hola", {}, {}, {}, {}});
    r.max_tokens = 64;
    return r;
  }
  // Wraps the text as one content delta in one event-stream data line, the exact bytes the server
  // writes.
  static std::string content(const std::string& text) {
    return sse_data(FakeOpenAiServer::delta_chunk({{"content", text}}));
  }

  FakeOpenAiServer server;
};

// Tools and the older functions are alternatives in the body. What decides is whether a tools list
// is present, not whether it has entries: an empty list still suppresses the functions.
TEST_F(OpenAiStream, ToolCallingFormOfTheRequest) {
  server.respond(FakeOpenAiServer::stream({}));
  const std::vector<FunctionDefinition> functions{{"old", "", json::object()}};
  struct Case {
    const char* name;
    std::optional<std::vector<ToolDefinition>> tools;
    std::optional<std::vector<FunctionDefinition>> functions;
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {"empty tools list wins over functions", std::vector<ToolDefinition>{}, functions, {"tools", "tool_choice"},
       {"functions", "function_call"}},
      {"functions only", std::nullopt, functions, {"functions", "function_call"}, {"tools", "tool_choice"}},
      {"neither", std::nullopt, std::nullopt, {}, {"tools", "tool_choice", "functions", "function_call"}},
  };
  auto c = client();
  for (const auto& k : cases) {
    LlmRequest r = hello();
    r.tools = k.tools;
    r.functions = k.functions;
    auto stream = c.chat_stream(r, {});
    ASSERT_TRUE(stream.ok()) << stream.error().full_message();
    // The first star opens the result and the second the owning pointer, which is why the ok()
    // check has to come first.
    testing::drain(**stream);
    const json body = server.last_body();
    for (const auto& key : k.present) EXPECT_TRUE(body.contains(key)) << k.name << ": " << key;
    for (const auto& key : k.absent) EXPECT_FALSE(body.contains(key)) << k.name << ": " << key;
    // The body is const, and operator[] on a const json object must not be used with a missing
    // key, so contains() has to guard the lookup.
    if (body.contains("tool_choice")) {
      EXPECT_EQ(body["tool_choice"], "auto");
    }
    if (body.contains("function_call")) {
      EXPECT_EQ(body["function_call"], "auto");
    }
    EXPECT_EQ(body["stream"], true);
    // Usage has to be asked for in a streamed request; the token counts then come as part of the
    // stream.
    EXPECT_EQ(body["stream_options"], json({{"include_usage", true}}));
    EXPECT_EQ(body["max_completion_tokens"], 64);
  }
}

TEST_F(OpenAiStream, EventsOfAWholeAnswer) {
  // One data line cut inside "é" over separate network writes, tool-call
  // pieces of two calls, and usage sent with the finishing chunk.
  const std::string split = content("café");
  // In UTF-8 "é" is the two bytes C3 A9. The cut falls right after C3, so one write ends with half
  // a character and the next begins with A9. Decoding piece by piece would spoil the letter; the
  // bytes must be gathered into a line first.
  const auto cut = split.find("\xC3") + 1;
  FakeHttpResponse reply = FakeHttpResponse::event_stream({
      sse_data(FakeOpenAiServer::delta_chunk({{"reasoning_content", "pienso"}})),
      split.substr(0, 8), split.substr(8, cut - 8), split.substr(cut),
      sse_data(FakeOpenAiServer::delta_chunk(
          {{"tool_calls", {{{"index", 0}, {"id", "c0"}, {"type", "function"}, {"function", {{"name", "buscar"}}}}}}})),
      sse_data(FakeOpenAiServer::delta_chunk(
          {{"tool_calls", {{{"index", 1}, {"id", "c1"}, {"function", {{"name", "leer"}, {"arguments", ""}}}}}}})),
      sse_data(FakeOpenAiServer::delta_chunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "{\"q\":1}"}}}}}}})),
      sse_data([] {
        // The last chunk carries both the finish reason and the usage, so a reader that stops at
        // the finish reason would lose the counts.
        json chunk = FakeOpenAiServer::delta_chunk(json::object(), "tool_calls");
        chunk["usage"] = {{"prompt_tokens", 7}, {"completion_tokens", 3}, {"total_tokens", 10}};
        return chunk;
      }()),
      velmor::testing::sse_done(),
  });
  // The pause makes the pieces arrive as separate reads; sent together they could be merged, and
  // the cut inside the character would go untested.
  reply.chunk_interval = std::chrono::milliseconds(15);
  server.respond(reply);

  // The client is a temporary and is gone after this statement, so the stream must itself keep
  // alive whatever it needs to go on reading.
  auto stream = client().chat_stream(hello(), {});
  ASSERT_TRUE(stream.ok()) << stream.error().full_message();
  // A dash stands for a field that was not sent, an empty place for one sent empty: call 0 starts
  // without arguments, call 1 with "". Tool pieces are passed on as they come, tied together by
  // index and not joined. Usage is reported before the finish, though both came in one chunk.
  EXPECT_EQ(testing::drain(**stream),
            (Texts{"Reasoning(pienso)", "Content(café)", "Tool#0(c0,buscar,-)", "Tool#1(c1,leer,)",
                   "Tool#0(-,-,{\"q\":1})", "Usage(7/3/10,-)", "Finish(tool_calls)"}));
}

// An error status makes chat_stream() fail at once instead of handing out a stream, with the same
// texts that the non-streaming request gives for such replies.
TEST_F(OpenAiStream, FailuresBeforeTheBodyKeepTheStatus) {
  struct Case {
    FakeHttpResponse reply;
    std::string expected;
  };
  const Case cases[] = {
      {FakeOpenAiServer::rate_limited("7", "busy"), "RATE_LIMITED:7:busy"},
      {FakeHttpResponse::text(503, "down"), "API error (503 Service Unavailable): down"},
      {FakeHttpResponse::text(401, "who?"), "API error (401 Unauthorized): who?"},
  };
  auto c = client();
  for (const auto& k : cases) {
    server.respond(k.reply);
    auto stream = c.chat_stream(hello(), {});
    ASSERT_FALSE(stream.ok()) << k.expected;
    EXPECT_EQ(stream.error().message(), k.expected);
  }
}

// A failure the server reports inside the stream, a stream cut before its
// end, and a success reply that is no event stream all end the stream with
// an error after what had come; none passes for a finished answer.
TEST_F(OpenAiStream, ErrorsCutStreamsAndRepliesThatAreNoStream) {
  // The page starts with an empty line, yet the expected error quotes "<!DOCTYPE html>": leading
  // blank lines are skipped, and only the first line with text is quoted.
  FakeHttpResponse html = FakeHttpResponse::text(200, "\n<!DOCTYPE html>\n<html><body>Portal de acceso</body></html>\n");
  html.content_type = "text/html; charset=utf-8";
  // The first line, ": keep-alive", is an event-stream comment. It is enough to recognise the
  // reply as a stream despite its content type, and it yields no event of its own.
  FakeHttpResponse sse_labelled_otherwise =
      FakeHttpResponse::event_stream({": keep-alive\n\n", content("hola"), velmor::testing::sse_done()});
  sse_labelled_otherwise.content_type = "application/octet-stream";
  // With 300 letters the JSON body is longer than the 200 bytes an error quotes, so the row also
  // covers the cut and the ellipsis after it.
  const std::string long_text(300, 'a');
  const std::string completion = FakeOpenAiServer::completion(long_text).body;
  struct Case {
    const char* name;
    FakeHttpResponse reply;
    Texts expected;
  };
  // After the error object neither " y sigue" nor the end marker shows up: the error is the last
  // item. The last row has no finish reason either but does have the end marker, and it ends
  // without an error, so the marker alone is enough for a complete answer.
  const Case cases[] = {
      {"error object mid-stream",
       FakeHttpResponse::event_stream({content("Empieza bien"),
                                       sse_data(FakeOpenAiServer::error_payload("The server is overloaded.", "server_error")),
                                       content(" y sigue"), velmor::testing::sse_done()}),
       {"Content(Empieza bien)", "error: Stream error: server_error: The server is overloaded."}},
      {"no DONE and no finish reason",
       FakeOpenAiServer::stream({FakeOpenAiServer::delta_chunk({{"content", "Empieza bien"}})}, false),
       {"Content(Empieza bien)", "error: Stream error: the connection ended before the answer was complete"}},
      {"an HTML page", html,
       {"error: Stream error: the reply is not an event stream (content type text/html; charset=utf-8): <!DOCTYPE html>"}},
      {"a whole JSON completion", FakeOpenAiServer::completion(long_text),
       {"error: Stream error: the reply is not an event stream (content type application/json): " +
        completion.substr(0, 200) + "…"}},
      {"an event stream under another content type", sse_labelled_otherwise, {"Content(hola)"}},
  };
  auto c = client();
  for (const auto& k : cases) {
    server.respond(k.reply);
    auto stream = c.chat_stream(hello(), {});
    // These replies all have status 200, so chat_stream() succeeds and the failure must come from
    // reading the stream.
    ASSERT_TRUE(stream.ok()) << k.name << ": " << stream.error().full_message();
    EXPECT_EQ(testing::drain(**stream), k.expected) << k.name;
  }
}

// The message starts with the transport's own text, without the "Request failed: " that the
// non-streaming request puts in front. The kind is still Connect, so callers should go by the
// kind, not the wording.
TEST_F(OpenAiStream, TransportFailureIsReturnedAsItIs) {
  ApiClientSettings s;
  s.base_url = "http://127.0.0.1:" + std::to_string(velmor::testing::unused_loopback_port()) + "/v1";
  AzureLlmClient c("m", std::make_shared<ApiClient>(std::move(s)));
  auto stream = c.chat_stream(hello(), {});
  ASSERT_FALSE(stream.ok());
  EXPECT_TRUE(stream.error().message().starts_with("error sending request for url (")) << stream.error().message();
  EXPECT_TRUE(stream.error().is(core::ErrorKind::Connect));
}

// The delay holds back the whole reply, head included, so the limit of 200 ms runs out inside
// chat_stream() and no stream is handed out.
TEST_F(OpenAiStream, NoHeadWithinTheRequestLimit) {
  FakeHttpResponse late = FakeOpenAiServer::stream({});
  late.delay = std::chrono::seconds(5);
  server.respond(late);
  auto stream = client(std::chrono::milliseconds(200)).chat_stream(hello(), {});
  ASSERT_FALSE(stream.ok());
  EXPECT_TRUE(stream.error().is(core::ErrorKind::Timeout));
  EXPECT_TRUE(stream.error().full_message().ends_with("operation timed out")) << stream.error().full_message();
}

TEST_F(OpenAiStream, DeliveringStreamOutlivesTheRequestLimit) {
  const Texts letters{"a", "b", "c", "d", "e", "f", "g", "h"};
  std::vector<std::string> pieces;
  Texts expected;
  for (const auto& l : letters) {
    pieces.push_back(content(l));
    expected.push_back("Content(" + l + ")");
  }
  pieces.push_back(velmor::testing::sse_done());
  FakeHttpResponse slow = FakeHttpResponse::event_stream(pieces);
  // Each gap of 80 ms is well below the limit of 320 ms although the sum is above it. The test
  // passes only if the limit starts afresh with arriving data instead of covering the whole
  // transfer.
  slow.chunk_interval = std::chrono::milliseconds(80);
  server.respond(slow);
  // Eight pieces 80 ms apart take twice the 320 ms limit.
  auto stream = client(std::chrono::milliseconds(320)).chat_stream(hello(), {});
  ASSERT_TRUE(stream.ok()) << stream.error().full_message();
  EXPECT_EQ(testing::drain(**stream), expected);
}

// The opposite of the slow but steady stream: after "a" the connection stays open and silent, so
// the limit of 300 ms ends it. What was read before is kept, and the failure follows as the second
// and last item.
TEST_F(OpenAiStream, StalledStreamEndsWithAStreamError) {
  FakeHttpResponse stalled = FakeHttpResponse::event_stream({content("a")});
  stalled.hold_open = true;
  server.respond(stalled);
  auto stream = client(std::chrono::milliseconds(300)).chat_stream(hello(), {});
  ASSERT_TRUE(stream.ok()) << stream.error().full_message();
  const Texts items = testing::drain(**stream);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], "Content(a)");
  EXPECT_TRUE(items[1].starts_with("error: Stream error: error reading response body for url (")) << items[1];
  EXPECT_TRUE(items[1].ends_with("no data received for 300ms")) << items[1];
}

// Silence is counted while the reader waits, not while it is away: a reader
// that comes back after longer than the idle limit still gets the rest.
TEST_F(OpenAiStream, ReaderAwayLongerThanTheIdleLimit) {
  // The end marker travels in the same piece as "b", so a single further arrival completes the
  // stream.
  FakeHttpResponse late = FakeHttpResponse::event_stream({content("a"), content("b") + velmor::testing::sse_done()});
  late.chunk_interval = std::chrono::milliseconds(200);
  server.respond(late);
  // Declared before the stream, and so destroyed after it, because the client is given only its
  // address. The fake time is moved by hand, so the reader's absence costs no real waiting.
  velmor::testing::FakeClock clock;
  auto stream = client(std::chrono::milliseconds(1000), &clock).chat_stream(hello(), {});
  ASSERT_TRUE(stream.ok()) << stream.error().full_message();
  // This read comes before the jump in time, so the stream is already running when the reader goes
  // away.
  EXPECT_EQ(testing::describe((*stream)->next()->value()), "Content(a)");
  // Away for longer than the limit; "b" is then a little way off.
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(testing::drain(**stream), Texts{"Content(b)"});
}

// Every thread of the blocking pool is taken (as by an indexing run): streams
// still start and deliver, and one cancelled among the others ends at once
// while they go on.
TEST_F(OpenAiStream, StreamsProgressWhileTheBlockingPoolIsFull) {
  core::TaskPool& pool = core::default_task_pool();
  // Taken from the default options. It must not exceed the number of blocking threads the pool
  // really runs, or the wait for all fillers to start would never end.
  const std::size_t cap = core::TaskPoolOptions{}.max_blocking;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t started = 0;
  bool release = false;
  std::vector<core::TaskHandle<void>> fillers;
  for (std::size_t i = 0; i < cap; ++i) {
    // Each filler counts itself and then sleeps on the condition variable, which gives up the
    // mutex, so the others can get in and count too while its pool thread stays taken.
    fillers.push_back(pool.spawn_blocking([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }));
  }
  {
    // Going on before all fillers run would leave free threads in the pool, and the streams could
    // then pass by using one of them.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started == cap; });
  }
  // May be called more than once, as happens on the normal path: the flag just stays true. It is
  // set under the mutex so that a filler cannot miss it between testing the flag and going to
  // sleep.
  const auto release_fillers = [&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  };
  // Whatever happens below, the pool's threads are given back.
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release_at_end{release_fillers};

  FakeHttpResponse open = FakeHttpResponse::event_stream({content("a")});
  open.hold_open = true;
  server.respond(open);
  auto c = client();
  constexpr int kStreams = 4;
  // One token per stream, so that cancelling one does not touch the others.
  std::vector<core::CancellationToken> turns(kStreams);
  std::vector<std::unique_ptr<LlmStream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    auto stream = c.chat_stream(hello(), turns[i]);
    ASSERT_TRUE(stream.ok()) << stream.error().full_message();
    // Getting the first event here shows that both starting and delivering work without a free
    // blocking thread.
    EXPECT_EQ(testing::describe((*stream)->next()->value()), "Content(a)");
    streams.push_back(std::move(stream).value());
  }
  // The server holds the connection open after "a", so with no more data to come only the
  // cancellation can make the next read return.
  turns[1].cancel();
  auto cancelled = streams[1]->next();
  // The fillers are freed before the result is checked, since the read under test is over by now.
  release_fillers();
  ASSERT_TRUE(cancelled.has_value());
  ASSERT_FALSE(cancelled->ok());
  EXPECT_TRUE(cancelled->error().is(core::ErrorKind::Cancelled)) << cancelled->error().full_message();
  // Waits until the fillers are done, because they use the local mutex and condition variable by
  // reference.
  for (auto& f : fillers) EXPECT_TRUE(f.wait().ok());
}

// The numbered contents "<n> <filler>" from 1 on, in order, then the finish.
void expect_the_rest_in_order(LlmStream& stream, int events, const std::string& filler) {
  // The caller has already read number 0, so counting starts at 1 and ends at the total. With 3
  // events, numbers 1 and 2 are read here and the counter stops at 3.
  int next_number = 1;
  bool in_order = true;
  std::string last;
  while (auto item = stream.next()) {
    // ASSERT leaves only this helper; the calling test goes on after it.
    ASSERT_TRUE(item->ok()) << item->error().full_message();
    last = testing::describe(item->value());
    // The number is advanced inside the right side of the &&, so after the first mismatch the
    // counter stands still and the final count shows roughly where the order broke.
    if (const auto* text = std::get_if<stream_event::Content>(&item->value()))
      in_order = in_order && text->text == std::to_string(next_number++) + " " + filler;
  }
  EXPECT_TRUE(in_order);
  EXPECT_EQ(next_number, events);
  EXPECT_EQ(last, "Finish(stop)");
}

// A cancelled read: one cancelled failure, then the end of the stream.
void expect_cancelled_then_ended(LlmStream& stream,
                                 const core::CancellationToken& token = core::CancellationToken::none()) {
  // With the default token this read carries no cancellation of its own, so it can only fail as
  // cancelled through the token the request was made with.
  auto cancelled = stream.next(token);
  ASSERT_TRUE(cancelled.has_value());
  ASSERT_FALSE(cancelled->ok());
  EXPECT_TRUE(cancelled->error().is(core::ErrorKind::Cancelled)) << cancelled->error().full_message();
  EXPECT_FALSE(stream.next().has_value());
}

// An answer far larger than what is queued for a reader that pauses: the
// transfer waits for it, then goes on where it was (every event, in order),
// or ends at once when the reader cancels while the transfer waits.
TEST_F(OpenAiStream, SlowReaderHoldsTheTransferBack) {
  // The filler alone makes 40000 x 200 bytes, about 8 MB, which is meant to be far more than may
  // wait in the queue.
  constexpr int kEvents = 40000;
  const std::string filler(200, 'x');
  // The line is built once with "@" as a placeholder and then cut around it, so each event is put
  // together by plain appends instead of building JSON 40000 times.
  const std::string line = content("@");
  const std::size_t at = line.find('@');
  std::vector<std::string> pieces(1);
  for (int i = 0; i < kEvents; ++i) {
    // Checked before appending, so a piece may pass 1 MiB by part of one line but never splits an
    // event. The list starts with one empty piece so that back() is valid from the first round.
    if (pieces.back().size() >= 1024 * 1024) pieces.emplace_back();
    pieces.back().append(line, 0, at).append(std::to_string(i)).append(" ").append(filler).append(line, at + 1);
  }
  pieces.push_back(sse_data(FakeOpenAiServer::delta_chunk(json::object(), "stop")));
  pieces.push_back(velmor::testing::sse_done());
  server.respond(FakeHttpResponse::event_stream(pieces));
  auto c = client();
  for (const bool cancel : {false, true}) {
    core::CancellationToken turn;
    auto stream = c.chat_stream(hello(), turn);
    ASSERT_TRUE(stream.ok()) << stream.error().full_message();
    EXPECT_EQ(testing::describe((*stream)->next()->value()), "Content(0 " + filler + ")");
    // Long enough for the transfer to fill what may be queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Events are already queued at this point, yet the next read must report the cancellation and
    // not hand them out first.
    if (cancel) {
      turn.cancel();
      expect_cancelled_then_ended(**stream);
      continue;
    }
    expect_the_rest_in_order(**stream, kEvents, filler);
  }
}

// An answer that arrives faster than it is read, sent whole: every event
// in order, whether or not the reply's content type names an event stream
// (the first line judged from the first piece), and a reader that cancels or
// drops the stream after the first event ends it at once.
TEST_F(OpenAiStream, FastAnswerReadWhileTheRestArrives) {
  constexpr int kEvents = 30000;
  const std::string filler(120, 'y');
  const std::string line = content("@");
  const std::size_t at = line.find('@');
  // One string for the whole answer, so the server does not pace it as pieces and the data can run
  // ahead of the reader.
  std::string body;
  for (int i = 0; i < kEvents; ++i)
    body.append(line, 0, at).append(std::to_string(i)).append(" ").append(filler).append(line, at + 1);
  body += sse_data(FakeOpenAiServer::delta_chunk(json::object(), "stop"));
  body += velmor::testing::sse_done();
  struct Case {
    const char* content_type;
    const char* reader;  // "all", "cancel" (the next() token) or "drop"
  };
  // The second row changes only the content type, so the reply has to be recognised by its first
  // line and still lose no event. The last two rows leave the stream early, with most of the
  // answer unread.
  for (const Case& c : {Case{"text/event-stream", "all"}, Case{"application/octet-stream", "all"},
                        Case{"text/event-stream", "cancel"}, Case{"text/event-stream", "drop"}}) {
    SCOPED_TRACE(std::string(c.content_type) + " " + c.reader);
    FakeHttpResponse whole = FakeHttpResponse::text(200, body);
    whole.content_type = c.content_type;
    server.respond(whole);
    auto stream = client().chat_stream(hello(), {});
    ASSERT_TRUE(stream.ok()) << stream.error().full_message();
    EXPECT_EQ(testing::describe((*stream)->next()->value()), "Content(0 " + filler + ")");
    if (std::string_view(c.reader) == "drop") {
      // Destroys the stream itself through the result that holds it, while the transfer may still
      // be running; the loop goes on only if this returns.
      stream->reset();
      continue;
    }
    if (std::string_view(c.reader) == "cancel") {
      // The token is cancelled before the read begins, and cancellation must win even though more
      // events are ready.
      core::CancellationToken reader;
      reader.cancel();
      expect_cancelled_then_ended(**stream, reader);
      continue;
    }
    expect_the_rest_in_order(**stream, kEvents, filler);
  }
}

TEST_F(OpenAiStream, CancellationMidStream) {
  FakeHttpResponse open = FakeHttpResponse::event_stream({content("a")});
  // Keeps the connection open after "a", so the reads below have nothing to return but the
  // cancellation.
  open.hold_open = true;
  server.respond(open);
  auto c = client();

  // Through the token given to next().
  auto first = c.chat_stream(hello(), {});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(testing::describe((*first)->next()->value()), "Content(a)");
  core::CancellationToken reader;
  // The cancel may come just before next() or while it waits; both orders must give the same
  // result.
  std::thread canceller([&] { reader.cancel(); });
  auto cancelled = (*first)->next(reader);
  // Joined before the assertions, because a failed ASSERT returns early and destroying a thread
  // that was not joined ends the program.
  canceller.join();
  ASSERT_TRUE(cancelled.has_value());
  ASSERT_FALSE(cancelled->ok());
  EXPECT_TRUE(cancelled->error().is(core::ErrorKind::Cancelled));
  EXPECT_FALSE((*first)->next().has_value());

  // Through the token the request was made with.
  core::CancellationToken turn;
  auto second = c.chat_stream(hello(), turn);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(testing::describe((*second)->next()->value()), "Content(a)");
  // Cancelled between two reads; the next one, made without a token, must still notice.
  turn.cancel();
  auto after = (*second)->next();
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->error().is(core::ErrorKind::Cancelled));

  // Dropping a stream that is still open ends its transfer.
  auto third = c.chat_stream(hello(), {});
  ASSERT_TRUE(third.ok());
  // There is nothing to assert afterwards: the test can finish only if dropping the open stream
  // does not wait for a server that sends no more.
  third->reset();
}

}  // namespace
}  // namespace velmor::llm_client
