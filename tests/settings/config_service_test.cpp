// get_config and update_config over a real database and a saved file.
#include "settings/config_service.h"

#include "mcp_servers/internal/router.h"

#include "config/config_json.h"
#include "settings_fixture.h"
#include "support/event_recorder.h"
#include "telemetry/telemetry_client.h"

#include <gtest/gtest.h>

namespace settings = velmor::settings;
namespace config = velmor::config;
using config::FolderConfig;
using config::IndexStatus;

namespace {

// A test seeds a configuration with reset, sends an edited copy through update, and compares what
// comes out in several places: the returned ConfigUpdate, the configuration in memory (current),
// the file read back (on_disk), the rows of the database and the recorded events. The
// configuration, its secrets and the failing save come from SettingsFixture, while the database
// and the event recorder are added here. Later tests build the context by hand to pass a tool
// router or a wrapped ConfigAccess. The last two tests need no fixture, since they call pure
// functions on plain values.
FolderConfig folder(std::string path, IndexStatus status = IndexStatus::Pending, std::string name = "f") {
  FolderConfig f;
  f.path = std::move(path);
  f.name = std::move(name);
  f.index_status = status;
  return f;
}

// Entries differ only in id and key, so a test that mixes them up shows it in one of those two.
config::AIModelEntry custom_openai(std::string id, std::string key) {
  config::AIModelEntry e;
  e.id = std::move(id);
  e.name = "Mine";
  e.model_id = "modelo-prueba-x";
  e.provider_config.kind = config::OpenAIProvider{"https://api.example.com/v1", std::move(key)};
  return e;
}

// std::get throws when the entry holds another provider, so a lost or changed provider kind ends
// the test with an exception, not with a wrong key.
std::string key_of(const config::AIModelEntry& e) { return std::get<config::OpenAIProvider>(e.provider_config.kind).api_key; }

class ConfigServiceTest : public velmor::testing::SettingsFixture {
 protected:
  // The temporary directory belongs to the base class, so it exists before this body runs and is
  // removed only after the store is destroyed. EXPECT is used because the ASSERT macros of
  // GoogleTest return from the function, which a constructor does not allow.
  ConfigServiceTest() {
    auto opened = velmor::testing::open_store(dir.path() / "velmor.db");
    EXPECT_TRUE(opened.ok()) << opened.error().full_message();
    store.emplace(std::move(opened).value());
    velmor::testing::create_full_schema(*store);
  }

  // A failed ASSERT leaves this helper only; the calling test goes on and fails later on its own
  // counts.
  void add_file(const std::string& path, const std::string& folder_path) {
    auto r = store->execute("INSERT INTO files (path, name, folder, text_excerpt) VALUES (?, ?, ?, ?)",
                            {path, "n", folder_path, "text"});
    ASSERT_TRUE(r.ok()) << r.error().full_message();
    // The text index row takes the rowid the files row has just received, which is what ties the
    // two together.
    ASSERT_TRUE(store->execute("INSERT INTO files_fts (rowid, name, text_excerpt) VALUES (?, 'n', 'text')",
                               {r->last_insert_rowid})
                    .ok());
  }

  velmor::core::Result<settings::ConfigUpdate> update(config::AppConfig incoming,
                                                      velmor::telemetry::TelemetryClient* telemetry = nullptr) {
    // The context is built anew for each call because reset replaces the LockedConfig; a context
    // kept from before a reset would refer to a destroyed one.
    settings::UpdateConfigContext ctx{*access, *store, events, telemetry};
    return settings::update_config(ctx, std::move(incoming));
  }

  // Optional because the store can only be filled once open_store has returned a result.
  std::optional<velmor::store::Store> store;
  velmor::testing::EventRecorder events;
};

TEST_F(ConfigServiceTest, GetConfigSendsNoSecretAndRecomputesEmbeddingsReady) {
  auto c = config::AppConfig::default_config();
  c.advanced.pin = "4321";
  c.voice.speech_key = "speech-secret";
  c.rag.embeddings_ready = true;  // stale: no chunk is stored
  c.ai_models.custom_models = {custom_openai("m1", "sk-secret")};
  reset(c);

  auto answer = settings::get_config(*access, *store);
  // The search runs over the whole serialized answer, so a secret is found whatever member it
  // turns up in.
  const std::string text = answer.dump();
  EXPECT_EQ(text.find("4321"), std::string::npos);
  EXPECT_EQ(text.find("speech-secret"), std::string::npos);
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  EXPECT_EQ(answer["rag"]["embeddings_ready"], false);
  // Counts the top-level members of the answer; adding or dropping a section of the configuration
  // has to change this number too.
  EXPECT_EQ(answer.size(), 20u);
  // The stored configuration keeps its secrets.
  EXPECT_EQ(current().advanced.pin, "4321");

  // A chunk of source Email leaves the flag false and the LocalFile chunk for the same path turns
  // it true, so the flag depends on the source and not on the table having rows.
  velmor::testing::insert_chunk(*store, "/d/a.txt", "Email", 1, 0, "x");
  EXPECT_EQ(settings::get_config(*access, *store)["rag"]["embeddings_ready"], false);
  velmor::testing::insert_chunk(*store, "/d/a.txt", "LocalFile", 1, 0, "x");
  EXPECT_EQ(settings::get_config(*access, *store)["rag"]["embeddings_ready"], true);
}

TEST_F(ConfigServiceTest, FoldersToIndexAndRemoved) {
  struct Case {
    const char* name;
    std::vector<FolderConfig> before;
    std::vector<FolderConfig> after;
    std::vector<std::string> to_index;
    std::vector<std::string> removed;
  };
  // Folders are compared by path alone. In "renamed only" the entry arrives as Pending, yet
  // nothing is to be indexed because /a was already there. A new path is indexed only when it
  // arrives as Pending, and to_index keeps the order of the incoming list: /z, /a, /m gives /z,
  // /m. Since /a and /a/ differ by a byte, that change counts as one folder removed and one added.
  const std::vector<Case> cases = {
      {"path changed", {folder("/a")}, {folder("/b")}, {"/b"}, {"/a"}},
      {"renamed only", {folder("/a", IndexStatus::Completed, "A")}, {folder("/a", IndexStatus::Pending, "B")}, {}, {}},
      {"new but not pending",
       {},
       {folder("/c", IndexStatus::Completed), folder("/d", IndexStatus::InProgress), folder("/e", IndexStatus::Failed)},
       {},
       {}},
      {"added in new order", {folder("/a")}, {folder("/z"), folder("/a"), folder("/m")}, {"/z", "/m"}, {}},
      {"byte-exact paths", {folder("/a")}, {folder("/a/")}, {"/a/"}, {"/a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = config::AppConfig::default_config();
    before.folders = c.before;
    reset(before);
    // Starting from a copy of the stored configuration leaves the folder list as the only
    // difference the update can see.
    auto after = before;
    after.folders = c.after;
    auto result = update(after);
    ASSERT_TRUE(result.ok()) << result.error().full_message();
    EXPECT_EQ(result->to_index, c.to_index);
    EXPECT_EQ(result->removed, c.removed);
    // The list is stored as it was sent, both in memory and in the file, including folders that
    // are not queued for indexing.
    EXPECT_EQ(current().folders, c.after);
    EXPECT_EQ(on_disk().folders, c.after);
  }
}

// Three models cover the three ways a key comes back: as get_config sent it, as a row of bullets,
// and as a newly typed value. The first two keep the stored key (sk-one, sk-two) and the third
// replaces sk-three with sk-new.
TEST_F(ConfigServiceTest, KeepsAdvancedSectionAndSecretsThePageNeverSaw) {
  auto stored = config::AppConfig::default_config();
  stored.advanced.pin = "4321";
  stored.advanced.system_prompt = "stored prompt";
  stored.voice.speech_key = "speech-secret";
  stored.ai_models.custom_models = {custom_openai("m1", "sk-one"), custom_openai("m2", "sk-two"),
                                    custom_openai("m3", "sk-three")};
  reset(stored);

  // What the page sends back: the answer of get_config, edited.
  auto incoming = *config::read_json<config::AppConfig>(nlohmann::json::parse(settings::get_config(*access, *store).dump()));
  // The advanced section has commands of its own, so whatever update_config receives for it is
  // dropped in favour of the stored values.
  incoming.advanced.pin = "0000";
  incoming.advanced.system_prompt = "changed through the wrong door";
  incoming.ai_models.custom_models[1].provider_config.kind = config::OpenAIProvider{"https://api.example.com/v1", "\u2022\u2022\u2022\u2022"};
  incoming.ai_models.custom_models[2].provider_config.kind = config::OpenAIProvider{"https://api.example.com/v1", "sk-new"};
  incoming.appearance.theme = "dark";
  ASSERT_TRUE(update(incoming).ok());

  // Memory and file are checked alike, because a key restored in only one of them would be lost or
  // come back at the next load.
  for (const config::AppConfig& c : {current(), on_disk()}) {
    EXPECT_EQ(c.advanced.pin, "4321");
    EXPECT_EQ(c.advanced.system_prompt, "stored prompt");
    EXPECT_EQ(c.voice.speech_key, "speech-secret");
    EXPECT_EQ(key_of(c.ai_models.custom_models[0]), "sk-one");
    EXPECT_EQ(key_of(c.ai_models.custom_models[1]), "sk-two");
    EXPECT_EQ(key_of(c.ai_models.custom_models[2]), "sk-new");
    EXPECT_EQ(c.appearance.theme, "dark");
  }
}

TEST_F(ConfigServiceTest, FailedSaveChangesNothing) {
  auto before = config::AppConfig::default_config();
  before.folders = {folder("/a")};
  reset(before);
  add_file("/a/x.txt", "/a");
  // The save callback reads this flag at each save, so it can be set after reset has installed the
  // callback.
  fail_save = true;

  auto after = before;
  after.folders = {};
  after.appearance.theme = "dark";
  auto result = update(after);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().full_message(), "Failed to write config.json: disk full");
  // The theme and the folder list both stay as they were: update_config must not leave its change
  // in memory when the save fails. The style services do the opposite, as their own test for a
  // failed save shows.
  EXPECT_EQ(current(), before);
  EXPECT_EQ(*store->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM files"), 1);
  // A clean-up event here would tell the page about a removal that was never stored.
  EXPECT_TRUE(events.events().empty());
}

TEST_F(ConfigServiceTest, RemovedFolderLosesItsIndexedFiles) {
  auto before = config::AppConfig::default_config();
  before.folders = {folder("/a"), folder("/b")};
  reset(before);
  add_file("/a/x.txt", "/a");
  add_file("/a/y.txt", "/a");
  add_file("/b/z.txt", "/b");
  // One of the two files under /a also has a chunk, so the test covers the search tables as well
  // as the files table.
  velmor::testing::insert_chunk(*store, "/a/x.txt", "LocalFile", 1, 0, "x");

  auto after = before;
  after.folders = {folder("/b")};
  auto result = update(after);
  ASSERT_TRUE(result.ok());
  // Removing /a takes x.txt and y.txt with it, and z.txt under /b is the one row left.
  EXPECT_EQ(result->deleted_files.size(), 2u);
  EXPECT_EQ(*store->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM files"), 1);
  // All three counts drop to zero because the single chunk belonged to a deleted file.
  EXPECT_EQ(velmor::testing::unified_counts(*store), std::make_tuple(0, 0, 0));
  // One event covers the whole clean-up, with the list of folders and the total of files, rather
  // than one event for each folder or file.
  const auto payloads = events.payloads("folders-cleanup-completed");
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0], (nlohmann::json{{"removed_folders", {"/a"}}, {"deleted_count", 2}}));
}

TEST_F(ConfigServiceTest, RemovalThatDeletesNothingEmitsNothing) {
  struct Case {
    const char* name;
    std::vector<FolderConfig> before, after;
  };
  // In the second case /a/sub is removed, but its file also lies under /a, which stays, so the row
  // must survive although its folder column still names /a/sub.
  const Case cases[] = {
      // The clean-up keeps everything when it is given nothing to keep.
      {"only folder removed", {folder("/a")}, {}},
      {"files lie under a remaining folder", {folder("/a"), folder("/a/sub")}, {folder("/a")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so the row of the case before has to go for the count of 1 to
    // hold.
    ASSERT_TRUE(store->execute("DELETE FROM files").ok());
    add_file("/a/sub/x.txt", "/a/sub");
    auto before = config::AppConfig::default_config();
    before.folders = c.before;
    reset(before);
    auto after = before;
    after.folders = c.after;
    auto result = update(after);
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result->deleted_files.empty());
    EXPECT_EQ(*store->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM files"), 1);
    EXPECT_TRUE(events.payloads("folders-cleanup-completed").empty());
  }
}

TEST_F(ConfigServiceTest, TelemetryFollowsThePrivacySwitch) {
  velmor::telemetry::TelemetrySettings ts;
  ts.backend_url = "http://127.0.0.1:9";
  auto client = velmor::telemetry::TelemetryClient::create(ts, [] { return velmor::core::Result<std::string>("t"); });
  ASSERT_TRUE(client.ok());
  auto c = config::AppConfig::default_config();
  // On comes first, so the second pass shows that a client already enabled is switched off by an
  // update.
  for (bool on : {true, false}) {
    c.privacy.telemetry_enabled = on;
    ASSERT_TRUE(update(c, client->get()).ok());
    EXPECT_EQ((*client)->enabled(), on);
  }
}

TEST_F(ConfigServiceTest, TheToolRouterFollowsOnlyTheOneNoteSwitch) {
  velmor::mcp_servers::EnabledFeatures start{true, false, true, false, true, true};
  velmor::mcp_servers::Router router(start);
  auto c = config::AppConfig::default_config();
  // Both switches are off in the configuration, yet the expected value is start with onenote alone
  // replaced, so neither may reach the router.
  c.integrations.calendar_enabled = false;
  c.integrations.teams_enabled = false;
  for (bool on : {true, false}) {
    c.integrations.onenote_enabled = on;
    // This context passes no telemetry client; the router goes in the member after it.
    settings::UpdateConfigContext ctx{*access, *store, events, nullptr, &router};
    ASSERT_TRUE(settings::update_config(ctx, c).ok());
    auto expected = start;
    expected.onenote = on;
    EXPECT_EQ(router.read_features(), expected);
  }
}

// A configuration whose key storing runs `meanwhile` first: another command
// that changes the configuration while an update stores its keys unlocked.
class KeysStoredMeanwhile final : public config::ConfigAccess {
 public:
  KeysStoredMeanwhile(config::ConfigAccess& inner, std::function<void()> meanwhile)
      : inner_(inner), meanwhile_(std::move(meanwhile)) {}
  void read(const std::function<void(const config::AppConfig&)>& fn) override { inner_.read(fn); }
  void write(const std::function<void(config::AppConfig&)>& fn) override { inner_.write(fn); }
  velmor::core::Status save(const config::AppConfig& c) override { return inner_.save(c); }
  velmor::core::Status prepare_secrets(const config::AppConfig& proposed) override {
    // The callback takes write access to the same configuration, so update_config must not hold
    // the lock while it prepares the secrets. An empty function is skipped, since calling one
    // throws.
    if (meanwhile_) meanwhile_();
    return inner_.prepare_secrets(proposed);
  }

 private:
  config::ConfigAccess& inner_;
  std::function<void()> meanwhile_;
};

// The page reads the configuration, changes a member and sends it back with
// what it read; a model added by another command in between must stay.
TEST_F(ConfigServiceTest, APageChangeKeepsWhatAnotherCommandChangedMeanwhile) {
  enum class When { AfterThePageRead, WhileTheUpdateStoresKeys };
  for (When when : {When::AfterThePageRead, When::WhileTheUpdateStoresKeys}) {
    SCOPED_TRACE(when == When::AfterThePageRead ? "after the page's read" : "while the update stores keys");
    auto stored = config::AppConfig::default_config();
    stored.appearance.theme = "light";
    reset(stored);
    // The answer is kept twice: read is the base the page started from, and next is the edited
    // copy. Comparing the two tells update_config which members the page really changed.
    const nlohmann::json read = nlohmann::json::parse(settings::get_config(*access, *store).dump());
    nlohmann::json next = read;
    // The only member the page changes. next still says "light" and lists no model, so storing it
    // whole would undo the other command.
    next["survey_last_shown_at"] = 1700000000;

    auto add_model = [&] {
      // The save runs inside the write, as a command does it, so memory and file take the new
      // model together. The ASSERT returns from the inner lambda only.
      access->write([&](config::AppConfig& c) {
        c.ai_models.custom_models.push_back(custom_openai("added", "sk-added"));
        c.appearance.theme = "dark";
        ASSERT_TRUE(access->save(c).ok());
      });
    };
    if (when == When::AfterThePageRead) add_model();
    // Exactly one of the two moments gets the change: when the model was already added above, the
    // wrapper receives an empty function.
    KeysStoredMeanwhile meanwhile(
        *access, when == When::WhileTheUpdateStoresKeys ? std::function<void()>(add_model) : std::function<void()>());
    settings::UpdateConfigContext ctx{meanwhile, *store, events};
    // This form takes the page's JSON and its base, not a complete AppConfig, so that the changes
    // can be laid over the configuration as it is when the update applies.
    auto updated = settings::update_config(ctx, next, read);
    ASSERT_TRUE(updated.ok()) << updated.error().full_message();

    for (const config::AppConfig& c : {current(), on_disk()}) {
      ASSERT_EQ(c.ai_models.custom_models.size(), 1u);
      EXPECT_EQ(c.ai_models.custom_models[0].id, "added");
      EXPECT_EQ(key_of(c.ai_models.custom_models[0]), "sk-added");
      EXPECT_EQ(c.appearance.theme, "dark");
      EXPECT_EQ(c.survey_last_shown_at, 1700000000);
    }
  }
}

TEST(WithPageChanges, LaysOnlyWhatThePageChangedOverTheFreshCopy) {
  using nlohmann::json;
  struct Case {
    const char* name;
    json fresh, base, next, expected;
  };
  // A member counts as changed when next differs from base, and only then does it replace the
  // fresh one. In the nested case x is 1 in both and stays at the fresh 2, while y goes from 1 to
  // 3 and becomes 3. Lists are not merged by element: a page that shortens [1, 2] to [1] also
  // drops the 4 added meanwhile. Null is a value like any other and is kept as null, not treated
  // as a missing member.
  const Case cases[] = {
      {"unchanged member keeps the fresh value", {{"a", 2}}, {{"a", 1}}, {{"a", 1}}, {{"a", 2}}},
      {"changed member wins over the fresh value", {{"a", 2}}, {{"a", 1}}, {{"a", 3}}, {{"a", 3}}},
      {"nested members one by one", {{"s", {{"x", 2}, {"y", 2}}}}, {{"s", {{"x", 1}, {"y", 1}}}},
       {{"s", {{"x", 1}, {"y", 3}}}}, {{"s", {{"x", 2}, {"y", 3}}}}},
      {"a changed list is taken whole", {{"l", {1, 2, 4}}}, {{"l", {1, 2}}}, {{"l", {1}}}, {{"l", {1}}}},
      {"an unchanged list stays fresh", {{"l", {1, 2, 4}}}, {{"l", {1, 2}}}, {{"l", {1, 2}}}, {{"l", {1, 2, 4}}}},
      {"a member only the page has, changed", json::object(), json::object(), {{"n", 1}}, {{"n", 1}}},
      {"set to null by the page", {{"a", 2}}, {{"a", 1}}, {{"a", nullptr}}, {{"a", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(settings::with_page_changes(c.fresh, c.base, c.next), c.expected);
  }
}

TEST(MaskedSecret, Forms) {
  EXPECT_TRUE(settings::is_masked_secret(""));
  EXPECT_TRUE(settings::is_masked_secret("****"));
  EXPECT_TRUE(settings::is_masked_secret("\u2022\u2022"));
  EXPECT_FALSE(settings::is_masked_secret("sk-1"));
  // One ordinary character among the asterisks makes the text a real value, which would then be
  // stored as a key.
  EXPECT_FALSE(settings::is_masked_secret("**a"));
}

}  // namespace
