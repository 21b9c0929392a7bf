// Our client against the protocol's published peers (run by node): the
// "everything" server and the filesystem server over stdio, and a server of
// the SDK's streamable HTTP transport on 127.0.0.1.

#include "external_test_support.h"

#include "core/http_client.h"
#include "core/process.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmor::mcp_servers::external {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kModules = std::string(VELMOR_DEPS_DIR) + "/npm/node_modules/@modelcontextprotocol";

// The first argument is the script that node runs; the rest go to that script.
ExternalServerConfig node_server(const std::string& name, std::vector<std::string> args) {
  ExternalServerConfig c;
  c.name = name;
  c.command = VELMOR_NODE;
  c.args = std::move(args);
  c.enabled = true;
  c.auto_connect = true;
  return c;
}

class RealPeersTest : public ::testing::Test {
 protected:
  TempFolder dir;
  // Declared after dir and so destroyed first, while the folder with its configuration file still
  // exists.
  ExternalServerManager registry{{dir.path() / "external_servers.json"}};
};

TEST_F(RealPeersTest, EverythingServerEchoes) {
  // auto_connect is set, so a failed start shows up here as an error instead of later as a missing
  // tool.
  auto added = registry.add_external_server(
      node_server("everything", {kModules + "/server-everything/dist/index.js", "stdio"}));
  ASSERT_TRUE(added.ok()) << added.error().message();
  const auto names = tool_names(registry.list_external_tools());
  // Tools are listed as "ext_", the server's name, "_" and the tool's own name.
  EXPECT_THAT(names, ::testing::Contains("ext_everything_echo"));
  EXPECT_EQ(registry.call_tool("ext_everything_echo", {{"message", "hola"}}, core::CancellationToken::none()),
            "Echo: hola");
}

// The published server over streamable HTTP, stopped under a session and
// started again on its address: the call in between says in Spanish that the
// server is away (no English detail for the chat), its tools leave the list,
// and the registry's growing waits (on a fake clock) bring them back.
class EverythingOverHttp {
 public:
  // The port stays the same across stop() and start(), so a restarted server is found at the
  // address already configured.
  explicit EverythingOverHttp(int port) : port_(port) { start(); }
  ~EverythingOverHttp() { stop(); }
  void start() {
    core::ChildOptions o;
    o.program = VELMOR_NODE;
    o.args = {kModules + "/server-everything/dist/index.js", "streamableHttp"};
    o.environment["PORT"] = std::to_string(port_);
    child_ = std::move(*core::ChildProcess::spawn(o));
  }
  // Can be called again after the child is gone: the reset leaves a null pointer, so the
  // destructor has nothing to stop after an explicit stop().
  void stop() {
    if (child_) child_->stop();
    child_.reset();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/mcp", port_); }
  // Until the server takes connections (it prints nothing we wait for).
  bool listening() const {
    core::HttpClient http;
    for (int i = 0; i < 200; ++i) {
      // Getting a response at all is enough; its status is not looked at. The sleeps add up to 200
      // × 50 ms, about ten seconds, before giving up.
      if (http.send(core::HttpRequest("GET", url())).ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  int port_;
  std::unique_ptr<core::ChildProcess> child_;
};

TEST(RealHttpPeerTest, AServerThatDropsIsReconnectedAndItsToolsComeBack) {
  TempFolder dir;
  // The registry is given just the clock's address, so the clock is declared first and outlives
  // it.
  testing::FakeClock clock;
  ServerManagerOptions options;
  options.config_path = dir.path() / "external_servers.json";
  options.clock = &clock;
  ExternalServerManager registry(options);
  EverythingOverHttp peer(testing::unused_loopback_port());
  ASSERT_TRUE(peer.listening());
  ExternalServerConfig config;
  config.name = "todo";
  config.enabled = true;
  config.auto_connect = true;
  config.remote_url = peer.url();
  auto added = registry.add_external_server(config);
  ASSERT_TRUE(added.ok()) << added.error().message();
  // Asks the registry for a fresh list each time, so the same check serves before, during and
  // after the outage.
  auto has_echo = [&] {
    const auto names = tool_names(registry.list_external_tools());
    return std::find(names.begin(), names.end(), "ext_todo_echo") != names.end();
  };
  ASSERT_TRUE(has_echo());
  EXPECT_EQ(registry.call_tool("ext_todo_echo", {{"message", "hola"}}, core::CancellationToken::none()), "Echo: hola");

  peer.stop();
  // A failed call comes back as JSON text with "error" and "message", not as an exception. This
  // call is also how the registry finds out that the server is gone.
  const json away = json::parse(registry.call_tool("ext_todo_echo", {{"message", "x"}}, core::CancellationToken::none()));
  EXPECT_EQ(away["error"], true);
  EXPECT_THAT(away["message"].get<std::string>(), HasSubstr("no está disponible"));
  EXPECT_FALSE(has_echo());
  const auto snapshot = registry.servers();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].status.kind, ExternalServerStatus::Kind::Error);
  EXPECT_THAT(snapshot[0].status.cause, HasSubstr("reconectar"));

  // An attempt while it is still away fails, and the next wait is longer.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // The first wait is one second. It is measured on the fake clock, so no real time has to pass.
  EXPECT_EQ(*clock.next_deadline() - clock.now(), std::chrono::seconds(1));
  clock.advance(std::chrono::seconds(1));
  // The attempt runs in the background after the clock moves, so the test polls until a new wait
  // is registered. One waiter with a deadline two seconds away means that the attempt failed and
  // the wait doubled.
  ASSERT_TRUE(eventually([&] {
    const auto d = clock.next_deadline();
    return clock.waiters() == 1 && d && *d - clock.now() == std::chrono::seconds(2);
  }));
  EXPECT_FALSE(has_echo());

  peer.start();
  ASSERT_TRUE(peer.listening());
  // Passes the two-second wait found above, now that the server is listening again.
  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(eventually(has_echo));
  EXPECT_EQ(registry.servers()[0].status.label(), "connected");
  EXPECT_EQ(registry.call_tool("ext_todo_echo", {{"message", "otra vez"}}, core::CancellationToken::none()),
            "Echo: otra vez");

  // Started again between two calls: the next call finds its session
  // unknown, which ends the session as well.
  peer.stop();
  // The restarted process knows none of the earlier sessions, though its address is unchanged.
  peer.start();
  ASSERT_TRUE(peer.listening());
  const json unknown =
      json::parse(registry.call_tool("ext_todo_echo", {{"message", "y"}}, core::CancellationToken::none()));
  EXPECT_THAT(unknown["message"].get<std::string>(), HasSubstr("no está disponible"));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // One second is enough again, not four: the successful reconnection put the wait back to its
  // start.
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually(has_echo));
  EXPECT_EQ(registry.call_tool("ext_todo_echo", {{"message", "de nuevo"}}, core::CancellationToken::none()),
            "Echo: de nuevo");
  registry.disconnect_all_external_servers();
}

TEST_F(RealPeersTest, FilesystemServerReadsInsideItsRootOnly) {
  const auto root = dir.path() / "root";
  std::filesystem::create_directories(root);
  std::ofstream(root / "note.txt") << "contenido de prueba";
  // Lies beside the served folder, not in it, so reading it must be refused.
  std::ofstream(dir.path() / "secret.txt") << "no";
  auto added = registry.add_external_server(
      node_server("fs", {kModules + "/server-filesystem/dist/index.js", root.string()}));
  ASSERT_TRUE(added.ok()) << added.error().message();
  const auto tools = tool_names(registry.list_external_tools());
  // The read tool goes by either of two names, so the newer one is used when it is listed.
  const std::string read_tool =
      std::find(tools.begin(), tools.end(), "ext_fs_read_text_file") != tools.end() ? "ext_fs_read_text_file"
                                                                                     : "ext_fs_read_file";
  EXPECT_EQ(registry.call_tool(read_tool, {{"path", (root / "note.txt").string()}}, core::CancellationToken::none()),
            "contenido de prueba");
  const auto denied =
      json::parse(registry.call_tool(read_tool, {{"path", (dir.path() / "secret.txt").string()}},
                                     core::CancellationToken::none()));
  // The server's refusal reaches the caller in the same JSON error form as a lost connection, with
  // the server's own text in the message.
  EXPECT_EQ(denied["error"], true);
  EXPECT_THAT(denied["message"].get<std::string>(), HasSubstr("Access denied"));
}

// The SDK peer as a child of the test; its first line is its port.
class SdkPeer {
 public:
  SdkPeer(const std::string& mode, const std::string& token) {
    core::ChildOptions o;
    o.program = VELMOR_NODE;
    o.args = {SDK_HTTP_PEER, kModules + "/sdk/dist/esm", mode};
    o.environment["PEER_TOKEN"] = token;
    child_ = std::move(*core::ChildProcess::spawn(o));
    // Blocks until the peer prints its port, so the address is known once the constructor returns.
    port_ = line();
  }
  std::string url() const { return "http://127.0.0.1:" + port_ + "/mcp"; }
  // Reads a byte at a time so that nothing after the newline is taken from the next call. The end
  // of the output or a read error also ends the line, and what was read so far is returned,
  // possibly nothing.
  std::string line() {
    std::string out;
    char c = 0;
    while (true) {
      auto n = child_->read(&c, 1);
      if (!n.ok() || *n == 0 || c == '\n') return out;
      out += c;
    }
  }

 private:
  std::unique_ptr<core::ChildProcess> child_;
  std::string port_;
};

// RealPeersTest is a plain fixture, so the parameter support comes in through the second base.
class SdkHttpTest : public RealPeersTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SdkHttpTest, KeepsTheSessionAndSendsTheToken) {
  SdkPeer peer(GetParam(), "tok-123");
  ASSERT_FALSE(peer.url().empty());
  ExternalServerConfig config;
  config.name = "sdk";
  config.enabled = true;
  config.auto_connect = true;
  config.remote_url = peer.url();
  config.env = {{"TOKEN", "tok-123"}};
  auto added = registry.add_external_server(config);
  ASSERT_TRUE(added.ok()) << added.error().message();
  EXPECT_EQ(registry.call_tool("ext_sdk_echo", {{"message", "hola"}}, core::CancellationToken::none()), "Echo: hola");
  // Stateful: a call without the session's id would have been refused.
  const std::string session = registry.call_tool("ext_sdk_session", json::object(), core::CancellationToken::none());
  EXPECT_FALSE(session.empty());
  registry.disconnect_all_external_servers();
  // Waits for the peer's next line, which must name the session seen above: disconnecting has to
  // delete the session on the server too.
  EXPECT_EQ(peer.line(), "deleted " + session);

  config.env = {{"TOKEN", "wrong"}};
  // Adding connects at once, so the peer's refusal of the wrong token comes back as the error of
  // this call.
  auto refused = registry.add_external_server(config);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), StartsWith("Connection failed for server 'sdk': "));
  EXPECT_THAT(refused.error().message(), HasSubstr("401"));
}

// The same session is run against the peer in both of its answer modes.
INSTANTIATE_TEST_SUITE_P(Modes, SdkHttpTest, ::testing::Values("json", "sse"));

// The README's external_servers.json example, read as the program reads the
// file, then connected with its command and address pointed at the local
// copies of the same peers (no network in tests).
std::string readme_servers_example() {
  std::ifstream in(VELMOR_README);
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  const std::size_t key = text.find("\"servers\"");
  // Searches backwards from the key for the fence that opens its block, so earlier JSON examples
  // are passed over.
  const std::size_t open = text.rfind("```json\n", key);
  const std::size_t close = text.find("```", key);
  if (key == std::string::npos || open == std::string::npos || close == std::string::npos) return {};
  // 8 is the length of the opening fence: three backticks, "json" and a newline. The text between
  // the fences is returned without them.
  return text.substr(open + 8, close - open - 8);
}

TEST_F(RealPeersTest, TheReadmeExampleLoadsAndConnects) {
  const std::string example = readme_servers_example();
  ASSERT_FALSE(example.empty()) << "no external_servers.json example in " << VELMOR_README;
  std::ofstream(dir.path() / "external_servers.json") << example;
  // Loads the example through the registry as the program would. The separate parse below gives
  // the test configurations that it can change.
  ASSERT_TRUE(registry.load_external_servers_file().ok());
  auto parsed = core::json::from_text<ExternalServersFile>(example);
  ASSERT_TRUE(parsed.ok()) << parsed.error().full_message();
  ASSERT_EQ(parsed->servers.size(), 2u);

  // The servers are taken by position, so this relies on the example listing the filesystem server
  // first and the remote one second.
  ExternalServerConfig files = parsed->servers[0];
  ASSERT_EQ(files.command, "npx");
  ASSERT_GE(files.args.size(), 3u);
  const auto root = dir.path() / "documentos";
  std::filesystem::create_directories(root);
  std::ofstream(root / "nota.txt") << "apuntes de prueba";
  files.command = VELMOR_NODE;
  files.args = {kModules + "/server-filesystem/dist/index.js", root.string()};
  ExternalServerConfig remote = parsed->servers[1];
  ASSERT_TRUE(remote.remote_url.has_value());
  ASSERT_EQ(remote.env.size(), 1u);
  // The peer is told to expect whatever token value the example contains, so the configured
  // environment is used unchanged.
  SdkPeer peer("json", remote.env.begin()->second);
  remote.remote_url = peer.url();

  for (const auto& config : {files, remote}) {
    // The loaded example already holds entries under these names, so they are removed before the
    // local versions are added.
    registry.remove_external_server(config.name);
    auto added = registry.add_external_server(config);
    ASSERT_TRUE(added.ok()) << config.name << ": " << added.error().message();
  }
  const auto tools = tool_names(registry.list_external_tools());
  // The middle part of the tool names is the server's name in the example, so renaming a server
  // there breaks these lookups.
  const std::string read_tool = std::find(tools.begin(), tools.end(), "ext_archivos_read_text_file") != tools.end()
                                    ? "ext_archivos_read_text_file"
                                    : "ext_archivos_read_file";
  EXPECT_EQ(registry.call_tool(read_tool, {{"path", (root / "nota.txt").string()}}, core::CancellationToken::none()),
            "apuntes de prueba");
  EXPECT_EQ(registry.call_tool("ext_biblioteca_echo", {{"message", "hola"}}, core::CancellationToken::none()),
            "Echo: hola");
}

}  // namespace
}  // namespace velmor::mcp_servers::external
