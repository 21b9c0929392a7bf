/*
 * Exercises the life of a plugin from installation to removal, with real state files in a
 * temporary folder and local HTTP servers as the remote ends. Two managers share the work: one
 * keeps the installed plugins and their state, the other the registered tool servers, and the
 * plugin commands keep both in step. A plugin is installed, then configured, then enabled;
 * enabling connects and registers its server, and disabling or uninstalling takes that server
 * away. Tokens go to a secret store and are seen again only in the requests a peer receives. The
 * later tests check that ids and names cannot lead out of the plugins folder.
 */
#include "plugin_test_support.h"

#include "mcp_servers/external/http_peer.h"
#include "plugin_manager/plugin_actions.h"
#include "support/fake_http_server.h"
#include "telemetry/telemetry_client.h"
#include "core/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmor::plugin_manager {
namespace {

namespace fs = std::filesystem;
using mcp_servers::external::ExternalServerManager;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The plugin's id in the catalogue. Its server is registered under the shorter name "github",
// which is what the server manager and the tool names use.
constexpr const char* kActionsPlugin = "github-mcp-server";
constexpr const char* kActionsToken = "GITHUB_PERSONAL_ACCESS_TOKEN";

// Holds both managers and what they work on. The folder, the peer and the secrets belong to the
// fixture, so they outlast a rebuild of the managers.
class PluginCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { build(); }
  // Replaces both managers with new ones, adding the extra definitions to the built-in catalogue.
  // A test may call it again after SetUp; anything it took from the old managers is then out of
  // date.
  void build(std::vector<PluginDefinition> extra = {}) {
    CatalogSettings settings;
    // Points the GitHub entry at the local peer, so no test reaches the real service.
    settings.github_endpoint = peer.url();
    PluginManagerOptions o;
    o.plugins_dir = dir.path() / "plugins";
    o.catalog = builtin_catalog(settings);
    for (auto& e : extra) o.catalog.push_back(std::move(e));
    o.secrets = secrets;
    services.plugins = std::make_shared<PluginManager>(o);
    services.servers = std::make_shared<ExternalServerManager>(
        mcp_servers::external::ServerManagerOptions{dir.path() / "external_servers.json"});
  }
  std::vector<std::string> registered() const {
    std::vector<std::string> out;
    for (const auto& s : services.servers->servers()) out.push_back(s.name);
    return out;
  }
  // The Authorization header of each request the peer has received, with "(none)" standing in
  // where a request had none, so that a missing token shows up in the list.
  std::vector<std::string> authorizations() const {
    std::vector<std::string> out;
    for (const auto& r : peer.requests()) out.push_back(r.header("Authorization").value_or("(none)"));
    return out;
  }

  // The folder and the peer are declared before services and so destroyed after it, which keeps
  // both there while the managers shut down.
  TempFolder dir;
  velmor::testing::HttpPeer peer{true};
  std::shared_ptr<secrets::MemorySecretStore> secrets = std::make_shared<secrets::MemorySecretStore>();
  PluginServices services;
};

TEST_F(PluginCommandsTest, InstallConfigureEnableKeepsTheTokenOutOfBothFiles) {
  ASSERT_TRUE(install_plugin(services, kActionsPlugin, {}).ok());
  // The plugin is installed but has no token yet. Enabling has to stop at the missing variable,
  // before any server is registered.
  auto missing = enable_plugin(services, kActionsPlugin);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "Missing required environment variable 'GITHUB_PERSONAL_ACCESS_TOKEN' for plugin 'github-mcp-server'");
  EXPECT_TRUE(registered().empty());

  ASSERT_TRUE(configure_plugin(services, kActionsPlugin, {{kActionsToken, "ghp_live"}}).ok());
  auto enabled = enable_plugin(services, kActionsPlugin);
  ASSERT_TRUE(enabled.ok()) << enabled.error().message();
  EXPECT_EQ(registered(), std::vector<std::string>{"github"});
  const auto config = services.servers->config_of("github");
  EXPECT_EQ(config->remote_url, peer.url());
  // A remote server is reached by its address, so there is no command to start and no arguments.
  EXPECT_EQ(config->command, "");
  EXPECT_TRUE(config->args.empty());
  EXPECT_TRUE(services.plugins->get_installed(kActionsPlugin)->enabled);
  // Tool names are built from "ext_", the server name and the server's own tool name, here "echo".
  EXPECT_EQ(services.servers->call_tool("ext_github_echo", {{"message", "hi"}}, core::CancellationToken::none()),
            "Echo: hi");
  EXPECT_THAT(authorizations(), Contains("Bearer ghp_live"));
  // Checks all requests so far, including those made while connecting: not one may go out without
  // the token.
  EXPECT_THAT(authorizations(), Not(Contains("(none)")));
  // The two files that describe the plugin and its server. Both must exist, or the search for the
  // token would prove nothing.
  for (const auto& file : {dir.path() / "plugins" / "plugins_state.json", dir.path() / "external_servers.json"}) {
    EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_THAT(read_file(file), Not(HasSubstr("ghp_live"))) << file;
  }

  // Reconfiguring an enabled plugin with the window's marker keeps the token.
  const auto before = peer.requests().size();
  // An empty value means "keep what is stored", not "clear it". The plugin is enabled, so its
  // server is contacted again, and the new requests show which token is in use.
  ASSERT_TRUE(configure_plugin(services, kActionsPlugin, {{kActionsToken, ""}}).ok());
  EXPECT_TRUE(services.plugins->get_installed(kActionsPlugin)->enabled);
  const auto after = peer.requests();
  // The count must have grown; otherwise the last request would be an old one and its token would
  // say nothing about the reconfiguration.
  ASSERT_GT(after.size(), before);
  EXPECT_EQ(after.back().header("Authorization"), "Bearer ghp_live");
}

TEST_F(PluginCommandsTest, DisableAndUninstallRemoveTheServer) {
  ASSERT_TRUE(install_plugin(services, kActionsPlugin, {}).ok());
  ASSERT_TRUE(disable_plugin(services, kActionsPlugin).ok());  // nothing registered: still fine
  ASSERT_TRUE(configure_plugin(services, kActionsPlugin, {{kActionsToken, "t"}}).ok());
  ASSERT_TRUE(enable_plugin(services, kActionsPlugin).ok());
  ASSERT_TRUE(disable_plugin(services, kActionsPlugin).ok());
  EXPECT_TRUE(registered().empty());
  EXPECT_FALSE(services.plugins->get_installed(kActionsPlugin)->enabled);

  // No second configuration is needed: the token outlives disabling.
  ASSERT_TRUE(enable_plugin(services, kActionsPlugin).ok());
  // Uninstalls while the plugin is still enabled, so the command has to remove the running server
  // as well as the plugin.
  ASSERT_TRUE(uninstall_plugin(services, kActionsPlugin).ok());
  EXPECT_TRUE(registered().empty());
  EXPECT_FALSE(services.plugins->get_installed(kActionsPlugin));
  // A plugin that is in the catalogue but not installed and an id the catalogue does not know give
  // different messages.
  EXPECT_EQ(disable_plugin(services, kActionsPlugin).error().message(), "Plugin 'github-mcp-server' is not installed");
  EXPECT_EQ(disable_plugin(services, "nope").error().message(), "Plugin 'nope' not found in catalog");
}

TEST_F(PluginCommandsTest, AServerThatNeverAnswersIsAbandonedAtTheLimit) {
  velmor::testing::FakeHttpServer mute;
  // Accepts the request and then holds the response open with an empty chunk. The connection
  // succeeds, so only the time limit can end the wait.
  mute.on_any([](const auto&) {
    velmor::testing::FakeHttpResponse r;
    r.hold_open = true;
    r.chunks = {""};
    return r;
  });
  PluginDefinition slow;
  slow.id = "slow";
  slow.server_name = "slow";
  slow.kind = PluginKind::Remote;
  slow.remote_url = mute.url("/mcp");
  build({slow});
  // Shortens the wait so the test ends quickly. It may be set after build(), which replaces only
  // the two managers inside services.
  services.enable_limit = std::chrono::milliseconds(300);
  ASSERT_TRUE(install_plugin(services, "slow", {}).ok());
  LogSince log;
  auto enabled = enable_plugin(services, "slow");
  ASSERT_FALSE(enabled.ok());
  EXPECT_EQ(enabled.error().message(), std::string(kEnableTimeoutText));
  // Giving up must leave nothing behind: neither a registered server nor a plugin marked as
  // enabled.
  EXPECT_TRUE(registered().empty());
  EXPECT_FALSE(services.plugins->get_installed("slow")->enabled);
  EXPECT_THAT(log.messages("plugins", "ERROR"), Contains("Timeout connecting plugin 'slow' (15s)"));
}

TEST_F(PluginCommandsTest, ARefusedServerLeavesThePluginDisabled) {
  PluginDefinition broken;
  broken.id = "broken";
  broken.server_name = "broken";
  broken.kind = PluginKind::Remote;
  // Port 1 on the local machine normally has no listener, so the connection is refused at once and
  // no time limit comes into play.
  broken.remote_url = "http://127.0.0.1:1/mcp";
  build({broken});
  // Plays the telemetry backend, so the event reported for the failed connection can be read back.
  velmor::testing::FakeHttpServer backend;
  backend.on_any([](const auto&) { return velmor::testing::FakeHttpResponse::json(200, "{}"); });
  telemetry::TelemetrySettings settings;
  settings.backend_url = backend.url();
  settings.enabled = true;
  services.telemetry = *telemetry::TelemetryClient::create(settings, [] { return core::Result<std::string>("tok"); });
  ASSERT_TRUE(install_plugin(services, "broken", {}).ok());
  auto enabled = enable_plugin(services, "broken");
  ASSERT_FALSE(enabled.ok());
  EXPECT_THAT(enabled.error().message(),
              ::testing::StartsWith("Failed to register server: Connection failed for server 'broken': "));
  EXPECT_TRUE(registered().empty());
  EXPECT_FALSE(services.plugins->get_installed("broken")->enabled);
  // Sends the collected events now; the single request expected next holds the whole batch.
  telemetry::send_telemetry_batch(*services.telemetry);
  ASSERT_EQ(backend.requests().size(), 1u);
  const auto events = nlohmann::json::parse(backend.requests()[0].body)["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event_type"], "mcp_connection_error");
  // Searches the serialized properties, so the test needs the command and the plugin to be named
  // but does not fix the keys they are stored under.
  EXPECT_THAT(events[0]["properties"].dump(), HasSubstr("enable_plugin"));
  EXPECT_THAT(events[0]["properties"].dump(), HasSubstr("broken"));
}

TEST_F(PluginCommandsTest, StartUpRegistersEnabledPluginsThenConnectsTheRest) {
  ASSERT_TRUE(install_plugin(services, kActionsPlugin, {}).ok());
  ASSERT_TRUE(configure_plugin(services, kActionsPlugin, {{kActionsToken, "t"}}).ok());
  // Only marks the plugin as enabled and registers nothing, which is the state a program finds at
  // its next start.
  ASSERT_TRUE(services.plugins->set_enabled(kActionsPlugin, true).ok());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the loader reads it.
  std::ofstream(dir.path() / "external_servers.json") << nlohmann::json{
      {"servers",
       {{{"name", "peer"}, {"command", FAKE_MCP_PEER}, {"args", {"normal"}}, {"enabled", true}, {"auto_connect", true}},
        {{"name", "off"}, {"command", FAKE_MCP_PEER}, {"args", {"normal"}}, {"enabled", false},
         {"auto_connect", true}}}}}.dump();
  LogSince log;
  load_mcp_servers_task(*services.servers, *services.plugins, nullptr);
  EXPECT_THAT(registered(), ::testing::UnorderedElementsAre("github", "peer"));
  // The counts cover the servers from the file alone. "off" is disabled and not attempted, and
  // "github" was registered through its plugin, which leaves one attempt.
  EXPECT_EQ(log.messages("external_mcp", "INFO"),
            (std::vector<std::string>{"Auto-connected external server: peer",
                                      "External MCP servers: 1 attempted, 1 connected"}));
  // The disabled entry is still in the file.
  EXPECT_THAT(read_file(dir.path() / "external_servers.json"), HasSubstr("\"off\""));
}

// A servers file that cannot be parsed must cost neither the enabled plugins nor the file's
// contents.
TEST_F(PluginCommandsTest, ABrokenServersFileIsLoggedAndPluginsStillComeBack) {
  ASSERT_TRUE(install_plugin(services, kActionsPlugin, {}).ok());
  ASSERT_TRUE(configure_plugin(services, kActionsPlugin, {{kActionsToken, "t"}}).ok());
  ASSERT_TRUE(services.plugins->set_enabled(kActionsPlugin, true).ok());
  std::ofstream(dir.path() / "external_servers.json") << "{not json";
  LogSince log;
  load_mcp_servers_task(*services.servers, *services.plugins, nullptr);
  const auto errors = log.messages("external_mcp", "ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::StartsWith("Failed to load external servers config: Configuration error: "
                                               "Failed to parse "));
  // The plugin's server comes back from the plugin state, which does not depend on the broken
  // file.
  EXPECT_EQ(registered(), std::vector<std::string>{"github"});
  EXPECT_TRUE(log.messages("external_mcp", "INFO").empty());  // nothing left to attempt
  bool set_aside = false;
  // The unreadable file is kept under a name with a varying ending, so the test looks for the
  // prefix and then checks that the contents are unchanged.
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("external_servers.json.unreadable-"))
      set_aside = read_file(e.path()) == "{not json";
  EXPECT_TRUE(set_aside);
}

// Ids that would reach outside the plugins folder, each with the folder it
// would name (the test folder itself for "..").
struct HostileId {
  std::string id;
  fs::path victim;
};

// Puts such ids into the state file itself, as if it had been edited by hand, and checks both
// loading and uninstalling.
TEST_F(PluginCommandsTest, IdsOutsideThePluginsFolderAreDroppedAtLoadAndNeverRemoved) {
  const fs::path plugins = dir.path() / "plugins";
  // The ids reach their targets in different ways. The second climbs two levels and comes back in
  // through the test folder's own name; the fifth starts with a harmless segment. An absolute path
  // replaces the root when joined with "/", and an empty id names the plugins folder itself.
  const std::vector<HostileId> cases = {
      {"../victima", dir.path() / "victima"},
      {"../../" + dir.path().filename().string() + "/victima-dos", dir.path() / "victima-dos"},
      {"..", dir.path()},
      {".", plugins},
      {"ok/../../victima-tres", dir.path() / "victima-tres"},
      {(dir.path() / "victima-abs").string(), dir.path() / "victima-abs"},
      {"", plugins},
  };
  nlohmann::json state = {{"version", 1}, {"plugins", nlohmann::json::object()}};
  // The record is complete apart from what the id does to it, so a dropped entry can be put down
  // to its id.
  const auto entry = [](const std::string& id) {
    return nlohmann::json{{"id", id},          {"installed_version", "1.0.0"}, {"binary_path", ""},
                          {"enabled", false},  {"env_config", nlohmann::json::object()},
                          {"installed_at", "2026-01-02T03:04:05+00:00"}};
  };
  // Plants a file in each target folder; if an uninstall removed the folder, the file would be
  // gone.
  for (const auto& c : cases) {
    write_file(c.victim / "datos.txt", "no me borres");
    state["plugins"][c.id] = entry(c.id);
  }
  // A good key whose record names another folder is no better.
  write_file(dir.path() / "victima-cuatro" / "datos.txt", "no me borres");
  // Here the key is a valid id and only the id inside the record leads elsewhere, so checking the
  // keys alone would let it through.
  state["plugins"]["complemento-sano"] = entry("../victima-cuatro");
  state["plugins"][kActionsPlugin] = entry(kActionsPlugin);
  write_file(plugins / "plugins_state.json", state.dump());
  write_file(plugins / kActionsPlugin / "bin", "x");

  LogSince log;
  // Bad entries are dropped one by one and do not fail the load; the good plugin has to survive
  // next to them.
  ASSERT_TRUE(services.plugins->load_state().ok());
  EXPECT_EQ(services.plugins->list_installed().size(), 1u);
  EXPECT_TRUE(services.plugins->get_installed(kActionsPlugin));
  // One warning per dropped entry: the seven cases and the one with the good key, eight in all.
  EXPECT_EQ(log.messages("plugin_manager", "WARN").size(), cases.size() + 1);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_FALSE(uninstall_plugin(services, c.id).ok());
  }
  EXPECT_FALSE(uninstall_plugin(services, "complemento-sano").ok());
  // Read only after every uninstall has been tried, so damage done by a later id to an earlier
  // target is noticed too.
  for (const auto& c : cases) EXPECT_EQ(read_file(c.victim / "datos.txt"), "no me borres") << c.id;
  EXPECT_EQ(read_file(dir.path() / "victima-cuatro" / "datos.txt"), "no me borres");

  // The good entry still uninstalls, with its own folder.
  ASSERT_TRUE(uninstall_plugin(services, kActionsPlugin).ok());
  EXPECT_FALSE(fs::exists(plugins / kActionsPlugin));
}

// The same rule at the other entrance: here the id comes from the catalogue and not from the state
// file.
TEST_F(PluginCommandsTest, ACatalogueEntryWhoseIdIsNoFolderNameIsNeverInstalled) {
  // The last two contain no separator and no "..", yet are refused for their first character, a
  // dash or a dot.
  for (const std::string id : {"../victima", "..", "a/b", "-guion", ".oculto"}) {
    SCOPED_TRACE(id);
    auto entry = builtin_catalog().front();
    entry.id = id;
    entry.kind = PluginKind::Remote;
    build({entry});
    // "../victima" would lead exactly here from the plugins folder.
    write_file(dir.path() / "victima" / "datos.txt", "no me borres");
    EXPECT_FALSE(install_plugin(services, id, {}).ok());
    EXPECT_FALSE(services.plugins->get_installed(id));
    // Uninstalling has to fail as well, although the catalogue does list the id.
    EXPECT_FALSE(uninstall_plugin(services, id).ok());
    EXPECT_EQ(read_file(dir.path() / "victima" / "datos.txt"), "no me borres");
  }
}

TEST(PluginPath, JoinsOnlyOneSegmentOfTheIdAlphabet) {
  const fs::path root = "/datos/plugins";
  struct Case {
    std::string id, name;
    bool ok;
  };
  // Dots are fine inside an id or a name, but not as the whole of it. The strings with a zero byte
  // are given their length, since otherwise "nul\\0x" would end at the zero and be tested as the
  // valid id "nul". The 129 letters are refused for their length alone. The last cases show that
  // the name is checked as strictly as the id.
  for (const auto& c : std::vector<Case>{{"github-mcp-server", "", true},
                                         {"Plugin_2.1", "server", true},
                                         {"a", "server.tar.gz", true},
                                         {"..", "", false},
                                         {".", "", false},
                                         {"", "", false},
                                         {"a/b", "", false},
                                         {"/abs", "", false},
                                         {"con espacio", "", false},
                                         {std::string("nul\0x", 5), "", false},
                                         {std::string(129, 'a'), "", false},
                                         {"ok", "..", false},
                                         {"ok", "../../bin", false},
                                         {"ok", std::string("a\0b", 3), false}}) {
    auto joined = plugin_path(root, c.id, c.name);
    // Quoted for printing because some of the cases contain a zero byte or are empty.
    EXPECT_EQ(joined.ok(), c.ok) << core::debug_quoted(c.id) << " " << core::debug_quoted(c.name);
    if (joined.ok()) {
      // An empty name asks for the plugin's own folder; any other name is a file inside it.
      EXPECT_EQ(*joined, c.name.empty() ? root / c.id : root / c.id / c.name);
    }
  }
}

}  // namespace
}  // namespace velmor::plugin_manager
