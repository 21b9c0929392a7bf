// Runs the velmor-cli executable against the fake server.
#include "core/process.h"
#include "support/fake_llm_servers.h"
#include "support/temp_home.h"
#include "support/time_limit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using velmor::testing::FakeHttpResponse;
using velmor::testing::FakeOpenAiServer;

// Each test gets its own fixture, and so a new temporary home and a new fake server. A test sets
// the reply with server.respond() before it starts the tool, since run() comes back only once the
// tool has ended.
class VelmorCli : public ::testing::Test {
 protected:
  // With no key the entry is still put in the environment map, holding nullopt; Failures expects
  // the request to carry no Authorization header in that case.
  velmor::core::ProcessResult run(std::vector<std::string> args, std::optional<std::string> key = std::nullopt) {
    velmor::core::ProcessOptions o;
    o.program = VELMOR_CLI_PATH;
    o.args = std::move(args);
    o.environment["VELMOR_API_KEY"] = key;
    o.timeout = std::chrono::seconds(30);
    auto r = velmor::core::run_process(o);
    // ASSERT macros need a function that returns void, so a failed launch is recorded here and the
    // caller goes on with a default ProcessResult.
    EXPECT_TRUE(r.ok()) << r.error().full_message();
    return r.ok() ? *r : velmor::core::ProcessResult{};
  }

  velmor::testing::TempHome home;
  FakeOpenAiServer server;
};

TEST_F(VelmorCli, StreamsTheAnswer) {
  server.respond(FakeOpenAiServer::stream({FakeOpenAiServer::delta_chunk({{"reasoning_content", "hmm"}}),
                                           FakeOpenAiServer::delta_chunk({{"content", "Hola, "}}),
                                           FakeOpenAiServer::delta_chunk({{"content", "mundo"}}, "stop")}));
  const auto r = run({"chat", "--endpoint", server.url(), "--model", "modelo-local-1", "di hola"}, "sk-test");
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  // The two content deltas are joined with nothing between them and one newline closes the answer.
  // The reasoning delta goes to stderr, so piped output holds the answer alone.
  EXPECT_EQ(r.stdout_text, "Hola, mundo\n");
  EXPECT_EQ(r.stderr_text, "hmm");

  const auto req = server.last_request();
  // The endpoint was given without a path, so the tool has to add this one. Failures passes the
  // full path instead.
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-test");
  const auto body = server.last_body();
  EXPECT_EQ(body["model"], "modelo-local-1");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["messages"], nlohmann::json::parse(R"([{"role":"user","content":"di hola"}])"));
}

// The answer is written in bursts, yet a server that pauses in the middle
// of it finds all it sent so far on the terminal, not held in a buffer.
TEST_F(VelmorCli, ShowsTheAnswerWhileTheStreamPauses) {
  // The false is the one the cut stream case uses, so the answer has no proper ending; with
  // hold_open the tool is left waiting for more.
  FakeHttpResponse paused = FakeOpenAiServer::stream(
      {FakeOpenAiServer::delta_chunk({{"content", "Primera parte, "}}),
       FakeOpenAiServer::delta_chunk({{"content", "antes de la pausa"}})},
      false);
  paused.hold_open = true;
  server.respond(paused);

  // run() would wait for the tool to exit, but here the output has to be read while it is still
  // running.
  velmor::core::ChildOptions o;
  o.program = VELMOR_CLI_PATH;
  o.args = {"chat", "--endpoint", server.url(), "--model", "m", "x"};
  auto spawned = velmor::core::ChildProcess::spawn(o);
  ASSERT_TRUE(spawned.ok()) << spawned.error().full_message();
  const std::shared_ptr<velmor::core::ChildProcess> cli = std::move(*spawned);
  const std::string expected = "Primera parte, antes de la pausa";
  // The process pointer and the expected text are captured by value, so a read that outlasts the
  // time limit still has both to work with.
  const auto shown = velmor::testing::within(std::chrono::seconds(10), [cli, expected] {
    std::string out;
    char buffer[256];
    // The loop stops on length, because no end of output comes while the stream pauses. A read may
    // bring only part: 15 bytes for the first chunk, then 17 more to reach 32.
    while (out.size() < expected.size()) {
      auto n = cli->read(buffer, sizeof(buffer));
      if (!n.ok() || *n == 0) break;
      out.append(buffer, *n);
    }
    return out;
  });
  // Ends a read still waiting too.
  cli->stop();
  // A failing ASSERT leaves the test at once, so stop() has to come before it.
  ASSERT_TRUE(shown.has_value()) << "nothing was shown while the stream paused";
  EXPECT_EQ(*shown, expected);
}

TEST_F(VelmorCli, Failures) {
  server.respond(FakeHttpResponse::text(503, "busy"));
  const auto failed = run({"chat", "--endpoint", server.url("/v1/chat/completions"), "--model", "m", "x"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.stderr_text, "error: API error (503 Service Unavailable): busy\n");
  EXPECT_EQ(server.last_request().header("Authorization"), std::nullopt);

  // No request is needed for this one: bad usage gives status 2, while a failed request gives 1.
  const auto usage = run({"chat", "--model", "m", "x"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_NE(usage.stderr_text.find("--endpoint and --model are required"), std::string::npos);
}

// Every stream that failed or brought no answer ends the tool with status 1
// and a line a person can read; the clients' internal forms never show.
TEST_F(VelmorCli, FailedAndEmptyStreamsExitNonZero) {
  // The status is 200, so only the content type tells this page from an answer. Its body ends in a
  // newline, yet the expected error line ends in just one.
  FakeHttpResponse html = FakeHttpResponse::text(200, "<html>Acceso</html>\n");
  html.content_type = "text/html";
  struct Case {
    const char* name;
    FakeHttpResponse reply;
    std::string out, err;
  };
  // A wait of "7" becomes "try again in 7 s", and no wait drops that phrase. An empty answer names
  // its finish reason for "length" but not for "stop". Text received before a failure stays on
  // stdout and gets its newline.
  const Case cases[] = {
      {"rate limited", FakeOpenAiServer::rate_limited("7", R"({"error":{"message":"Too many requests"}})"), "",
       "error: the server is rate limiting requests (429), try again in 7 s: {\"error\":{\"message\":\"Too many requests\"}}\n"},
      {"rate limited without a wait", FakeOpenAiServer::rate_limited(std::nullopt, "despacio"), "",
       "error: the server is rate limiting requests (429): despacio\n"},
      {"empty answer", FakeOpenAiServer::stream({FakeOpenAiServer::delta_chunk(nlohmann::json::object(), "stop")}), "",
       "error: the model sent no answer\n"},
      {"empty answer at the limit",
       FakeOpenAiServer::stream({FakeOpenAiServer::delta_chunk(nlohmann::json::object(), "length")}), "",
       "error: the model sent no answer (finish: length)\n"},
      {"error mid-stream",
       FakeOpenAiServer::stream({FakeOpenAiServer::delta_chunk({{"content", "Empieza"}}),
                                 FakeOpenAiServer::error_payload("Overloaded", "server_error")}),
       "Empieza\n", "error: Stream error: server_error: Overloaded\n"},
      {"cut stream", FakeOpenAiServer::stream({FakeOpenAiServer::delta_chunk({{"content", "Empieza"}})}, false),
       "Empieza\n", "error: Stream error: the connection ended before the answer was complete\n"},
      {"a page instead of a stream", html, "",
       "error: Stream error: the reply is not an event stream (content type text/html): <html>Acceso</html>\n"},
  };
  for (const auto& c : cases) {
    server.respond(c.reply);
    const auto r = run({"chat", "--endpoint", server.url(), "--model", "m", "x"});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.stdout_text, c.out) << c.name;
    EXPECT_EQ(r.stderr_text, c.err) << c.name;
    // A 429 can reach callers of the library as RATE_LIMITED:0:slow down, which the tool has to
    // reword before printing.
    EXPECT_EQ(r.stderr_text.find("RATE_LIMITED"), std::string::npos) << c.name;
  }
}

}  // namespace
