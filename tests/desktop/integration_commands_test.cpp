// The integration commands through the dispatcher: a real database with rows
// in the unified and source tables, config.json written by every save, the
// fake Graph behind the token manager, events recorded.

#include "auth/settings.h"
#include "auth/stored_tokens.h"
#include "auth/token_manager.h"
#include "commands/settings_commands.h"
#include "config/app_config.h"
#include "config/config_json.h"
#include "core/task_pool.h"
#include "desktop/ipc_support.h"
#include "mcp_servers/internal/router.h"
#include "secrets/memory_store.h"
#include "state/app_state.h"
#include "store/store_test_support.h"
#include "support/fake_app.h"
#include "telemetry/telemetry_client.h"
#include "support/fake_graph.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>

namespace {

namespace ipc = velmor::ipc;
namespace state = velmor::state;
namespace core = velmor::core;
namespace config = velmor::config;
using nlohmann::json;
using velmor::mcp_servers::EnabledFeatures;
using velmor::testing::FakeApp;
using velmor::testing::FakeGraph;
using velmor::testing::graph_path;
using velmor::testing::IpcAnswer;

// The fake Graph is told to accept this token and sign_in puts it in the cache, so both have to
// use the same constant.
constexpr const char* kToken = "token-prueba";
// seed_rows stores one chunk for each of these. No switch in the table below removes LocalFile or
// OneDriveFile, so these two also catch a delete that reaches too far.
const std::vector<std::string> kSourceTypes = {"Email", "TeamsMessage", "OneNotePage", "Calendar", "LocalFile",
                                              "OneDriveFile"};

// Gives the commands a real store, a config.json in a temporary folder, a fake Graph and a router
// whose features can be read back. A test can therefore compare the four places that a switch
// touches: memory, file, tables and features.
class IntegrationCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = velmor::testing::open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    store_ = std::make_shared<velmor::store::Store>(std::move(opened).value());
    velmor::testing::create_full_schema(*store_);
    graph_.accept_token(kToken);

    app_state_ = std::make_shared<state::AppState>();
    app_state_->store = store_;
    app_state_->secrets = secrets_;
    app_state_->graph_base = graph_.base();
    router_ = std::make_shared<velmor::mcp_servers::Router>();
    app_state_->tools = router_;
    tokens_ = std::make_shared<velmor::auth::TokenManager>(velmor::auth::kRefreshBufferSeconds);
    app_.managed.manage(app_state_);
    app_.managed.manage(std::make_shared<state::TokenManagerState>(state::TokenManagerState{tokens_}));
    velmor::commands::register_integration_commands(registry_);
    // Comes last because it writes through router_ and app_state_, which must exist by then.
    use_config(config::AppConfig::default_config());
  }

  // The configuration in memory and in config.json, features from its switches.
  void use_config(config::AppConfig initial) {
    // The file has to exist before the first command, as on_disk() loads it to show what a refused
    // change left behind.
    ASSERT_TRUE(initial.save_to(file(), *secrets_).ok());
    // A new locked configuration on each call, so no switch leaks from one case into the next. The
    // callback looks at fail_save at every save, which lets a test make saving fail halfway
    // through.
    app_state_->config = std::make_shared<config::LockedConfig>(initial, [this](const config::AppConfig& c) {
      if (fail_save) return core::Status(core::Error("Failed to write config.json: disk full"));
      return c.save_to(file(), *secrets_);
    });
    EnabledFeatures f;
    f.calendar = initial.integrations.calendar_enabled;
    f.email = initial.integrations.outlook_enabled;
    f.teams = initial.integrations.teams_enabled;
    f.onenote = initial.integrations.onenote_enabled;
    f.websearch = false;  // the switches' rewrite turns it on
    router_->write_features(f);
  }

  // The expiry lies far in the future, so the cached token counts as valid and no refresh is
  // needed.
  void sign_in() { tokens_->update_cached_token(kToken, core::Instant::from_unix(4102444800)); }

  // One chunk for each source type, then one row in each source table. Parents come before
  // children, for instance notebook, section, page, so the order also holds where the schema
  // enforces foreign keys. The counts in the switch cases rely on there being one row of each
  // kind.
  void seed_rows() {
    std::int64_t local = 1;
    // local runs from 1 to 6 over the six types, so each chunk gets a number of its own.
    for (const std::string& type : kSourceTypes)
      velmor::testing::insert_chunk(*store_, type + "-1", type, local++, 0, "texto de " + type);
    for (const char* sql : {
             "INSERT INTO email_folders (id, display_name, sync_enabled, include_in_rag) VALUES ('f1', 'Bandeja', 1, 1)",
             "INSERT INTO emails (message_id, received_datetime, folder_id) VALUES ('m1', '2026-01-01T00:00:00Z', 'f1')",
             "INSERT INTO teams_groups (id, display_name) VALUES ('t1', 'Grupo')",
             "INSERT INTO teams_channels (id, team_id, display_name, include_in_rag) VALUES ('c1', 't1', 'General', 1)",
             "INSERT INTO teams_chats (id, chat_type, include_in_rag) VALUES ('ch1', 'oneOnOne', 1)",
             "INSERT INTO teams_messages (id, source_type, source_id, created_date_time) VALUES ('tm1', 'chat', 'ch1', "
             "'2026-01-01T00:00:00Z')",
             "INSERT INTO onenote_notebooks (id, display_name, created_date_time, last_modified_date_time) VALUES "
             "('nb1', 'Apuntes', '2026-01-01', '2026-01-01')",
             "INSERT INTO onenote_sections (id, notebook_id, display_name, created_date_time, last_modified_date_time) "
             "VALUES ('s1', 'nb1', 'Clase', '2026-01-01', '2026-01-01')",
             "INSERT INTO onenote_pages (id, section_id, notebook_id, title, created_date_time, "
             "last_modified_date_time) VALUES ('p1', 's1', 'nb1', 'Tema 1', '2026-01-01', '2026-01-01')",
         }) {
      auto done = store_->execute(sql);
      ASSERT_TRUE(done.ok()) << sql << ": " << done.error().full_message();
    }
  }

  void clear_rows() {
    // The reverse of the seeding order within each source: emails before their folders, pages
    // before sections and sections before notebooks.
    for (const char* table : {"unified_vec_embeddings", "unified_chunks_fts", "unified_embeddings", "emails",
                              "email_folders", "teams_messages", "teams_channels", "teams_groups", "teams_chats", "onenote_pages",
                              "onenote_sections", "onenote_notebooks"})
      ASSERT_TRUE(store_->execute(std::string("DELETE FROM ") + table).ok()) << table;
  }

  std::int64_t count(const std::string& sql) {
    auto n = store_->fetch_scalar<std::int64_t>(sql);
    EXPECT_TRUE(n.ok()) << sql;
    // A failed query gives -1, which no expected count equals, so the failure is not mistaken for
    // an empty table.
    return n.ok() ? *n : -1;
  }

  // The source types left in each of the three unified tables (all equal).
  std::set<std::string> unified_types() {
    std::set<std::string> out;
    for (const std::string& type : kSourceTypes) {
      const std::string where = " WHERE source_type = '" + type + "'";
      const auto chunks = count("SELECT COUNT(*) FROM unified_embeddings" + where);
      // Compared type by type, so a delete that forgets the full-text or the vector table fails
      // here and names the type.
      EXPECT_EQ(chunks, count("SELECT COUNT(*) FROM unified_chunks_fts" + where)) << type;
      EXPECT_EQ(chunks, count("SELECT COUNT(*) FROM unified_vec_embeddings" + where)) << type;
      if (chunks > 0) out.insert(type);
    }
    return out;
  }

  config::IntegrationsConfig in_memory() {
    config::IntegrationsConfig copy;
    // Copied inside the callback, so nothing refers to the locked configuration once read returns.
    app_state_->config->read([&](const config::AppConfig& c) { copy = c.integrations; });
    return copy;
  }

  config::IntegrationsConfig on_disk() {
    // Loads the file afresh each time, so the result shows what was saved and not what memory
    // holds.
    auto loaded = config::AppConfig::load_from(file(), *secrets_);
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? loaded->integrations : config::IntegrationsConfig{};
  }

  IpcAnswer call(const std::string& name, json payload) {
    return velmor::testing::call_command(dispatcher_, name, std::move(payload), &app_);
  }

  std::filesystem::path file() const { return dir_.path() / "config.json"; }

  velmor::testing::TempDir dir_;
  FakeGraph graph_;
  std::shared_ptr<velmor::secrets::MemorySecretStore> secrets_ = std::make_shared<velmor::secrets::MemorySecretStore>();
  std::shared_ptr<velmor::store::Store> store_;
  std::shared_ptr<state::AppState> app_state_;
  std::shared_ptr<velmor::mcp_servers::Router> router_;
  std::shared_ptr<velmor::auth::TokenManager> tokens_;
  // The save callback reads this and may do so on a pool thread, hence atomic.
  std::atomic<bool> fail_save{false};
  FakeApp app_;
  core::TaskPool pool_{core::TaskPoolOptions{.workers = 2}};
  ipc::CommandRegistry registry_;
  // Declared after the registry, the app and the pool it is built with, and so destroyed before
  // them.
  ipc::Dispatcher dispatcher_{registry_, app_.managed, pool_};
};

using Switches = std::function<void(config::IntegrationsConfig&)>;

// One update_integration call: the stored switches before it, the call itself and all that must
// remain afterwards. Fields are filled by position, so a new one belongs at the end, with a
// default.
struct SwitchCase {
  std::string label;
  Switches before;  // the stored configuration
  std::string integration;
  bool enabled;
  bool signed_in;
  std::string error;  // empty: answered null
  Switches after;     // the expected switches (on failure: none, they stay as before)
  std::vector<std::string> events;
  std::set<std::string> unified_left;  // source types left in the unified tables
  // Each stands for a group of rows: emails and their folder, OneNote pages and sections, Teams
  // messages and the chat and channel flags. seed_rows stores one of each, so 1 means untouched
  // and 0 switched off.
  std::int64_t emails_left = 1, pages_left = 1, messages_left = 1;
};

// Copied from kSourceTypes when the program starts, so it must stay below it: within one source
// file, globals are initialised from top to bottom.
const std::set<std::string> kAll(kSourceTypes.begin(), kSourceTypes.end());

std::set<std::string> all_but(const std::string& type) {
  auto out = kAll;
  out.erase(type);
  return out;
}

// As the state before, it means the default configuration; as the state after, it means that all
// switches are expected to be back at their defaults.
void no_change(config::IntegrationsConfig&) {}

TEST_F(IntegrationCommandsTest, SwitchCasesChangeFileTablesEventsAndFeatures) {
  // The fake Graph offers cal-1 and cal-2. A selection that still holds this one calendar after
  // the switch shows that the choice was kept and not replaced by the full list.
  const config::CalendarSelection chosen{"cal-1", "Clases", true, false, std::nullopt};
  // The two SharePoint errors differ in wording because they arise in different places. The first
  // answers the attempt to switch SharePoint on; the second comes from validating the whole
  // configuration, so even switching teams fails when the stored state is inconsistent.
  const std::vector<SwitchCase> cases = {
      {"sharepoint on without onedrive", no_change, "sharepoint", true, false,
       "SharePoint requires OneDrive to be enabled first", nullptr, {}, kAll},
      {"sharepoint on with onedrive", [](auto& i) { i.onedrive_enabled = true; }, "sharepoint", true, false, "",
       [](auto& i) { i.onedrive_enabled = i.sharepoint_enabled = true; }, {}, kAll},
      {"onedrive off takes sharepoint along, deletes nothing",
       [](auto& i) { i.onedrive_enabled = i.sharepoint_enabled = true; }, "onedrive", false, false, "", no_change, {},
       kAll},
      {"stored sharepoint without onedrive fails validation",
       [](auto& i) { i.sharepoint_enabled = true; }, "teams", true, false,
       "SharePoint integration requires OneDrive to be enabled first", nullptr, {}, kAll},
      {"calendar on without sign-in", no_change, "calendar", true, false, "",
       [](auto& i) { i.calendar_enabled = true; }, {}, kAll},
      {"calendar on signed in selects every calendar", no_change, "calendar", true, true, "",
       [](auto& i) {
         i.calendar_enabled = true;
         // The last field is the owner's address. The shared calendar has one and the user's own
         // does not.
         i.calendar_sync.enabled_calendars = {{"cal-1", "Clases", true, false, std::nullopt},
                                              {"cal-2", "Compartido", true, true, "usuaria.dos@edu.example"}};
       },
       {"calendar-config-updated"}, kAll},
      {"calendar on with calendars chosen fetches nothing",
       [&](auto& i) { i.calendar_sync.enabled_calendars = {chosen}; }, "calendar", true, true, "",
       [&](auto& i) {
         i.calendar_enabled = true;
         // Repeated here because the expected state is built from the defaults and not from the
         // state before.
         i.calendar_sync.enabled_calendars = {chosen};
       },
       {}, kAll},
      {"calendar off keeps the selection",
       [&](auto& i) {
         i.calendar_enabled = true;
         i.calendar_sync.enabled_calendars = {chosen};
       },
       "calendar", false, false, "", [&](auto& i) { i.calendar_sync.enabled_calendars = {chosen}; }, {},
       all_but("Calendar")},
      {"outlook off", [](auto& i) { i.outlook_enabled = true; }, "outlook", false, false, "", no_change, {},
       all_but("Email"), 0},
      {"teams off", [](auto& i) { i.teams_enabled = true; }, "teams", false, false, "", no_change, {},
       all_but("TeamsMessage"), 1, 1, 0},
      {"onenote off", [](auto& i) { i.onenote_enabled = true; }, "onenote", false, false, "", no_change, {},
       all_but("OneNotePage"), 1, 0},
      {"email is not an integration", no_change, "email", true, false, "Unknown integration: email", nullptr, {},
       kAll},
  };
  // Set once for all the cases. cal-1 comes without isShared and owner, which must read as not
  // shared and without an owner address.
  graph_.set_collection(graph_path("/me/calendars"),
                        {json{{"id", "cal-1"}, {"name", "Clases"}},
                         json{{"id", "cal-2"},
                              {"name", "Compartido"},
                              {"isShared", true},
                              {"owner", {{"name", "Usuaria Dos"}, {"address", "usuaria.dos@edu.example"}}}}},
                        1);
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.label);
    config::AppConfig initial = config::AppConfig::default_config();
    c.before(initial.integrations);
    use_config(initial);
    // Taken after use_config, so websearch is off in it. A refused switch has to leave the
    // features exactly like this.
    const EnabledFeatures features_before = router_->read_features();
    // Drops the token an earlier case may have cached, so that signed_in alone decides.
    tokens_->invalidate();
    if (c.signed_in) sign_in();
    // An earlier case may have deleted part of the rows, so each case starts from the full set
    // again.
    clear_rows();
    seed_rows();
    // Cleared after the preparation, so the events compared below come from the call alone.
    app_.recorder.clear();
    velmor::telemetry::TelemetrySettings telemetry_settings;
    telemetry_settings.backend_url = "http://127.0.0.1:9";
    telemetry_settings.enabled = true;
    // A client of its own for each case, so its queue starts out without events from earlier
    // cases.
    auto telemetry = velmor::telemetry::TelemetryClient::create(telemetry_settings,
                                                                [] { return core::Result<std::string>("t"); });
    ASSERT_TRUE(telemetry.ok());
    app_state_->telemetry = *telemetry;

    IpcAnswer answer = call("update_integration", {{"integration", c.integration}, {"enabled", c.enabled}});
    std::vector<std::pair<std::string, json>> toggled;
    // A missing property becomes null and fails the comparison below, where reading it directly
    // could end the test with an exception.
    for (const auto& e : (*telemetry)->queued_events())
      toggled.emplace_back(e.event_type, json{{"integration", e.properties.value("integration", json())},
                                              {"enabled", e.properties.value("enabled", json())}});

    std::vector<std::string> names;
    for (const auto& e : app_.recorder.events()) names.push_back(e.name);
    // The whole list is compared, so an unexpected event fails the case just as a missing one
    // does.
    EXPECT_EQ(names, c.events);
    EXPECT_EQ(unified_types(), c.unified_left);
    EXPECT_EQ(count("SELECT COUNT(*) FROM emails"), c.emails_left);
    EXPECT_EQ(count("SELECT COUNT(*) FROM onenote_pages"), c.pages_left);
    EXPECT_EQ(count("SELECT COUNT(*) FROM onenote_sections"), c.pages_left);
    EXPECT_EQ(count("SELECT COUNT(*) FROM teams_messages"), c.messages_left);
    // The folder counts only with both flags on. After Outlook is switched off the count must be
    // 0, which holds whether the row is gone or a flag is cleared.
    EXPECT_EQ(count("SELECT COUNT(*) FROM email_folders WHERE include_in_rag = 1 AND sync_enabled = 1"),
              c.emails_left);
    // One chat and one channel are seeded with the flag on: 2 * 1 = 2 while Teams stays, 2 * 0 = 0
    // once it is off.
    EXPECT_EQ(count("SELECT COUNT(*) FROM teams_chats WHERE include_in_rag = 1") +
                  count("SELECT COUNT(*) FROM teams_channels WHERE include_in_rag = 1"),
              2 * c.messages_left);
    if (!c.error.empty()) {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value, c.error);
      // Nothing of the refused change stays, in memory or in the file.
      EXPECT_EQ(in_memory(), initial.integrations);
      EXPECT_EQ(on_disk(), initial.integrations);
      EXPECT_EQ(router_->read_features(), features_before);
      EXPECT_TRUE(toggled.empty());
      // Must leave here: the refused cases have no after function, and calling an empty
      // std::function throws.
      continue;
    }
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_TRUE(answer.value.is_null());
    const std::vector<std::pair<std::string, json>> queued = {
        {"integration_toggled", json{{"integration", c.integration}, {"enabled", c.enabled}}}};
    EXPECT_EQ(toggled, queued);
    // Starts from the defaults, so a switch that the case does not name is expected off. For
    // "outlook off" the state before had Outlook on and no_change expects it off again.
    config::IntegrationsConfig expected = config::AppConfig::default_config().integrations;
    c.after(expected);
    EXPECT_EQ(in_memory(), expected);
    EXPECT_EQ(on_disk(), expected);
    // websearch is not set here and keeps the default of EnabledFeatures, while use_config had
    // stored false. Equality therefore also shows that the features were written anew.
    EnabledFeatures features;
    features.calendar = expected.calendar_enabled;
    features.email = expected.outlook_enabled;
    features.teams = expected.teams_enabled;
    features.onenote = expected.onenote_enabled;
    EXPECT_EQ(router_->read_features(), features);
    // The table knows one event name, so a list that is not empty means this one. Its payload is
    // the whole calendar section, not just the switch.
    if (!c.events.empty()) {
      EXPECT_EQ(json(app_.recorder.payloads("calendar-config-updated").at(0)),
                json(config::write_json(expected.calendar_sync)));
    }
  }
}

TEST_F(IntegrationCommandsTest, OneNoteOnUpsertsTheNotebooksAndAFailedSaveChangesNothing) {
  // Puts nb1 into the table under its old name, so the Graph answer below meets one known and one
  // new notebook.
  seed_rows();
  sign_in();
  // nb2 comes without isDefault, userRole and isShared; the switch must cope with their absence
  // and still store the notebook.
  graph_.set_collection(graph_path("/me/onenote/notebooks"),
                        {json{{"id", "nb1"},
                              {"displayName", "Apuntes nuevos"},
                              {"createdDateTime", "2020-01-01"},
                              {"lastModifiedDateTime", "2026-02-02"},
                              {"isDefault", true},
                              {"userRole", "Owner"},
                              {"isShared", false}},
                         json{{"id", "nb2"},
                              {"displayName", "Prácticas"},
                              {"createdDateTime", "2026-01-05"},
                              {"lastModifiedDateTime", "2026-01-06"}}});
  IpcAnswer on = call("update_integration", {{"integration", "onenote"}, {"enabled", true}});
  ASSERT_TRUE(on.ok) << on.value.dump();
  // Two and not three: nb1 is updated in place and nb2 is added.
  EXPECT_EQ(count("SELECT COUNT(*) FROM onenote_notebooks"), 2);
  // An existing row takes the new name and time and keeps its creation time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM onenote_notebooks WHERE id = 'nb1' AND display_name = 'Apuntes nuevos' "
                  "AND last_modified_date_time = '2026-02-02' AND created_date_time = '2026-01-01'"),
            1);
  EXPECT_TRUE(on_disk().onenote_enabled);
  EXPECT_TRUE(router_->read_features().onenote);

  // From here on each save is refused, while the OneNote switch, its feature and the seeded page
  // are all still there.
  fail_save = true;
  IpcAnswer off = call("update_integration", {{"integration", "onenote"}, {"enabled", false}});
  EXPECT_FALSE(off.ok);
  EXPECT_EQ(off.value, "Failed to write config.json: disk full");
  EXPECT_TRUE(in_memory().onenote_enabled);
  EXPECT_TRUE(router_->read_features().onenote);
  // The page survives, so rows must not be deleted before the configuration has been saved.
  // Otherwise a failed save would leave OneNote on with its pages gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM onenote_pages"), 1);
}

TEST_F(IntegrationCommandsTest, SyncTimesAndIntegrationsConfig) {
  IpcAnswer set = call("update_integration_sync_time", {{"integration", "teams"}, {"timestamp", 1767225600}});
  ASSERT_TRUE(set.ok) << set.value.dump();
  // Read from the file, so this covers the save as well as the change in memory.
  EXPECT_EQ(on_disk().teams_last_sync, 1767225600);
  IpcAnswer read = call("get_integrations_config", json::object());
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.value["teams_last_sync"], 1767225600);
  EXPECT_EQ(read.value, config::write_json(in_memory()));

  // The pipeline knows files as an integration, but this command does not accept the name.
  IpcAnswer files = call("update_integration_sync_time", {{"integration", "files"}, {"timestamp", 1}});
  EXPECT_FALSE(files.ok);
  EXPECT_EQ(files.value, "Unknown integration: files");
  fail_save = true;
  IpcAnswer failed = call("update_integration_sync_time", {{"integration", "outlook"}, {"timestamp", 5}});
  EXPECT_FALSE(failed.ok);
  // No earlier step set a time for outlook, so after the failed save the field must be empty again
  // and not hold 5.
  EXPECT_EQ(in_memory().outlook_last_sync, std::nullopt);
}

TEST_F(IntegrationCommandsTest, PermissionChecksFollowTheStoredExpiry) {
  // Taken once for all the cases. now + 200 is inside the 300 s margin and now + 3600 far outside
  // it, so the few moments the test takes do not move a case across the limit.
  const std::int64_t now = core::Instant::now().unix_seconds();
  struct Case {
    std::string label;
    std::optional<velmor::auth::StoredTokens> stored;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, false},
      {"no expiry", velmor::auth::StoredTokens{"a", std::nullopt, std::nullopt, std::nullopt}, true},
      {"an hour left", velmor::auth::StoredTokens{"a", "r", now + 3600, std::nullopt}, true},
      {"within 300 s", velmor::auth::StoredTokens{"a", "r", now + 200, std::nullopt}, false},
      {"expired", velmor::auth::StoredTokens{"a", "r", now - 10, std::nullopt}, false},
  };
  for (const Case& c : cases) {
    // The stored tokens are deleted at the start of each case, so it sees its own or none. The
    // result of the delete is ignored, because there may be nothing to remove.
    SCOPED_TRACE(c.label);
    (void)velmor::auth::keychain_delete_tokens(*secrets_, velmor::auth::kServiceName);
    if (c.stored) ASSERT_TRUE(velmor::auth::keychain_store_tokens(*secrets_, velmor::auth::kServiceName, *c.stored).ok());
    IpcAnswer answer = call("check_integration_permissions", {{"integration", "onenote"}});
    // Missing and expired tokens still give a successful answer with the value false. An error is
    // kept for names that are not integrations.
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, c.expected);
  }
  IpcAnswer unknown = call("check_integration_permissions", {{"integration", "files"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "Unknown integration: files");

  IpcAnswer asked = call("request_integration_permissions", {{"integration", "outlook"}});
  ASSERT_TRUE(asked.ok);
  const std::vector<json> expected_events = {json{{"integration", "outlook"}}};
  // The request signs nobody in by itself: it answers and leaves an event that names the
  // integration. The full list is compared, so a second event would fail the test.
  EXPECT_EQ(app_.recorder.payloads("oauth-login-required"), expected_events);
  // The name to use is outlook; email is refused here just as it is by update_integration.
  IpcAnswer refused = call("request_integration_permissions", {{"integration", "email"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Unknown integration: email");
}

}  // namespace
