// Runs the velmor-cli executable against the fake server.
#include "core/process.h"
#include "support/fake_llm_servers.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

namespace {

using velmor::testing::FakeHttpResponse;
using velmor::testing::FakeOpenAiServer;

class VelmorCli : public ::testing::Test {
 protected:
  velmor::core::ProcessResult run(std::vector<std::string> args, std::optional<std::string> key = std::nullopt) {
    velmor::core::ProcessOptions o;
    o.program = VELMOR_CLI_PATH;
    o.args = std::move(args);
    o.environment["VELMOR_API_KEY"] = key;
    o.timeout = std::chrono::seconds(30);
    auto r = velmor::core::run_process(o);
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
  EXPECT_EQ(r.stdout_text, "Hola, mundo\n");
  EXPECT_EQ(r.stderr_text, "hmm");

  const auto req = server.last_request();
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-test");
  const auto body = server.last_body();
  EXPECT_EQ(body["model"], "modelo-local-1");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["messages"], nlohmann::json::parse(R"([{"role":"user","content":"di hola"}])"));
}

TEST_F(VelmorCli, Failures) {
  server.respond(FakeHttpResponse::text(503, "busy"));
  const auto failed = run({"chat", "--endpoint", server.url("/v1/chat/completions"), "--model", "m", "x"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.stderr_text, "error: API error (503 Service Unavailable): busy\n");
  EXPECT_EQ(server.last_request().header("Authorization"), std::nullopt);

  const auto usage = run({"chat", "--model", "m", "x"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_NE(usage.stderr_text.find("--endpoint and --model are required"), std::string::npos);
}

}  // namespace
