// The files view's commands through the dispatcher, over a database whose
// rows are written directly (awkward states included: embedding errors,
// hidden rows, no extension, sibling folders /data/docs and /data/docs2,
// names holding "%" and "_"), and the path rule over a tree on disk.

#include "commands/commands.h"
#include "embeddings/embedding_generator.h"
#include "embeddings/embedding_processor.h"
#include "pipeline/file_storage.h"
#include "sync_v2/files/file_operations.h"
#include "text_extractors_v2/tokenizer.h"
#include "config/app_config.h"
#include "config/config_access.h"
#include "core/encoding.h"
#include "core/task_pool.h"
#include "core/text.h"
#include "ipc/dispatcher.h"
#include "ipc_support.h"
#include "logger/log_state.h"
#include "state/app_state.h"
#include "store/store_test_support.h"
#include "store/view_manager.h"
#include "support/fake_app.h"
#include "support/temp_home.h"
#include "support/time_limit.h"
#include "text_extractors_v2/picture_fixtures.h"

#include <fmt/format.h>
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

// Sends named commands with JSON payloads through a dispatcher and compares the answers, the
// database rows, the files on disk and the recorded events. The fixture builds a temporary home, a
// store with the full schema, nine fixed rows and one embedding chunk, then registers the command
// groups; each fixture test starts from that state and adds its own rows or files. A Row is
// written to both files and files_fts, which have to agree for searches to find it. Store,
// configuration and view manager hang from one AppState, so a test can change them beside the
// commands and see the effect in the next answer.
struct Row {
  std::int64_t id;
  std::string path;
  std::optional<std::string> ext;
  std::optional<std::string> folder;
  std::optional<std::int64_t> modified;
  std::optional<std::string> excerpt;
  // This is the stored flag, which may disagree with the chunks that exist: row 2 says 0 although
  // the fixture inserts a chunk for it. The status filters follow this flag, while get_file_by_id
  // works it out from the chunks.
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

std::string fmt_name(int i) { return "file-" + std::to_string(i) + ".txt"; }

// Gives each case its own home, database and dispatcher, so rows and files of one test cannot
// reach another. A command travels from call() through dispatcher_ to the function found in
// registry_, which works on the AppState shared by states_, fake_app_ and app_.
class FilesCommandsTest : public ::testing::Test {
 protected:
  FilesCommandsTest() : pool_(velmor::core::TaskPoolOptions{.workers = 2}), dispatcher_(registry_, states_, pool_) {
    // The logger state belongs to the process and not to the fixture, so it is reset both here and
    // in the destructor to keep one test's logging out of the next.
    velmor::logger::reset_for_tests();
    fs::create_directories(docs());
    fs::create_directories(elsewhere());
    fs::create_directories(home_.data_dir());
    auto app = std::make_shared<velmor::state::AppState>();
    velmor::config::AppConfig config = velmor::config::AppConfig::default_config();
    // The three roots play different parts: /data/docs has rows but needs no folder on disk,
    // /data/empty has no rows and must be left out of the root listing, and docs() is a real
    // folder whose files the path rule admits.
    for (const auto& [path, name] : std::vector<std::pair<std::string, std::string>>{
             {"/data/docs", "Docs"}, {"/data/empty", "Empty"}, {docs().string(), "Disk"}}) {
      velmor::config::FolderConfig folder;
      folder.path = path;
      folder.name = name;
      config.folders.push_back(folder);
    }
    // The save function only reports success, so changes to the configuration stay in memory and
    // cannot fail because of the disk.
    app->config = std::make_shared<velmor::config::LockedConfig>(
        config, [](const velmor::config::AppConfig&) { return velmor::core::ok(); });
    auto store = velmor::testing::open_store(home_.root() / "velmor.db");
    // The fatal ASSERT form contains a return with a value, which a constructor cannot have, so
    // the setup checks here use EXPECT.
    EXPECT_TRUE(store.ok());
    velmor::testing::create_full_schema(*store);
    app->store = std::make_shared<velmor::store::Store>(std::move(store).value());
    // app_ has to be set before the rows go in, because insert reaches the store through db(),
    // which dereferences app_.
    app_ = app;
    for (const Row& r : kRows) insert(r);
    // Chunks of file 2 although its stored flag says none.
    EXPECT_TRUE(db().execute("INSERT INTO unified_embeddings (content_id, source_type, local_id, chunk_index, "
                             "chunk_text, vector) VALUES ('2', 'LocalFile', 2, 0, 'beta', x'00')")
                    .ok());
    app->view_manager = std::make_shared<velmor::store::ViewManager>(*app->store);
    // Every destination counts as chosen in the save dialog, but in the test
    // of that rule.
    app->take_save_target = [](const fs::path&) { return true; };
    // The same pointer is managed in both places: the dispatcher was built over states_, while
    // call() passes fake_app_ along. Registering different objects would let a command change a
    // state that the test does not look at.
    states_.manage(app);
    fake_app_.managed.manage(app);
    // The files view's commands, and the preview and storage ones its cases reach.
    velmor::commands::register_file_search_commands(registry_);
    velmor::commands::register_reset_file_view_command(registry_);
    velmor::commands::register_file_content_commands(registry_);
    velmor::commands::register_file_operation_commands(registry_);
    velmor::commands::register_document_preview_commands(registry_);
    velmor::commands::register_pdf_debug_command(registry_);
    velmor::commands::register_native_preview_commands(registry_);
    velmor::commands::register_attachment_info_command(registry_);
    velmor::commands::register_folder_cleanup_commands(registry_);
    velmor::commands::register_view_commands(registry_);
    velmor::commands::register_file_open_commands(registry_);
    velmor::commands::register_file_reveal_commands(registry_);
    velmor::commands::register_file_page_commands(registry_);
    velmor::commands::register_folder_listing_commands(registry_);
    velmor::commands::register_storage_commands(registry_);
  }
  ~FilesCommandsTest() override { velmor::logger::reset_for_tests(); }

  const velmor::store::Store& db() { return *app_->store; }

  // Adds one file to the table and to the full-text index under the same number, since the rowid
  // of files_fts is what ties a hit to its row. The name is the last part of the path and the size
  // is fixed at 10, which the size figures and the stored-record checks rely on. A null excerpt
  // leaves only the name searchable, as with README.
  void insert(const Row& r) {
    const std::string name = fs::path(r.path).filename().string();
    auto done = db().execute(
        "INSERT INTO files (id, path, name, ext, size_bytes, folder, modified_at, text_excerpt, has_embeddings, "
        "embedding_error, ignored) VALUES (?, ?, ?, ?, 10, ?, ?, ?, ?, ?, ?)",
        {r.id, r.path, name, r.ext, r.folder, r.modified, r.excerpt, r.has_embeddings, r.embedding_error, r.ignored});
    // A failed ASSERT leaves only this helper, not the test that called it, so the message carries
    // the database error to explain the failures that follow.
    ASSERT_TRUE(done.ok()) << done.error().full_message();
    ASSERT_TRUE(db()
                    .execute("INSERT INTO files_fts(rowid, name, text_excerpt) VALUES (?, ?, ?)",
                             {r.id, name, r.excerpt})
                    .ok());
  }

  // Runs one command to its answer. In that answer ok tells success from failure, and value holds
  // either the result or the error text. Passing fake_app_ along is what lets the storage test
  // read the emitted events from its recorder.
  velmor::testing::IpcAnswer call(std::string name, json payload) {
    return velmor::testing::call_command(dispatcher_, std::move(name), std::move(payload), &fake_app_);
  }

  // docs() is a configured root, while elsewhere() lies outside all three roots. A file in
  // elsewhere() is readable in the path rule test because a row names it, and not because of where
  // it is.
  fs::path docs() const { return home_.root() / "disk" / "docs"; }
  fs::path elsewhere() const { return home_.root() / "elsewhere"; }

  static std::vector<std::int64_t> ids(const ordered_json& files) {
    std::vector<std::int64_t> out;
    for (const auto& f : files) out.push_back(f.at("id").get<std::int64_t>());
    return out;
  }

  // Members are destroyed in reverse order, so the dispatcher and the pool go before the state
  // they work on, and the temporary home goes last. dispatcher_ also has to stay below registry_,
  // states_ and pool_, from which it is built.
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
  // File records are recognised by their "hash" key. Folder figures and search hits have none and
  // pass through whole, and an empty list does too, so it still compares equal to an empty array.
  // The emptiness check must stay ahead of v[0].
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
  // By time the visible rows run 4 (400), 2 (300), 3 (200), 1 (100), 9 (70), 8 (60), 7 (50), then
  // 6 without a time, so offset 1 with limit 2 gives 2 and 3. Pages leave out hidden row 5, but
  // the folder figures count it: /data/docs holds 5 files in its tree (1, 2, 3, 5, 6) and its
  // newest time is 500, from that hidden row. Row 3 counts as indexed and as an error at once.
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
      // Names with wildcards of SQL are taken as written; letter case counts.
      {"get_subfolders_with_stats", {{"parentPath", "/data"}},
       ordered_json::parse(R"([{"path":"/data/100%_done","name":"100%_done","file_count":1,"last_modified":50},
         {"path":"/data/100xxdone","name":"100xxdone","file_count":1,"last_modified":60},
         {"path":"/data/docs","name":"docs","file_count":5,"last_modified":500},
         {"path":"/data/docs2","name":"docs2","file_count":1,"last_modified":400}])")},
      {"get_subfolders_with_stats", {{"parentPath", "/data/100%_done"}}, ordered_json::array()},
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
    // An expected string stands for an error text. None of the commands in this table answers a
    // plain string when it succeeds, so the type alone tells which outcome is due.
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
  // ordered_json keeps the keys in the order of the answer, which front() and back() depend on;
  // plain json would sort them by name.
  std::vector<std::string> keys;
  for (const auto& item : by_path.value.items()) keys.push_back(item.key());
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys.back(), "embedding_time_ms");
  EXPECT_EQ(keys.size(), 18u);

  const auto stats = call("get_database_stats", json::object());
  ASSERT_TRUE(stats.ok) << stats.value;
  // Here the hidden row counts, giving 9 against the 8 of get_files_count_filtered. The nine rows
  // lie in seven distinct folders, because rows 1, 5 and 6 share /data/docs, and that folder with
  // its three files is expected first.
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
  // A set, because the case fixes which rows match and not their order. Rows 1, 2, 4, 7 and 9
  // carry "report" in their excerpts; so does row 5, which is hidden.
  std::set<std::string> found;
  for (std::size_t i = 0; i < plain.value.size(); ++i) {
    const auto& hit = plain.value[i];
    found.insert(hit["id"].get<std::string>());
    // The score follows the position in the list and not the text: the first hit gets 1.0, the
    // second 0.9 and the fifth 0.6.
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
  // The row has no time, yet the answer still carries a date. Only its first two digits are
  // compared, since nothing in the row fixes the rest.
  EXPECT_EQ(bare.value[0]["modified_at"].get<std::string>().substr(0, 2), "20");
  const auto fallback = call("rag_search", {{"query", "README"}, {"limit", 5}});
  ASSERT_TRUE(fallback.ok && fallback.value.size() == 1u) << fallback.value;
  EXPECT_EQ(shape(fallback.value)[0], ordered_json::parse(R"({"id":"6","file_path":"/data/docs/README",
    "file_name":"README","content_preview":"","relevance_score":1.0,"file_type":"","modified_at":"",
    "matched_keywords":["README"],"page_number":null,"chunk_index":null})"));
  const auto dated = call("rag_search", {{"query", "alpha"}, {"limit", 5}, {"scope", "all"}});
  ASSERT_TRUE(dated.ok && dated.value.size() == 1u) << dated.value;
  // The stored 100 counts seconds from the start of 1970, so it reads as one minute and forty
  // seconds past midnight, in UTC.
  EXPECT_EQ(dated.value[0]["modified_at"], "1970-01-01T00:01:40+00:00");
  EXPECT_EQ(dated.value[0]["content_preview"], "alpha report");
  // None of the three holds a word to look for: nothing, blanks, and a pair of quotes around
  // nothing. Each must answer an empty list and not a syntax error of the full-text query.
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
  // Eight visible rows become seven, yet total_files below stays 9 and id 2 can still be fetched:
  // the row is kept and only hidden. Its one chunk is deleted, which turns the computed flag to
  // false.
  EXPECT_EQ(call("get_files_count_filtered", json::object()).value, 7);
  EXPECT_EQ(call("get_database_stats", json::object()).value["total_embeddings"], 0);
  EXPECT_EQ(call("get_file_by_id", {{"id", 2}}).value["has_embeddings"], false);
  // A path without a row is answered as a success and changes nothing, so the caller need not
  // check first whether the file is indexed.
  const auto unknown = call("delete_file", {{"filePath", "/no/such/row"}});
  EXPECT_TRUE(unknown.ok);
  EXPECT_EQ(call("get_database_stats", json::object()).value["total_files"], 9);
}


// Creates the missing parent folders and replaces earlier contents. The stream is a temporary that
// closes at the end of its statement, so the bytes are written out before the caller goes on to
// run a command on the file.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// xdg-open replaced by a script first on PATH that records its arguments.
class RecordingOpener {
 public:
  explicit RecordingOpener(const fs::path& root)
      : bin_(root / "bin"), record_(root / "opened.txt"),
        path_("PATH", bin_.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")) {
    write_file(bin_ / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record_.string() + "'\n");
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
  }
  // The lines recorded once `n` have arrived (the opener runs in the background).
  std::vector<std::string> wait_for(std::size_t n) const {
    std::vector<std::string> lines;
    // Reads the whole record again up to 500 times with 20 ms between, about ten seconds in all.
    // On running out of time it returns what is there, and the caller's comparison then fails
    // instead of the test hanging.
    for (int i = 0; i < 500; ++i) {
      lines.clear();
      std::ifstream in(record_);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lines;
  }

 private:
  fs::path bin_, record_;
  // Declared after bin_, because its initializer uses that path.
  ScopedEnv path_;
};

TEST_F(FilesCommandsTest, PathRuleGuardsEveryReadCopyAndOpen) {
  RecordingOpener opener(home_.root());
  // The address names a socket that does not exist, so revealing a file cannot reach a file
  // manager of the machine running the test and has to fall back to opening the parent folder.
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.root() / "no-bus").string());
  write_file(docs() / "ok.txt", "inside");
  write_file(elsewhere() / "secret.txt", "outside");
  write_file(elsewhere() / "indexed.txt", "indexed outside the roots");
  write_file(home_.data_dir() / "logs" / "app.log", "log line");
  write_file(home_.data_dir() / "chat_paste_cache" / "paste.png", "png");
  write_file(docs() / "app.desktop", "[Desktop Entry]\nExec=sh\n");
  write_file(docs() / "run.txt", "#!/bin/sh\n");
  // The execute bit is what makes this .txt refused by the opener; app.desktop is refused without
  // that bit.
  fs::permissions(docs() / "run.txt", fs::perms::owner_all);
  fs::create_symlink(elsewhere() / "secret.txt", docs() / "escape.txt");
  insert({20, elsewhere().string() + "/indexed.txt", "txt", elsewhere().string(), 1, "x"});
  // A row naming a link does not admit the link's target.
  fs::create_symlink(elsewhere() / "secret.txt", elsewhere() / "link-row.txt");
  insert({21, elsewhere().string() + "/link-row.txt", "txt", elsewhere().string(), 1, "x"});

  struct Case {
    std::string path;
    bool accepted;
  };
  // The accepted paths show three ways in: a file under a root, an indexed file outside the roots,
  // and a picture in chat_paste_cache. Another file of the data folder, such as the log, stays
  // out. The path with two ".." climbs from disk/docs to the home root and comes down at
  // elsewhere/secret.txt, and escape.txt arrives at the same file through a link, so what counts
  // is where a path ends and not how it is spelled.
  const std::vector<Case> cases = {
      {(docs() / "ok.txt").string(), true},
      {(elsewhere() / "indexed.txt").string(), true},
      {(home_.data_dir() / "chat_paste_cache" / "paste.png").string(), true},
      {(home_.data_dir() / "logs" / "app.log").string(), false},
      {(elsewhere() / "secret.txt").string(), false},
      {(docs() / ".." / ".." / "elsewhere" / "secret.txt").string(), false},
      {(docs() / "escape.txt").string(), false},
      {(elsewhere() / "link-row.txt").string(), false},
      {(docs() / "missing.txt").string(), false},
      {"", false},
  };
  // The second half of each pair is the payload key, because the commands do not agree on one name
  // for the path.
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"read_file_content", "filePath"}, {"read_file_bytes", "filePath"}, {"get_file_metadata_for_chat", "path"},
      {"get_file_base64", "filePath"},   {"get_pdf_base64", "filePath"},  {"get_file_attachment_info", "filePath"},
  };
  for (const Case& c : cases) {
    for (const auto& [command, key] : commands) {
      SCOPED_TRACE(command + " " + c.path);
      const auto a = call(command, {{key, c.path}});
      EXPECT_EQ(a.ok, c.accepted) << a.value;
    }
    SCOPED_TRACE("copy " + c.path);
    const fs::path target = home_.root() / "copy.out";
    // The copy of the previous accepted case has to go, or the existence check below would find it
    // and report a refused copy as made.
    fs::remove(target);
    const auto copied = call("copy_file_to_path", {{"source", c.path}, {"destination", target.string()}});
    EXPECT_EQ(copied.ok, c.accepted) << copied.value;
    EXPECT_EQ(fs::exists(target), c.accepted);
    if (!c.accepted) {
      // rfind with position 0 can match only at the very start, so a result of 0 means that the
      // text begins with the prefix.
      EXPECT_EQ(copied.value.get<std::string>().rfind("Failed to copy file: ", 0), 0u);
    }
  }
  EXPECT_EQ(call("read_file_content", {{"filePath", (docs() / "ok.txt").string()}}).value, "inside");

  // Opening: refusals first, then what reaches xdg-open, in order.
  struct Open {
    std::string command;
    std::string key;
    std::string value;
    std::string error_prefix;  // empty: accepted
  };
  const std::vector<Open> opens = {
      {"open_file_in_system", "path", (elsewhere() / "secret.txt").string(), "Failed to open file: "},
      {"open_file_in_system", "path", (docs() / "escape.txt").string(), "Failed to open file: "},
      {"open_file_in_system", "path", (docs() / "app.desktop").string(), "Failed to open file: refusing"},
      {"open_file_in_system", "path", (docs() / "run.txt").string(), "Failed to open file: refusing"},
      // The desktop viewer follows the same opener rule.
      {"show_native_preview", "filePath", (docs() / "app.desktop").string(), "Failed to launch QuickLook: refusing"},
      {"show_native_preview", "filePath", (docs() / "run.txt").string(), "Failed to launch QuickLook: refusing"},
      {"reveal_file_in_system", "path", (elsewhere() / "secret.txt").string(), "Failed to reveal file: "},
      {"open_url_in_browser", "url", "file:///etc/passwd", "Failed to open URL: "},
      {"open_url_in_browser", "url", "javascript:alert(1)", "Failed to open URL: "},
      {"open_file_in_system", "path", (docs() / "ok.txt").string(), ""},
      {"open_url_in_browser", "url", "https://example.org/a?b=c d", ""},
      // No file manager on the bus: the parent folder opens.
      {"reveal_file_in_system", "path", (docs() / "ok.txt").string(), ""},
  };
  // Counts the openings that should have reached the script. Waiting for that many lines after
  // each one keeps the background runs from overtaking each other, and comparing the size shows
  // that no extra line has slipped in.
  std::size_t accepted = 0;
  for (const Open& o : opens) {
    SCOPED_TRACE(o.command + " " + o.value);
    const auto a = call(o.command, {{o.key, o.value}});
    EXPECT_EQ(a.ok, o.error_prefix.empty()) << a.value;
    if (o.error_prefix.empty()) {
      // One at a time, so the record keeps their order.
      EXPECT_EQ(opener.wait_for(++accepted).size(), accepted);
    } else {
      EXPECT_EQ(a.value.get<std::string>().rfind(o.error_prefix, 0), 0u) << a.value;
    }
  }
  // The whole record is compared, so a line from any of the refused openings would show here. The
  // address arrives as one argument in spite of its blank, and the file and folder arrive in
  // canonical form.
  EXPECT_EQ(opener.wait_for(3), (std::vector<std::string>{fs::canonical(docs() / "ok.txt").string(),
                                                           "https://example.org/a?b=c d",
                                                           fs::canonical(docs()).string()}));
}

// A web address the desktop cannot open fails, so the page can say so and
// offer the address to copy: xdg-open missing, or finding nothing to open it
// with (its status 3 or 4). One that keeps running counts as opened.
TEST_F(FilesCommandsTest, UrlThatNoBrowserOpensFails) {
  const fs::path bin = home_.root() / "no-browser";
  struct Case {
    const char* name;
    std::optional<std::string> script;  // nullopt: no xdg-open on PATH at all
    bool opened;
  };
  const Case cases[] = {
      {"no xdg-open", std::nullopt, false},
      {"no browser found", "#!/bin/sh\necho 'no method available for opening' >&2\nexit 3\n", false},
      {"the browser failed", "#!/bin/sh\nexit 4\n", false},
      {"opened", "#!/bin/sh\nexit 0\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty folder, so that the script of one case cannot serve the next.
    fs::remove_all(bin);
    fs::create_directories(bin);
    // The scripts name /bin/sh by its full path and use only echo and exit, which are built into
    // the shell, so they run even though PATH holds nothing but this folder.
    if (c.script) {
      write_file(bin / "xdg-open", *c.script);
      fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    }
    // Only this folder: the machine's own xdg-open stays out of reach.
    ScopedEnv path("PATH", bin.string());
    const auto a = call("open_url_in_browser", {{"url", "https://login.identidad.example/authorize?x=1"}});
    EXPECT_EQ(a.ok, c.opened) << a.value;
  }
}

TEST_F(FilesCommandsTest, FileOperations) {
  write_file(docs() / "photo.JPG", "");
  write_file(docs() / "notes.md", "# t");
  write_file(docs() / "plain.txt", "hola");
  write_file(docs() / "NOEXT", "x");
  struct Case {
    std::string command;
    std::string file;
    std::string expected;
  };
  // The expected texts follow from the bytes: "# t" has three and encodes to IyB0 without padding,
  // "x" has one and ends in "==", and an empty file leaves the bare prefix. The type comes from
  // the extension in any letter case, with octet-stream as the fallback, which here includes .md.
  // get_pdf_base64 labels what it reads as a PDF, even plain.txt.
  const std::vector<Case> cases = {
      {"get_file_base64", "photo.JPG", "data:image/jpeg;base64,"},
      {"get_file_base64", "notes.md", "data:application/octet-stream;base64,IyB0"},
      {"get_file_base64", "NOEXT", "data:application/octet-stream;base64,eA=="},
      {"get_file_base64", "plain.txt", "data:text/plain;base64,aG9sYQ=="},
      {"get_pdf_base64", "plain.txt", "data:application/pdf;base64,aG9sYQ=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.file);
    const auto a = call(c.command, {{"filePath", (docs() / c.file).string()}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, c.expected);
  }

  const std::string home = home_.home().string();
  // "~" is expanded only at the start and only when "/" follows. A lone "~", the form "~user" and
  // a "~" further inside the path come back unchanged.
  const std::vector<std::pair<std::string, std::string>> expansions = {
      {"~/Documents/a.png", home + "/Documents/a.png"}, {"~", "~"}, {"~user/x", "~user/x"}, {"/abs/~/x", "/abs/~/x"}};
  for (const auto& [in, out] : expansions) EXPECT_EQ(call("expand_path", {{"path", in}}).value, out) << in;
  write_file(home_.home() / "x", "");
  EXPECT_EQ(call("path_exists", {{"path", "~/x"}}).value, true);
  EXPECT_EQ(call("path_exists", {{"path", "~/nothing"}}).value, false);

  // Copies replace a file, never write through a link, need the folder.
  const fs::path out = elsewhere() / "saved.txt";
  // The old text is longer than the four bytes that replace it, so a copy that wrote over the file
  // without cutting it would leave a visible tail.
  write_file(out, "old contents, longer");
  const auto replaced = call("copy_file_to_path", {{"source", (docs() / "plain.txt").string()}, {"destination", out.string()}});
  ASSERT_TRUE(replaced.ok) << replaced.value;
  std::ifstream in(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hola");
  write_file(elsewhere() / "victim.txt", "keep me");
  // Following this link would overwrite victim.txt. The copy has to fail, and the victim's text is
  // read afterwards because an error answer alone would not prove that it was left untouched.
  fs::create_symlink(elsewhere() / "victim.txt", elsewhere() / "trap.txt");
  const auto trap = call("copy_file_to_path", {{"source", (docs() / "plain.txt").string()},
                                               {"destination", (elsewhere() / "trap.txt").string()}});
  EXPECT_FALSE(trap.ok);
  std::ifstream victim(elsewhere() / "victim.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep me");
  // The destination's folder is not created on the way: the copy fails with the system's own
  // message for a missing path.
  const auto nowhere = call("copy_file_to_path", {{"source", (docs() / "plain.txt").string()},
                                                  {"destination", (elsewhere() / "no" / "x.txt").string()}});
  EXPECT_EQ(nowhere.value, "Failed to copy file: No such file or directory");

  // Attachment facts by name alone.
  write_file(docs() / "notes.MD", "x");
  write_file(docs() / "archive.bin", "12345");
  const auto md = call("get_file_attachment_info", {{"filePath", (docs() / "notes.MD").string()}});
  ASSERT_TRUE(md.ok) << md.value;
  EXPECT_EQ(md.value["name"], "notes.MD");
  EXPECT_EQ(md.value["is_text"], true);
  EXPECT_EQ(md.value["mime_type"], "text/markdown");
  const auto bin = call("get_file_attachment_info", {{"filePath", (docs() / "archive.bin").string()}});
  ASSERT_TRUE(bin.ok) << bin.value;
  EXPECT_EQ(bin.value, ordered_json::parse(R"({"name":"archive.bin","path":")" + (docs() / "archive.bin").string() +
                                           R"(","size":5,"mime_type":"application/octet-stream","is_text":false})"));
}

TEST_F(FilesCommandsTest, ChatContent) {
  // Pasted pictures.
  const auto pasted = call("save_pasted_image", {{"bytes", {1, 2, 3}}, {"mime", "image/jpg"}});
  ASSERT_TRUE(pasted.ok) << pasted.value;
  const fs::path saved = pasted.value.get<std::string>();
  EXPECT_EQ(saved.parent_path(), home_.data_dir() / "chat_paste_cache");
  EXPECT_EQ(saved.extension(), ".jpg");
  EXPECT_EQ(saved.filename().string().rfind("paste_", 0), 0u);
  // The part between "paste_" and ".jpg" is 36 characters long, which makes 46 in all. Only the
  // length is checked, as the name is made up for each picture.
  EXPECT_EQ(saved.filename().string().size(), std::string("paste_.jpg").size() + 36);
  EXPECT_EQ(fs::file_size(saved), 3u);
  EXPECT_EQ(call("save_pasted_image", {{"bytes", {1}}, {"mime", "image/bmp"}}).value,
            "Tipo de imagen no soportado: image/bmp");

  // Thumbnails fit 100 x 100.
  velmor::testing::write_png(docs() / "tall.png", 50, 200);
  velmor::testing::write_png(docs() / "small.png", 64, 64);
  write_file(docs() / "broken.png", "not a picture");
  write_file(docs() / "text.txt", "abc");
  // An empty size means that no thumbnail is expected. The command still succeeds for a broken
  // picture or a text file and answers name and size with a null thumbnail.
  struct Thumb {
    std::string file;
    std::optional<std::pair<int, int>> size;
  };
  // 50 x 200 is halved to 25 x 100 so that the longer side fits and the proportions stay; 64 x 64
  // already fits and is not enlarged.
  for (const Thumb& t : std::vector<Thumb>{{"tall.png", std::pair{25, 100}}, {"small.png", std::pair{64, 64}},
                                           {"broken.png", std::nullopt}, {"text.txt", std::nullopt}}) {
    SCOPED_TRACE(t.file);
    const auto a = call("get_file_metadata_for_chat", {{"path", (docs() / t.file).string()}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value["name"], t.file);
    EXPECT_EQ(a.value["size"], fs::file_size(docs() / t.file));
    if (!t.size) {
      EXPECT_EQ(a.value["thumbnail"], nullptr);
      continue;
    }
    // The address is cut after its prefix and decoded again, so the size is measured on the
    // picture actually sent.
    const std::string url = a.value["thumbnail"].get<std::string>();
    const std::string prefix = "data:image/png;base64,";
    ASSERT_EQ(url.rfind(prefix, 0), 0u);
    auto png = velmor::core::base64_decode(url.substr(prefix.size()));
    ASSERT_TRUE(png.ok());
    EXPECT_EQ(velmor::testing::png_size(*png), t.size);
  }
  EXPECT_EQ(call("get_file_metadata_for_chat", {{"path", (docs() / "gone.png").string()}}).value,
            "Archivo no encontrado: " + (docs() / "gone.png").string());

  // Content by class and limit; a file of exactly the limit is accepted.
  write_file(docs() / "exact.txt", std::string(10u << 20, 'a'));
  write_file(docs() / "over.txt", std::string((10u << 20) + 1, 'a'));
  // The byte E9 at the end of the text is not valid UTF-8 on its own, so the file cannot be read
  // as text and is described as a binary of 4 bytes.
  write_file(docs() / "latin1.txt", "caf\xe9");
  write_file(docs() / "PIC.PNG", "png!");
  write_file(docs() / "bad.docx", std::string(3000, 'z'));
  write_file(docs() / "a.zip", "PK12345");
  for (const auto& [name, size] : std::vector<std::pair<std::string, std::uintmax_t>>{
           {"exact50.zip", 50u << 20}, {"over50.zip", (50u << 20) + 1}, {"over100.bin", (100u << 20) + 1}}) {
    write_file(docs() / name, "");
    fs::resize_file(docs() / name, size);  // sparse: nothing is written
  }
  struct Content {
    std::string command;
    std::string file;
    bool ok;
    std::string expected_prefix;
  };
  // Answers are compared by their beginning, because the reason a broken .docx gives at the end is
  // not fixed here. Its 3000 bytes show as 2 KB, the quotient by 1024 without the remainder. A
  // picture's type repeats the extension as written, hence image/PNG. An unreadable document or a
  // binary file is still a success with a describing text; only a file over its limit is an error.
  const std::vector<Content> contents = {
      {"read_file_content", "over.txt", false, "El archivo de texto es demasiado grande (máximo 10MB)"},
      {"read_file_content", "latin1.txt", true, "[Archivo binario: latin1.txt (4 bytes) - No se pudo leer como texto]"},
      {"read_file_content", "PIC.PNG", true, "data:image/PNG;base64,cG5nIQ=="},
      {"read_file_content", "bad.docx", true, "[Documento bad.docx: docx (2 KB) - Error al extraer contenido: "},
      {"read_file_content", "a.zip", true, "[Archivo binario: a.zip (7 bytes)]"},
      {"read_file_content", "exact50.zip", true, "[Archivo binario: exact50.zip (52428800 bytes)]"},
      {"read_file_content", "over50.zip", false, "El archivo es demasiado grande (máximo 50MB)"},
      {"read_file_bytes", "over100.bin", false, "El archivo es demasiado grande (máximo 100MB)"},
  };
  for (const Content& c : contents) {
    SCOPED_TRACE(c.command + " " + c.file);
    const auto a = call(c.command, {{"filePath", (docs() / c.file).string()}});
    EXPECT_EQ(a.ok, c.ok) << a.value;
    ASSERT_TRUE(a.value.is_string());
    EXPECT_EQ(a.value.get<std::string>().rfind(c.expected_prefix, 0), 0u) << a.value;
  }
  const auto exact = call("read_file_content", {{"filePath", (docs() / "exact.txt").string()}});
  ASSERT_TRUE(exact.ok);
  EXPECT_EQ(exact.value.get<std::string>().size(), 10u << 20);
  // The bytes travel as a list of numbers: a char put into JSON becomes an integer, so 'P' stands
  // for 80 in the expected list.
  EXPECT_EQ(call("read_file_bytes", {{"filePath", (docs() / "a.zip").string()}}).value,
            ordered_json({'P', 'K', '1', '2', '3', '4', '5'}));
}

TEST_F(FilesCommandsTest, RecordsFromTheDisk) {
  // An indexed file edited since: fresh size and time, the rest as stored.
  write_file(docs() / "edited.md", "now much longer than before");
  // The row says size 10 and time 1, while the file on disk has 27 bytes and a present-day time.
  // The checks below can therefore tell a fresh value from a stored one.
  insert({30, (docs() / "edited.md").string(), "md", docs().string(), 1, "old"});
  const auto info = call("get_file_info", {{"filePath", (docs() / "edited.md").string()}});
  ASSERT_TRUE(info.ok) << info.value;
  EXPECT_EQ(info.value["id"], 30);
  EXPECT_EQ(info.value["size_bytes"], 27);
  EXPECT_GT(info.value["modified_at"].get<std::int64_t>(), 1);
  EXPECT_EQ(info.value["text_excerpt"], "old");
  // Indexed but gone from the disk: the stored row.
  const auto gone = call("get_file_info", {{"filePath", "/data/docs/a.txt"}});
  ASSERT_TRUE(gone.ok);
  EXPECT_EQ(gone.value["size_bytes"], 10);
  EXPECT_EQ(gone.value["modified_at"], 100);
  // Not indexed: a record from the disk alone.
  write_file(elsewhere() / "report.pdf", "%PDF");
  const auto loose = call("get_file_info", {{"filePath", (elsewhere() / "report.pdf").string()}});
  ASSERT_TRUE(loose.ok) << loose.value;
  // An id of 0 marks a record that has no row. Its excerpt and embedding flag are null, because
  // nothing was stored to fill them from.
  EXPECT_EQ(loose.value["id"], 0);
  EXPECT_EQ(loose.value["name"], "report.pdf");
  EXPECT_EQ(loose.value["ext"], "pdf");
  EXPECT_EQ(loose.value["mime"], "application/pdf");
  EXPECT_EQ(loose.value["folder"], elsewhere().string());
  EXPECT_EQ(loose.value["text_excerpt"], nullptr);
  EXPECT_EQ(loose.value["has_embeddings"], nullptr);
  EXPECT_FALSE(call("get_file_info", {{"filePath", (elsewhere() / "none.pdf").string()}}).ok);

  // Excerpts by class, stored and searchable at once.
  std::string long_md;
  // Builds 12000 characters of which every fiftieth, 240 in all, takes two bytes. A cut counted in
  // bytes would thus give a different length from one counted in characters, and the check below
  // asks for 5000 characters.
  for (int i = 0; i < 12000; ++i) long_md += (i % 50 == 0) ? "ñ" : "m";
  // The text begins with one two-byte letter, so replacing two bytes removes exactly that letter
  // and leaves valid UTF-8.
  long_md.replace(0, 2, "zq");  // a searchable first word
  write_file(docs() / "long.md", "zqunique " + long_md);
  velmor::testing::write_png(docs() / "wide.png", 1920, 1080);
  velmor::testing::write_png(docs() / "odd.png", 1000, 600);
  write_file(docs() / "archive.zip", "PK");
  // Numbers run from 40 in the order of the list, so long.md becomes 40, the id that the search at
  // the end expects.
  std::int64_t id = 40;
  for (const std::string f : {"long.md", "wide.png", "odd.png", "archive.zip"})
    insert({id++, (docs() / f).string(), fs::path(f).extension().string().substr(1), docs().string(), 1, "before"});
  // unindexed.md has neither a row nor a file here. Refreshing it must still answer without an
  // error, so it is in this list and missing from the one above.
  for (const std::string f : {"long.md", "wide.png", "odd.png", "archive.zip", "unindexed.md"}) {
    const auto a = call("refresh_file_excerpt", {{"filePath", (docs() / f).string()}});
    EXPECT_TRUE(a.ok) << f << a.value;
  }
  // Reads the stored row back instead of trusting the answer of the refresh, so the checks see
  // what was really saved.
  auto excerpt = [&](const std::string& f) {
    return call("get_file_by_path", {{"path", (docs() / f).string()}}).value["text_excerpt"];
  };
  EXPECT_EQ(velmor::core::char_count(excerpt("long.md").get<std::string>()), 5000u);
  // The size of the PNG depends on how it was encoded, so the expected figure is worked out from
  // the file on disk with the same two decimals.
  const double mib = double(fs::file_size(docs() / "wide.png")) / 1048576.0;
  EXPECT_EQ(excerpt("wide.png"), "Imagen: wide.png | Dimensiones: 1920x1080 píxeles | Relación de aspecto: 16:9 | "
                                 "Tamaño: " + fmt::format("{:.2f}", mib) + " MB | Formato: PNG");
  // 1000 x 600 reduces to 5:3, which is written as a quotient, 1.67:1, while 1920 x 1080 above
  // gets its name 16:9.
  EXPECT_NE(excerpt("odd.png").get<std::string>().find("Relación de aspecto: 1.67:1 |"), std::string::npos);
  EXPECT_EQ(excerpt("archive.zip"), "before");
  const auto found = call("search_files", {{"query", "zqunique"}, {"limit", 5}});
  ASSERT_EQ(found.value.size(), 1u) << found.value;
  EXPECT_EQ(found.value[0]["id"], "40");
  // All four rows began with the excerpt "before". One hit shows that the refresh replaced the
  // other three in the full-text index too, and not just in the table.
  EXPECT_EQ(call("search_files", {{"query", "before"}, {"limit", 5}}).value.size(), 1u);  // only archive.zip
}

TEST_F(FilesCommandsTest, ViewFilterCommands) {
  EXPECT_EQ(call("get_current_filter", json::object()).value,
            ordered_json::parse(R"({"search_query":null,"extensions":null,"folder_paths":null,"file_size_min":null,
              "file_size_max":null,"modified_after":null,"modified_before":null})"));
  struct Step {
    std::string command;
    json payload;
    ordered_json visible;  // the page of get_all_files afterwards (it reads the view)
  };
  // Each step works on the view left by the one before. "TXT" matches in any letter case and gives
  // 4, 1, 9, 8, 7; adding the search drops 8, which has no excerpt. The folder step starts from a
  // new filter and leaves 4 alone. An unknown key in a filter is ignored, a null list lifts the
  // restriction, and a minimum size of 11 excludes every row because all have size 10.
  const std::vector<Step> steps = {
      {"apply_extension_filter", {{"extensions", {"TXT"}}}, {4, 1, 9, 8, 7}},
      {"apply_search_filter", {{"query", "report"}}, {4, 1, 9, 7}},
      // A fresh filter for the folder drops the others.
      {"update_view_for_folder", {{"folder", "/data/docs2"}}, {4}},
      {"update_visible_files_view", {{"filter", {{"folder_paths", {"/data/100%_done"}}, {"unknown", 1}}}}, {7}},
      {"apply_folder_filter", {{"folders", nullptr}}, {4, 2, 3, 1, 9, 8, 7, 6}},
      {"update_visible_files_view", {{"filter", {{"file_size_min", 11}}}}, json::array()},
      {"reset_file_view", json::object(), {4, 2, 3, 1, 9, 8, 7, 6}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command + " " + step.payload.dump());
    const auto a = call(step.command, step.payload);
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, nullptr);
    EXPECT_EQ(shape(call("get_all_files", json::object()).value), step.visible);
  }
  // A filter the database rejects answers the error and changes nothing.
  ASSERT_TRUE(call("apply_extension_filter", {{"extensions", {"md", "pdf"}}}).ok);
  // A lone quotation mark is a syntax error in a full-text query. The filter for md and pdf set
  // just before must survive it, which the count of 2 and the null search text confirm.
  const auto bad = call("apply_search_filter", {{"query", "\"unbalanced"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(call("get_visible_files_count", json::object()).value, 2);
  EXPECT_EQ(call("get_current_filter", json::object()).value["search_query"], nullptr);
  // The length 3 is needed: without it the string would end at the zero byte and the query would
  // be a plain "a".
  EXPECT_FALSE(call("apply_search_filter", {{"query", std::string("a\0b", 3)}}).ok);

  // The view holds row 2 (time 300) and row 3 (time 200), so skipping one leaves 3, although the
  // limit would allow five.
  EXPECT_EQ(shape(call("get_visible_files", {{"offset", 1}, {"limit", 5}}).value), ordered_json({3}));
  EXPECT_EQ(call("get_visible_files", {{"offset", 0}, {"limit", 0}}).value, ordered_json::array());
  EXPECT_EQ(call("get_view_stats", json::object()).value,
            ordered_json::parse(R"({"total_count":2,"extensions":[{"extension":"pdf","count":1},
              {"extension":"md","count":1}],"size_stats":{"min_size":10,"max_size":10,"avg_size":10.0}})"));

  // Dropped from outside: recreated over every visible file, then counted.
  ASSERT_TRUE(db().execute("DROP VIEW VisibleIndexedFiles").ok());
  EXPECT_EQ(call("get_visible_files_count", json::object()).value, 8);
  EXPECT_EQ(call("get_current_filter", json::object()).value["extensions"], nullptr);
  // No row has this extension. Smallest, largest and average are then null and not 0, as nothing
  // was measured, while the count is a real 0.
  ASSERT_TRUE(call("update_visible_files_view", {{"filter", {{"extensions", {"zzz"}}}}}).ok);
  EXPECT_EQ(call("get_view_stats", json::object()).value,
            ordered_json::parse(R"({"total_count":0,"extensions":[],
              "size_stats":{"min_size":null,"max_size":null,"avg_size":null}})"));
}

TEST_F(FilesCommandsTest, StorageFiguresAndClearings) {
  // Seven bytes, which is the figure expected for the models folder. Nothing is written to the
  // fastembed cache in this test, and its size is reported as 0 instead of as an error.
  write_file(home_.data_dir() / "models" / "m.bin", "1234567");
  const auto stats = call("get_storage_stats", json::object());
  ASSERT_TRUE(stats.ok) << stats.value;
  std::vector<std::string> keys;
  for (const auto& item : stats.value.items()) keys.push_back(item.key());
  // Compared as an ordered list, so a key that is renamed, moved, added or dropped fails the test.
  EXPECT_EQ(keys, (std::vector<std::string>{"data_path", "logs_path", "database_path", "database_size_bytes",
                                            "logs_size_bytes", "models_size_bytes", "fastembed_cache_size_bytes",
                                            "total_all_data_bytes", "total_files", "total_embeddings",
                                            "total_threads", "total_messages", "files_with_embeddings"}));
  EXPECT_EQ(stats.value["data_path"], home_.data_dir().string());
  EXPECT_EQ(stats.value["logs_path"], (home_.data_dir() / "logs").string());
  EXPECT_EQ(stats.value["models_size_bytes"], 7);
  EXPECT_EQ(stats.value["fastembed_cache_size_bytes"], 0);
  EXPECT_EQ(stats.value["total_files"], 9);
  EXPECT_EQ(stats.value["total_embeddings"], 1);
  EXPECT_EQ(stats.value["files_with_embeddings"], 1);

  auto& events = fake_app_.recorder;
  const auto embeddings = call("clear_all_embeddings", json::object());
  ASSERT_TRUE(embeddings.ok) << embeddings.value;
  EXPECT_EQ(embeddings.value, 1);
  EXPECT_EQ(events.payloads("embeddings-cleared"), (std::vector<json>{{{"deleted_count", 1}}}));
  // Counts the rows that break the rule after clearing: a flag still set, or a file not marked as
  // needing embeddings, with null taken as unmarked. It must be 0, so that a later run can embed
  // the files again. value_or(-1) keeps a failed query from passing as 0.
  EXPECT_EQ(db().fetch_scalar<std::int64_t>(
                    "SELECT COUNT(*) FROM files WHERE has_embeddings != 0 OR COALESCE(needs_embedding, 0) != 1")
                .value_or(-1),
            0);

  // One folder: whole segments, its full-text entries with it, the sibling kept.
  const auto none = call("cleanup_folder_data", {{"folderPath", "/data/nothing"}});
  // A folder without rows answers 0 and emits no event, so listeners are told only when something
  // was removed.
  EXPECT_EQ(none.value, 0);
  EXPECT_TRUE(events.payloads("folders-cleanup-completed").empty());
  const auto folder = call("cleanup_folder_data", {{"folderPath", "/data/docs"}});
  ASSERT_TRUE(folder.ok) << folder.value;
  // Rows 1, 2, 3, 5 and 6 lie under /data/docs, the hidden one included; /data/docs2 begins with
  // the same letters but is another folder.
  EXPECT_EQ(folder.value, 5);
  EXPECT_EQ(events.payloads("folders-cleanup-completed"),
            (std::vector<json>{{{"removed_folders", {"/data/docs"}}, {"deleted_count", 5}}}));
  EXPECT_EQ(call("get_file_by_path", {{"path", "/data/docs2/d.txt"}}).ok, true);
  // This special insert stores nothing: it makes SQLite verify the full-text index and fails if
  // the index is inconsistent, as it could be after rows were deleted without their entries.
  EXPECT_TRUE(db().execute("INSERT INTO files_fts(files_fts) VALUES('integrity-check')").ok());
  EXPECT_EQ(call("search_files", {{"query", "alpha"}, {"limit", 5}}).value, ordered_json::array());

  const auto files = call("clear_indexed_files", json::object());
  ASSERT_TRUE(files.ok) << files.value;
  // Rows 4, 7, 8 and 9 are what the folder cleanup left, and the chunks were already cleared at
  // the start of the test, hence 4 and 0.
  EXPECT_EQ(files.value, ordered_json::parse(R"({"files_deleted":4,"embeddings_deleted":0})"));
  EXPECT_EQ(events.payloads("indexed-files-cleared"),
            (std::vector<json>{{{"files_deleted", 4}, {"embeddings_deleted", 0}}}));
  // Clearing the index empties the list of configured folders too, not just the tables.
  app_->config->read([](const velmor::config::AppConfig& c) { EXPECT_TRUE(c.folders.empty()); });
  EXPECT_EQ(call("get_files_count_filtered", json::object()).value, 0);
}

TEST_F(FilesCommandsTest, FullResetLeavesAUsableEmptyDatabase) {
  // A thread and a message that refers to it, so the reset has to clear tables that depend on each
  // other whatever order it takes them in.
  ASSERT_TRUE(db().execute("INSERT INTO chat_threads (id, title, created_at, updated_at) VALUES (1, 't', 1, 1)").ok());
  ASSERT_TRUE(
      db().execute("INSERT INTO chat_messages (thread_id, role, content, created_at) VALUES (1, 'user', 'hi', 1)").ok());
  // The foreign-key setting of every pooled connection before the reset.
  auto fk_settings = [&] {
    std::vector<velmor::store::PooledConnection> held;
    std::vector<bool> out;
    for (int i = 0; i < 3; ++i) {
      auto c = db().acquire();
      if (!c.ok()) break;
      out.push_back(c->fetch_scalar<bool>("PRAGMA foreign_keys").value_or(false));
      held.push_back(std::move(c).value());
    }
    return out;
  };
  const auto before = fk_settings();

  // The capture has to exist before the reset runs, as the counts below are taken from the lines
  // logged in between.
  velmor::testing::LogCapture log;
  const auto reset = call("clear_all_data", json::object());
  ASSERT_TRUE(reset.ok) << reset.value;
  EXPECT_EQ(log.count_prefix("Failed to clear table"), 0u);
  EXPECT_EQ(log.count_prefix("Cleared table 'unified_vec_embeddings'"), 1u);
  EXPECT_EQ(log.count_prefix("Cleared table 'files_fts_"), 0u);  // internal tables are the index's own
  EXPECT_EQ(reset.value, nullptr);
  for (const char* table : {"files", "chat_threads", "chat_messages", "unified_embeddings", "unified_vec_embeddings"})
    EXPECT_EQ(db().fetch_scalar<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table).value_or(-1), 0) << table;
  // Usable at once: the view, the full-text tables and vec0.
  EXPECT_EQ(call("get_files_count_filtered", json::object()).value, 0);
  for (const char* fts : {"files_fts", "onenote_pages_fts", "unified_chunks_fts"})
    EXPECT_TRUE(db().fetch_scalar<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + fts).ok()) << fts;
  // Id 1 was in use before the reset. Inserting it again works only if the old rows are really
  // gone from both the table and the full-text index.
  insert({1, "/new/a.txt", "txt", "/new", 1, "fresh start"});
  EXPECT_EQ(call("search_files", {{"query", "fresh"}, {"limit", 5}}).value.size(), 1u);
  // A vector of 384 floats at four bytes each, 1536 bytes, passed as raw bytes. Its values do not
  // matter here, only that the emptied table accepts a row.
  std::string vector(384 * 4, '\0');
  EXPECT_TRUE(db().execute("INSERT INTO unified_vec_embeddings (embedding_id, embedding, source_type) VALUES (1, ?, "
                           "'LocalFile')",
                           {velmor::store::Bytes(vector.begin(), vector.end())})
                  .ok());
  // The list must match the one taken before: a connection that came back with another foreign-key
  // setting would treat later deletes differently from the rest.
  EXPECT_EQ(fk_settings(), before);
  app_->config->read([](const velmor::config::AppConfig& c) { EXPECT_TRUE(c.folders.empty()); });
}

// Fixed vectors for every chunk: the pipeline's embedding step without a model.
struct FixedVectors final : velmor::embeddings::EmbeddingGenerator {
  // Carries text, section, page and token positions of each chunk over unchanged and pairs them
  // with the same constant vector. The length 384 must agree with dimension() below, and one
  // result is returned per chunk in the order received.
  velmor::core::Result<std::vector<velmor::embeddings::EmbeddedChunk>> embed_batch(
      const std::vector<velmor::embeddings::Chunk>& chunks, const velmor::core::CancellationToken&) override {
    std::vector<velmor::embeddings::EmbeddedChunk> out;
    for (const auto& c : chunks)
      out.push_back({c.text, c.section_title, c.page_number, c.chunk_index, c.start_token, c.end_token,
                     std::vector<float>(384, 0.1f)});
    return out;
  }
  velmor::core::Result<std::vector<std::vector<float>>> embed_passages(const std::vector<std::string>&) override {
    // Indexing files goes through embed_batch alone, so the two other functions just answer an
    // error; should the pipeline start to call one, the error would come to light.
    return velmor::core::Error("unused");
  }
  velmor::core::Result<std::vector<float>> embed_query(const std::string&) override {
    return velmor::core::Error("unused");
  }
  std::size_t dimension() const override { return 384; }
};

TEST_F(FilesCommandsTest, TreeIndexedByThePipeline) {
  // A generated tree inside the configured folder, with a sibling beside it.
  std::vector<std::string> paths;
  // Files 0 and 1 lie in the folder itself, 2 and 3 in sub, 4 and 5 in sub/deep. The empty middle
  // part adds no folder to the path. Only file 5 contains "zebra", and so does the sibling written
  // next.
  for (int i = 0; i < 6; ++i) {
    const fs::path p = docs() / (i < 2 ? "" : i < 4 ? "sub" : "sub/deep") / fmt_name(i);
    write_file(p, "quarterly figures number " + std::to_string(i) + (i == 5 ? " zebra" : ""));
    paths.push_back(p.string());
  }
  const fs::path sibling = home_.root() / "disk" / "docs2" / "x.txt";
  write_file(sibling, "sibling zebra");
  // The sibling has to be added last, since the comparison further down leaves it out by dropping
  // the final element.
  paths.push_back(sibling.string());

  auto storage = std::make_shared<velmor::pipeline::FileStorage>(app_->store);
  auto processor = std::make_shared<velmor::embeddings::EmbeddingProcessor>(
      app_->store, std::make_shared<FixedVectors>(), velmor::text_extractors_v2::load_cl100k_tokenizer(), 0);
  velmor::sync_v2::files::FileOperationDeps deps;
  deps.store = app_->store;
  deps.config = app_->config;
  deps.pending = std::make_shared<velmor::sync_v2::files::PendingQueue>();
  deps.vision_check = [] { return false; };
  // The function captures the locals by reference, which holds because deps is used only inside
  // this test. It hands out the same storage and processor whenever it is asked.
  deps.parts = [&]() -> velmor::core::Result<velmor::sync_v2::files::IndexingParts> {
    return velmor::sync_v2::files::IndexingParts{[&] { return storage; }, processor};
  };
  auto indexed = velmor::sync_v2::files::index_files(deps, paths);
  ASSERT_TRUE(indexed.ok()) << indexed.error().full_message();
  ASSERT_EQ(*indexed, paths.size());

  const std::string root = docs().string();
  const auto page = call("get_all_files", {{"folderFilter", root}, {"limit", 10}});
  ASSERT_TRUE(page.ok) << page.value;
  std::set<std::string> listed;
  for (const auto& f : page.value) listed.insert(f["path"].get<std::string>());
  EXPECT_EQ(listed, std::set<std::string>(paths.begin(), paths.end() - 1));  // not the sibling
  // All six files count as indexed although their vectors are constant: the filter looks at the
  // flag that the pipeline stores, not at the values.
  EXPECT_EQ(call("get_files_count_filtered", {{"folderFilter", root}, {"embeddingStatusFilter", "indexed"}}).value, 6);
  // The two files in sub and the two in sub/deep make four, reported on the single row for sub,
  // while the two directly in the root add to no row. The newest time is taken from the first
  // entry of the page, which is sorted by time.
  EXPECT_EQ(call("get_subfolders_with_stats", {{"parentPath", root}}).value,
            ordered_json::array({{{"path", root + "/sub"}, {"name", "sub"}, {"file_count", 4},
                                  {"last_modified", page.value[0]["modified_at"]}}}))
      << "the newest file of the tree is in sub/deep";
  const auto roots = call("get_root_folders_with_stats", json::object());
  ASSERT_TRUE(roots.ok);
  // /data/docs and the folder on disk now have files, and /data/empty is still left out, so two of
  // the three roots remain, in the order of the configuration.
  ASSERT_EQ(roots.value.size(), 2u) << roots.value;
  EXPECT_EQ(roots.value[1]["name"], "Disk");
  EXPECT_EQ(roots.value[1]["file_count"], 6);
  const auto found = call("search_files", {{"query", "zebra"}, {"limit", 5}});
  // The hits are file 5 and the sibling. Either may come first, which is why the next check only
  // asks for embeddings, as both files went through the pipeline.
  ASSERT_EQ(found.value.size(), 2u) << found.value;
  const auto id = std::stoll(found.value[0]["id"].get<std::string>());
  EXPECT_EQ(call("get_file_by_id", {{"id", id}}).value["has_embeddings"], true);
  EXPECT_GT(call("get_database_stats", json::object()).value["total_embeddings"].get<std::int64_t>(), 1);
  const auto counts = call("get_folder_file_counts", {{"folderPaths", {root, root + "/sub"}}});
  EXPECT_EQ(counts.value, ordered_json({{root, 6}, {root + "/sub", 4}}));
}


// Files a hostile folder can hold: every reader answers at once, refuses what
// is not a regular file, reads nothing of the data folder but the program's
// own pictures, and never the endless device behind a link.
TEST_F(FilesCommandsTest, HostileFilesAreRefusedWithoutHangingOrReadingWithoutEnd) {
  using namespace std::chrono_literals;
  write_file(docs() / "ok.txt", "inside");
  // Opening a pipe for reading blocks until somebody opens it for writing, and nobody does here. A
  // reader has to find out what the file is before it opens it in the usual way, or it would never
  // answer.
  velmor::testing::make_fifo(docs() / "pipe.txt");
  velmor::testing::make_fifo(docs() / "pipe.pptx");
  velmor::testing::make_fifo(docs() / "pipe.png");
  velmor::testing::make_endless_link(docs() / "zero.txt");
  velmor::testing::make_endless_link(docs() / "zero.pdf");
  velmor::testing::make_endless_link(docs() / "zero.html");
  write_file(home_.data_dir() / "config.json", "{}");
  write_file(home_.data_dir() / "velmor.db", "SQLite format 3");
  write_file(elsewhere() / "secret.txt", "fuera");
  // The rows the index might hold for them do not admit them either.
  insert({30, (docs() / "pipe.txt").string(), "txt", docs().string(), 1, "x"});
  insert({31, "/dev/zero", std::nullopt, "/dev", 1, "x"});
  insert({32, (home_.data_dir() / "config.json").string(), "json", home_.data_dir().string(), 1, "x"});

  // Mixes pipes, links to an endless device, system files, a path that climbs out of the root and
  // files of the data folder. The last entry begins with the readable ok.txt, then has a zero byte
  // and more text: C functions would stop at the zero and open ok.txt, so the whole path has to be
  // refused.
  const std::vector<std::string> hostile = {
      (docs() / "pipe.txt").string(),
      (docs() / "pipe.pptx").string(),
      (docs() / "pipe.png").string(),
      (docs() / "zero.txt").string(),
      (docs() / "zero.pdf").string(),
      (docs() / "zero.html").string(),
      "/dev/zero",
      "/etc/passwd",
      "/proc/self/environ",
      (docs() / ".." / ".." / "elsewhere" / "secret.txt").string(),
      (home_.data_dir() / "config.json").string(),
      (home_.data_dir() / "velmor.db").string(),
      (docs() / "ok.txt").string() + std::string(1, '\0') + ".sh",
  };
  const std::vector<std::pair<std::string, std::string>> readers = {
      {"read_file_content", "filePath"},    {"read_file_bytes", "filePath"},
      {"get_file_base64", "filePath"},      {"get_pdf_base64", "filePath"},
      {"refresh_file_excerpt", "filePath"}, {"get_document_preview", "file_path"},
      {"get_powerpoint_slide_titles", "file_path"}, {"get_excel_preview", "file_path"},
      {"get_file_metadata_for_chat", "path"}, {"show_native_preview", "filePath"},
      {"generate_preview_thumbnail", "filePath"},
  };
  for (const std::string& path : hostile) {
    for (const auto& [command, key] : readers) {
      SCOPED_TRACE(command + " " + velmor::core::utf8_lossy(path));
      // Each call gets 20 seconds, and an empty result means that no answer came. The names are
      // copied into the lambda because C++17 does not let structured bindings be captured by
      // reference.
      const auto a = velmor::testing::within(20s, [&, command = command, key = key] {
        return call(command, {{key, path}});
      });
      ASSERT_TRUE(a.has_value()) << "no answer in time";
      EXPECT_FALSE(a->ok) << a->value.dump().substr(0, 200);
    }
    SCOPED_TRACE("debug_pdf_extraction " + velmor::core::utf8_lossy(path));
    // This command is checked apart from the others because it reports a failure inside its
    // record, as an error field with a content length of 0, and not as a failed answer.
    const auto debug = velmor::testing::within(20s, [&] { return call("debug_pdf_extraction", {{"filePath", path}}); });
    ASSERT_TRUE(debug.has_value()) << "no answer in time";
    EXPECT_NE(debug->value["error"], nullptr);
    EXPECT_EQ(debug->value["content_length"], 0);
  }
  const auto fifo = call("read_file_content", {{"filePath", (docs() / "pipe.txt").string()}});
  EXPECT_NE(fifo.value.get<std::string>().find("no es un archivo normal"), std::string::npos) << fifo.value;
  // A plain file in the same folder is still read, so the refusals above come from the kind of
  // file and not from the folder.
  EXPECT_TRUE(call("read_file_content", {{"filePath", (docs() / "ok.txt").string()}}).ok);
}

TEST_F(FilesCommandsTest, CopiesGoOnlyWhereTheSaveDialogJustAnswered) {
  write_file(docs() / "foto.png", "png bytes");
  std::set<fs::path> chosen = {elsewhere() / "elegida.png"};
  // erase returns how many entries it removed, so a chosen path gives true the first time and
  // false from then on. The set is captured by reference, so it has to outlive the copies made
  // through this function.
  app_->take_save_target = [&chosen](const fs::path& path) { return chosen.erase(path) > 0; };
  const json source = (docs() / "foto.png").string();
  struct Case {
    fs::path destination;
    bool ok;
  };
  // The same destination appears twice on purpose: the first copy uses up the answer of the
  // dialog, and the second is refused although nothing else has changed.
  const std::vector<Case> cases = {
      {elsewhere() / "otra.png", false},   // never chosen
      {elsewhere() / "elegida.png", true},
      {elsewhere() / "elegida.png", false},  // one write per answer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination.string());
    const auto a = call("copy_file_to_path", {{"source", source}, {"destination", c.destination.string()}});
    EXPECT_EQ(a.ok, c.ok) << a.value;
    if (!c.ok) EXPECT_EQ(a.value, "Failed to copy file: the destination was not chosen in the save dialog");
  }
  EXPECT_FALSE(fs::exists(elsewhere() / "otra.png"));
  std::ifstream in(elsewhere() / "elegida.png");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "png bytes");
  // With no function set there is nobody to confirm a choice, and the copy is refused instead of
  // being let through.
  app_->take_save_target = nullptr;
  EXPECT_FALSE(call("copy_file_to_path", {{"source", source}, {"destination", (elsewhere() / "x.png").string()}}).ok);
}

TEST_F(FilesCommandsTest, CopiesKeepTheSourceModeAndStayOutOfTheDataFolder) {
  write_file(docs() / "private.txt", "solo yo");
  fs::permissions(docs() / "private.txt", fs::perms::owner_read | fs::perms::owner_write);
  write_file(home_.data_dir() / "chat_paste_cache" / "paste.png", "png");
  // The picture gets all permission bits, so the 0600 expected of its copy cannot have been taken
  // over from the source.
  fs::permissions(home_.data_dir() / "chat_paste_cache" / "paste.png", fs::perms::all);
  const fs::path db_file = home_.data_dir() / "velmor.db";
  write_file(db_file, "base de datos");

  struct Case {
    fs::path source;
    fs::path destination;
    bool ok;
    unsigned mode;
  };
  // The fixture's rule that every destination counts as chosen is still in force, so the three
  // refusals come from the data folder itself. The last path passes through chat_paste_cache and
  // steps back out with "..", which lands on config.json in the data folder. The mode of a refused
  // case is not read.
  const std::vector<Case> cases = {
      {docs() / "private.txt", elsewhere() / "copia.txt", true, 0600},
      // Pictures of the data folder leave it owner-only.
      {home_.data_dir() / "chat_paste_cache" / "paste.png", elsewhere() / "paste.png", true, 0600},
      {docs() / "private.txt", db_file, false, 0},
      {docs() / "private.txt", home_.data_dir() / "nuevo.txt", false, 0},
      {docs() / "private.txt", home_.data_dir() / "chat_paste_cache" / ".." / "config.json", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination.string());
    const auto a = call("copy_file_to_path", {{"source", c.source.string()}, {"destination", c.destination.string()}});
    EXPECT_EQ(a.ok, c.ok) << a.value;
    if (!c.ok) continue;
    struct stat st{};
    ASSERT_EQ(::stat(c.destination.c_str(), &st), 0);
    // The mask leaves the permission bits and drops the file type, which st_mode holds as well.
    EXPECT_EQ(st.st_mode & 0777, c.mode);
  }
  // The refused copies must also have left no trace: the existing file keeps its text, and the new
  // name was not created.
  std::ifstream in(db_file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "base de datos");
  EXPECT_FALSE(fs::exists(home_.data_dir() / "nuevo.txt"));
}

// Returns the bytes as they are, and an empty string when the file cannot be opened, so comparing
// with a non-empty text also proves that the file exists.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A second name of a data folder file placed where the user may save (a hard
// link next to a chosen destination) is never written through, nor is any
// file that has other names; a plain file there is replaced whole.
TEST_F(FilesCommandsTest, CopiesNeverWriteThroughAHardLinkToAnyFile) {
  write_file(docs() / "informe.txt", "texto nuevo");
  const fs::path db_file = home_.data_dir() / "velmor.db";
  const fs::path config_file = home_.data_dir() / "config.json";
  write_file(db_file, "base de datos");
  write_file(config_file, "{\"ajuste\": 1}");
  write_file(elsewhere() / "compartido.txt", "de otra persona");
  // Both names now lead to the same file contents, so writing into the linked name in place would
  // change velmor.db itself, without its path ever being mentioned.
  fs::create_hard_link(db_file, elsewhere() / "enlace-db.txt");
  fs::create_hard_link(config_file, elsewhere() / "enlace-config.json");
  // A pair with no part in the data folder, to show that the refusal depends on having another
  // name and not on whose file it is.
  fs::create_hard_link(elsewhere() / "compartido.txt", elsewhere() / "otro-nombre.txt");
  // Longer than the new text, so anything left of the old contents would show in the final
  // comparison.
  write_file(elsewhere() / "simple.txt", "contenido viejo, más largo");

  struct Case {
    fs::path destination;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {elsewhere() / "enlace-db.txt", false, "Failed to copy file: the destination has other hard links"},
      {elsewhere() / "enlace-config.json", false, "Failed to copy file: the destination has other hard links"},
      {elsewhere() / "otro-nombre.txt", false, "Failed to copy file: the destination has other hard links"},
      {elsewhere() / "simple.txt", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination.string());
    const auto a = call("copy_file_to_path",
                        {{"source", (docs() / "informe.txt").string()}, {"destination", c.destination.string()}});
    EXPECT_EQ(a.ok, c.ok) << a.value;
    if (!c.ok) {
      EXPECT_EQ(a.value, c.error);
    }
  }
  // The originals are read through their first names, since damage done through a link would
  // appear there.
  EXPECT_EQ(read_text(db_file), "base de datos");
  EXPECT_EQ(read_text(config_file), "{\"ajuste\": 1}");
  EXPECT_EQ(read_text(elsewhere() / "compartido.txt"), "de otra persona");
  EXPECT_EQ(read_text(elsewhere() / "simple.txt"), "texto nuevo");
  // Nothing of the copy is left behind beside the destinations.
  for (const auto& entry : fs::directory_iterator(elsewhere()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

// The data folder's files never leave it through a second name: a hard link
// to velmor.db or config.json placed in a folder the user may copy from is
// refused as a source, while a file with two names outside it is copied.
TEST_F(FilesCommandsTest, ACopyRefusesASourceThatIsADataFolderFileUnderAnotherName) {
  const fs::path db_file = home_.data_dir() / "velmor.db";
  const fs::path config_file = home_.data_dir() / "config.json";
  write_file(db_file, "base de datos");
  write_file(config_file, "{\"ajuste\": 1}");
  // A hard link is a full name of its own: resolving the path leaves it inside docs(), a permitted
  // root. Only comparing the files themselves can show that this is velmor.db.
  fs::create_hard_link(db_file, docs() / "enlace-db.txt");
  fs::create_hard_link(config_file, docs() / "enlace-config.json");
  write_file(docs() / "propio.txt", "mío");
  // The counterpart that must pass: having two names is no reason for refusal on the source side,
  // unlike on the destination side in the test above.
  fs::create_hard_link(docs() / "propio.txt", docs() / "propio-otro-nombre.txt");

  struct Case {
    fs::path source;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {docs() / "enlace-db.txt", false, "Failed to copy file: the source is a file of the data folder"},
      {docs() / "enlace-config.json", false, "Failed to copy file: the source is a file of the data folder"},
      {docs() / "propio-otro-nombre.txt", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.string());
    // Each case gets a destination of its own, so the check that a refused copy left no file
    // cannot be misled by an earlier one.
    const fs::path out = elsewhere() / ("copia-" + c.source.filename().string());
    const auto a = call("copy_file_to_path", {{"source", c.source.string()}, {"destination", out.string()}});
    EXPECT_EQ(a.ok, c.ok) << a.value;
    if (c.ok) {
      EXPECT_EQ(read_text(out), "mío");
    } else {
      EXPECT_EQ(a.value, c.error);
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

}  // namespace
