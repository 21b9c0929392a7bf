// The back-end steps of the setup hook, then the settings commands through
// the dispatcher on the states they registered.

#include "setup/startup.h"

#include "shell/startup_failure.h"

#include "auth/settings.h"
#include "commands/commands.h"
#include "commands/settings_commands.h"
#include "config/app_config.h"
#include "core/task_pool.h"
#include "ipc/answer_types.h"
#include "ipc/command_table.h"
#include "ipc/dispatcher.h"
#include "remote_config/remote_config.h"
#include "secrets/memory_store.h"
#include "settings/advanced_service.h"
#include "setup_support.h"
#include "state/app_state.h"
#include "store/sqlite/store.h"
#include "support/fake_http_server.h"
#include "telemetry/telemetry_client.h"
#include "config/markers.h"
#include "auth/token_manager.h"
#include "mcp_servers/internal/router.h"
#include "mcp_servers/internal/imagegen/media_endpoint.h"
#include "mcp_servers/internal/websearch/websearch_server.h"
#include "speech/speech.h"
#include "support/log_since.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

namespace setup = velmor::setup;
namespace state = velmor::state;
namespace config = velmor::config;
namespace ipc = velmor::ipc;
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Starts the whole back end in a temporary home and then talks to it as the page does. start runs
// start_back_end, which registers the states in the FakeApp; call sends a named command through
// the dispatcher and waits for its reply, kept as an Answer. Tests that need particular settings
// write config.json first, because the back end reads it while starting. Tests that start several
// times use a separate FakeApp for each start, while the home and the secret store stay the same.
// Results are checked in the states, in the log and in the answers.
struct Answer {
  bool ok = false;
  ordered_json value;
};

class BackEndTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so background work that watches the token is told to
  // end while the pool and the states still exist.
  ~BackEndTest() override { stop.cancel(); }

  // Must come before start. The secrets go into the same store that start passes on, so keys saved
  // here are found when the file is loaded.
  void write_config(const config::AppConfig& c) {
    fs::create_directories(fresh.home.data_dir());
    ASSERT_TRUE(c.save_to(fresh.home.data_dir() / "config.json", *secrets).ok());
  }

  void start() {
    setup::BackEndOptions options;
    options.app_version = "1.1.0";
    options.secrets = secrets;
    options.stop = stop;
    ASSERT_TRUE(setup::start_back_end(app, pool, options).ok());
    // Kept for the helpers below; memory_config needs it and may only be used after a start.
    app_state = app.managed.get<state::AppState>();
    ASSERT_NE(app_state, nullptr);
  }

  // The order of these calls is itself under test: MyRegistrationsMatchTheirRowsInTableOrder wants
  // the table positions to rise, so a new group has to be added at its place in the table.
  void register_commands() {
    velmor::commands::register_config_commands(registry);
    velmor::commands::register_captioning_command(registry);
    velmor::commands::register_account_facts_commands(registry);
    velmor::commands::register_user_info_command(registry);
    velmor::commands::register_advanced_commands(registry);
    velmor::commands::register_first_run_commands(registry);
    velmor::commands::register_style_commands(registry);
    velmor::commands::register_email_domain_commands(registry);
  }

  // Blocks until the command has replied, with no time limit, so a command that never answers
  // hangs the test.
  Answer call(std::string name, json payload = json::object()) {
    if (registry.commands().empty()) register_commands();
    // The promise is shared with the reply callback, which may run on a pool thread, so it lives
    // as long as either side needs it.
    auto done = std::make_shared<std::promise<Answer>>();
    ipc::CommandCall c;
    c.name = name;
    c.payload = std::move(payload);
    c.app = &app;
    // The ids 1 and 2 stand for success and failure; the callback gets the one that applies, and
    // comparing it with 1 gives ok.
    c.reply = ipc::Reply(name, 1, 2, [done](std::uint32_t id, ordered_json value) {
      done->set_value({id == 1, std::move(value)});
    });
    auto answer = done->get_future();
    dispatcher.deliver(std::move(c));
    Answer a = answer.get();
    // What the page is told it gets (ipc/answer_types.h).
    if (a.ok && ipc::find_command_row(name)) {
      // Only successful answers of commands in the table are held against the declared type. A
      // mismatch is recorded as a failure without stopping the test, so each call in this file
      // also checks the shape of its answer.
      if (auto fault = ipc::check_answer(name, a.value)) ADD_FAILURE() << *fault;
    }
    return a;
  }

  config::AppConfig memory_config() {
    config::AppConfig copy;
    // Copies under the lock, so the comparisons in the tests run without holding it.
    app_state->config->read([&](const config::AppConfig& c) { copy = c; });
    return copy;
  }

  // Declared first and so destroyed last: the home outlives everything that may still have files
  // open in it.
  velmor::testing::FreshHome fresh;
  std::shared_ptr<velmor::secrets::MemorySecretStore> secrets = std::make_shared<velmor::secrets::MemorySecretStore>();
  velmor::core::CancellationToken stop;
  velmor::testing::FakeApp app;
  velmor::core::TaskPool pool{velmor::core::TaskPoolOptions{.workers = 2}};
  ipc::CommandRegistry registry;
  // Holds on to the registry, the states and the pool, so it is declared after all three and
  // destroyed before them.
  ipc::Dispatcher dispatcher{registry, app.managed, pool};
  std::shared_ptr<state::AppState> app_state;
};

TEST_F(BackEndTest, RegistersTheStatesWithTheirStartValues) {
  start();
  EXPECT_NE(app.managed.get<state::PipelineState>(), nullptr);
  // The scheduler's cell starts empty and ends with the back end.
  auto scheduler = app.managed.get<state::SchedulerState>();
  ASSERT_NE(scheduler, nullptr);
  EXPECT_EQ(state::get_integration_scheduler(*scheduler), nullptr);
  EXPECT_TRUE(scheduler->stop == stop);
  auto tokens = app.managed.get<state::TokenManagerState>();
  ASSERT_NE(tokens, nullptr);
  EXPECT_NE(tokens->manager, nullptr);
  ASSERT_NE(app.managed.get<state::RemoteConfigStateHandle>(), nullptr);
  EXPECT_EQ(app.managed.get<state::RemoteConfigStateHandle>()->state->etag(), std::nullopt);

  // Nobody has signed in yet, so the slot holds a placeholder in place of a real model client.
  EXPECT_EQ(app_state->client_slot->get()->display_name(), "pending-auth");
  EXPECT_NE(app_state->base_client, nullptr);
  EXPECT_NE(app_state->second_store, nullptr);
  // Two separate store objects over one connection pool: the pointers differ, but the pool address
  // is the same.
  EXPECT_NE(app_state->second_store, app_state->store);
  EXPECT_EQ(&app_state->second_store->pool(), &app_state->store->pool());
  EXPECT_NE(app_state->http_client, nullptr);
  ASSERT_NE(app_state->concurrency_limit, nullptr);
  // The home began without a configuration, so the start has to write one.
  EXPECT_TRUE(fs::exists(fresh.home.data_dir() / "config.json"));

  const auto log = fresh.log_messages();
  const std::vector<std::string> in_order = {"Cleared chat_paste_cache",
                                             "Running consistency check on indexed files",
                                             "Creating TokenManager with 300s refresh buffer",
                                             "LLM Provider: Azure OpenAI",
                                             "Using placeholder LLM client (models load after authentication)",
                                             "Managed states registered"};
  // Each search begins where the last line was found, so the lines must appear in this order while
  // others may stand between them. If one is missing, the search stays at the end and the lines
  // after it are reported too.
  auto at = log.begin();
  for (const std::string& line : in_order) {
    at = std::find(at, log.end(), line);
    EXPECT_NE(at, log.end()) << line;
  }
}

// Whoever sets the environment must not decide where the user's tokens and
// keys go, nor open the loopback guard: the address settings count in runs
// that allow them only (the program's --automation), and say so at WARN.
TEST_F(BackEndTest, AddressesThatReceiveTokensAndKeysFollowTheEnvironmentOnlyWhereAllowed) {
  using velmor::testing::ScopedEnv;
  ScopedEnv login("VELMOR_AUTH_LOGIN_BASE", "http://127.0.0.1:9/identidad-falsa");
  ScopedEnv graph("VELMOR_GRAPH_BASE", "http://127.0.0.1:9/graph-falso/v1.0");
  ScopedEnv brave("VELMOR_BRAVE_BASE", "http://127.0.0.1:9/buscador-falso");
  ScopedEnv loopback("VELMOR_SCRAPE_ALLOW_LOOPBACK", "1");
  ScopedEnv media("VELMOR_MEDIA_BASE", "http://127.0.0.1:9/medios-falsos");
  ScopedEnv speech("VELMOR_SPEECH_TTS_HOST", "http://127.0.0.1:9/voz-falsa");
  // The values to compare with in the pass where the environment must be ignored.
  const velmor::auth::AuthSettings built = velmor::auth::default_auth_settings();
  const velmor::mcp_servers::websearch::WebSearchOptions defaults;
  // The refusing pass comes first, with the variables already set, so it shows that setting them
  // is not enough.
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "allowed" : "not allowed");
    // Set before the start because the back end takes its addresses while it is being built.
    velmor::core::allow_address_overrides(allowed);
    velmor::testing::LogSince log;
    // A new app for each pass keeps the states registered by the first start away from the second.
    velmor::testing::FakeApp local;
    setup::BackEndOptions options;
    options.app_version = "1.1.0";
    options.secrets = secrets;
    options.stop = stop;
    ASSERT_TRUE(setup::start_back_end(local, pool, options).ok());
    auto started = local.managed.get<state::AppState>();
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->graph_base, allowed ? "http://127.0.0.1:9/graph-falso/v1.0" : built.graph_base);
    // These three readers are called directly, since each looks up its own address rather than
    // taking it from the application state.
    const auto web = velmor::mcp_servers::websearch::web_search_options_from_env();
    EXPECT_EQ(web.allow_loopback, allowed);
    EXPECT_EQ(web.brave_base, allowed ? "http://127.0.0.1:9/buscador-falso" : defaults.brave_base);
    EXPECT_EQ(velmor::mcp_servers::imagegen::media_endpoint_from(nullptr).base,
              allowed ? "http://127.0.0.1:9/medios-falsos" : "");
    EXPECT_EQ(velmor::speech::default_speech_endpoints().tts_host,
              allowed ? "http://127.0.0.1:9/voz-falsa" : velmor::speech::SpeechEndpoints{}.tts_host);
    if (allowed) {
      const auto warnings = log.messages("settings", "WARN");
      // Only the names expected under the "settings" log target are looked for here, not all six
      // that are set.
      for (const char* name : {"VELMOR_GRAPH_BASE", "VELMOR_SCRAPE_ALLOW_LOOPBACK", "VELMOR_MEDIA_BASE"})
        EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& m) {
          return m.find(name) != std::string::npos;
        })) << "no WARN line for " << name;
    }
  }
  // The permission holds for the whole process, so it is taken back for the tests that run after
  // this one.
  velmor::core::allow_address_overrides(false);
}

TEST_F(BackEndTest, TheSyncToolAndThePeopleSlotAreWiredAfterTheStates) {
  start();
  const auto log = fresh.log_messages();
  auto registered = std::find(log.begin(), log.end(), "Managed states registered");
  ASSERT_NE(registered, log.end());
  // The search starts at the "registered" line, so a listener added before the states would not be
  // found.
  EXPECT_NE(std::find(registered, log.end(), "Adding token listener: DURIzeRar"), log.end());
  // The trigger answers the sync tool: a name it does not know starts no run.
  const json unknown = json::parse(app_state->tools->call_tool("sync_integration", {{"integration", "calendar"}},
                                                               velmor::core::CancellationToken::none()));
  EXPECT_EQ(unknown["message"], "Unknown integration: 'calendar'. Valid: email, teams, onenote, onedrive, files");
  // The people tools wait for a token, and take the next one the manager announces.
  const json before = json::parse(app_state->tools->call_tool("get_my_profile", json::object(),
                                                              velmor::core::CancellationToken::none()));
  EXPECT_EQ(before["message"], "Failed to get profile: No access token available");
  // The log is read straight after this call with no wait, so the listeners have to be told before
  // update_cached_token returns.
  app.managed.get<state::TokenManagerState>()->manager->update_cached_token(
      "token-uno", velmor::core::Instant::now() + std::chrono::hours(1));
  const auto after = fresh.log_messages();
  EXPECT_NE(std::find(after.begin(), after.end(), "Access token updated via TokenListener"), after.end());
}

TEST_F(BackEndTest, TelemetryExistsOnlyWithABackEndAndQueuesOnlyWithTheSwitch) {
  velmor::testing::FakeHttpServer backend;
  struct Case {
    const char* name;
    std::string backend_url;
    bool switch_on;
    bool exists;
    std::size_t queued;
  };
  // Existence and queueing are separate: with the switch off there is a client, ready to be
  // enabled later, but its queue is empty. A plain http address on another host gives no client
  // even with the switch on.
  const Case cases[] = {
      {"no back end", "", true, false, 0},
      {"switch off", backend.url(), false, true, 0},
      {"switch on", backend.url(), true, true, 1},
      {"plain http elsewhere", "http://telemetry.edu.example", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config::AppConfig::default_config();
    cfg.backend_url = c.backend_url;
    cfg.privacy.telemetry_enabled = c.switch_on;
    write_config(cfg);
    // Each case starts a back end of its own, because the address and the switch are read from the
    // file written just above.
    velmor::testing::FakeApp local;
    setup::BackEndOptions options{"1.1.0", secrets, stop};
    ASSERT_TRUE(setup::start_back_end(local, pool, options).ok());
    auto s = local.managed.get<state::AppState>();
    ASSERT_EQ(s->telemetry != nullptr, c.exists);
    // The assertion above has already judged this case, and there is no queue to look at.
    if (!s->telemetry) continue;
    const auto queued = s->telemetry->queued_events();
    ASSERT_EQ(queued.size(), c.queued);
    if (c.queued) {
      EXPECT_EQ(queued[0].event_type, "app_launch");
      EXPECT_EQ(queued[0].properties["first_launch"], true);
      EXPECT_EQ(queued[0].properties["app_version"], "1.1.0");
    }
  }
}

// The stored system model is left out of memory until sign-in, but the start must not save that
// shorter list: memory shows 0 entries while the file still holds 1.
TEST_F(BackEndTest, SystemModelsWaitForSignInInMemoryOnly) {
  auto cfg = config::AppConfig::default_config();
  cfg.backend_url = "https://api.edu.example";
  config::AIModelEntry system;
  system.id = "system-modelo-prueba-1";
  system.name = "Modelo Prueba 1";
  system.is_system = true;
  cfg.ai_models.system_models = {system};
  write_config(cfg);
  start();
  EXPECT_TRUE(memory_config().ai_models.system_models.empty());
  // Reads the file directly with the same secret store, so the result does not depend on what the
  // running back end has in memory.
  auto on_disk = config::AppConfig::load_from(fresh.home.data_dir() / "config.json", *secrets);
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(on_disk->ai_models.system_models.size(), 1u);
}

TEST_F(BackEndTest, MyRegistrationsMatchTheirRowsInTableOrder) {
  register_commands();
  // Positions must rise strictly, which also catches a command registered twice.
  int last = 0;
  for (const auto& command : registry.commands()) {
    const ipc::CommandRow* row = ipc::find_command_row(command.name);
    ASSERT_NE(row, nullptr) << command.name;
    EXPECT_EQ(command.mode, row->mode) << command.name;
    // The sizes are asserted first, so the index below stays inside both lists.
    ASSERT_EQ(command.params.size(), row->params.size()) << command.name;
    for (std::size_t i = 0; i < command.params.size(); ++i) {
      EXPECT_EQ(command.params[i].key, row->params[i].key) << command.name;
      EXPECT_EQ(command.params[i].type, row->params[i].type) << command.name;
    }
    EXPECT_GT(row->position, last) << command.name;
    last = row->position;
  }
}

TEST_F(BackEndTest, ConfigCommandsRoundTrip) {
  start();
  // The empty braces make a null payload, unlike the default empty object, and the command accepts
  // that as well.
  auto got = call("get_config", {});
  ASSERT_TRUE(got.ok) << got.value;
  EXPECT_EQ(got.value["advanced"]["pin"], "");

  // Serializing and parsing turns the ordered answer into plain JSON, as happens when the page
  // sends it back.
  json changed = json::parse(got.value.dump());
  changed["appearance"]["theme"] = "dark";
  changed["folders"] =
      json::array({{{"path", "/docs"}, {"name", "Docs"}, {"is_onedrive", false}, {"index_status", "Pending"}}});
  auto updated = call("update_config", {{"config", changed}});
  ASSERT_TRUE(updated.ok) << updated.value;
  EXPECT_EQ(updated.value, nullptr);
  EXPECT_EQ(memory_config().appearance.theme, "dark");
  EXPECT_FALSE(memory_config().advanced.pin.empty());  // kept although the page sent it blank

  // The argument has the wrong type, so it is refused while being read and the stored
  // configuration is not touched. Only the start of the message is compared, since the rest is the
  // detail of the reading error.
  auto bad = call("update_config", {{"config", {{"folders", 3}}}});
  ASSERT_FALSE(bad.ok);
  EXPECT_TRUE(bad.value.get<std::string>().starts_with("invalid args `config` for command `update_config`: "))
      << bad.value;
}

// The page's first call is answered while the application state is built;
// that state appears only once, whole.
TEST_F(BackEndTest, GetConfigIsAnsweredBeforeTheApplicationStateIsPublishedWhole) {
  // The commands have to be registered before the start, because the first call arrives in the
  // middle of it.
  register_commands();
  setup::BackEndOptions options;
  options.app_version = "1.1.0";
  options.secrets = secrets;
  options.stop = stop;
  bool ready_called = false;
  // Called from inside start_back_end, after the configuration is published and before the
  // application state is. The call waits for its answer here, so the start must not hold anything
  // that get_config needs.
  options.config_ready = [&] {
    ready_called = true;
    EXPECT_NE(app.managed.get<state::ConfigState>(), nullptr);
    EXPECT_EQ(app.managed.get<state::AppState>(), nullptr);
    auto got = call("get_config", {});
    EXPECT_TRUE(got.ok) << got.value;
    EXPECT_EQ(got.value["advanced"]["pin"], "");
  };
  ASSERT_TRUE(setup::start_back_end(app, pool, options).ok());
  EXPECT_TRUE(ready_called);
  app_state = app.managed.get<state::AppState>();
  ASSERT_NE(app_state, nullptr);
  EXPECT_NE(app_state->tasks, nullptr);
  EXPECT_NE(app_state->view_manager, nullptr);
  // Both states point to the same configuration object, so a change made through one is seen
  // through the other.
  EXPECT_EQ(app_state->config, app.managed.get<state::ConfigState>()->config);
}

// A start whose core services fail returns, with the failure window's
// description, after telling the page's calls; nothing is published.
TEST_F(BackEndTest, AFailedStartReturnsItsFailureWindowAndPublishesNothing) {
  fs::create_directories(fresh.home.data_dir().parent_path());
  // Only the parent folder was created, and a file with the data folder's own name now makes it
  // impossible to create that folder. The temporary stream closes the file at the end of the
  // statement.
  std::ofstream(fresh.home.data_dir()) << "a file where the folder goes";
  setup::BackEndOptions options;
  options.secrets = secrets;
  options.stop = stop;
  std::optional<std::string> told;
  // Stays empty unless the callback runs, so has_value below tells whether the page was informed.
  options.start_failed = [&](const std::string& text) { told = text; };
  auto started = setup::start_back_end(app, pool, options);
  ASSERT_FALSE(started.ok());
  // The error carries the typed failure as a payload, so the caller can choose its window without
  // reading the message text.
  const auto* failure = started.error().payload<velmor::shell::StartupFailure>();
  ASSERT_NE(failure, nullptr) << started.error().full_message();
  EXPECT_EQ(failure->kind, velmor::shell::StartupFailureKind::ReadOnly);
  ASSERT_TRUE(told.has_value());
  // The page and the failure window get the same text, built from the same failure.
  EXPECT_EQ(*told, velmor::shell::startup_failure_message(*failure));
  // The configuration state is checked too, since a start that gets further publishes it ahead of
  // the rest.
  EXPECT_EQ(app.managed.get<state::ConfigState>(), nullptr);
  EXPECT_EQ(app.managed.get<state::AppState>(), nullptr);
}

TEST_F(BackEndTest, StyleCommandsRoundTrip) {
  start();
  auto added = call("add_custom_style", {{"name", "Breve"}, {"description", "d"}, {"instructions", "i"}});
  ASSERT_TRUE(added.ok) << added.value;
  const std::string id = added.value["id"];
  // The four presets plus the style just added.
  EXPECT_EQ(call("get_ai_styles").value.size(), 5u);
  ASSERT_TRUE(call("set_active_style", {{"styleId", id}}).ok);
  EXPECT_EQ(call("get_active_style").value["name"], "Breve");
  auto preset = call("delete_custom_style", {{"styleId", "preset-formal"}});
  EXPECT_FALSE(preset.ok);
  // A failed command answers with the bare message text, not with an object around it.
  EXPECT_EQ(preset.value, "No se pueden eliminar los estilos predefinidos");
  ASSERT_TRUE(call("delete_custom_style", {{"styleId", id}}).ok);
  // Deleting the active style also clears the selection, so the page gets null and not an error.
  EXPECT_EQ(call("get_active_style").value, nullptr);
  ASSERT_TRUE(call("set_active_style", {{"styleId", nullptr}}).ok);
}

TEST_F(BackEndTest, AdvancedCommandsKeepThePinToThemselves) {
  start();
  // Taken from memory because the commands below do not give it back; the start has filled it in.
  const std::string pin = memory_config().advanced.pin;
  EXPECT_EQ(call("verify_advanced_pin", {{"pin", pin}}).value, true);
  // The comparison is exact, and a trailing space is not trimmed away.
  EXPECT_EQ(call("verify_advanced_pin", {{"pin", pin + " "}}).value, false);
  auto got = call("get_advanced_settings", {{"pin", pin}});
  ASSERT_TRUE(got.ok) << got.value;
  EXPECT_EQ(got.value["pin"], "");
  EXPECT_EQ(got.value["local_llm"], ordered_json::object());
  // Sends back a valid section with the wrong PIN, so the PIN is the only reason to refuse it. The
  // next call turns this round, with the right PIN and a malformed section.
  auto wrong = call("update_advanced_settings", {{"pin", "nope"}, {"advanced", json::parse(got.value.dump())}});
  EXPECT_EQ(wrong.value, "PIN incorrecto");
  auto bad = call("update_advanced_settings", {{"pin", pin}, {"advanced", {{"mcp_tools", "x"}}}});
  ASSERT_FALSE(bad.ok);
  EXPECT_TRUE(bad.value.get<std::string>().starts_with("invalid args `advanced`")) << bad.value;
  // The name the page sends differs from the stored value: "azurevision" is kept as Gpt4oVision.
  EXPECT_TRUE(call("update_image_captioning_provider", {{"provider", "azurevision"}}).ok);
  EXPECT_EQ(memory_config().rag.image_captioning_provider, config::ImageCaptioningProvider::Gpt4oVision);
}

TEST_F(BackEndTest, FirstRunAndAccountCommands) {
  start();
  EXPECT_EQ(call("save_user_email", {{"email", "not an address"}}).value, "Dirección de correo no válida");
  // The accepted domains come from the built-in settings, so the test builds its addresses from
  // them and does not fix one in the text.
  const auto& domains = velmor::auth::default_auth_settings().default_tenant.allowed_domains;
  if (!domains.empty()) {
    ASSERT_TRUE(call("save_user_email", {{"email", "ana@" + domains[0]}}).ok);
    EXPECT_EQ(velmor::config::read_user_email_marker(), "ana@" + domains[0]);
    EXPECT_EQ(call("validate_email_domain", {{"email", "ana@" + domains[0]}}).value, true);
    // The listed form has a leading "@", while validate_email_domain takes a complete address.
    EXPECT_EQ(call("get_allowed_domains").value.at(0), "@" + domains[0]);
  }
  EXPECT_EQ(call("validate_email_domain", {{"email", "ana@correo.example.org"}}).value, false);
  // The window's list is the one the domain check uses: every domain it
  // accepts is listed, the secondary directory's included.
  const auto listed = call("get_allowed_domains").value;
  const auto accepted = velmor::auth::get_allowed_domains();
  ASSERT_EQ(listed.size(), accepted.size());
  // Makes sure the loop below really covers a domain of the secondary directory.
  ASSERT_FALSE(velmor::auth::default_auth_settings().secondary_tenant.allowed_domains.empty());
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    EXPECT_EQ(listed.at(i), "@" + accepted[i]);
    EXPECT_EQ(call("validate_email_domain", {{"email", "ana@" + accepted[i]}}).value, true) << accepted[i];
  }
  ASSERT_TRUE(call("mark_setup_complete").ok);
  EXPECT_TRUE(velmor::config::is_setup_complete());
  // There has been no sign-in, and an address saved during setup does not count as the account's.
  EXPECT_EQ(call("get_user_info").value["email"], nullptr);
  // Only the type is checked, because the folders found depend on the machine that runs the test.
  EXPECT_TRUE(call("detect_onedrive_folders").value.is_array());
}

}  // namespace
