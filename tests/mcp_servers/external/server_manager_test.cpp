/*
 * Exercises ExternalServerManager mostly against child processes running a fake MCP peer, and
 * checks what it offers, how it reports failures and what it saves. A test adds a configuration,
 * which registers it, writes the file and may connect at once; the tools are then listed and
 * called under names made of ext_, the server name and the tool name. The first half deals with
 * connections, calls, limits and cancellation, the second with the registry and its JSON file,
 * largely through configurations that stay unconnected. Each test has its own folder and registry,
 * so no state carries over.
 */
#include "external_test_support.h"

#include "mcp/mcp_manager.h"
#include "support/fake_http_server.h"
#include "support/temp_home.h"
#include "mcp_servers/internal/router.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <thread>

namespace velmor::mcp_servers::external {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Wraps the expected message with the same function the router's errors use, so these tests pin
// the message and leave the wrapping free to change.
std::string error_form(const std::string& message) { return mcp::router_error_text(message); }

class ExternalServersTest : public ::testing::Test {
 protected:
  // Building a manager does not read the file; a test that wants its contents calls
  // load_external_servers_file itself. Tests of slow servers pass a short limit here and replace
  // the fixture's registry.
  std::unique_ptr<ExternalServerManager> make_registry(std::chrono::milliseconds limit = kDefaultConnectLimit) {
    ServerManagerOptions o;
    o.config_path = file();
    o.connect_limit = limit;
    return std::make_unique<ExternalServerManager>(o);
  }
  std::filesystem::path file() const { return dir.path() / "external_servers.json"; }
  // Gives "(none)" for a name that is not registered, so a comparison with "disconnected" or
  // "error: ..." also proves that the server is still in the registry.
  std::string status_of(const std::string& name) const {
    for (const auto& s : registry->servers())
      if (s.name == name) return s.status.label();
    return "(none)";
  }

  // Must stay declared before registry: members are initialised in order, and make_registry reads
  // dir.path() through file(). Destruction runs the other way, so the manager is gone before its
  // folder.
  TempFolder dir;
  std::unique_ptr<ExternalServerManager> registry = make_registry();
};

TEST_F(ExternalServersTest, OffersEveryPageUnderExposedNamesAndKeepsTheRecords) {
  ASSERT_TRUE(registry->add_external_server(peer_config("peer")).ok());
  // ElementsAre fixes the order as well as the names, and that order is not alphabetical: echo and
  // args follow c. A new tool in the peer changes this list and each count of 15 in the tests
  // below.
  const auto tools = registry->list_external_tools();
  EXPECT_THAT(tool_names(tools),
              ElementsAre("ext_peer_a", "ext_peer_b", "ext_peer_c", "ext_peer_echo", "ext_peer_args", "ext_peer_mixed",
                          "ext_peer_env", "ext_peer_empty", "ext_peer_fail", "ext_peer_ask_ping",
                          "ext_peer_ask_unknown", "ext_peer_slow", "ext_peer_cancelled_seen", "ext_peer_exit_now",
                          "ext_peer_bare"));
  EXPECT_EQ(tools[0].title, "Tool A");
  // The record is the server's own description of the tool with the name replaced by the exposed
  // one; fields such as annotations and outputSchema must come through unchanged.
  EXPECT_EQ(tools[0].record["name"], "ext_peer_a");
  EXPECT_EQ(tools[0].record["annotations"], (json{{"readOnlyHint", true}}));
  EXPECT_EQ(tools[0].record["outputSchema"], (json{{"type", "object"}}));
  // The last tool, bare, has no description, and that stays an absent value instead of turning
  // into an empty string.
  EXPECT_EQ(tools.back().description, std::nullopt);

  const auto servers = registry->servers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].status.label(), "connected");
  EXPECT_EQ(servers[0].tool_count, 15u);
  EXPECT_EQ(servers[0].instructions, "Use the peer kindly.");
}

// One server cannot make every request carry thousands of tools or megabytes of text.
TEST_F(ExternalServersTest, WhatOneServerMayRegisterIsCapped) {
  // Created before the server is added, because the warnings checked at the end are logged while
  // the add runs.
  LogSince log;
  ASSERT_TRUE(registry->add_external_server(peer_config("flood", "flood")).ok());
  const auto tools = registry->list_external_tools();
  // The cap is 128, as the log text below spells out. A tool with an oversized schema is dropped
  // whole, while an overlong description is shortened and its tool kept, ending at most three
  // bytes over the limit.
  ASSERT_EQ(tools.size(), kMaxToolsPerServer);
  EXPECT_EQ(tools[0].name, "ext_flood_long");
  ASSERT_TRUE(tools[0].description.has_value());
  EXPECT_LE(tools[0].description->size(), kMaxToolDescriptionBytes + 3);
  for (const auto& t : tools) EXPECT_NE(t.name, "ext_flood_wide");
  EXPECT_THAT(log.messages("mcp_external", "WARN"),
              ElementsAre(StartsWith("Server 'flood': 1 tools left out, their input schema is over"),
                          "Server 'flood': offers 10001 tools, only the first 128 are registered"));
}

// One whitelist and its effect. In allowed, an absent list and an empty list both mean no
// filtering; log is the single INFO line expected, or nullopt when no line may appear.
struct WhitelistCase {
  std::optional<std::vector<std::string>> allowed;
  std::vector<std::string> expected;  // empty: all fifteen
  std::optional<std::string> log;
};

class WhitelistTest : public ExternalServersTest, public ::testing::WithParamInterface<WhitelistCase> {};

TEST_P(WhitelistTest, FiltersByTheServersOwnNames) {
  const auto& c = GetParam();
  LogSince log;
  auto config = peer_config("peer");
  // The whitelist holds the names the server itself uses, such as "a", and not the exposed
  // "ext_peer_a".
  config.allowed_tools = c.allowed;
  ASSERT_TRUE(registry->add_external_server(config).ok());
  const auto names = tool_names(registry->list_external_tools());
  if (c.expected.empty()) EXPECT_EQ(names.size(), 15u);
  else EXPECT_EQ(names, c.expected);
  const auto lines = log.messages("mcp_external", "INFO");
  if (c.log) EXPECT_THAT(lines, ElementsAre(*c.log));
  else EXPECT_TRUE(lines.empty());
}

// The result follows the server's order and not the whitelist's: {"c", "a", "missing"} still gives
// a, then c, and the unknown name is passed over, so the log says 2/15. Naming all fifteen tools
// removes nothing and therefore logs nothing, just like an empty or absent list.
INSTANTIATE_TEST_SUITE_P(
    Cases, WhitelistTest,
    ::testing::Values(
        WhitelistCase{std::vector<std::string>{"a", "c"}, {"ext_peer_a", "ext_peer_c"},
                      "Server 'peer': filtered tools 2/15 (allowed_tools whitelist)"},
        WhitelistCase{std::vector<std::string>{"c", "a", "missing"}, {"ext_peer_a", "ext_peer_c"},
                      "Server 'peer': filtered tools 2/15 (allowed_tools whitelist)"},
        WhitelistCase{std::vector<std::string>{}, {}, std::nullopt}, WhitelistCase{std::nullopt, {}, std::nullopt},
        WhitelistCase{std::vector<std::string>{"a", "b", "c", "echo", "args", "mixed", "env", "empty", "fail",
                                               "ask_ping", "ask_unknown", "slow", "cancelled_seen", "exit_now", "bare"},
                      {},
                      std::nullopt}));

struct CallCase {
  std::string name;
  json arguments;
  std::string answer;
};

class RouterCallTest : public ExternalServersTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(RouterCallTest, AnswersOneText) {
  const auto& c = GetParam();
  ASSERT_TRUE(registry->add_external_server(peer_config("peer")).ok());
  // Router takes shared ownership, so the manager moves out of the fixture. From here on registry
  // is null and status_of, which reads it, must not be called.
  auto shared = std::shared_ptr<ExternalServerManager>(std::move(registry));
  Router router;
  router.set_external_servers(shared);
  EXPECT_EQ(router.call_tool(c.name, c.arguments, core::CancellationToken::none()), c.answer);
}

// Arguments that are not an object, here an array and a string, leave the peer reporting "none".
// In the ask_ cases the peer sends a request back during the call: a ping gets {}, and an unknown
// method gets -32601, the JSON-RPC code for a method not found. The names after them test the
// splitting: ext_github has no second part and ext__read no server, so both report server '',
// while ext_peer_ names a server but no tool. Without the ext_ prefix the tool is simply unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, RouterCallTest,
    ::testing::Values(
        CallCase{"ext_peer_echo", {{"message", "hola"}}, "Echo: hola"},
        CallCase{"ext_peer_mixed", json::object(), "a\nb"}, CallCase{"ext_peer_empty", json::object(), ""},
        CallCase{"ext_peer_fail", json::object(), error_form("bad input")},
        CallCase{"ext_peer_args", json::array({1, 2}), "none"}, CallCase{"ext_peer_args", "text", "none"},
        CallCase{"ext_peer_args", {{"k", 1}}, R"({"k":1})"}, CallCase{"ext_peer_ask_ping", json::object(), "{}"},
        CallCase{"ext_peer_ask_unknown", json::object(), "-32601"},
        CallCase{"ext_github", json::object(), error_form("Tool 'ext_github' not found on server ''")},
        CallCase{"ext__read", json::object(), error_form("Tool 'ext__read' not found on server ''")},
        CallCase{"ext_peer_", json::object(), error_form("Tool 'ext_peer_' not found on server 'peer'")},
        CallCase{"ext_nosuch_read", json::object(), error_form("Server 'nosuch' not found")},
        CallCase{"ext_peer_zzz", json::object(), error_form("Tool 'zzz' not found on server 'peer'")},
        CallCase{"nothing_known", json::object(), error_form("Unknown tool: nothing_known")}));

TEST_F(ExternalServersTest, RouterListsExternalToolsAndServers) {
  // The same move out of the fixture as in the router call test, so the rest goes through shared
  // and the router.
  auto shared = std::shared_ptr<ExternalServerManager>(std::move(registry));
  ASSERT_TRUE(shared->add_external_server(peer_config("peer")).ok());
  Router router;
  router.set_external_servers(shared);
  EXPECT_EQ(router.list_tools().size(), 15u);
  const auto servers = router.external_servers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_TRUE(servers[0].connected);
  EXPECT_EQ(servers[0].instructions, "Use the peer kindly.");
}

TEST_F(ExternalServersTest, ServerNamesWithUnderscoresResolveAgainstTheRegistry) {
  // Cutting at the first underscore would read ext_my_peer_echo as server "my" with tool
  // "peer_echo". The call succeeds only if the name is matched against the registered servers.
  ASSERT_TRUE(registry->add_external_server(peer_config("my_peer")).ok());
  EXPECT_EQ(registry->call_tool("ext_my_peer_echo", {{"message", "x"}}, core::CancellationToken::none()), "Echo: x");
}

TEST_F(ExternalServersTest, EnvironmentReachesTheChild) {
  auto config = peer_config("peer");
  config.env = {{"PEER_VAR", "from-config"}};
  ASSERT_TRUE(registry->add_external_server(config).ok());
  EXPECT_EQ(registry->call_tool("ext_peer_env", json::object(), core::CancellationToken::none()), "from-config");
}

// The server's own environment, read from /proc while it runs: the
// program's VELMOR_* settings stay out, the configured variables go on top.
TEST_F(ExternalServersTest, TheProgramsOwnSettingsStayOutOfAServersEnvironment) {
  // These are set before the server is added, because a child receives its environment when it is
  // started. Two carry the VELMOR_ prefix and must be held back; the third does not and must pass.
  testing::ScopedEnv header("VELMOR_UPDATE_MANIFEST_HEADER", "Authorization: Bearer ficha-inventada");
  testing::ScopedEnv secret("VELMOR_PRUEBA_SECRETO", "s3creto");
  testing::ScopedEnv shared("PRUEBA_COMPARTIDA", "visible");
  const std::filesystem::path script = dir.path() / "servidor.sh";
  const std::filesystem::path pid_file = dir.path() / "servidor.pid";
  // The shell writes its own process id and then uses exec, which keeps that id, so the number in
  // the file is the peer's. The file is certain to be written once the server counts as connected,
  // since the peer starts after the echo.
  std::ofstream(script) << "echo $$ > '" << pid_file.string() << "'\nexec '" << FAKE_MCP_PEER << "' normal\n";
  auto config = peer_config("guion");
  config.command = "/bin/sh";
  config.args = {script.string()};
  // A configured variable is passed on even when it has the VELMOR_ prefix; the filter concerns
  // what is inherited, not what the user asked for.
  config.env = {{"PEER_VAR", "from-config"}, {"VELMOR_CONFIGURADA", "puesta por el usuario"}};
  ASSERT_TRUE(registry->add_external_server(config).ok());
  ASSERT_EQ(status_of("guion"), "connected");

  std::ifstream pid_in(pid_file);
  int pid = 0;
  pid_in >> pid;
  ASSERT_GT(pid, 0);
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::set<std::string> seen;
  // Entries in /proc environ end with a NUL byte and not a newline, hence the '\0' delimiter.
  for (std::string entry; std::getline(in, entry, '\0');) seen.insert(entry);
  // An empty set would let the loop below pass without checking a single entry.
  ASSERT_FALSE(seen.empty());
  for (const auto& entry : seen)
    EXPECT_FALSE(entry.starts_with("VELMOR_") && entry != "VELMOR_CONFIGURADA=puesta por el usuario") << entry;
  EXPECT_TRUE(seen.contains("PEER_VAR=from-config"));
  EXPECT_TRUE(seen.contains("VELMOR_CONFIGURADA=puesta por el usuario"));
  EXPECT_TRUE(seen.contains("PRUEBA_COMPARTIDA=visible"));
  EXPECT_EQ(registry->call_tool("ext_guion_env", json::object(), core::CancellationToken::none()), "from-config");
}

TEST_F(ExternalServersTest, ConnectsOnlyWhatIsNotConnected) {
  // With false as the third argument the server is registered but not connected, so the add
  // succeeds without starting the child.
  ASSERT_TRUE(registry->add_external_server(peer_config("peer", "normal", false)).ok());
  EXPECT_EQ(status_of("peer"), "disconnected");
  EXPECT_EQ(registry->call_tool("ext_peer_echo", json::object(), core::CancellationToken::none()),
            error_form("Server 'peer' is not connected"));
  ASSERT_TRUE(registry->connect_external_server("peer").ok());
  // A second connect to a live server is refused and leaves the first connection as it was: the
  // status is still connected and the fifteen tools are still offered.
  auto again = registry->connect_external_server("peer");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Server 'peer' is already connected");
  EXPECT_EQ(status_of("peer"), "connected");
  EXPECT_EQ(registry->list_external_tools().size(), 15u);
  EXPECT_EQ(registry->connect_external_server("nobody").error().message(), "Server 'nobody' not found");
}

// A failed start does not undo the registration. The server keeps an error status and is already
// saved in the file, so it can be corrected or tried again.
TEST_F(ExternalServersTest, AMissingProgramIsASpawnFailureThatStaysRegistered) {
  auto config = peer_config("ghost");
  config.command = (dir.path() / "no-such-program").string();
  auto added = registry->add_external_server(config);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message(), "Failed to spawn process for server 'ghost': No such file or directory");
  EXPECT_EQ(status_of("ghost"), "error: No such file or directory");
  EXPECT_THAT(read_file(file()), HasSubstr("\"ghost\""));
}

// What the user reads of a server that did not connect, chosen by the
// failure's kind: a missing program, a server that never answers, an
// address where nothing listens.
TEST_F(ExternalServersTest, AFailedServerTellsItsCauseInSpanish) {
  // One second replaces the default limit, both to keep the silent case short and because the
  // expected text names the limit as "1 s".
  registry = make_registry(std::chrono::milliseconds(1000));
  auto ghost = peer_config("ghost");
  ghost.command = (dir.path() / "no-such-program").string();
  auto remote = peer_config("lejano");
  remote.command.clear();
  remote.args.clear();
  remote.remote_url = fmt::format("http://127.0.0.1:{}/mcp", testing::unused_loopback_port());
  // Each pair holds a configuration and the start of its cause. The beginning is compared, so
  // further detail may follow it.
  const std::pair<ExternalServerConfig, std::string> cases[] = {
      {ghost, "No se encontró el programa «" + ghost.command + "»"},
      {peer_config("mute", "silent"), "No respondió en 1 s"},
      {remote, "No se pudo conectar con " + *remote.remote_url},
  };
  for (const auto& [config, cause] : cases) {
    SCOPED_TRACE(config.name);
    EXPECT_FALSE(registry->add_external_server(config).ok());
    const auto servers = registry->servers();
    // The cases share one registry, so earlier failures are still listed and the entry has to be
    // found by name, not by position.
    const auto it = std::find_if(servers.begin(), servers.end(), [&](const auto& s) { return s.name == config.name; });
    ASSERT_NE(it, servers.end());
    EXPECT_EQ(it->status.kind, ExternalServerStatus::Kind::Error);
    EXPECT_THAT(it->status.cause, StartsWith(cause));
    // The label keeps its "error: " form beside the Spanish cause; they are two separate texts for
    // the same failure.
    EXPECT_THAT(status_of(config.name), StartsWith("error: "));
  }
}

TEST_F(ExternalServersTest, ASilentServerFailsAtTheLimitWithoutHoldingUpOthers) {
  registry = make_registry(std::chrono::milliseconds(1500));
  ASSERT_TRUE(registry->add_external_server(peer_config("peer")).ok());
  // Registered without connecting, because a connecting add would block this thread until the
  // limit. The connect runs on its own thread below.
  ASSERT_TRUE(registry->add_external_server(peer_config("mute", "silent", false)).ok());
  std::optional<core::Status> outcome;
  std::thread attempt([&] { outcome = registry->connect_external_server("mute"); });
  // Waits until the attempt is really under way; otherwise the calls below might finish before it
  // starts and prove nothing about overlap.
  ASSERT_TRUE(eventually([&] { return status_of("mute") == "connecting"; }));
  // Meanwhile the registry answers.
  EXPECT_EQ(registry->list_external_tools().size(), 15u);
  EXPECT_EQ(registry->call_tool("ext_peer_echo", {{"message", "m"}}, core::CancellationToken::none()), "Echo: m");
  // outcome is written by the other thread, so it may be read only after this join.
  attempt.join();
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error().message(), "Connection failed for server 'mute': no answer within the time limit");
  EXPECT_EQ(status_of("mute"), "error: no answer within the time limit");
}

TEST_F(ExternalServersTest, AServerThatQuitsAfterInitializationFailsToConnect) {
  // This peer completes the handshake and then exits, so reaching initialisation alone must not
  // count as connected.
  auto added = registry->add_external_server(peer_config("quits", "exit_after_init"));
  ASSERT_FALSE(added.ok());
  EXPECT_THAT(added.error().message(), StartsWith("Connection failed for server 'quits': "));
  EXPECT_THAT(status_of("quits"), StartsWith("error: "));
}

TEST_F(ExternalServersTest, ADeadChildsToolsDisappearWhileTheStatusStillReadsConnected) {
  ASSERT_TRUE(registry->add_external_server(peer_config("peer")).ok());
  EXPECT_THAT(registry->call_tool("ext_peer_exit_now", json::object(), core::CancellationToken::none()),
              HasSubstr("Tool call failed on server 'peer'"));
  // Polls, because the end of the child may be noticed a little after the failed call returns.
  ASSERT_TRUE(eventually([&] { return registry->list_external_tools().empty(); }));
  EXPECT_EQ(status_of("peer"), "connected");
  EXPECT_EQ(registry->call_tool("ext_peer_echo", json::object(), core::CancellationToken::none()),
            error_form("Server 'peer' is not connected"));
  // The status text still says connected, yet connecting again is allowed here, unlike with a live
  // server. The decision therefore cannot rest on that text alone.
  ASSERT_TRUE(registry->connect_external_server("peer").ok());
  EXPECT_EQ(registry->list_external_tools().size(), 15u);
}

TEST_F(ExternalServersTest, ACancelledCallTellsTheServerAndStopsWaiting) {
  ASSERT_TRUE(registry->add_external_server(peer_config("peer")).ok());
  core::CancellationToken token;
  std::string answer;
  std::thread call([&] { answer = registry->call_tool("ext_peer_slow", json::object(), token); });
  token.cancel();
  call.join();
  EXPECT_EQ(answer, error_form("Tool call failed on server 'peer': cancelled"));
  // Asks the same child whether the cancellation reached it. This also shows that cancelling one
  // call leaves the connection usable for the next.
  EXPECT_EQ(registry->call_tool("ext_peer_cancelled_seen", json::object(), core::CancellationToken::none()), "true");
}

TEST_F(ExternalServersTest, StoppingEndsEveryConnection) {
  ASSERT_TRUE(registry->add_external_server(peer_config("one")).ok());
  ASSERT_TRUE(registry->add_external_server(peer_config("two")).ok());
  // Ends the connections but keeps the registrations: both names still report a status instead of
  // "(none)".
  registry->disconnect_all_external_servers();
  EXPECT_TRUE(registry->list_external_tools().empty());
  EXPECT_EQ(status_of("one"), "disconnected");
  EXPECT_EQ(status_of("two"), "disconnected");
}

// --- registry and file ----------------------------------------------------

ExternalServerConfig plain(const std::string& name) {
  // auto_connect keeps its default of false, so adding this configuration starts no process and
  // succeeds although /bin/true does not speak the protocol. That keeps the registry and file
  // tests fast.
  ExternalServerConfig c;
  c.name = name;
  c.command = "/bin/true";
  c.enabled = true;
  return c;
}

TEST_F(ExternalServersTest, AcceptsTenNamesAndReplacesAnyOfThem) {
  // s0 to s9 fill the ten places, so s10 is refused. Replacing s3 is still accepted because it
  // adds no name and the count stays at ten.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(registry->add_external_server(plain("s" + std::to_string(i))).ok());
  auto eleventh = registry->add_external_server(plain("s10"));
  ASSERT_FALSE(eleventh.ok());
  EXPECT_EQ(eleventh.error().message(), "Configuration error: Maximum of 10 external servers reached");
  EXPECT_EQ(registry->servers().size(), 10u);
  auto replacement = plain("s3");
  replacement.command = "/bin/false";
  ASSERT_TRUE(registry->add_external_server(replacement).ok());
  EXPECT_EQ(registry->config_of("s3")->command, "/bin/false");
}

// An absent whitelist means "not stated" and keeps the old {"a"}, while an empty list is a real
// value and overwrites it. Code that treats the two alike would either lose a whitelist or make it
// impossible to clear.
TEST_F(ExternalServersTest, ReplacingWithoutAWhitelistKeepsTheOldOne) {
  auto first = plain("s");
  first.allowed_tools = std::vector<std::string>{"a"};
  ASSERT_TRUE(registry->add_external_server(first).ok());
  ASSERT_TRUE(registry->add_external_server(plain("s")).ok());
  EXPECT_EQ(registry->config_of("s")->allowed_tools, std::vector<std::string>{"a"});
  auto emptied = plain("s");
  emptied.allowed_tools = std::vector<std::string>{};
  ASSERT_TRUE(registry->add_external_server(emptied).ok());
  EXPECT_EQ(registry->config_of("s")->allowed_tools, std::vector<std::string>{});
}

TEST_F(ExternalServersTest, ReplacingAConnectedServerStopsIt) {
  ASSERT_TRUE(registry->add_external_server(peer_config("peer")).ok());
  // The same name again, this time without connecting: the old connection must end, or its tools
  // would still be offered under the new configuration.
  ASSERT_TRUE(registry->add_external_server(peer_config("peer", "normal", false)).ok());
  EXPECT_EQ(status_of("peer"), "disconnected");
  EXPECT_TRUE(registry->list_external_tools().empty());
}

TEST_F(ExternalServersTest, WritesTheFileInItsKeyOrderWithSecretsBlanked) {
  auto local = plain("files");
  local.args = {"--root"};
  local.env = {{"TOKEN", "s3cret"}, {"PLAIN", "v"}};
  // Marks which variables are secret. TOKEN is written as "" with its key kept, PLAIN is written
  // as it is, and the list of secret names does not appear in the file.
  local.secret_env = {"TOKEN"};
  auto remote = plain("hub");
  remote.command = "";
  remote.allowed_tools = std::vector<std::string>{"a"};
  remote.remote_url = "https://example.invalid/mcp/";
  remote.auto_connect = false;
  ASSERT_TRUE(registry->add_external_server(local).ok());
  ASSERT_TRUE(registry->add_external_server(remote).ok());
  // The exact text is compared, so indentation and key order count. An absent allowed_tools is
  // left out altogether, while an absent remote_url is written as null; env comes out sorted,
  // PLAIN before TOKEN.
  EXPECT_EQ(read_file(file()), R"({
  "servers": [
    {
      "name": "files",
      "command": "/bin/true",
      "args": [
        "--root"
      ],
      "env": {
        "PLAIN": "v",
        "TOKEN": ""
      },
      "enabled": true,
      "auto_connect": false,
      "remote_url": null
    },
    {
      "name": "hub",
      "command": "",
      "args": [],
      "env": {},
      "enabled": true,
      "auto_connect": false,
      "allowed_tools": [
        "a"
      ],
      "remote_url": "https://example.invalid/mcp/"
    }
  ]
})");
  // The running configuration keeps the value.
  EXPECT_EQ(registry->config_of("files")->env.at("TOKEN"), "s3cret");
}

// The text of a servers file and what loading it must give. Without an error the load has to
// succeed; registered is compared in both outcomes, so a rejected file must register nothing.
struct LoadCase {
  std::string text;
  std::optional<std::string> error;  // a part of the message
  std::vector<std::string> registered;
};

class LoadTest : public ExternalServersTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadTest, ReadsTheFile) {
  const auto& c = GetParam();
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // load reads it.
  std::ofstream(file()) << c.text;
  auto loaded = registry->load_external_servers_file();
  if (c.error) {
    ASSERT_FALSE(loaded.ok());
    EXPECT_THAT(loaded.error().message(), StartsWith("Configuration error: Failed to parse " + file().string() + ": "));
    EXPECT_THAT(loaded.error().message(), HasSubstr(*c.error));
  } else {
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  }
  std::vector<std::string> names;
  for (const auto& s : registry->servers()) names.push_back(s.name);
  EXPECT_EQ(names, c.registered);
}

// A missing servers key counts as an empty list, an unknown key such as "extra" is ignored, and a
// repeated key is an error instead of the last one winning. An entry may also be an array, read by
// position: name, command, args, env, enabled. Disabled entries load without error but are not
// registered.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadTest,
    ::testing::Values(
        LoadCase{R"({"servers":[{"name":"a","command":"x","args":[],"enabled":true}]})", std::nullopt, {"a"}},
        LoadCase{R"({"servers":[{"name":"a","command":"x","args":[]}]})", "missing field `enabled`", {}},
        LoadCase{R"({})", std::nullopt, {}},
        LoadCase{R"({"servers":[["arr","x",["1"],{},true]]})", std::nullopt, {"arr"}},
        LoadCase{R"({"servers":[{"name":"a","name":"b","command":"x","args":[],"enabled":true}]})",
                 "duplicate field `name`", {}},
        LoadCase{R"({"servers":[{"name":"off","command":"x","args":[],"enabled":false},
                                {"name":"on","command":"x","args":[],"enabled":true,"extra":1}]})",
                 std::nullopt, {"on"}}));

TEST_F(ExternalServersTest, LoadedDefaultsAndDisabledEntriesSurviveASave) {
  std::ofstream(file()) << R"({"servers":[{"name":"off","command":"x","args":[],"enabled":false},
                                         {"name":"on","command":"y","args":["1"],"enabled":true}]})";
  ASSERT_TRUE(registry->load_external_servers_file().ok());
  const auto on = registry->config_of("on");
  EXPECT_TRUE(on->env.empty());
  EXPECT_FALSE(on->auto_connect);
  EXPECT_EQ(on->allowed_tools, std::nullopt);
  // Adding a server rewrites the whole file. The disabled "off" is absent from the registry, so it
  // would be lost here unless the manager kept it apart for saving.
  ASSERT_TRUE(registry->add_external_server(plain("new")).ok());
  const auto saved = json::parse(read_file(file()));
  std::vector<std::string> names;
  for (const auto& s : saved["servers"]) names.push_back(s["name"]);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("on", "new", "off"));
}

TEST_F(ExternalServersTest, AnUnreadableFileIsSetAsideBeforeAnythingWritesIt) {
  std::ofstream(file()) << "{broken";
  ASSERT_FALSE(registry->load_external_servers_file().ok());
  std::vector<std::filesystem::path> aside;
  // The copy's name ends in a part that varies, so it is found by its prefix; exactly one must
  // exist after the failed load.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("external_servers.json.unreadable-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), "{broken");
  // This add writes a new servers file. The text set aside must stay byte for byte the same, as it
  // may be all that remains of the user's configuration.
  ASSERT_TRUE(registry->add_external_server(plain("new")).ok());
  EXPECT_EQ(read_file(aside[0]), "{broken");
}

TEST_F(ExternalServersTest, AutoConnectSkipsConnectedServers) {
  ASSERT_TRUE(registry->add_external_server(peer_config("already")).ok());
  ASSERT_TRUE(registry->add_external_server(peer_config("later", "normal", false)).ok());
  auto later = *registry->config_of("later");
  later.auto_connect = true;
  // Registered directly through the file, as at start-up.
  auto text = servers_file_text({later});
  // Loading registers the server with auto_connect set but does not connect it. Adding it directly
  // would connect at once and leave nothing for connect_auto_servers to do.
  std::ofstream(file()) << text;
  ASSERT_TRUE(registry->load_external_servers_file().ok());
  const auto attempts = registry->connect_auto_servers();
  // One entry is returned per attempt made, so the server that is already connected must not show
  // up, not even as a failure.
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].first, "later");
  EXPECT_TRUE(attempts[0].second.ok());
}

}  // namespace
}  // namespace velmor::mcp_servers::external
