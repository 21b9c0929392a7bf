/*
 * Checks how FilesProvider decides which files are new, modified, deleted, kept or unchanged, and
 * how it then extracts them. Discovery either walks the configured folders and compares them with
 * the files table, or reads the changes queued in PendingQueue. The queue is used only when the
 * state records an earlier full run and the folder is marked complete, which takes a running
 * watch, a walk and then next_sync_state, in that order. The fixture shares one store and one
 * queue with the provider, so tests set up a case by adding rows, files and queued changes before
 * calling discover.
 */
#include "pipeline/embedding_columns.h"
#include "store/schema.h"
#include "store/store_test_support.h"
#include "sync_v2/files/files_provider.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <sys/stat.h>
#include <utime.h>

namespace velmor::sync_v2::files {
namespace {
namespace fs = std::filesystem;

config::FolderConfig folder(std::string path, std::string name) {
  config::FolderConfig f;
  f.path = std::move(path);
  f.name = std::move(name);
  return f;
}

void write(const fs::path& p, const std::string& text = "some words") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Sets whole seconds, the unit of modified_at in the rows, so tests control exactly which side is
// newer. The assertion leaves only this helper, and the calling test carries on.
void set_mtime(const fs::path& p, std::int64_t secs) {
  struct utimbuf t {static_cast<time_t>(secs), static_cast<time_t>(secs)};
  ASSERT_EQ(::utime(p.c_str(), &t), 0);
}

// Reduces items to bare file names in a set, so order, folder and duplicates are lost. Tests that
// care about those check the size or the full key as well.
std::set<std::string> keys(const std::vector<pipeline::DiscoveredItem>& items) {
  std::set<std::string> out;
  for (const auto& i : items) out.insert(fs::path(i.key).filename().string());
  return out;
}

class ProviderTest : public ::testing::Test {
 protected:
  // The folder is created up front because a missing one is a case of its own, in which its rows
  // turn into deletions.
  void SetUp() override {
    auto s = testing::open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::make_shared<store::Store>(std::move(s).value());
    ASSERT_TRUE(store::create_schema(*store_).ok());
    ASSERT_TRUE(pipeline::ensure_embedding_columns(*store_, embeddings_v2::SourceType::LocalFile).ok());
    pending_ = std::make_shared<PendingQueue>();
    provider_ = std::make_unique<FilesProvider>(store_, pending_);
    root_ = (dir_.path() / "docs").string();
    fs::create_directories(root_);
    provider_->folders = {folder(root_, "Docs")};
  }

  // The time is in seconds since the epoch. An empty folder argument stands for root_, and the
  // returned row id is what discovery should report as local_id.
  std::int64_t add_row(const std::string& name, std::int64_t modified, int deleted_locally = 0, int ignored = 0,
                       const std::string& folder = "") {
    auto r = store_->execute(
        "INSERT INTO files (path, name, folder, modified_at, deleted_locally, ignored) VALUES (?, ?, ?, ?, ?, ?)",
        {root_ + "/" + name, name, folder.empty() ? root_ : folder, modified, std::int64_t{deleted_locally},
         std::int64_t{ignored}});
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r->last_insert_rowid : 0;
  }

  // The flag only fills in the time of the last full run. That alone does not switch to queued
  // changes, as the folder must also be complete in the queue.
  pipeline::DiscoveryResult discover(bool after_full_run) {
    pipeline::SyncState state;
    if (after_full_run) state.last_full_sync_at = "2026-01-01T00:00:00+00:00";
    auto r = provider_->discover(state, core::CancellationToken::none());
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(r).value() : pipeline::DiscoveryResult{};
  }

  fs::path at(const std::string& name) const { return fs::path(root_) / name; }

  testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<PendingQueue> pending_;
  std::unique_ptr<FilesProvider> provider_;
  std::string root_;
};

TEST_F(ProviderTest, ExclusionRulesInTheirOrder) {
  write(at("sixty.bin"));
  // 60 << 20 is 62,914,560 bytes, or 60 MiB. That lies between the limits tried below: 50 and 59
  // exclude the file, 61 lets it through.
  fs::resize_file(at("sixty.bin"), 60ull << 20);
  struct Case {
    const char* name;
    std::vector<std::string> ignored;
    // Unset and empty both mean no restriction: README passes with an empty list but fails once
    // the list holds *.md.
    std::optional<std::vector<std::string>> include;
    std::vector<std::string> exclude;
    std::uint32_t limit;
    // When set, this replaces the general limit in both directions: 61 admits the file despite a
    // general 50, and 59 rejects it despite a general 0, which means unlimited.
    std::optional<std::uint32_t> folder_limit;
    bool excluded;
  };
  const auto defaults = default_ignored_entries();
  // Matching ignores case on either side, and an entry works with or without its dot: "TMP" hits
  // a.tmp and ".CSV" hits a.csv. The defaults also hit a file whose whole name is log. A file
  // whose size cannot be read, such as missing.bin, is not excluded by the limit.
  const Case cases[] = {
      {"a.log", defaults, {}, {}, 50, {}, true},
      {"log", defaults, {}, {}, 50, {}, true},
      {".DS_Store", defaults, {}, {}, 50, {}, true},
      {"x.CACHE", defaults, {}, {}, 50, {}, true},
      {"notes.txt", defaults, {}, {}, 50, {}, false},
      {"report.pdf", {".pdf"}, {}, {}, 50, {}, true},
      {"REPORT.PDF", {".pdf"}, {}, {}, 50, {}, true},
      {"a.tmp", {"TMP"}, {}, {}, 50, {}, true},
      {"notes.MD", defaults, std::vector<std::string>{"*.md"}, {}, 50, {}, false},
      {"notes.txt", defaults, std::vector<std::string>{"*.md"}, {}, 50, {}, true},
      {"README", defaults, std::vector<std::string>{"*.md"}, {}, 50, {}, true},
      {"README", defaults, std::vector<std::string>{}, {}, 50, {}, false},
      {"a.csv", defaults, {}, {".CSV"}, 50, {}, true},
      {"sixty.bin", defaults, {}, {}, 50, {}, true},
      {"sixty.bin", defaults, {}, {}, 0, {}, false},
      {"sixty.bin", defaults, {}, {}, 50, 61, false},
      {"sixty.bin", defaults, {}, {}, 0, 59, true},
      {"missing.bin", defaults, {}, {}, 1, {}, false},
      {".env", defaults, {}, {}, 50, {}, true},
  };
  for (const Case& c : cases) {
    provider_->ignored_entries = c.ignored;
    provider_->max_file_size_mb = c.limit;
    config::FolderFilterConfig filters;
    filters.allowed_extensions = c.include;
    filters.excluded_extensions = c.exclude;
    filters.max_file_size_mb = c.folder_limit;
    EXPECT_EQ(is_excluded(*provider_, at(c.name), filters), c.excluded) << c.name << " limit " << c.limit;
  }
  // The same .env was excluded in the last case, so only the hidden-file switch can account for
  // the change.
  provider_->include_hidden_files = true;
  EXPECT_FALSE(is_excluded(*provider_, at(".env"), {}));
}

// A plain prefix test would give /data/docs2/a.txt to /data/docs. The longest match wins, the
// folder comes back as configured with its trailing slash, and a folder does not own itself.
TEST(OwningFolder, MostSpecificFolderByWholeSegments) {
  const std::vector<config::FolderConfig> folders = {folder("/data/docs", "d"), folder("/data/docs/inner/", "i"), folder("/data/doc", "x")};
  EXPECT_EQ(owning_folder(folders, "/data/docs/a.txt"), "/data/docs");
  EXPECT_EQ(owning_folder(folders, "/data/docs/inner/a.txt"), "/data/docs/inner/");
  EXPECT_EQ(owning_folder(folders, "/data/docs2/a.txt"), std::nullopt);
  EXPECT_EQ(owning_folder(folders, "/data/doc/a.txt"), "/data/doc");
  EXPECT_EQ(owning_folder(folders, "/data/docs"), std::nullopt);
}

// Each file name stands for one combination of disk, row and flags, and the expectations below
// sort them into lists.
TEST_F(ProviderTest, FullWalkComparesWithTheRows) {
  write(at("new.txt"));
  write(at("touched.txt"));
  set_mtime(at("touched.txt"), 2000);
  write(at("restored.txt"));
  // Older than its row's 1000, as after restoring a backup. Only a newer time counts as modified,
  // so this file is unchanged.
  set_mtime(at("restored.txt"), 500);
  write(at("hidden-row.txt"));
  set_mtime(at("hidden-row.txt"), 9000);
  write(at("trashed.txt"));
  write(at("skipped.log"));
  write(at("sub/deep.md"));
  const auto touched = add_row("touched.txt", 1000);
  add_row("restored.txt", 1000);
  // Ignored rows stay unchanged even though the file is far newer, 9000 against 1000.
  add_row("hidden-row.txt", 1000, 0, 1);
  const auto trashed = add_row("trashed.txt", 1000, 1);
  const auto gone = add_row("gone.txt", 1000);
  // The file exists, but its extension is excluded by default, so the row is reported as deleted
  // just like one whose file is gone.
  add_row("skipped.log", 1000);
  // A row already deleted locally and without a file appears in no list. With the file still
  // present, as for trashed.txt, it is kept.
  add_row("gone-but-trashed.txt", 1000, 1);

  testing::LogCapture log;
  auto r = discover(false);
  EXPECT_EQ(keys(r.new_items), (std::set<std::string>{"new.txt", "deep.md"}));
  EXPECT_EQ(keys(r.modified_items), (std::set<std::string>{"touched.txt"}));
  EXPECT_EQ(keys(r.deleted_items), (std::set<std::string>{"gone.txt", "skipped.log"}));
  EXPECT_EQ(keys(r.kept_items), (std::set<std::string>{"trashed.txt"}));
  EXPECT_EQ(r.unchanged_count, 2u);
  ASSERT_EQ(r.modified_items.size(), 1u);
  EXPECT_EQ(r.modified_items[0].local_id, touched);
  EXPECT_EQ(r.modified_items[0].ref_text, root_);
  // 2000 seconds are 33 minutes and 20 seconds after the epoch.
  EXPECT_EQ(r.modified_items[0].remote_modified_at, "1970-01-01T00:33:20+00:00");
  EXPECT_EQ(r.kept_items[0].local_id, trashed);
  for (const auto& d : r.deleted_items) {
    if (d.key.ends_with("gone.txt")) {
      EXPECT_EQ(d.local_id, gone);
    }
  }
  EXPECT_EQ(log.count("Discovered: 2 new, 1 updates, 2 deletes, 2 unchanged"), 1u);
}

// The folder's absence is treated like an empty walk, not reported as skipped. b.txt was already
// deleted locally and is not reported again.
TEST_F(ProviderTest, MissingFolderTurnsItsRowsIntoDeletions) {
  add_row("a.txt", 1);
  add_row("b.txt", 1, 1);
  fs::remove_all(root_);
  auto r = discover(false);
  EXPECT_EQ(keys(r.deleted_items), (std::set<std::string>{"a.txt"}));
  EXPECT_TRUE(r.skipped.empty());
}

TEST_F(ProviderTest, NoFoldersLogsFourZeros) {
  provider_->folders.clear();
  testing::LogCapture log;
  discover(true);
  EXPECT_EQ(log.count("Discovered: 0 new, 0 updates, 0 deletes, 0 unchanged"), 1u);
}

// The inner folder lies inside the outer one, so both walks could meet in.txt. The size of 2 shows
// it is reported once, under the more specific folder.
TEST_F(ProviderTest, NestedFolderOwnsItsFiles) {
  write(at("outer.txt"));
  write(at("inner/in.txt"));
  provider_->folders.push_back(folder(root_ + "/inner", "Inner"));
  auto r = discover(false);
  ASSERT_EQ(r.new_items.size(), 2u);
  for (const auto& i : r.new_items) {
    EXPECT_EQ(i.ref_text, i.key.ends_with("in.txt") ? root_ + "/inner" : root_) << i.key;
  }
}

// The watcher's changes replace the walk only after a walk made while the
// watch ran, and only until something is lost.
TEST_F(ProviderTest, PendingChangesAreReadOnlyWhileComplete) {
  write(at("seen.txt"));
  pending_->watch_started(root_);
  auto first = discover(true);  // nothing complete yet: a walk
  EXPECT_EQ(keys(first.new_items), (std::set<std::string>{"seen.txt"}));
  (void)provider_->next_sync_state({}, first);
  EXPECT_TRUE(pending_->is_complete(root_));

  add_row("seen.txt", 1);
  // On disk but never queued, so its absence from the second result proves that no walk took
  // place.
  write(at("unqueued.txt"));
  write(at("queued.txt"));
  pending_->add_created(root_, at("queued.txt").string());
  auto second = discover(true);
  EXPECT_EQ(keys(second.new_items), (std::set<std::string>{"queued.txt"}));
  EXPECT_EQ(second.unchanged_count, 0u);
  // A run that never finishes leaves the folder to be walked.
  EXPECT_FALSE(pending_->is_complete(root_));
  // The second run never reached next_sync_state, so this queued change does not replace the walk.
  // The third run therefore finds unqueued.txt, and queued.txt is still new because no row was
  // added for it.
  pending_->add_modified(root_, at("seen.txt").string());
  auto third = discover(true);
  EXPECT_EQ(keys(third.new_items), (std::set<std::string>{"unqueued.txt", "queued.txt"}));
  (void)provider_->next_sync_state({}, third);
  EXPECT_TRUE(pending_->is_complete(root_));

  // Once changes are lost, finishing the same older walk again cannot make the folder complete,
  // since that walk may have missed them.
  pending_->changes_lost(root_);
  EXPECT_FALSE(pending_->is_complete(root_));
  (void)provider_->next_sync_state({}, third);
  EXPECT_FALSE(pending_->is_complete(root_));
}

TEST_F(ProviderTest, IncrementalChangesAgainstTheRows) {
  // Starts the watch and finishes a walk of the empty folder, so that the next discover reads the
  // queue.
  pending_->watch_started(root_);
  (void)provider_->next_sync_state({}, discover(true));
  ASSERT_TRUE(pending_->is_complete(root_));

  write(at("changed.txt"));
  write(at("ignored.txt"));
  write(at("trashed.txt"));
  write(at("skip.log"));
  write(at(".git/objects/ab"));
  fs::create_directories(at("newdir"));
  const auto changed = add_row("changed.txt", 1);
  add_row("ignored.txt", 1, 0, 1);
  add_row("trashed.txt", 1, 1);
  const auto removed = add_row("removed.txt", 1);
  add_row("moved/one.txt", 1);
  add_row("moved/two.txt", 1);
  // All six are queued as modified, yet only changed.txt comes out as such. The ignored row, the
  // excluded extension, the path under .git and the bare directory are dropped, and trashed.txt is
  // kept.
  for (const char* n : {"changed.txt", "ignored.txt", "trashed.txt", "skip.log", ".git/objects/ab", "newdir"})
    pending_->add_modified(root_, at(n).string());
  pending_->add_deleted(root_, at("removed.txt").string());
  pending_->add_deleted(root_, at("never-indexed.txt").string());
  // A directory has no row of its own, so its deletion is spread over the rows below it, one.txt
  // and two.txt. A path that was never indexed yields nothing.
  pending_->add_deleted(root_, at("moved").string());

  auto r = discover(true);
  EXPECT_TRUE(r.new_items.empty());
  EXPECT_EQ(keys(r.modified_items), (std::set<std::string>{"changed.txt"}));
  EXPECT_EQ(r.modified_items.at(0).local_id, changed);
  EXPECT_EQ(keys(r.kept_items), (std::set<std::string>{"trashed.txt"}));
  EXPECT_EQ(keys(r.deleted_items), (std::set<std::string>{"removed.txt", "one.txt", "two.txt"}));
  for (const auto& d : r.deleted_items) {
    if (d.key.ends_with("removed.txt")) {
      EXPECT_EQ(d.local_id, removed);
    }
  }
}

TEST_F(ProviderTest, CancelledDiscoveryAnswersCancelled) {
  core::CancellationToken token;
  token.cancel();
  auto r = provider_->discover({}, token);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), core::ErrorKind::Cancelled);
}

// Four items go in and three come out, because vanished.txt has no file. Progress must still reach
// 4 of 4, and the empty file is kept as an item.
TEST_F(ProviderTest, DownloadDropsVanishedFilesAndCountsEveryOne) {
  write(at("a.txt"), "alpha words");
  write(at("b.md"), "# beta");
  write(at("empty.txt"), "");
  std::vector<pipeline::DiscoveredItem> items;
  for (const char* n : {"a.txt", "vanished.txt", "b.md", "empty.txt"}) {
    pipeline::DiscoveredItem d;
    d.key = at(n).string();
    d.ref_text = root_;
    items.push_back(d);
  }
  // One worker and several must give the same items. Titles are compared as a set because their
  // order is not part of the check.
  for (std::size_t workers : {1u, 3u}) {
    provider_->worker_count = workers;
    pipeline::PipelineProgress progress;
    auto r = provider_->download(items, progress, core::CancellationToken::none());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(progress.current.load(), 4u);
    EXPECT_EQ(progress.total.load(), 4u);
    EXPECT_TRUE(progress.message().starts_with("Extracting: "));
    std::set<std::string> titles;
    for (const auto& item : *r) {
      titles.insert(item->title());
      EXPECT_EQ(item->header().parent, root_);
    }
    EXPECT_EQ(titles, (std::set<std::string>{"a.txt", "b.md", "empty.txt"})) << workers;
  }
  core::CancellationToken token;
  token.cancel();
  pipeline::PipelineProgress progress;
  auto cancelled = provider_->download(items, progress, token);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().kind(), core::ErrorKind::Cancelled);
}

// Finishing a pass stamps the full-sync time and clears the pagination cursor, while the delta
// token is passed on untouched.
TEST_F(ProviderTest, NextStateRecordsTheFullPass) {
  pipeline::SyncState previous;
  previous.pagination_cursor = "c";
  previous.delta_token = "d";
  auto next = provider_->next_sync_state(previous, {});
  EXPECT_TRUE(next.last_full_sync_at.has_value());
  EXPECT_FALSE(next.pagination_cursor.has_value());
  EXPECT_EQ(next.delta_token, "d");
}

}  // namespace
}  // namespace velmor::sync_v2::files
