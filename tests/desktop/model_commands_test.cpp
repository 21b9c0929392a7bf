// The model commands through the dispatcher: what the page receives, and
// the states the commands reach. The services have their own tests.

#include "auth/token_manager.h"
#include "commands/commands.h"
#include "config/config_json.h"
#include "core/task_pool.h"
#include "ipc/dispatcher.h"
#include "ipc_support.h"
#include "state/app_state.h"
#include "support/fake_app.h"
#include "support/fake_llm_servers.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

namespace ipc = velmor::ipc;
namespace llm = velmor::llm_client;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Sends the model commands through dispatcher_ and looks at three places they change: the answer
// itself, the configuration handed to the save function, kept in saved_, and the active client in
// app_->client_slot. No sign-in is made, so custom models can become active while system models
// cannot get a client.
class ModelCommandsIpcTest : public ::testing::Test {
 protected:
  ModelCommandsIpcTest()
      : pool_(velmor::core::TaskPoolOptions{.workers = 1}), dispatcher_(registry_, app_handle_.managed, pool_) {
    velmor::commands::register_model_commands(registry_);
    auto app = std::make_shared<velmor::state::AppState>();
    app->config = std::make_shared<velmor::config::LockedConfig>(
        velmor::config::AppConfig::default_config(),
        [this](const velmor::config::AppConfig& c) -> velmor::core::Status {
          // Keeps a copy of what would have been written to disk, so a test can compare the saved
          // configuration with the answer the page received. An empty Status means success.
          saved_ = c;
          return {};
        });
    // The slot starts empty, and get() gives null until a command installs a client; the sign-in
    // test relies on this.
    app->client_slot = std::make_shared<llm::ActiveClientSlot>();
    app->model_ready = std::make_shared<velmor::state::ModelReadySignal>();
    app_ = app;
    app_handle_.managed.manage(app);
    app_handle_.managed.manage(std::make_shared<velmor::state::TokenManagerState>(
        velmor::state::TokenManagerState{std::make_shared<velmor::auth::TokenManager>(300)}));
  }

  velmor::testing::IpcAnswer call(std::string name, json payload = json::object()) {
    return velmor::testing::call_command(dispatcher_, std::move(name), std::move(payload), &app_handle_);
  }

  // Declared first so that the temporary home is in place before the other members are constructed
  // and goes away after they are destroyed.
  velmor::testing::TempHome home_;
  velmor::testing::FakeApp app_handle_;
  ipc::CommandRegistry registry_;
  velmor::core::TaskPool pool_;
  ipc::Dispatcher dispatcher_;
  std::shared_ptr<velmor::state::AppState> app_;
  // Has no value until the first save, so a test must check it before reading it.
  std::optional<velmor::config::AppConfig> saved_;
};

TEST_F(ModelCommandsIpcTest, EntriesReachThePageWithoutTheirKeys) {
  auto added = call("add_custom_ai_model", {{"name", "Mine"},
                                            {"provider", "openai"},
                                            {"endpoint", "http://127.0.0.1:1"},
                                            {"apiKey", "sk-secret"},
                                            {"modelId", "m"}});
  ASSERT_TRUE(added.ok) << added.value.dump();
  EXPECT_EQ(added.value["provider_config"]["api_key"], "");
  EXPECT_EQ(added.value["provider_config"]["has_api_key"], true);
  EXPECT_EQ(added.value["capabilities"]["supports_reasoning"], false);

  auto listed = call("get_custom_ai_models");
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 1u);
  // The whole answer is searched as text, so the key would be found under any field name and at
  // any depth.
  EXPECT_EQ(listed.value.dump().find("sk-secret"), std::string::npos);
  // The key stays in the configuration.
  ASSERT_TRUE(saved_);
  // The same search must succeed on the saved entry: the key is removed from answers only, and a
  // save that dropped it would leave the model unusable after a restart.
  EXPECT_NE(velmor::config::write_json(saved_->ai_models.custom_models.at(0)).dump().find("sk-secret"),
            std::string::npos);

  // The id is made by the command, so the later calls have to take it from the answer.
  const std::string id = added.value["id"];
  // This test starts no server at the endpoint, so switching has to build a ready client without
  // waiting for a reply from it.
  ASSERT_TRUE(call("switch_to_custom_model", {{"modelId", id}}).ok);
  EXPECT_EQ(call("get_active_custom_model").value["id"], id);
  EXPECT_TRUE(app_->client_slot->get()->is_ready());
  ASSERT_TRUE(call("delete_custom_ai_model", {{"modelId", id}}).ok);
  // Deleting the entry that was in use must not leave a dangling choice: the default is a system
  // model again.
  EXPECT_EQ(call("get_default_model").value, (ordered_json{{"model_type", "system"}, {"model_id", "system-gpt-4o"}}));
}

TEST_F(ModelCommandsIpcTest, SwitchAzureModelNeedsTheSignIn) {
  app_->config->write([](velmor::config::AppConfig& c) {
    velmor::config::AIModelEntry e;
    // An entry has two names. switch_azure_model and get_azure_model use the model_id, while
    // get_active_model_entry answers with this id.
    e.id = "system-modelo-prueba-2";
    e.name = "Modelo Prueba 2";
    e.model_id = "modelo-prueba-2";
    e.is_system = true;
    // Replaces the whole default list, so the entry found by model_id can only be this one.
    c.ai_models.system_models = {e};
    c.backend_url = "http://127.0.0.1:9";
  });
  // The token manager holds no sign-in: the choice is saved, no client built.
  auto r = call("switch_azure_model", {{"model", "modelo-prueba-2"}});
  // The command fails although it has changed the configuration: the two reads that follow must
  // already show the new model.
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Backend routing no disponible. Inicia sesi\u00f3n para usar modelos del sistema.");
  EXPECT_EQ(call("get_azure_model").value, "modelo-prueba-2");
  EXPECT_EQ(call("get_active_model_entry").value["id"], "system-modelo-prueba-2");
  EXPECT_EQ(app_->client_slot->get(), nullptr);

  auto unknown = call("test_custom_model_connection",
                      {{"endpoint", "http://127.0.0.1:1"}, {"apiKey", ""}, {"modelId", "m"}, {"provider", "OpenAI"}});
  ASSERT_FALSE(unknown.ok);
  // Provider names are matched by case: "openai" is accepted elsewhere in this file, "OpenAI" is
  // not.
  EXPECT_EQ(unknown.value, "Unknown provider: OpenAI");
}

// The page never receives a stored key: testing an edited entry with its key
// field untouched names the entry, and the test uses the key stored for it.
TEST_F(ModelCommandsIpcTest, ConnectionTestOfAnEditedEntryUsesItsStoredKey) {
  velmor::testing::FakeOpenAiServer server;
  // Only the exact stored key gets a completion and anything else a 401, so the outcome of a test
  // call shows which key was sent.
  server.respond_with([](const velmor::testing::FakeHttpRequest& r) {
    return r.header("authorization") == "Bearer sk-stored" ? velmor::testing::FakeOpenAiServer::completion("hi")
                                                           : velmor::testing::FakeHttpResponse::text(401, "bad key");
  });
  auto added = call("add_custom_ai_model", {{"name", "Mine"},
                                            {"provider", "openai"},
                                            {"endpoint", server.base_url()},
                                            {"apiKey", "sk-stored"},
                                            {"modelId", "m"}});
  ASSERT_TRUE(added.ok) << added.value.dump();
  const std::string id = added.value["id"];
  const json form = {{"endpoint", server.base_url()}, {"apiKey", ""}, {"modelId", "m"}, {"provider", "openai"}};

  struct Case {
    const char* name;
    json extra;
    bool ok;
  };
  // In the last row the entry has a working key, yet the call must fail: "Bearer sk-typed" is
  // sent, the server answers 401, and that proves the typed key was used.
  const Case cases[] = {
      {"the edited entry's stored key", {{"modelEntryId", id}}, true},
      {"no entry named: the empty key", json::object(), false},
      {"an unknown entry: the empty key", {{"modelEntryId", "nope"}}, false},
      {"a typed key wins over the stored one", {{"modelEntryId", id}, {"apiKey", "sk-typed"}}, false},
  };
  for (const auto& c : cases) {
    json payload = form;
    // update() overwrites keys that are already present, so an apiKey in the row replaces the one
    // in the form, while modelEntryId is simply added.
    payload.update(c.extra);
    auto r = call("test_custom_model_connection", payload);
    EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.value.dump();
    // The exact text shows that the failure came from the server's 401 and not from a rejected
    // payload or a lost connection.
    if (!c.ok) EXPECT_EQ(r.value, "API key inv\u00e1lida o sin autorizaci\u00f3n.") << c.name;
  }
}

}  // namespace
