/*
 * Runs real watchers on a temporary directory, then tests the cleanup of database rows whose files
 * are gone. `start_watcher_for_folder` puts a watcher in the shared registry, and its threads
 * record changes in the shared `PendingQueue`, both reached through `WatcherServices`. Results
 * arrive on other threads, so the tests poll with `eventually` instead of checking at once. The
 * cleanup tests need no watcher: they fill the store by hand and compare it with the disk.
 */
#include "pipeline/embedding_columns.h"
#include "store/schema.h"
#include "store/store_test_support.h"
#include "support/event_recorder.h"
#include "sync_v2/files/watchers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace velmor::sync_v2::files {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write(const fs::path& p, const std::string& text = "words") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Waits for a condition the watcher's threads bring about.
bool eventually(const std::function<bool()>& pred) {
  // Waits up to 10 seconds, 500 times 20 ms, and looks once more after the last sleep.
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class WatchersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::AppConfig c;
    // High priority means no pause between events, which keeps the waits short.
    c.background_priority = config::BackgroundPriority::High;
    config_ = std::make_shared<config::LockedConfig>(c, [](const config::AppConfig&) { return core::ok(); });
    services_.events = &events_;
    services_.config = config_;
    services_.pending = pending_;
    services_.registry = registry_;
    // The watched folder lies one level down, so a test can move things in and out of it within
    // the same temporary directory.
    root_ = dir_.path() / "watched";
    fs::create_directories(root_);
  }
  // Watchers are cleared while the fixture is whole, because `services_` holds only a plain
  // pointer to `events_`.
  void TearDown() override { registry_->clear(); }

  std::string key() const { return root_.string(); }
  std::string at(const std::string& rel) const { return (root_ / rel).string(); }

  testing::TempDir dir_;
  testing::EventRecorder events_;
  std::shared_ptr<config::ConfigAccess> config_;
  std::shared_ptr<PendingQueue> pending_ = std::make_shared<PendingQueue>();
  std::shared_ptr<WatcherRegistry> registry_ = std::make_shared<WatcherRegistry>();
  WatcherServices services_;
  fs::path root_;
};

TEST_F(WatchersTest, RealChangesReachThePendingQueue) {
  // These exist before the watcher starts, so what is reported about them later comes from the
  // changes below and not from their creation.
  write(root_ / "old.txt");
  write(root_ / "sub" / "moving.txt");
  write(root_ / "leaving" / "one.txt");
  write(dir_.path() / "outside" / "arrives.txt");
  ASSERT_TRUE(start_watcher_for_folder(services_, key()).ok());

  write(root_ / "new.txt");
  write(root_ / "old.txt", "changed");
  // A rename inside the folder counts as a deletion of the old path and a creation of the new one.
  fs::rename(root_ / "sub" / "moving.txt", root_ / "sub" / "moved.txt");
  // Only the folder is renamed, yet the file within it must be reported as created too.
  fs::rename(dir_.path() / "outside", root_ / "inside");
  // Twenty events a second at most pass the handler: the rest comes in a
  // second burst.
  std::this_thread::sleep_for(1s);
  fs::rename(root_ / "leaving", dir_.path() / "left");
  fs::create_directory(root_ / "fresh");
  // The file may be written before the new folder is itself being watched, and it must be found
  // even so.
  write(root_ / "fresh" / "in-fresh.txt");
  fs::remove(root_ / "new.txt");
  write(root_ / "fresh" / "late.txt");

  auto has = [&](const std::set<std::string>& s, const std::string& rel) { return s.contains(at(rel)); };
  FolderPendingChanges seen;
  ASSERT_TRUE(eventually([&] {
    // `take` empties the queue, so each poll merges its part into `seen`. A creation and a
    // deletion of one path can fall into different polls; the later one then removes the earlier,
    // as the queue does within a single take.
    auto t = pending_->take(key());
    for (auto& p : t.created) seen.created.insert(p), seen.deleted.erase(p);
    for (auto& p : t.modified) seen.modified.insert(p);
    for (auto& p : t.deleted) seen.deleted.insert(p), seen.created.erase(p);
    return has(seen.created, "sub/moved.txt") && has(seen.created, "inside/arrives.txt") &&
           has(seen.created, "fresh/late.txt") && has(seen.created, "fresh/in-fresh.txt") &&
           has(seen.deleted, "sub/moving.txt") && has(seen.deleted, "leaving") && has(seen.modified, "old.txt");
  })) << "created " << seen.created.size() << " deleted " << seen.deleted.size();
  // The removal came before `late.txt` was written, and that file has been seen by now, so the
  // creation has been cancelled whether or not both fell into one poll.
  EXPECT_FALSE(has(seen.created, "new.txt"));
  EXPECT_TRUE(has(seen.created, "inside"));

  // The window heard of every recorded change, under the folder text given.
  const auto payloads = events_.payloads("files-pending-changes");
  ASSERT_FALSE(payloads.empty());
  for (const auto& p : payloads) EXPECT_EQ(p["folder"], key());

  // Writing into the moved-away folder is no longer seen.
  write(dir_.path() / "left" / "unseen.txt");
  write(root_ / "marker.txt");
  ASSERT_TRUE(eventually([&] { return pending_->take(key()).created.contains(at("marker.txt")) || seen.created.contains(at("marker.txt")); }));
  EXPECT_EQ(pending_->count(key()), 0u);
}

TEST_F(WatchersTest, FloodOfEventsMarksTheFolderIncomplete) {
  ASSERT_TRUE(start_watcher_for_folder(services_, key()).ok());
  pending_->confirm(key(), *pending_->watch_generation(key()));
  ASSERT_TRUE(pending_->is_complete(key()));
  // Forty files in a burst exceed the twenty events a second the handler lets through. Changes are
  // then lost, so the pending list no longer tells the whole story and the folder must stop
  // counting as complete.
  for (int i = 0; i < 40; ++i) write(root_ / ("f" + std::to_string(i) + ".txt"));
  EXPECT_TRUE(eventually([&] { return !pending_->is_complete(key()); }));
}

TEST_F(WatchersTest, RegistryKeysStartsAndStops) {
  testing::LogCapture log;
  ASSERT_TRUE(start_watcher_for_folder(services_, key()).ok());
  ASSERT_TRUE(start_watcher_for_folder(services_, key()).ok());
  EXPECT_EQ(log.count("Watcher already exists for: " + key()), 1u);
  // Folders are keyed by their text as given: a trailing slash makes a second watcher on the same
  // directory, and stopping one leaves the other running.
  ASSERT_TRUE(start_watcher_for_folder(services_, key() + "/").ok());
  auto folders = registry_->folders();
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{key(), key() + "/"}));

  // A failed start must leave no entry behind, or the folder would look watched.
  auto missing = start_watcher_for_folder(services_, (dir_.path() / "nope").string());
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(registry_->folders().size(), 2u);

  registry_->stop((dir_.path() / "never").string());
  EXPECT_EQ(log.count_prefix("Stopped file watcher for: "), 0u);
  registry_->stop(key());
  EXPECT_EQ(log.count("Stopped file watcher for: " + key()), 1u);
  // These lines are waited for because the watcher's stages end on their own threads, after `stop`
  // has already logged its line.
  EXPECT_TRUE(eventually([&] {
    return log.count("Stopping file watcher for: " + key()) == 1 && log.count("Event handler stopped for: " + key()) == 1 &&
           log.count("Event processor stopped for: " + key()) == 1;
  }));
  EXPECT_EQ(registry_->folders(), (std::vector<std::string>{key() + "/"}));
  EXPECT_FALSE(pending_->watch_generation(key()).has_value());
}

TEST_F(WatchersTest, AutostartLogsEachFolder) {
  testing::LogCapture log;
  const std::string missing = (dir_.path() / "nope").string();
  // The missing folder comes first, which shows that one failure does not keep later folders from
  // starting.
  autostart_watchers(services_, {missing, key()});
  EXPECT_EQ(log.count("Auto-started watcher for: " + key()), 1u);
  EXPECT_EQ(log.count_prefix("Failed to start watcher for " + missing + ": "), 1u);
}

class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(s.ok());
    store_ = std::make_shared<store::Store>(std::move(s).value());
    ASSERT_TRUE(store::create_schema(*store_).ok());
    ASSERT_TRUE(pipeline::ensure_embedding_columns(*store_, embeddings_v2::SourceType::LocalFile).ok());
    docs_ = (dir_.path() / "docs").string();
    fs::create_directories(docs_);
  }
  // Adds a record in each place the cleanup has to clear: the `files` row, its full-text row under
  // the same rowid, and an index chunk. The file itself is not created, so a path counts as
  // missing unless the test writes it.
  std::int64_t add(const std::string& path) {
    auto r = store_->execute("INSERT INTO files (path, name, folder, text_excerpt) VALUES (?, ?, ?, ?)",
                             {path, fs::path(path).filename().string(), docs_, "uniqueword " + path});
    EXPECT_TRUE(r.ok());
    (void)store_->execute("INSERT INTO files_fts(rowid, name, text_excerpt) VALUES (?, ?, ?)",
                          {r->last_insert_rowid, fs::path(path).filename().string(), "uniqueword " + path});
    testing::insert_chunk(*store_, path, "LocalFile", r->last_insert_rowid, 0, "chunk");
    return r->last_insert_rowid;
  }
  std::int64_t scalar(const std::string& sql, store::Params p = {}) {
    auto r = store_->fetch_rows(sql, p);
    EXPECT_TRUE(r.ok()) << r.error().message();
    // A failed query gives -1, which no count can equal.
    return r.ok() ? r->front().value(0).integer() : -1;
  }
  testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  std::string docs_;
};

TEST_F(CleanupTest, RemovesMissingFilesBelowTheFoldersOnly) {
  write(fs::path(docs_) / "here.txt");
  add(docs_ + "/here.txt");
  add(docs_ + "/gone.txt");
  add(docs_ + "/sub/gone too.txt");
  // This path begins with the same text as the folder but is not below it, so it must stay
  // although its file is missing.
  add(docs_ + "2/sibling-gone.txt");
  add(dir_.path().string() + "/do_s/underscore-gone.txt");
  config::AppConfig c;
  config::FolderConfig f;
  // The configured folder ends in a slash while the rows hold it without one; both must mean the
  // same place.
  f.path = docs_ + "/";
  c.folders = {f};
  config::LockedConfig config(c, [](const config::AppConfig&) { return core::ok(); });

  testing::LogCapture log;
  auto removed = cleanup_deleted_files(*store_, config);
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  // Of five rows, `gone.txt` and the one in `sub` go. The file that exists and the two outside the
  // folder stay, which is why each table must hold three afterwards.
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(log.count("Deleted missing file: " + docs_ + "/gone.txt"), 1u);
  EXPECT_EQ(log.count("Cleaned up 2 deleted files"), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files"), 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files_fts WHERE files_fts MATCH 'uniqueword'"), 3);
  EXPECT_EQ(testing::unified_counts(*store_), std::make_tuple(3, 3, 3));

  testing::LogCapture again;
  // A second run finds nothing more to remove and must not log a summary for zero files.
  auto none = cleanup_deleted_files(*store_, config);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(again.count_prefix("Cleaned up"), 0u);
}

}  // namespace
}  // namespace velmor::sync_v2::files
