// The files view's commands through the dispatcher, over a database whose
// rows are written directly (awkward states included: embedding errors,
// hidden rows, no extension, sibling folders /data/docs and /data/docs2,
// names holding "%" and "_"), and the path rule over a tree on disk.

#include "commands/commands.h"
#include "config/app_config.h"
#include "config/config_access.h"
#include "core/encoding.h"
#include "core/task_pool.h"
#include "ipc/dispatcher.h"
#include "ipc_support.h"
#include "logger/log_state.h"
#include "state/app_state.h"
#include "store/store_test_support.h"
#include "support/fake_app.h"
#include "support/temp_home.h"
#include "text_extractors_v2/picture_fixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
namespace ipc = velmor::ipc;
using nlohmann::json;
using nlohmann::ordered_json;
using velmor::testing::ScopedEnv;

namespace {

struct Row {
  std::int64_t id;
  std::string path;
  std::optional<std::string> ext;
  std::optional<std::string> folder;
  std::optional<std::int64_t> modified;
  std::optional<std::string> excerpt;
  int has_embeddings = 0;
  std::optional<std::string> embedding_error = std::nullopt;
  int ignored = 0;
};

// Paths of the listing rows need not exist: the listings never touch the disk.
const std::vector<Row> kRows = {
    {1, "/data/docs/a.txt", "txt", "/data/docs", 100, "alpha report", 1},
    {2, "/data/docs/sub/b.pdf", "pdf", "/data/docs/sub", 300, "beta report", 0},
    {3, "/data/docs/sub/deep/c.md", "md", "/data/docs/sub/deep", 200, "gamma notes", 1, "model failed"},
    {4, "/data/docs2/d.txt", "txt", "/data/docs2", 400, "report from the sibling", 0},
    {5, "/data/docs/hidden.txt", "txt", "/data/docs", 500, "hidden report", 0, std::nullopt, 1},
    {6, "/data/docs/README", std::nullopt, "/data/docs", std::nullopt, std::nullopt, 0},
    {7, "/data/100%_done/e.TXT", "TXT", "/data/100%_done", 50, "wildcard report", 0},
    {8, "/data/100xxdone/f.txt", "txt", "/data/100xxdone", 60, std::nullopt, 0},
    {9, "/Data/docs/g.txt", "txt", "/Data/docs", 70, "upper case report", 0},
};

class FilesCommandsTest : public ::testing::Test {
 protected:
  FilesCommandsTest() : pool_(velmor::core::TaskPoolOptions{.workers = 2}), dispatcher_(registry_, states_, pool_) {
    velmor::logger::reset_for_tests();
    fs::create_directories(docs());
    fs::create_directories(elsewhere());
    fs::create_directories(home_.data_dir());
    auto app = std::make_shared<velmor::state::AppState>();
    velmor::config::AppConfig config = velmor::config::AppConfig::default_config();
    for (const auto& [path, name] : std::vector<std::pair<std::string, std::string>>{
             {"/data/docs", "Docs"}, {"/data/empty", "Empty"}, {docs().string(), "Disk"}}) {
      velmor::config::FolderConfig folder;
      folder.path = path;
      folder.name = name;
      config.folders.push_back(folder);
    }
    app->config = std::make_shared<velmor::config::LockedConfig>(
        config, [](const velmor::config::AppConfig&) { return velmor::core::ok(); });
    auto store = velmor::testing::open_store(home_.root() / "velmor.db");
    EXPECT_TRUE(store.ok());
    velmor::testing::create_full_schema(*store);
    app->store = std::make_shared<velmor::store::Store>(std::move(store).value());
    app_ = app;
    for (const Row& r : kRows) insert(r);
    // Chunks of file 2 although its stored flag says none.
    EXPECT_TRUE(db().execute("INSERT INTO unified_embeddings (content_id, source_type, local_id, chunk_index, "
                             "chunk_text, vector) VALUES ('2', 'LocalFile', 2, 0, 'beta', x'00')")
                    .ok());
    states_.manage(app);
    fake_app_.managed.manage(app);
    velmor::commands::register_all_commands(registry_);
  }
  ~FilesCommandsTest() override { velmor::logger::reset_for_tests(); }

  const velmor::store::Store& db() { return *app_->store; }

  void insert(const Row& r) {
    const std::string name = fs::path(r.path).filename().string();
    auto done = db().execute(
        "INSERT INTO files (id, path, name, ext, size_bytes, folder, modified_at, text_excerpt, has_embeddings, "
        "embedding_error, ignored) VALUES (?, ?, ?, ?, 10, ?, ?, ?, ?, ?, ?)",
        {r.id, r.path, name, r.ext, r.folder, r.modified, r.excerpt, r.has_embeddings, r.embedding_error, r.ignored});
    ASSERT_TRUE(done.ok()) << done.error().full_message();
    ASSERT_TRUE(db()
                    .execute("INSERT INTO files_fts(rowid, name, text_excerpt) VALUES (?, ?, ?)",
                             {r.id, name, r.excerpt})
                    .ok());
  }

  velmor::testing::IpcAnswer call(std::string name, json payload) {
    return velmor::testing::call_command(dispatcher_, std::move(name), std::move(payload), &fake_app_);
  }

  fs::path docs() const { return home_.root() / "disk" / "docs"; }
  fs::path elsewhere() const { return home_.root() / "elsewhere"; }

  static std::vector<std::int64_t> ids(const ordered_json& files) {
    std::vector<std::int64_t> out;
    for (const auto& f : files) out.push_back(f.at("id").get<std::int64_t>());
    return out;
  }

  velmor::testing::TempHome home_;
  std::shared_ptr<velmor::state::AppState> app_;
  ipc::CommandRegistry registry_;
  ipc::ManagedStates states_;
  velmor::testing::FakeApp fake_app_;
  velmor::core::TaskPool pool_;
  ipc::Dispatcher dispatcher_;
};


// What a command answers, reduced to what the case checks: the ids of a
// file list, or the answer itself.
ordered_json shape(const ordered_json& v) {
  if (v.is_array() && !v.empty() && v[0].is_object() && v[0].contains("hash")) {
    ordered_json out = ordered_json::array();
    for (const auto& f : v) out.push_back(f.at("id"));
    return out;
  }
  return v;
}

TEST_F(FilesCommandsTest, ListingsCountsAndFigures) {
  struct Case {
    std::string command;
    json payload;
    ordered_json expected;
  };
  const std::vector<Case> cases = {
      // Pages: newest first, rows without a time last, hidden rows never.
      {"get_all_files", json::object(), {4, 2, 3, 1, 9, 8, 7, 6}},
      {"get_all_files", {{"offset", 1}, {"limit", 2}}, {2, 3}},
      // Whole segments and case: not the sibling /data/docs2 nor /Data/docs.
      {"get_all_files", {{"folderFilter", "/data/docs"}}, {2, 3, 1, 6}},
      {"get_all_files", {{"folderFilter", "/data/docs/"}}, {2, 3, 1, 6}},
      // "%" and "_" are plain characters.
      {"get_all_files", {{"folderFilter", "/data/100%_done"}}, {7}},
      {"get_all_files", {{"extensionFilter", "txt"}}, {4, 1, 9, 8}},
      {"get_all_files", {{"embeddingStatusFilter", "indexed"}}, {3, 1}},
      {"get_all_files", {{"embeddingStatusFilter", "not-indexed"}}, {4, 2, 9, 8, 7, 6}},
      {"get_all_files", {{"embeddingStatusFilter", "error"}}, {3}},
      {"get_all_files", {{"embeddingStatusFilter", "whatever"}}, {4, 2, 3, 1, 9, 8, 7, 6}},
      {"get_files_count_filtered", json::object(), 8},
      {"get_files_count_filtered", {{"folderFilter", "/data/docs"}, {"embeddingStatusFilter", "not-indexed"}}, 2},
      {"get_files_count_filtered", {{"extensionFilter", "txt"}}, 4},
      {"get_files_by_extensions", {{"extensions", {"txt", "md"}}}, {4, 3, 1, 9, 8}},
      {"get_files_by_extensions", {{"extensions", {"txt", "md"}}, {"folderFilter", "/data/docs"}}, {3, 1}},
      {"get_files_by_extensions", {{"extensions", json::array()}}, json::array()},
      {"get_files_count_by_extensions", {{"extensions", {"txt", "md"}}, {"embeddingStatusFilter", "error"}}, 1},
      {"get_files_count_by_extensions", {{"extensions", json::array()}}, 0},
      {"get_file_extensions_list", json::object(), {"TXT", "md", "pdf", "txt"}},
      {"get_folders_list", json::object(),
       {"/Data/docs", "/data/100%_done", "/data/100xxdone", "/data/docs", "/data/docs/sub", "/data/docs/sub/deep",
        "/data/docs2"}},
      {"get_indexed_folders_with_stats", json::object(),
       ordered_json::parse(R"([{"path":"/Data/docs","file_count":1,"last_modified":70},
         {"path":"/data/100%_done","file_count":1,"last_modified":50},
         {"path":"/data/100xxdone","file_count":1,"last_modified":60},
         {"path":"/data/docs","file_count":3,"last_modified":500},
         {"path":"/data/docs/sub","file_count":1,"last_modified":300},
         {"path":"/data/docs/sub/deep","file_count":1,"last_modified":200},
         {"path":"/data/docs2","file_count":1,"last_modified":400}])")},
      // Files directly in the parent add to no row; a trailing "/" changes nothing.
      {"get_subfolders_with_stats", {{"parentPath", "/data/docs/"}},
       ordered_json::parse(R"([{"path":"/data/docs/sub","name":"sub","file_count":2,"last_modified":300}])")},
      {"get_subfolders_with_stats", {{"parentPath", "/data/docs"}},
       ordered_json::parse(R"([{"path":"/data/docs/sub","name":"sub","file_count":2,"last_modified":300}])")},
      // Empty roots are left out; the sibling folder is not counted.
      {"get_root_folders_with_stats", json::object(),
       ordered_json::parse(R"([{"path":"/data/docs","name":"Docs","file_count":5,"last_modified":500,
         "is_onedrive":false,"index_status":"Pending"}])")},
      {"get_recent_files", {{"limit", 3}}, {4, 2, 3}},
      {"get_recent_files", {{"limit", -1}}, {4, 2, 3, 1, 9, 8, 7, 6}},
      {"get_recent_files", {{"limit", 0}}, json::array()},
      {"get_folder_file_counts", {{"folderPaths", {"/data/docs", "/data/docs", "/data/100%_done", "/data/docs/sub"}}},
       ordered_json::parse(R"({"/data/100%_done":1,"/data/docs":5,"/data/docs/sub":2})")},
      {"get_folder_file_counts", {{"folderPaths", json::array()}}, ordered_json::object()},
      {"get_file_by_id", {{"id", 99}}, "File not found"},
      {"get_file_by_path", {{"path", "/nowhere"}}, "File not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.payload.dump());
    const auto a = call(c.command, c.payload);
    EXPECT_EQ(a.ok, !c.expected.is_string()) << a.value;
    EXPECT_EQ(shape(a.value), c.expected);
  }

  // The computed flag by id, the stored one by path.
  const auto by_id = call("get_file_by_id", {{"id", 2}});
  ASSERT_TRUE(by_id.ok) << by_id.value;
  EXPECT_EQ(by_id.value["has_embeddings"], true);
  EXPECT_EQ(by_id.value["path"], "/data/docs/sub/b.pdf");
  const auto by_path = call("get_file_by_path", {{"path", "/data/docs/sub/b.pdf"}});
  ASSERT_TRUE(by_path.ok);
  EXPECT_EQ(by_path.value["has_embeddings"], false);
  std::vector<std::string> keys;
  for (const auto& item : by_path.value.items()) keys.push_back(item.key());
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys.back(), "embedding_time_ms");
  EXPECT_EQ(keys.size(), 18u);

  const auto stats = call("get_database_stats", json::object());
  ASSERT_TRUE(stats.ok) << stats.value;
  EXPECT_EQ(stats.value["total_files"], 9);
  EXPECT_EQ(stats.value["total_embeddings"], 1);
  EXPECT_EQ(stats.value["total_threads"], 0);
  EXPECT_EQ(stats.value["total_messages"], 0);
  ASSERT_EQ(stats.value["folders_with_files"].size(), 7u);
  EXPECT_EQ(stats.value["folders_with_files"][0], ordered_json::parse(R"({"folder":"/data/docs","file_count":3})"));
}

TEST_F(FilesCommandsTest, SearchesAndRemovalFromTheIndex) {
  const auto plain = call("search_files", {{"query", "report"}, {"limit", 10}});
  ASSERT_TRUE(plain.ok) << plain.value;
  std::set<std::string> found;
  for (std::size_t i = 0; i < plain.value.size(); ++i) {
    const auto& hit = plain.value[i];
    found.insert(hit["id"].get<std::string>());
    EXPECT_FLOAT_EQ(hit["relevance_score"].get<float>(), static_cast<float>(1.0 - 0.1 * double(i)));
    EXPECT_EQ(hit["matched_keywords"], ordered_json({"report"}));
    EXPECT_EQ(hit["chunk_index"], nullptr);
    if (hit["id"] == "7") {
      EXPECT_EQ(hit["file_type"], "txt");  // stored as TXT
    }
  }
  EXPECT_EQ(found, (std::set<std::string>{"1", "2", "4", "7", "9"}));  // the hidden row stays out

  // A row without excerpt, extension or time.
  const auto bare = call("search_files", {{"query", "README"}, {"limit", 5}});
  ASSERT_TRUE(bare.ok && bare.value.size() == 1u) << bare.value;
  EXPECT_EQ(bare.value[0]["content_preview"], "No content preview available");
  EXPECT_EQ(bare.value[0]["file_type"], "unknown");
  EXPECT_EQ(bare.value[0]["modified_at"].get<std::string>().substr(0, 2), "20");
  const auto fallback = call("rag_search", {{"query", "README"}, {"limit", 5}});
  ASSERT_TRUE(fallback.ok && fallback.value.size() == 1u) << fallback.value;
  EXPECT_EQ(shape(fallback.value)[0], ordered_json::parse(R"({"id":"6","file_path":"/data/docs/README",
    "file_name":"README","content_preview":"","relevance_score":1.0,"file_type":"","modified_at":"",
    "matched_keywords":["README"],"page_number":null,"chunk_index":null})"));
  const auto dated = call("rag_search", {{"query", "alpha"}, {"limit", 5}, {"scope", "all"}});
  ASSERT_TRUE(dated.ok && dated.value.size() == 1u) << dated.value;
  EXPECT_EQ(dated.value[0]["modified_at"], "1970-01-01T00:01:40+00:00");
  EXPECT_EQ(dated.value[0]["content_preview"], "alpha report");
  for (const std::string empty : {"", "   ", "\"\""}) {
    const auto none = call("search_files", {{"query", empty}, {"limit", 5}});
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.value, ordered_json::array()) << empty;
  }

  // Removed from the index: hidden, its chunks gone, no longer found.
  const auto removed = call("delete_file", {{"filePath", "/data/docs/sub/b.pdf"}});
  ASSERT_TRUE(removed.ok) << removed.value;
  EXPECT_EQ(removed.value, nullptr);
  EXPECT_EQ(call("search_files", {{"query", "beta"}, {"limit", 5}}).value, ordered_json::array());
  EXPECT_EQ(call("get_files_count_filtered", json::object()).value, 7);
  EXPECT_EQ(call("get_database_stats", json::object()).value["total_embeddings"], 0);
  EXPECT_EQ(call("get_file_by_id", {{"id", 2}}).value["has_embeddings"], false);
  const auto unknown = call("delete_file", {{"filePath", "/no/such/row"}});
  EXPECT_TRUE(unknown.ok);
  EXPECT_EQ(call("get_database_stats", json::object()).value["total_files"], 9);
}

}  // namespace
