// The tool-server and plugin commands through the real dispatcher: a chat
// turn whose model calls a tool of the published "everything" server, the
// information commands, and the plugin commands with their progress events.

#include "commands/chat_commands.h"
#include "commands/commands.h"
#include "config/app_config.h"
#include "core/task_pool.h"
#include "desktop/ipc_support.h"
#include "llm_client/azure_client.h"
#include "llm_client/model_service.h"
#include "mcp_servers/external/http_peer.h"
#include "mcp_servers/external/server_manager.h"
#include "mcp_servers/internal/router.h"
#include "plugin_manager/plugin_manager.h"
#include "secrets/memory_store.h"
#include "state/app_state.h"
#include "store/store_test_support.h"
#include "support/fake_app.h"
#include "support/fake_clock.h"
#include "support/fake_llm_servers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

namespace {

namespace ipc = velmor::ipc;
namespace state = velmor::state;
namespace core = velmor::core;
namespace external = velmor::mcp_servers::external;
using nlohmann::json;
using velmor::testing::FakeApp;
using velmor::testing::FakeHttpRequest;
using velmor::testing::FakeHttpResponse;
using velmor::testing::FakeOpenAiServer;
using velmor::testing::IpcAnswer;

// VELMOR_DEPS_DIR is a compile-time string, so the npm package has to be installed under that
// folder before the echo test can start the script with node.
const std::string kEverything =
    std::string(VELMOR_DEPS_DIR) + "/npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

FakeHttpResponse text_reply(const std::string& text) { return FakeOpenAiServer::text_stream(text); }

// No call id is passed on, so the fake server's default is used; that is enough while a scripted
// turn makes a single tool call.
FakeHttpResponse tool_reply(const std::string& tool, const json& arguments) {
  return FakeOpenAiServer::tool_call_stream(tool, arguments);
}

class McpCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = velmor::testing::open_store(dir_.path() / "velmor.db", clock_);
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    auto store = std::make_shared<velmor::store::Store>(std::move(opened).value());
    velmor::testing::create_full_schema(*store);
    velmor::llm_client::ApiClientSettings settings;
    settings.base_url = server_.base_url();
    settings.timeouts.request = std::chrono::seconds(20);
    auto client = std::make_shared<velmor::llm_client::AzureLlmClient>(
        "modelo-prueba-1", std::make_shared<velmor::llm_client::ApiClient>(settings));

    app_state_ = std::make_shared<state::AppState>();
    app_state_->store = store;
    // The second argument is the function that saves the configuration. It reports success without
    // writing anything, so changes stay in memory.
    app_state_->config = std::make_shared<velmor::config::LockedConfig>(
        velmor::config::AppConfig::default_config(), [](const velmor::config::AppConfig&) { return core::ok(); });
    app_state_->client_slot = std::make_shared<velmor::llm_client::ActiveClientSlot>();
    app_state_->client_slot->install(client);
    app_state_->external_servers =
        std::make_shared<external::ExternalServerManager>(external::ServerManagerOptions{dir_.path() / "servers.json"});
    auto router = std::make_shared<velmor::mcp_servers::Router>();
    // The router and app_state_ share one manager. A server added through app_state_ therefore
    // becomes callable by the model and shows up in the information commands, with no second
    // registration.
    router->set_external_servers(app_state_->external_servers);
    app_state_->tools = router;
    velmor::plugin_manager::CatalogSettings catalog;
    // The endpoint has to be set before builtin_catalog() receives these settings, as the
    // catalogue handed to the plugin manager is built from them.
    catalog.github_endpoint = peer_.url();
    velmor::plugin_manager::PluginManagerOptions plugins;
    plugins.plugins_dir = dir_.path() / "plugins";
    plugins.catalog = velmor::plugin_manager::builtin_catalog(catalog);
    plugins.secrets = std::make_shared<velmor::secrets::MemorySecretStore>();
    app_state_->plugins = std::make_shared<velmor::plugin_manager::PluginManager>(plugins);
    // Commands look their state up by type in app_.managed, so both objects must be there before
    // the first call.
    app_.managed.manage(app_state_);
    app_.managed.manage(std::make_shared<state::TokenManagerState>());
    // dispatcher_ was already constructed over registry_ when SetUp runs, so it has to see
    // commands that are registered afterwards.
    velmor::commands::register_chat_commands(registry_);
    velmor::commands::register_mcp_commands(registry_);
    velmor::commands::register_plugin_commands(registry_);
  }

  IpcAnswer call(const std::string& name, json payload = json::object()) {
    return velmor::testing::call_command(dispatcher_, name, std::move(payload), &app_);
  }

  velmor::testing::FakeClock clock_;
  velmor::testing::TempDir dir_;
  FakeOpenAiServer server_;
  velmor::testing::HttpPeer peer_{false};
  std::shared_ptr<state::AppState> app_state_;
  FakeApp app_;
  core::TaskPool pool_{core::TaskPoolOptions{.workers = 2}};
  ipc::CommandRegistry registry_;
  // Members are constructed in declaration order, and this one takes registry_, app_.managed and
  // pool_. Keep it below them; it is then also destroyed before them.
  ipc::Dispatcher dispatcher_{registry_, app_.managed, pool_};
};

TEST_F(McpCommandsTest, AChatTurnCallsTheEverythingServersEcho) {
  external::ExternalServerConfig config;
  config.name = "everything";
  config.command = VELMOR_NODE;
  // The argument "stdio" selects the transport, so the server talks over its standard input and
  // output instead of a port.
  config.args = {kEverything, "stdio"};
  config.enabled = true;
  config.auto_connect = true;
  ASSERT_TRUE(app_state_->external_servers->add_external_server(config).ok());

  // The last message decides the reply. The first request ends with the user's text and gets a
  // tool call; the second ends with the tool result and gets "listo", which ends the turn.
  server_.respond_with([](const FakeHttpRequest& r) {
    const json body = json::parse(r.body);
    return body["messages"].back()["role"] == "tool" ? text_reply("listo")
                                                      : tool_reply("ext_everything_echo", {{"message", "hola"}});
  });
  IpcAnswer created = call("create_chat_thread", {{"title", "Eco"}});
  ASSERT_TRUE(created.ok);
  IpcAnswer turn = call("send_chat", {{"threadId", created.value}, {"message", "repite hola"}});
  ASSERT_TRUE(turn.ok) << turn.value.dump();
  EXPECT_EQ(turn.value["message"], "listo");
  // This is the body of the second model request, so its last message shows what the model was
  // given back from the echo tool.
  const json last = server_.last_body()["messages"].back();
  EXPECT_EQ(last["role"], "tool");
  EXPECT_THAT(last["content"].get<std::string>(), ::testing::HasSubstr("Echo: hola"));

  IpcAnswer info = call("get_mcp_servers_info");
  ASSERT_TRUE(info.ok);
  json external_group;
  // If no group has the id "external", external_group stays null and the assertion below stops the
  // test with the full answer printed.
  for (const auto& s : info.value["servers"])
    if (s["id"] == "external") external_group = s;
  ASSERT_TRUE(external_group.is_object()) << info.value.dump();
  std::vector<std::string> names;
  for (const auto& t : external_group["tools"]) names.push_back(t["name"]);
  EXPECT_THAT(names, ::testing::Contains("ext_everything_echo"));

  IpcAnswer listed = call("list_external_servers");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value[0]["name"], "everything");
  EXPECT_EQ(listed.value[0]["status"], "connected");
  IpcAnswer tools = call("get_external_server_tools");
  // Both commands describe the same external tools, so their counts must agree; the count itself
  // is not fixed, as it belongs to the npm package.
  EXPECT_EQ(tools.value.size(), external_group["tools"].size());
}

TEST_F(McpCommandsTest, PluginCommandsInstallConfigureEnableAndList) {
  EXPECT_EQ(call("list_plugin_catalog").value[0]["is_installed"], false);
  // A successful plugin command answers null. Installing again answers with a text that says so,
  // and the entry stays usable for the steps that follow.
  EXPECT_EQ(call("install_plugin", {{"id", "github-mcp-server"}}).value, nullptr);
  EXPECT_EQ(call("install_plugin", {{"id", "github-mcp-server"}}).value,
            "Plugin 'github-mcp-server' is already installed");
  // Environment values have to be strings: the number 1 makes the whole command fail.
  IpcAnswer bad = call("configure_plugin", {{"id", "github-mcp-server"}, {"envConfig", {{"A", 1}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(call("configure_plugin",
                 {{"id", "github-mcp-server"}, {"envConfig", {{"GITHUB_PERSONAL_ACCESS_TOKEN", "tok"}}}})
                .value,
            nullptr);
  EXPECT_EQ(call("enable_plugin", {{"id", "github-mcp-server"}}).value, nullptr);
  const json item = call("list_plugin_catalog").value[0];
  EXPECT_EQ(item["is_enabled"], true);
  EXPECT_EQ(item["required_env"][0]["current_value"], "");
  // Enabling the plugin adds an external server, and that server is called "github", not by the
  // plugin id "github-mcp-server".
  EXPECT_EQ(call("list_external_servers").value[0]["name"], "github");
  EXPECT_EQ(call("disable_plugin", {{"id", "github-mcp-server"}}).value, nullptr);
  EXPECT_EQ(call("uninstall_plugin", {{"id", "github-mcp-server"}}).value, nullptr);
  // The id is looked up in the catalogue, so an unknown one is named in the message.
  EXPECT_EQ(call("enable_plugin", {{"id", "nope"}}).value, "Plugin 'nope' not found in catalog");
}

}  // namespace
