// The core services start in-process: folder statistics, the consistency
// pass, the configuration file and the handles it builds.

#include "state/core_services.h"

#include "config/config_json.h"
#include "config/markers.h"
#include "config/secret_fields.h"
#include "secrets/memory_store.h"
#include "setup_support.h"
#include "store/schema.h"
#include "store/sqlite/store.h"
#include "support/log_since.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

namespace state = velmor::state;
namespace config = velmor::config;
namespace fs = std::filesystem;
using config::FolderConfig;
using config::IndexStatus;

namespace {

FolderConfig folder(std::string path, IndexStatus status = IndexStatus::Pending) {
  FolderConfig f;
  f.path = std::move(path);
  f.name = "f";
  f.index_status = status;
  return f;
}

class CoreServicesTest : public ::testing::Test {
 protected:
  fs::path data_dir() const { return fresh.home.data_dir(); }

  // The data folder emptied for the next case, its log folder kept: the
  // logger goes on writing the file it opened.
  void empty_data_dir_but_logs() {
    fs::create_directories(data_dir());
    for (const auto& entry : fs::directory_iterator(data_dir()))
      if (entry.path().filename() != "logs") fs::remove_all(entry.path());
  }

  // A database with the schema and some file rows, as an earlier run left it.
  void seed_files(const std::vector<std::pair<std::string, std::optional<std::string>>>& rows) {
    auto store = velmor::store::Store::open(data_dir() / "velmor.db");
    ASSERT_TRUE(store.ok()) << store.error().full_message();
    ASSERT_TRUE(velmor::store::create_schema(*store).ok());
    for (const auto& [path, onedrive_root] : rows) {
      auto row = store->execute("INSERT INTO files (path, name, onedrive_root, text_excerpt) VALUES (?, 'n', ?, 't')",
                                {path, onedrive_root});
      ASSERT_TRUE(row.ok());
      ASSERT_TRUE(store->execute("INSERT INTO files_fts (rowid, name, text_excerpt) VALUES (?, 'n', 't')",
                                 {row->last_insert_rowid})
                      .ok());
    }
  }

  void write_config(const config::AppConfig& c) {
    fs::create_directories(data_dir());
    ASSERT_TRUE(c.save_to(data_dir() / "config.json", secrets).ok());
  }

  velmor::testing::FreshHome fresh;
  velmor::secrets::MemorySecretStore secrets;
};

TEST_F(CoreServicesTest, CountsPerRootFolder) {
  seed_files({{"/a/1.txt", std::nullopt},
              {"/a/2.txt", std::nullopt},
              {"/a/sub/3.txt", std::nullopt},
              {"/ab/4.txt", std::nullopt},
              {"/od/x.docx", std::string("OneDrive/Docs")},
              {"/elsewhere/5.txt", std::nullopt}});
  auto store = velmor::store::Store::open(data_dir() / "velmor.db");
  ASSERT_TRUE(store.ok());
  auto counts = state::count_files_per_root(*store, {folder("/a/"), folder("/a/sub"), folder("OneDrive/Docs")});
  ASSERT_TRUE(counts.ok()) << counts.error().full_message();
  std::map<std::string, std::int64_t> by_root;
  for (const auto& c : *counts) by_root[c.root_folder] = c.file_count;
  // The most specific folder takes a file; "/ab" is not under "/a".
  EXPECT_EQ(by_root, (std::map<std::string, std::int64_t>{{"/a/", 2}, {"/a/sub", 1}, {"OneDrive/Docs", 1}}));
}

TEST_F(CoreServicesTest, FolderStatusFollowsItsCount) {
  struct Case {
    IndexStatus before;
    std::optional<std::int64_t> count;
    IndexStatus after;
  };
  const Case cases[] = {
      {IndexStatus::Pending, 3, IndexStatus::Completed},
      {IndexStatus::Failed, 3, IndexStatus::Completed},
      {IndexStatus::Completed, std::nullopt, IndexStatus::Pending},
      {IndexStatus::Completed, 0, IndexStatus::Pending},
      {IndexStatus::InProgress, 3, IndexStatus::InProgress},
      {IndexStatus::InProgress, std::nullopt, IndexStatus::InProgress},
  };
  for (const Case& c : cases) {
    std::vector<FolderConfig> folders = {folder("/a", c.before)};
    std::vector<state::FolderCount> counts;
    if (c.count) counts.push_back({"/a", *c.count});
    state::apply_folder_counts(folders, counts);
    EXPECT_EQ(folders[0].index_status, c.after);
    EXPECT_EQ(folders[0].file_count,
              c.count ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*c.count)) : std::nullopt);
  }
}

TEST_F(CoreServicesTest, FirstStartWritesDefaultsAndBuildsEveryHandle) {
  fs::create_directories(data_dir() / "chat_paste_cache");
  std::ofstream(data_dir() / "chat_paste_cache" / "left.txt") << "x";

  auto services = state::init_core_services(secrets);
  ASSERT_TRUE(services.ok()) << services.error().full_message();
  EXPECT_TRUE(fs::exists(data_dir() / "config.json"));
  EXPECT_TRUE(fs::is_directory(data_dir() / "chat_paste_cache"));
  EXPECT_TRUE(fs::is_empty(data_dir() / "chat_paste_cache"));
  EXPECT_TRUE(fs::exists(data_dir() / "velmor.db"));
  ASSERT_NE(services->store, nullptr);
  EXPECT_TRUE(services->store->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM files").ok());
  ASSERT_NE(services->azure_client, nullptr);
  ASSERT_NE(services->token_manager, nullptr);
  ASSERT_NE(services->client_slot, nullptr);
  EXPECT_EQ(services->client_slot->get(), nullptr);
  EXPECT_NE(services->model_ready, nullptr);

  const auto log = fresh.log_messages();
  EXPECT_NE(std::find(log.begin(), log.end(), "Cleared chat_paste_cache"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "Creating TokenManager with 300s refresh buffer"), log.end());
}

TEST_F(CoreServicesTest, ConsistencyPassDropsOrphansAndSavesCounts) {
  auto c = config::AppConfig::default_config();
  c.folders = {folder("/a", IndexStatus::Failed), folder("/b", IndexStatus::Completed)};
  c.individual_files = {"/single.pdf"};
  write_config(c);
  seed_files({{"/a/1.txt", std::nullopt}, {"/a/2.txt", std::nullopt}, {"/gone/3.txt", std::nullopt},
              {"/single.pdf", std::nullopt}});

  auto services = state::init_core_services(secrets);
  ASSERT_TRUE(services.ok()) << services.error().full_message();
  auto paths = services->store->fetch_all<std::string>("SELECT path FROM files ORDER BY path");
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(*paths, (std::vector<std::string>{"/a/1.txt", "/a/2.txt", "/single.pdf"}));

  auto saved = config::AppConfig::load_from(data_dir() / "config.json", secrets);
  ASSERT_TRUE(saved.ok());
  for (const auto* folders : {&services->configuration.folders, &saved->folders}) {
    EXPECT_EQ((*folders)[0].file_count, 2u);
    EXPECT_EQ((*folders)[0].index_status, IndexStatus::Completed);
    EXPECT_EQ((*folders)[1].file_count, std::nullopt);
    EXPECT_EQ((*folders)[1].index_status, IndexStatus::Pending);
  }
}

TEST_F(CoreServicesTest, UnreadableConfigIsKeptAsideNotOverwritten) {
  fs::create_directories(data_dir());
  const std::string broken = R"({"folders": [], "folders": []})";
  std::ofstream(data_dir() / "config.json") << broken;

  auto services = state::init_core_services(secrets);
  ASSERT_TRUE(services.ok()) << services.error().full_message();
  EXPECT_EQ(services->configuration, config::AppConfig::default_config());

  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(data_dir()))
    if (entry.path().filename().string().starts_with("config.json.broken-")) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  std::ifstream in(aside[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), broken);
  // The defaults now stand in the file's place.
  EXPECT_TRUE(config::AppConfig::load_from(data_dir() / "config.json", secrets).ok());
}

// The start-up's own save after a failed read must not take the keyring's
// keys for removed entries, and the window learns where the file went.
// A keyring that cannot give the saved keys leaves them looking empty: the
// window says why, once, and only then.
TEST_F(CoreServicesTest, AKeyringThatCannotBeReadIsToldToTheUser) {
  config::AppConfig c = config::AppConfig::default_config();
  config::AIModelEntry mine;
  mine.id = "mine";
  mine.name = "Mine";
  mine.provider_config.kind = config::ProviderConfig::OpenAI{"http://127.0.0.1:1", "sk-mine"};
  c.ai_models.custom_models = {mine};
  write_config(c);
  const auto has_keyring_notice = [](const state::CoreServices& s) {
    return std::count(s.notices.begin(), s.notices.end(), std::string(state::kKeyringUnavailableNotice));
  };

  auto readable = state::init_core_services(secrets);
  ASSERT_TRUE(readable.ok()) << readable.error().full_message();
  EXPECT_EQ(has_keyring_notice(*readable), 0);

  // An absent Secret Service, and a locked collection that lists the item
  // but will not give its value.
  const std::function<void(bool)> states[] = {
      [&](bool on) {
        secrets.fail_with(on ? std::optional(velmor::core::Error("no Secret Service", velmor::core::ErrorKind::Io))
                             : std::nullopt);
      },
      [&](bool on) { secrets.set_locked(on); },
  };
  const std::string account = "ai_models.custom_models[mine].api_key";
  for (const auto& keyring_unusable : states) {
    keyring_unusable(true);
    auto unread = state::init_core_services(secrets);
    keyring_unusable(false);
    ASSERT_TRUE(unread.ok()) << unread.error().full_message();
    EXPECT_EQ(has_keyring_notice(*unread), 1);
    EXPECT_EQ(unread->notices.size(), 1u);
    // The start's own save left the key where it was.
    EXPECT_EQ(secrets.get(config::kConfigSecretService, account).value_or(""), "sk-mine");
  }
}

TEST_F(CoreServicesTest, UnreadableConfigLeavesTheKeysAndTellsTheUser) {
  config::AppConfig c = config::AppConfig::default_config();
  config::AIModelEntry mine;
  mine.id = "mine";
  mine.name = "Mine";
  mine.provider_config.kind = config::ProviderConfig::OpenAI{"http://127.0.0.1:1", "sk-mine"};
  c.ai_models.custom_models = {mine};
  write_config(c);
  const std::string account = "ai_models.custom_models[mine].api_key";
  ASSERT_TRUE(secrets.get(config::kConfigSecretService, account).ok());

  struct Case {
    std::string text;
    std::string notice_part;
  };
  const Case cases[] = {
      {R"({"folders": [)", "No se pudo leer la configuración"},
      {R"({"folders": [], "appearance": {"theme": "dark", "font_size": "14"}, "privacy": {"telemetry_enabled": false},)"
       R"( "rag": {"enabled": false, "hybrid_search": true, "max_results": 15, "embeddings_ready": false}})",
       "appearance.font_size"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    for (const auto& entry : fs::directory_iterator(data_dir()))
      if (entry.path().filename().string().starts_with("config.json.broken-")) fs::remove(entry.path());
    std::ofstream(data_dir() / "config.json", std::ios::trunc) << tc.text;

    auto services = state::init_core_services(secrets);
    ASSERT_TRUE(services.ok()) << services.error().full_message();
    EXPECT_EQ(secrets.get(config::kConfigSecretService, account).value_or(""), "sk-mine");

    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(data_dir()))
      if (entry.path().filename().string().starts_with("config.json.broken-")) aside.push_back(entry.path().filename());
    ASSERT_EQ(aside.size(), 1u);
    ASSERT_EQ(services->notices.size(), 1u);
    EXPECT_NE(services->notices[0].find(tc.notice_part), std::string::npos) << services->notices[0];
    EXPECT_NE(services->notices[0].find(aside[0]), std::string::npos) << services->notices[0];
  }
}


// A damaged database in any of its forms is set aside, logged, told to the
// user, and the start goes on with a fresh one.
TEST_F(CoreServicesTest, DamagedDatabaseIsSetAsideAndToldToTheUser) {
  const fs::path db = data_dir() / "velmor.db";
  // A sound database whose first table page is overwritten: the header still
  // reads, the quick check does not.
  auto corrupt_pages = [&] {
    seed_files({{"/docs/a.txt", std::nullopt}});
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096);
    f << std::string(4096 * 2, '\x55');
  };
  struct Case {
    std::string name;
    std::function<void()> make;
    // Found by the full check behind the window, and set aside at the start after.
    bool found_after_the_start = false;
  };
  const std::vector<Case> cases = {
      {"text over it", [&] { std::ofstream(db) << std::string(8192, 'x'); }},
      {"half a file", [&] {
         seed_files({{"/docs/a.txt", std::nullopt}});
         fs::resize_file(db, fs::file_size(db) / 2);
       }},
      {"damaged pages", corrupt_pages, true},
      {"a folder in its place", [&] { fs::create_directories(db / "inside"); }},
      // SQLite would take the junk -wal as empty and delete it on closing.
      {"a junk header with its -wal", [&] {
         std::ofstream(db) << std::string(8192, 'y');
         std::ofstream(fs::path(db.string() + "-wal")) << std::string(4096, 'z');
       }},
      // SQLite would start a new database in each of these without a word.
      {"an empty file with its -wal", [&] {
         std::ofstream(db) << "";
         std::ofstream(fs::path(db.string() + "-wal")) << std::string(4096, 'z');
       }},
      {"an empty file with its -shm", [&] {
         std::ofstream(db) << "";
         std::ofstream(fs::path(db.string() + "-shm")) << std::string(32768, '\0');
       }},
      {"all zeros", [&] { std::ofstream(db) << std::string(8192, '\0'); }},
      {"zeros over a database after a checkpoint", [&] {
         seed_files({{"/docs/a.txt", std::nullopt}});
         const auto size = fs::file_size(db);
         std::ofstream(db, std::ios::binary | std::ios::trunc) << std::string(size, '\0');
       }},
      {"a junk -wal beside a sound database", [&] {
         seed_files({{"/docs/a.txt", std::nullopt}});
         std::ofstream(fs::path(db.string() + "-wal")) << std::string(4096, 'z');
       }},
  };
  const auto bytes = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    c.make();
    // What was there is kept as it was, beside the new name.
    std::map<std::string, std::string> before;
    for (const char* suffix : {"", "-wal", "-shm"})
      if (fs::is_regular_file(db.string() + suffix)) before[suffix] = bytes(db.string() + suffix);
    if (c.found_after_the_start) {
      auto first = state::init_core_services(secrets);
      ASSERT_TRUE(first.ok()) << first.error().full_message();
      EXPECT_TRUE(first->notices.empty());
      EXPECT_FALSE(state::check_database_pages(*first->store, db).ok());
    }
    auto services = state::init_core_services(secrets);
    ASSERT_TRUE(services.ok()) << services.error().full_message();
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(data_dir())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("velmor.db.broken-") && !name.ends_with("-wal") && !name.ends_with("-shm"))
        aside.push_back(entry.path());
    }
    std::sort(aside.begin(), aside.end());
    ASSERT_EQ(aside.size(), 1u);
    ASSERT_EQ(services->notices.size(), 1u);
    EXPECT_NE(services->notices[0].find(aside[0].filename().string()), std::string::npos) << services->notices[0];
    EXPECT_NE(services->notices[0].find("dañada"), std::string::npos);
    for (const auto& [suffix, content] : before)
      EXPECT_TRUE(bytes(aside[0].string() + suffix) == content) << "velmor.db" << suffix << " changed";
    // The fresh database works.
    auto rows = services->store->fetch_rows("SELECT COUNT(*) FROM files", {});
    ASSERT_TRUE(rows.ok()) << rows.error().full_message();
    EXPECT_EQ(rows->front().value(0).integer(), 0);
    services->store.reset();
  }
}

// A database whose tables are not this build's stops the start with the
// cause in the log, and the file is left as it was: its bytes and its mode,
// whichever journal mode it was left in.
TEST_F(CoreServicesTest, ADatabaseOfAnotherSchemaStopsTheStartAndStaysAsItWas) {
  const fs::path db = data_dir() / "velmor.db";
  // A files table of another design: no has_embeddings column.
  constexpr const char* kForeignFiles =
      "CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, name TEXT, modified_at TEXT, "
      "size_bytes INTEGER)";
  constexpr const char* kRow = "INSERT INTO files (path, name) VALUES ('/docs/informe.txt', 'informe.txt')";
  struct Case {
    const char* name;
    bool wal;
  };
  for (const Case c : {Case{"in write-ahead log mode", true}, Case{"in rollback journal mode", false}}) {
    SCOPED_TRACE(c.name);
    empty_data_dir_but_logs();
    if (c.wal) {
      auto store = velmor::store::Store::open(db);
      ASSERT_TRUE(store.ok()) << store.error().full_message();
      ASSERT_TRUE(store->execute(kForeignFiles).ok());
      ASSERT_TRUE(store->execute(kRow).ok());
    } else {
      // As another program leaves it: the default journal mode, readable by others.
      auto plain = velmor::store::Database::open(db);
      ASSERT_TRUE(plain.ok()) << plain.error().full_message();
      ASSERT_TRUE((*plain)->execute(kForeignFiles).ok());
      ASSERT_TRUE((*plain)->execute(kRow).ok());
      plain->reset();
      fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    }
    const auto bytes = [](const fs::path& p) {
      std::ifstream in(p, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ASSERT_FALSE(fs::exists(db.string() + "-wal"));
    const std::string before = bytes(db);
    const fs::perms mode_before = fs::status(db).permissions();
    ASSERT_EQ(before[18] == 2, c.wal);

    velmor::testing::LogSince log;
    auto services = state::init_core_services(secrets);
    ASSERT_FALSE(services.ok());
    EXPECT_NE(services.error().full_message().find("no such column: has_embeddings"), std::string::npos)
        << services.error().full_message();
    // The schema step's own words, once, with the cause kept below them.
    EXPECT_EQ(services.error().message(), "Failed to initialize database");
    EXPECT_TRUE(services.error().full_message().starts_with("Failed to initialize database: ") &&
                services.error().full_message().find("Failed to create database") == std::string::npos)
        << services.error().full_message();
    EXPECT_GT(services.error().chain().size(), 1u);
    const auto errors = log.messages("startup", "ERROR");
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& m) {
      return m.find("no such column: has_embeddings") != std::string::npos;
    })) << "no ERROR line names the cause";

    EXPECT_TRUE(bytes(db) == before) << "velmor.db changed";
    EXPECT_EQ(fs::status(db).permissions(), mode_before);
    const fs::path wal = db.string() + "-wal";
    EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
    EXPECT_FALSE(fs::exists(db.string() + "-journal"));
    for (const auto& entry : fs::directory_iterator(data_dir()))
      EXPECT_FALSE(entry.path().filename().string().starts_with("velmor.db.broken-")) << entry.path();
  }
}

// A database another program left in its default journal mode, with tables
// this build can complete: the start takes it and works in it from then on.
TEST_F(CoreServicesTest, ADatabaseInAnotherJournalModeIsTakenWhenItsSchemaFits) {
  const fs::path db = data_dir() / "velmor.db";
  fs::create_directories(data_dir());
  {
    auto plain = velmor::store::Database::open(db);
    ASSERT_TRUE(plain.ok()) << plain.error().full_message();
    ASSERT_TRUE((*plain)->execute("CREATE TABLE notas (id INTEGER PRIMARY KEY, texto TEXT)").ok());
    ASSERT_TRUE((*plain)->execute("INSERT INTO notas (texto) VALUES ('hola')").ok());
  }
  auto services = state::init_core_services(secrets);
  ASSERT_TRUE(services.ok()) << services.error().full_message();
  auto rows = services->store->fetch_rows("SELECT COUNT(*) FROM notas", {});
  ASSERT_TRUE(rows.ok()) << rows.error().full_message();
  EXPECT_EQ(rows->front().value(0).integer(), 1);
  auto mode = services->store->fetch_rows("PRAGMA journal_mode", {});
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ(mode->front().value(0).text(), "wal");
  EXPECT_EQ(fs::status(db).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

// An empty velmor.db where the program ran before (its set-up finished) held
// the user's data: it is damage, logged and told, not a silent new start.
TEST_F(CoreServicesTest, AnEmptyDatabaseAfterTheSetUpIsDamageToldToTheUser) {
  const fs::path db = data_dir() / "velmor.db";
  struct Case {
    const char* name;
    bool setup_complete;
  };
  for (const Case c : {Case{"after the set-up", true}, Case{"before any set-up", false}}) {
    SCOPED_TRACE(c.name);
    empty_data_dir_but_logs();
    seed_files({{"/docs/a.txt", std::nullopt}});
    write_config(config::AppConfig::default_config());
    if (c.setup_complete) ASSERT_TRUE(config::write_setup_marker().ok());
    // Cut to nothing after a checkpoint: no -wal or -shm beside it.
    ASSERT_FALSE(fs::exists(db.string() + "-wal"));
    fs::resize_file(db, 0);

    velmor::testing::LogSince log;
    auto services = state::init_core_services(secrets);
    ASSERT_TRUE(services.ok()) << services.error().full_message();
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(data_dir()))
      if (entry.path().filename().string().starts_with("velmor.db.broken-")) aside.push_back(entry.path());
    const auto errors = log.messages("startup", "ERROR");
    if (!c.setup_complete) {
      EXPECT_TRUE(aside.empty());
      EXPECT_TRUE(services->notices.empty());
      EXPECT_TRUE(errors.empty());
      services->store.reset();
      continue;
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::file_size(aside[0]), 0u);
    ASSERT_EQ(services->notices.size(), 1u);
    EXPECT_NE(services->notices[0].find("dañada"), std::string::npos) << services->notices[0];
    EXPECT_NE(services->notices[0].find(aside[0].filename().string()), std::string::npos) << services->notices[0];
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& m) {
      return m.find("velmor.db is damaged") != std::string::npos;
    })) << "no ERROR line";
    services->store.reset();
  }
}

// A save killed before its rename leaves config.json.tmp: the next start
// removes it and keeps the configuration that was saved.
TEST_F(CoreServicesTest, AnInterruptedSaveLeavesNoTemporaryFileAfterTheNextStart) {
  config::AppConfig saved = config::AppConfig::default_config();
  saved.max_file_size_mb = 7;
  write_config(saved);
  const fs::path temp = data_dir() / "config.json.tmp";
  std::ofstream(temp) << "{\"max_file_size_mb\": 9";
  auto services = state::init_core_services(secrets);
  ASSERT_TRUE(services.ok()) << services.error().full_message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  EXPECT_EQ(services->configuration.max_file_size_mb, 7u);
}

}  // namespace

namespace {

// The start reads what does not grow with the database; the full check of
// every page runs after it. Damage it finds is set aside at the next start.
TEST_F(CoreServicesTest, DamageDeepInTheFileIsFoundBehindTheStartAndSetAsideAtTheNext) {
  const fs::path db = data_dir() / "velmor.db";
  std::vector<std::pair<std::string, std::optional<std::string>>> rows;
  for (int i = 0; i < 3000; ++i) rows.push_back({"/docs/file-" + std::to_string(i) + ".txt", std::nullopt});
  seed_files(rows);
  {
    // A sound database passes and leaves no mark.
    auto services = state::init_core_services(secrets);
    ASSERT_TRUE(services.ok()) << services.error().full_message();
    EXPECT_TRUE(state::check_database_pages(*services->store, db).ok());
    EXPECT_FALSE(fs::exists(db.string() + ".check-failed"));
  }
  // A page in the middle of the files' rows, far from the schema's page.
  const auto pages = fs::file_size(db) / 4096;
  ASSERT_GT(pages, 20u);
  {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(pages / 2 * 4096));
    f << std::string(4096, '\x55');
  }
  {
    auto services = state::init_core_services(secrets);
    ASSERT_TRUE(services.ok()) << services.error().full_message();
    EXPECT_TRUE(services->notices.empty());
    auto checked = state::check_database_pages(*services->store, db);
    ASSERT_FALSE(checked.ok());
    EXPECT_TRUE(checked.error().is(velmor::core::ErrorKind::Parse)) << checked.error().full_message();
    EXPECT_TRUE(fs::exists(db.string() + ".check-failed"));
  }
  auto services = state::init_core_services(secrets);
  ASSERT_TRUE(services.ok()) << services.error().full_message();
  ASSERT_EQ(services->notices.size(), 1u);
  EXPECT_NE(services->notices[0].find("dañada"), std::string::npos) << services->notices[0];
  EXPECT_FALSE(fs::exists(db.string() + ".check-failed"));
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(data_dir()))
    kept = kept || entry.path().filename().string().starts_with("velmor.db.broken-");
  EXPECT_TRUE(kept);
  auto count = services->store->fetch_rows("SELECT COUNT(*) FROM files", {});
  ASSERT_TRUE(count.ok()) << count.error().full_message();
  EXPECT_EQ(count->front().value(0).integer(), 0);
  EXPECT_TRUE(state::check_database_pages(*services->store, db).ok());
}

}  // namespace
