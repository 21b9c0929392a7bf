/*
 * Tests the stages a file change passes, one at a time and without threads.
 * `forward_watcher_event` splits a notification into one event per path, `WatcherEventHandler`
 * drops temporary names, repeats and floods, and `WatcherEventProcessor` applies the skip rules
 * and records the rest in a `PendingQueue`. The stages are joined by `EventChannel` objects, and
 * closing one ends the stage that reads it. The handler takes its time from a fake clock and its
 * chance from a function, so the limits can be tested exactly.
 */
#include "store/store_test_support.h"
#include "support/event_recorder.h"
#include "support/fake_clock.h"
#include "sync_v2/files/watcher_chain.h"

#include <gtest/gtest.h>

#include <fstream>

namespace velmor::sync_v2::files {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads until `try_recv` fails, so it takes what is already queued and does not wait for more.
std::vector<FileEvent> drain(EventChannel& ch) {
  std::vector<FileEvent> out;
  for (;;) {
    auto r = ch.try_recv();
    if (!r.ok()) break;
    out.push_back(std::move(*r));
  }
  return out;
}

TEST(WatcherRelay, OneEventPerPathInOrder) {
  EventChannel out(kStageCapacity);
  forward_watcher_event(WatchResult{Notification{NotifyKind::Modify, {"/f/a", "/f/b"}}, {}, false}, out);
  // Neither an access nor a watcher error becomes an event; only the modified and removed paths
  // come out.
  forward_watcher_event(WatchResult{Notification{NotifyKind::Access, {"/f/c"}}, {}, false}, out);
  forward_watcher_event(WatchResult{std::nullopt, std::string("boom"), false}, out);
  forward_watcher_event(WatchResult{Notification{NotifyKind::Remove, {"/f/d"}}, {}, false}, out);
  EXPECT_EQ(drain(out), (std::vector<FileEvent>{{"/f/a", FileChangeKind::Modified},
                                                {"/f/b", FileChangeKind::Modified},
                                                {"/f/d", FileChangeKind::Deleted}}));
  out.close();
  // Forwarding to a closed channel must simply return, as a late notification can arrive after the
  // reader has gone.
  forward_watcher_event(WatchResult{Notification{NotifyKind::Create, {"/f/e"}}, {}, false}, out);
}

class HandlerTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so `handler_` stays last: it is given the channel and
  // the clock, and its lambda reads `random_` at each call, which lets a test change the value
  // midway.
  HandlerTest() : out_(1000), handler_("/f", out_, clock_, [this] { return random_; }) {
    handler_.on_dropped = [this] { ++dropped_; };
  }
  bool send(const std::string& path, FileChangeKind kind = FileChangeKind::Modified) {
    return handler_.handle(FileEvent{path, kind});
  }
  testing::FakeClock clock_;
  EventChannel out_;
  double random_ = 0.5;
  int dropped_ = 0;
  WatcherEventHandler handler_;
};

TEST_F(HandlerTest, TemporaryNamesAreDropped) {
  // Matching ignores case, and `part` counts only as an extension: `clip.PART` is dropped while
  // `part.txt` passes.
  const std::pair<const char*, bool> cases[] = {
      {"/f/~$report.docx", false}, {"/f/notes.txt~", false},  {"/f/.~lock.data.ods#", false},
      {"/f/download.crdownload", false}, {"/f/THUMBS.DB", false}, {"/f/clip.PART", false},
      {"/f/a.swp", false},          {"/f/report.docx", true},  {"/f/part.txt", true},
  };
  for (const auto& [path, passes] : cases) EXPECT_EQ(send(path), passes) << path;
  handler_.ignore_temp_files = false;
  EXPECT_TRUE(send("/f/x.tmp"));
}

TEST_F(HandlerTest, RepeatsOfOneKindAreDebounced) {
  EXPECT_TRUE(send("/f/a"));
  clock_.advance(200ms);
  EXPECT_FALSE(send("/f/a"));
  // A different kind right after still arrives.
  EXPECT_TRUE(send("/f/a", FileChangeKind::Deleted));
  clock_.advance(100ms);
  EXPECT_FALSE(send("/f/a", FileChangeKind::Deleted));
  // The window belongs to a path and a kind together. `Deleted` passed at 200 ms, was dropped at
  // 300 ms and passes again at 700 ms, 500 ms after the one that passed.
  clock_.advance(400ms);
  EXPECT_TRUE(send("/f/a", FileChangeKind::Deleted));
  // Dropped events do not move the window.
  EXPECT_TRUE(send("/f/b"));
  clock_.advance(250ms);
  EXPECT_FALSE(send("/f/b"));
  clock_.advance(100ms);
  // This is 350 ms after the event that passed but only 100 ms after the dropped one. If drops
  // restarted the window, a file changing steadily would never be reported.
  EXPECT_TRUE(send("/f/b"));
  EXPECT_EQ(drain(out_).size(), 5u);
}

TEST_F(HandlerTest, RateLimitDropsAndReportsTheLoss) {
  int passed = 0;
  // Each name is new, so debouncing plays no part, and the clock stands still: of 25 events in one
  // instant 20 pass and 5 are reported lost.
  for (int i = 0; i < 25; ++i) passed += send("/f/file" + std::to_string(i));
  EXPECT_EQ(passed, 20);
  EXPECT_EQ(dropped_, 5);
  clock_.advance(1s);
  EXPECT_TRUE(send("/f/later"));
}

TEST_F(HandlerTest, OldEntriesArePrunedNowAndThen) {
  send("/f/a");
  clock_.advance(30s);
  send("/f/b");
  clock_.advance(30s);
  // At 60 s the entry for `/f/a` is 60 s old and that for `/f/b` 30 s. With the chance at 0.5
  // nothing is pruned; at 0.05 the older goes and the younger stays.
  EXPECT_EQ(handler_.tracked_paths(), 2u);
  random_ = 0.05;
  send("/f/~$temp");  // a dropped event prunes too
  EXPECT_EQ(handler_.tracked_paths(), 1u);
}

TEST_F(HandlerTest, RunForwardsUntilInputClosesThenClosesOutput) {
  EventChannel input(kStageCapacity);
  (void)input.send(FileEvent{"/f/a", FileChangeKind::Created});
  (void)input.send(FileEvent{"/f/a.tmp", FileChangeKind::Created});
  // Closing before `run` lets it work through the two queued events and return on this same
  // thread; with the input left open it would go on waiting.
  input.close();
  testing::LogCapture log;
  handler_.run(input);
  EXPECT_EQ(drain(out_).size(), 1u);
  EXPECT_TRUE(out_.is_closed());
  EXPECT_EQ(log.count("Event handler stopped for: /f"), 1u);
}

TEST(WatcherSkip, ReasonsInTheirOrder) {
  testing::TempDir dir;
  const fs::path big = dir.path() / "big.bin";
  std::ofstream(big) << "x";
  // Sets the length without writing the data. 12949012 / 1048576 is 12.349, shown as 12.35, so a
  // megabyte here is 1024 * 1024 bytes.
  fs::resize_file(big, 12949012);
  struct Case {
    fs::path path;
    std::vector<std::string> ignored;
    // Zero means no limit: the 12.35 MB file passes with it.
    std::uint32_t limit;
    bool hidden;
    std::optional<std::string> reason;
    config::FolderFilterConfig folder{};
  };
  config::FolderFilterConfig only_md, no_csv, own_limit_10, own_limit_20;
  only_md.allowed_extensions = std::vector<std::string>{".md"};
  no_csv.excluded_extensions = {"*.csv"};
  own_limit_10.max_file_size_mb = 10;
  own_limit_20.max_file_size_mb = 20;
  // A folder's own size limit replaces the general one, so the big file passes with 20 against 10.
  // Extensions match with or without a dot and in either case, but the reason repeats the file's
  // spelling. An ignore entry can also match a whole name, as `.log` does for a file called `log`.
  // A missing file has no size to compare and is not skipped.
  const Case cases[] = {
      // The watched folder's own filter.
      {"/f/notes.txt", {}, 0, false, "Extension not allowed: txt", only_md},
      {"/f/notes.MD", {}, 0, false, std::nullopt, only_md},
      {"/f/tabla.csv", {}, 0, false, "Excluded extension: csv", no_csv},
      {big, {}, 0, false, "File too large: 12.35 MB > 10 MB limit", own_limit_10},
      {big, {}, 10, false, std::nullopt, own_limit_20},
      {"/f/.env", {}, 0, false, "Hidden file: .env"},
      {"/f/.env", {}, 0, true, std::nullopt},
      {"/f/server.log", {".LOG"}, 0, false, "Ignored extension: log"},
      {"/f/a.TMP", {"tmp"}, 0, false, "Ignored extension: TMP"},
      {"/f/.DS_Store", {".DS_Store"}, 0, true, "Ignored file: .DS_Store"},
      {"/f/log", {".log"}, 0, false, "Ignored file: log"},
      {big, {}, 10, false, "File too large: 12.35 MB > 10 MB limit"},
      {big, {}, 0, false, std::nullopt},
      {"/f/missing.bin", {}, 1, false, std::nullopt},
      {"/f/notes.txt", {".log"}, 50, false, std::nullopt},
  };
  for (const Case& c : cases) {
    ProcessorSettings s;
    s.ignored_extensions = c.ignored;
    s.max_file_size_mb = c.limit;
    s.include_hidden_files = c.hidden;
    s.folder_filters = c.folder;
    EXPECT_EQ(watcher_should_skip(s, c.path), c.reason) << c.path;
  }
}

TEST(PendingQueueAlgebra, SequencesOfOnePath) {
  struct Case {
    std::vector<FileChangeKind> kinds;
    std::size_t created, modified, deleted;
  };
  using K = FileChangeKind;
  // A file created and deleted between two reads leaves nothing to do, and one created then
  // modified is still just new. A deletion followed by a modification keeps both marks, whereas a
  // deletion followed by a creation keeps only the creation.
  const Case cases[] = {
      {{K::Created, K::Deleted}, 0, 0, 0},   {{K::Deleted, K::Created}, 1, 0, 0},
      {{K::Created, K::Modified}, 1, 0, 0},  {{K::Modified, K::Deleted}, 0, 0, 1},
      {{K::Deleted, K::Modified}, 0, 1, 1},  {{K::Modified, K::Modified}, 0, 1, 0},
  };
  for (const Case& c : cases) {
    PendingQueue q;
    for (K k : c.kinds) {
      if (k == K::Created) q.add_created("/f", "/f/a");
      if (k == K::Modified) q.add_modified("/f", "/f/a");
      if (k == K::Deleted) q.add_deleted("/f", "/f/a");
    }
    auto taken = q.take("/f");
    EXPECT_EQ(taken.created.size(), c.created);
    EXPECT_EQ(taken.modified.size(), c.modified);
    EXPECT_EQ(taken.deleted.size(), c.deleted);
    EXPECT_EQ(q.count("/f"), 0u);
  }
}

TEST(PendingQueueWatch, ReplacedWatchIsNotStoppedByItsPredecessor) {
  PendingQueue q;
  const auto first = q.watch_started("/f");
  const auto second = q.watch_started("/f");
  // Each start hands out a new generation. A stop with an old one is ignored, so a watcher that
  // ends late cannot clear the state of the one that replaced it.
  q.watch_stopped("/f", first);
  ASSERT_TRUE(q.watch_generation("/f").has_value());
  // Completeness is tied to the generation: the folder counts as complete once its current watch
  // is confirmed, and loses that when this watch stops.
  q.confirm("/f", *q.watch_generation("/f"));
  EXPECT_TRUE(q.is_complete("/f"));
  q.watch_stopped("/f", second);
  EXPECT_FALSE(q.is_complete("/f"));
  EXPECT_FALSE(q.watch_generation("/f").has_value());
}

class ProcessorTest : public ::testing::Test {
 protected:
  ProcessorTest()
      : config_(std::make_shared<config::LockedConfig>(config::AppConfig{}, [](const config::AppConfig&) { return core::ok(); })),
        pending_(std::make_shared<PendingQueue>()),
        processor_("/data/docs/", events_, config_, pending_) {}

  std::chrono::milliseconds process(const std::string& path, FileChangeKind kind) {
    return processor_.process(FileEvent{path, kind});
  }

  testing::EventRecorder events_;
  std::shared_ptr<config::ConfigAccess> config_;
  std::shared_ptr<PendingQueue> pending_;
  WatcherEventProcessor processor_;
};

TEST_F(ProcessorTest, RecordsAndTellsTheCount) {
  process("/data/docs/a.txt", FileChangeKind::Created);
  process("/data/docs/a.txt", FileChangeKind::Modified);
  process("/data/docs/.env", FileChangeKind::Created);
  process("/data/docs/.env", FileChangeKind::Deleted);
  process("/data/docs/b.log", FileChangeKind::Modified);
  // Five events give three messages. Creating `.env` is skipped as hidden and `b.log` by its
  // extension, both silently. Deleting `.env` is recorded all the same, which raises the count
  // from 1 to 2.
  const auto payloads = events_.payloads("files-pending-changes");
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[0], (nlohmann::json{{"folder", "/data/docs/"}, {"count", 1}}));
  EXPECT_EQ(payloads[1], (nlohmann::json{{"folder", "/data/docs/"}, {"count", 1}}));
  EXPECT_EQ(payloads[2], (nlohmann::json{{"folder", "/data/docs/"}, {"count", 2}}));
  auto taken = pending_->take("/data/docs/");
  EXPECT_EQ(taken.created, (std::set<std::string>{"/data/docs/a.txt"}));
  EXPECT_EQ(taken.deleted, (std::set<std::string>{"/data/docs/.env"}));
}

TEST_F(ProcessorTest, PauseFollowsThePriorityReadEachTime) {
  const std::pair<config::BackgroundPriority, std::chrono::milliseconds> cases[] = {
      {config::BackgroundPriority::Low, 100ms},
      {config::BackgroundPriority::Normal, 10ms},
      {config::BackgroundPriority::High, 0ms},
  };
  for (const auto& [priority, pause] : cases) {
    // The same processor is used throughout, so each new pause shows that the setting is read per
    // event and not kept from construction.
    config_->write([p = priority](config::AppConfig& c) { c.background_priority = p; });
    EXPECT_EQ(process("/data/docs/x.txt", FileChangeKind::Deleted), pause);
  }
}

}  // namespace
}  // namespace velmor::sync_v2::files
