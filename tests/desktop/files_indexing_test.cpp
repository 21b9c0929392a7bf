// Local files through the dispatcher: a files run over a real folder tree,
// the watcher and clean-up commands, re-embedding and indexing chosen files,
// and the run that adding a folder starts.

#include "commands/commands.h"
#include "commands/settings_commands.h"
#include "config/config_json.h"
#include "core/task_pool.h"
#include "desktop/ipc_support.h"
#include "desktop/files_fixture.h"
#include "ipc/dispatcher.h"
#include "sync_v2/files/pending_queue.h"
#include "sync_v2/files/watchers.h"
#include "text_extractors_v2/office_fixtures.h"
#include "text_extractors_v2/pdf_fixtures.h"
#include "text_extractors_v2/picture_fixtures.h"
#include "watcher/files_indexing.h"

#include "core/paths.h"
#include "support/fake_llm_servers.h"
#include "support/time_limit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace ipc = velmor::ipc;
using nlohmann::json;
using namespace std::chrono_literals;

using velmor::testing::eventually;

void write(const fs::path& p, const std::string& text) { velmor::testing::write_file(p, text); }

class FilesIndexingTest : public velmor::testing::FilesFixture {
 protected:
  void SetUp() override {
    FilesFixture::SetUp();
    // The base set-up has already registered the pipeline, watcher and configuration commands.
    // These two serve the test of chosen files and re-embedding.
    velmor::commands::register_index_files_command(registry_);
    velmor::commands::register_regenerate_embeddings_command(registry_);
  }
  // A failed query, a missing row and a NULL column all give nullopt, so a comparison with an
  // expected string fails in each of these cases. The column name is pasted into the SQL and must
  // be a literal from the test, while the path is bound as a parameter.
  std::optional<std::string> text_column(const std::string& path, const std::string& column) {
    auto rows = store_->fetch_rows("SELECT " + column + " FROM files WHERE path = ?", {path});
    if (!rows.ok() || rows->empty() || rows->front().value(0).is_null()) return std::nullopt;
    return rows->front().value(0).text();
  }
  // Every indexed row with text has chunks, vectors and full-text rows in step.
  void expect_index_consistent() {
    // These two checks compare totals, not single rows: with 9 chunks there must be 9 vectors and
    // 9 full-text rows, whichever files they belong to.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM unified_embeddings"), scalar("SELECT COUNT(*) FROM unified_vec_embeddings"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM unified_embeddings"), scalar("SELECT COUNT(*) FROM unified_chunks_fts"));
    // For files the content_id is the path, so this finds chunks left behind by a file whose row
    // is gone.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM unified_embeddings WHERE content_id NOT IN (SELECT path FROM files)"), 0);
  }
};

// Lays out at least one file for each rule of the walk, does a single run and compares the tables
// with the list of wants. A new rule needs a file here, an entry in the list and, if the file is
// to be indexed, a higher total at the end.
TEST_F(FilesIndexingTest, FilesRunIndexesExactlyTheExpectedTree) {
  write(at("notes.md"), "# Notes\n\nalphaunique thoughts");
  write(at("nested/deep/report.txt"), "betaunique report");
  fs::create_directories(at("repo/.git/info"));
  // This folder is no real repository: a .git directory with nothing but the exclude file must be
  // enough for its rule to hide secret.txt.
  write(at("repo/.git/info/exclude"), "secret.txt\n");
  write(at("repo/.gitignore"), "build/\n*.o\n");
  write(at("repo/build/out.txt"), "built");
  write(at("repo/main.o"), "object");
  write(at("repo/secret.txt"), "secret");
  write(at("repo/code.py"), "print('gammaunique')");
  write(at(".hidden/h.txt"), "hidden");
  write(at(".env"), "KEY=1");
  write(at("server.log"), "log line");
  write(at("empty.txt"), "");
  write(at("big.bin"), "x");
  // Stretches the one-byte file to 60 * 1,048,576 = 62,914,560 bytes, past the limit of
  // 52,428,800, without building such a string in memory. Its size is what this file tests, so it
  // must stay above the limit.
  fs::resize_file(at("big.bin"), 60ull << 20);
  // Bodies long enough to make a chunk of their own after the document header.
  const std::string filler = " the quarterly figures were reviewed by the whole team with care and attention";
  std::string html = "<html><body><h1>Quarter</h1><p>deltaunique results" + filler + filler + filler + "</p></body></html>";
  fs::copy_file(velmor::testing::office_fixture("files_run.html", html, "docx"), at("doc.docx"));
  velmor::testing::write_pdf(at("paper.pdf"), velmor::testing::text_pages({"epsilonunique findings of the review", "the figures were reviewed by the team",
                                                       "the figures were reviewed by the team", "the figures were reviewed by the team",
                                                       "the figures were reviewed by the team", "the figures were reviewed by the team",
                                                       "the figures were reviewed by the team", "the figures were reviewed by the team"}));
  velmor::testing::write_png(at("pic.png"), 4, 3);
  // The target lies beside docs and not in it, so it could enter the index only through the link.
  write(dir_.path() / "outside.txt", "outside");
  fs::create_symlink(dir_.path() / "outside.txt", at("link.txt"));

  run_files();

  struct Want {
    const char* rel;
    bool row;
    const char* word;  // found in the full-text index and the chunks
  };
  // Seven entries expect a row and eight do not. A null word means that the text is not searched
  // for: the picture and the empty file have no fixed word to look up.
  const Want wants[] = {
      {"notes.md", true, "alphaunique"},
      {"nested/deep/report.txt", true, "betaunique"},
      {"repo/code.py", true, "gammaunique"},
      {"doc.docx", true, "deltaunique"},
      {"paper.pdf", true, "epsilonunique"},
      {"pic.png", true, nullptr},
      {"empty.txt", true, nullptr},
      {"repo/build/out.txt", false, nullptr},  // .gitignore directory
      {"repo/main.o", false, nullptr},         // .gitignore pattern
      {"repo/secret.txt", false, nullptr},     // info/exclude
      {".hidden/h.txt", false, nullptr},       // hidden folder
      {".env", false, nullptr},                // hidden file
      {"server.log", false, nullptr},          // ignored extension
      {"big.bin", false, nullptr},             // over 50 MiB
      {"link.txt", false, nullptr},            // links are not followed
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.rel);
    const std::string path = at(w.rel);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE path = ?", {path}), w.row ? 1 : 0);
    // A path that was left out has no row, so the checks below would have nothing to read.
    if (!w.row) continue;
    EXPECT_EQ(text_column(path, "folder"), root_);
    if (w.word) {
      // The rowid of files_fts is the id in files, and the join uses this to tie a match to one
      // path. A word indexed under the wrong file would give 0 here.
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM files_fts JOIN files ON files.id = files_fts.rowid WHERE files_fts MATCH ? "
                       "AND files.path = ?",
                       {std::string(w.word), path}),
                1);
      // More than zero and not exactly one, because a body may be split so that the word stands in
      // more than one chunk.
      EXPECT_GT(scalar("SELECT COUNT(*) FROM unified_embeddings WHERE content_id = ? AND chunk_text LIKE ?",
                       {path, "%" + std::string(w.word) + "%"}),
                0);
      EXPECT_EQ(scalar("SELECT has_embeddings FROM files WHERE path = ?", {path}), 1);
    }
  }
  // The seven wanted rows and no others. This also catches files that the list does not name, such
  // as repo/.gitignore and repo/.git/info/exclude.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files"), 7);
  // Neither file brings text of its own, yet both get a row, and excerpt_method records how each
  // was handled. The captioning provider is left as the fixture has it; the next test chooses
  // another one and expects a different method for a picture of the same size.
  EXPECT_EQ(text_column(at("pic.png"), "excerpt_method"), "vision_basic");
  EXPECT_EQ(text_column(at("empty.txt"), "excerpt_method"), "empty-file");
  expect_index_consistent();
}

// A run in the cloud caption mode describes an image with the cloud model,
// as a single file would be.
TEST_F(FilesIndexingTest, ARunDescribesImagesWithTheCloudModelWhenChosen) {
  velmor::testing::FakeOpenAiServer vision;
  // The canned answer is searched for in the excerpt below, so the sentence has to stay the same
  // in both places.
  vision.respond(velmor::testing::FakeOpenAiServer::completion("## Descripción General\nUn plano del campus."));
  velmor::testing::write_png(at("plano.png"), 4, 3);
  // Both settings must be in place before the run starts: the provider selects the cloud caption
  // mode, and the model settings lead its request to the fake server on this machine.
  app_state_->config->write([&](velmor::config::AppConfig& cfg) {
    cfg.rag.image_captioning_provider = velmor::config::ImageCaptioningProvider::Gpt4oVision;
    velmor::testing::choose_cloud_vision_model(cfg, vision.url());
  });
  run_files();
  EXPECT_EQ(text_column(at("plano.png"), "excerpt_method"), "vision_gpt4o");
  const auto excerpt = text_column(at("plano.png"), "text_excerpt");
  ASSERT_TRUE(excerpt.has_value());
  EXPECT_NE(excerpt->find("method=\"GPT4oVision\""), std::string::npos) << *excerpt;
  EXPECT_NE(excerpt->find("Un plano del campus."), std::string::npos) << *excerpt;
  // One picture, one request: a second would mean that the run asked for the same caption twice.
  EXPECT_EQ(vision.requests().size(), 1u);
}

TEST_F(FilesIndexingTest, WatchedChangesBringTheIndexUpToDate) {
  write(at("keep.txt"), "keepunique words");
  write(at("change.txt"), "oldunique words");
  write(at("remove.txt"), "removeunique words");
  // Watching starts before the first run, so that when this run ends the watcher's record can
  // count as complete for the folder.
  auto started = call("start_file_watcher", {{"folderPath", root_}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  EXPECT_EQ(started.value, nullptr);
  run_files();
  // The precondition for what follows: with an incomplete record the next run would have to walk
  // the tree, and the checks would say nothing about the watcher.
  ASSERT_TRUE(app_state_->pending_changes->is_complete(root_));

  // Read from the watcher's record, not from a walk.
  write(at("change.txt"), "newunique words");
  fs::remove(at("remove.txt"));
  write(at("fresh/inner.txt"), "freshunique words");
  // changed, removed, the new folder and the file in it
  ASSERT_TRUE(eventually([&] { return app_state_->pending_changes->count(root_) >= 4; }));
  const auto counts = app_.recorder.payloads("files-pending-changes");
  // Has to stop the test when empty, since back() on an empty list is undefined.
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.back()["folder"], root_);
  run_files();
  // The new word once and the old word nowhere: the chunks of a changed file are replaced, not
  // added to.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM unified_embeddings WHERE chunk_text LIKE '%newunique%'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM unified_embeddings WHERE chunk_text LIKE '%oldunique%'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE path = ?", {at("remove.txt")}), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE path = ?", {at("fresh/inner.txt")}), 1);
  expect_index_consistent();

  // Stopped: what changes now is found by the next run's walk.
  auto stopped = call("stop_file_watcher", {{"folderPath", root_}});
  ASSERT_TRUE(stopped.ok);
  // An empty array shows that the stop took effect. Otherwise offline.txt could reach the index
  // through the watcher, and the walk would go untested.
  EXPECT_EQ(call("get_active_watchers", json::object()).value, json::array());
  write(at("offline.txt"), "offlineunique words");
  run_files();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE path = ?", {at("offline.txt")}), 1);
  expect_index_consistent();
}

TEST_F(FilesIndexingTest, WatcherAndCleanupCommands) {
  auto missing = call("start_file_watcher", {{"folderPath", root_ + "/nope"}});
  EXPECT_FALSE(missing.ok);
  ASSERT_TRUE(call("start_file_watcher", {{"folderPath", root_}}).ok);
  // A second start for the same folder succeeds and adds no second entry, as the list below shows.
  ASSERT_TRUE(call("start_file_watcher", {{"folderPath", root_}}).ok);
  EXPECT_EQ(call("get_active_watchers", json::object()).value, json::array({root_}));
  // The path is taken as written. With the trailing slash it matches no watcher, yet the command
  // still answers null, and the folder stays in the list of active ones.
  EXPECT_EQ(call("stop_file_watcher", {{"folderPath", root_ + "/"}}).value, nullptr);
  EXPECT_EQ(call("get_active_watchers", json::object()).value, json::array({root_}));

  write(at("a.txt"), "aunique words");
  write(at("b.txt"), "bunique words");
  run_files();
  // Both files are still on disk, so nothing is removed. This makes sure that the 1 below comes
  // from a.txt alone.
  EXPECT_EQ(call("cleanup_deleted_files", json::object()).value, 0);
  fs::remove(at("a.txt"));
  // No run comes between the removal and this call, so the row, its full-text entry and its chunks
  // have to go through the command itself.
  auto cleaned = call("cleanup_deleted_files", json::object());
  ASSERT_TRUE(cleaned.ok);
  EXPECT_EQ(cleaned.value, 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files_fts WHERE files_fts MATCH 'aunique'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files_fts WHERE files_fts MATCH 'bunique'"), 1);
  expect_index_consistent();
}

TEST_F(FilesIndexingTest, ChosenFilesAndReembedding) {
  // Lies below root_ in spite of the variable's name, which makes it the one path of the five
  // below that may be indexed.
  const std::string outside = at("chosen/pick.txt");
  write(outside, "pickunique words");
  // Outside the configured folders and inside the data folder nothing is indexed.
  const std::string stranger = (dir_.path() / "elsewhere" / "other.txt").string();
  write(stranger, "strangerunique words");
  const auto data_dir = velmor::core::resolve_app_data_dir();
  ASSERT_TRUE(data_dir.ok());
  write(*data_dir / "config.json", "{\"configunique\": 1}");
  // One file in a configured folder, one that does not exist, one in a folder that is not
  // configured, one system file and one in the data folder. The unusable paths do not make the
  // command fail; they are left out of its count.
  auto indexed = call("index_files", {{"filePaths", {outside, root_ + "/missing.txt", stranger, "/etc/passwd",
                                                     (*data_dir / "config.json").string()}}});
  ASSERT_TRUE(indexed.ok) << indexed.value.dump();
  EXPECT_EQ(indexed.value, 1);
  // Five paths went in, but total_files is 1 as well: the paths left out are missing from both
  // numbers.
  EXPECT_EQ(app_.recorder.payloads("files-indexing-completed").back(), (json{{"indexed_count", 1}, {"total_files", 1}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE path IN (?, ?, ?)",
                   {stranger, std::string("/etc/passwd"), (*data_dir / "config.json").string()}),
            0);

  auto again = call("regenerate_file_embeddings", {{"filePath", outside}});
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_EQ(again.value["success"], true);
  EXPECT_GT(again.value["chunks_generated"].get<int>(), 0);
  EXPECT_EQ(app_.recorder.payloads("file-embeddings-updated").back()["file_path"], outside);
  // Re-embedding starts from the row in the database, so a path without one is refused and not
  // indexed on the way. The error is a plain string, unlike the object of a successful answer.
  auto unknown = call("regenerate_file_embeddings", {{"filePath", root_ + "/never.txt"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "File not found in database");
  expect_index_consistent();
}

// Never calls pipeline_start: the events and the new row can come only from the run that saving
// the configuration sets off.
TEST_F(FilesIndexingTest, AddingAFolderStartsTheFilesRun) {
  const std::string added = (dir_.path() / "added").string();
  write(added + "/new.txt", "addedunique words");
  json config;
  app_state_->config->read([&](const velmor::config::AppConfig& c) {
    // The command takes a whole configuration, so the folder is appended to a copy of the present
    // one and docs stays in the list. The state itself is left alone, because the change has to
    // arrive through the command.
    auto copy = c;
    velmor::config::FolderConfig f;
    // Unlike docs in the fixture, this folder is not marked Completed; its index_status keeps the
    // default.
    f.path = added;
    f.name = "Added";
    copy.folders.push_back(f);
    config = json::parse(velmor::config::write_config_text(copy));
  });
  auto updated = call("update_config", {{"config", config}});
  ASSERT_TRUE(updated.ok) << updated.value.dump();
  // The command may answer before the run has ended, so the table must not be read until the
  // completed event is there.
  ASSERT_TRUE(eventually([&] { return !app_.recorder.payloads("pipeline://completed").empty(); }));
  EXPECT_EQ(app_.recorder.payloads("pipeline://started").front()["integration"], "files");
  EXPECT_EQ(app_.recorder.payloads("pipeline://completed").front()["success"], true);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE path = ?", {added + "/new.txt"}), 1);
}

}  // namespace

namespace {

// A page nested half a million levels deep no longer wedges the files run:
// it ends, the deep text is indexed, and a new run can start.
TEST_F(FilesIndexingTest, DeeplyNestedPageDoesNotWedgeTheFilesRun) {
  std::string page;
  // 500,000 tags of 5 characters make 2,500,000 characters, and none is closed, so the word at the
  // end sits at the deepest level.
  for (int i = 0; i < 500000; ++i) page += "<div>";
  write(at("deep.html"), page + "hondounique");
  write(at("plain.txt"), "llanounique");
  // An empty result means that no answer came within 90 s, which turns a hang into a failed
  // assertion with a message.
  const auto first = velmor::testing::within(std::chrono::seconds(90), [this] {
    return call("pipeline_start", {{"integration", "files"}});
  });
  ASSERT_TRUE(first.has_value()) << "the files run did not end";
  ASSERT_TRUE(first->ok) << first->value.dump();
  EXPECT_EQ(first->value["success"], true);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM unified_chunks_fts WHERE unified_chunks_fts MATCH 'hondounique'"), 1);
  // The ordinary file beside the deep page has to be indexed too: one difficult file must not cost
  // the rest of the folder.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM unified_chunks_fts WHERE unified_chunks_fts MATCH 'llanounique'"), 1);
  // A first run that answered but still counted as active would show here, as a refusal or as a
  // second timeout.
  const auto again = velmor::testing::within(std::chrono::seconds(90), [this] {
    return call("pipeline_start", {{"integration", "files"}});
  });
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->ok) << again->value.dump();
  expect_index_consistent();
}

// A name that is not UTF-8 cannot become a row, but the run counts it.
TEST_F(FilesIndexingTest, NamesThatAreNotUtf8AreCountedAsFailed) {
  // In UTF-8 the byte E9 opens a sequence of three bytes, and the dot after it cannot continue
  // one, so the name is invalid. The dot also ends the hex escape in the literal; a letter from a
  // to f in its place would be read as part of it.
  write(at("caf\xe9.txt"), "latinunique");
  write(at("bien.txt"), "bienunique");
  const auto r = call("pipeline_start", {{"integration", "files"}});
  // The run as a whole still succeeds: the bad name appears in items_failed, and bien.txt gets the
  // single row.
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["items_failed"], 1) << r.value.dump();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files"), 1);
}

}  // namespace

