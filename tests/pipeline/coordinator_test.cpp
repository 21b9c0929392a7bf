/*
 * Runs the sync pipeline against a store in a temporary directory. A scripted provider reports
 * changes, the coordinator stores or deletes the items, hands records without embeddings to an
 * embedder and marks the outcome in the files table. Embedding is tested as a single job and in
 * two stages, where workers prepare and the run's thread writes. Providers and the staged embedder
 * are set before run(), which blocks until the run ends. Time is a fake clock, so a test of
 * retries or time limits starts the work on another thread and moves the clock itself.
 */
#include "embeddings/embedding_generator.h"
#include "embeddings/embedding_processor.h"
#include "embeddings_v2/embedding_error.h"
#include "embeddings_v2/unified_index.h"
#include "embeddings_v2/unified_schema.h"
#include "pipeline/embedding_columns.h"
#include "pipeline/file_storage.h"
#include "pipeline/pipeline_coordinator.h"
#include "store/schema.h"
#include "store/store_test_support.h"
#include "support/fake_clock.h"
#include "support/scripted_provider.h"
#include "text_extractors_v2/tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace velmor::pipeline {
namespace {

using testing::ScriptedProvider;
using LocalFile = testing::ScriptedFile;

DiscoveredItem item(std::string key, ChangeKind change) { return testing::discovered(std::move(key), change); }

// The tests keep their coordinators as locals, so these are gone before the mutex and the list
// that recording() refers to.
class CoordinatorTest : public ::testing::Test {
 protected:
  // The tables must exist before the embedding columns can be added to them, and both before the
  // first upsert. ASSERT stops the setup at the first failure, so no later step works on a store
  // that did not open.
  void SetUp() override {
    auto s = testing::open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::make_shared<store::Store>(std::move(s).value());
    ASSERT_TRUE(store::create_schema(*store_).ok());
    ASSERT_TRUE(ensure_embedding_columns(*store_, SourceType::LocalFile).ok());
    files_ = std::make_shared<FileStorage>(store_);
  }

  std::unique_ptr<PipelineCoordinator> make(EmbedJob embed, std::size_t workers = 1, std::size_t pending_limit = 1000) {
    PipelineConfig config;
    config.embedding_workers = workers;
    config.pending_limit = pending_limit;
    // Storage is registered for local files alone. A run of another integration therefore fails
    // when it looks for its storage, which the parallel test relies on.
    return std::make_unique<PipelineCoordinator>(config, store_, StorageRegistry{{SourceType::LocalFile, files_}},
                                                 std::move(embed), true, clock_);
  }
  // Embeds by recording the key and its text.
  EmbedJob recording() {
    return [this](const PendingEmbedding& p, const core::CancellationToken&) -> core::Status {
      // With more than one worker this job may be called from several threads at once.
      std::lock_guard g(mu_);
      embedded_.push_back(p.key + "=" + p.content.value_or(""));
      return core::ok();
    };
  }
  store::Value column(const std::string& path, const std::string& name) {
    // The column name is joined into the SQL because a name cannot be a bound parameter; the path
    // is bound.
    auto rows = store_->fetch_rows("SELECT " + name + " FROM files WHERE path = ?", {path});
    // A missing row, or a failed query, gives a text that differs from NULL, so "no record" and
    // "no value" stay apart.
    return rows.ok() && !rows->empty() ? rows->front().value(0) : store::Value("<no row>");
  }
  std::int64_t count(const std::string& sql) {
    auto rows = store_->fetch_rows(sql, {});
    // A failed query gives -1, which no COUNT can return, so it cannot pass for an empty table.
    return rows.ok() ? rows->front().value(0).integer() : -1;
  }
  // Runs the files integration with the clock stepped through each of
  // `waits` retry waits, and gives back those waits in milliseconds.
  std::vector<long> run_through_retries(PipelineCoordinator& coordinator, int waits,
                                        core::Result<PipelineResult>& r) {
    // The run sleeps on the fake clock and would block this thread for good, so it gets its own.
    // The result is written there and may be read only after the join.
    std::thread run([&] { r = coordinator.run(IntegrationType::Files); });
    std::vector<long> seen;
    for (int i = 0; i < waits; ++i) {
      // The deadline may be read only once the run is asleep, since before that there may be none.
      // If no sleeper turns up the loop ends early, and the caller notices by the number of waits.
      if (!clock_.wait_for_waiters(1)) break;
      const auto wait = *clock_.next_deadline() - clock_.now();
      seen.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
      // Moves the clock by exactly the wait, which ends this sleep and no later one.
      clock_.advance(wait);
    }
    run.join();
    return seen;
  }

  // Declared before the store and so destroyed after it: the database is closed before its
  // directory is removed.
  testing::TempDir dir_;
  testing::FakeClock clock_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<FileStorage> files_;
  // Guards embedded_, and in some tests also the local lists that their embedders fill.
  std::mutex mu_;
  // Grows over all runs of one test, in the order in which the embedder was called.
  std::vector<std::string> embedded_;
};

// Two runs on one coordinator. The second must see the state saved by the first, replace what was
// edited and remove what was deleted, index rows included.
TEST_F(CoordinatorTest, NewModifiedAndDeletedItemsEndInTheirTables) {
  auto coordinator = make(recording());
  auto provider = std::make_shared<ScriptedProvider>();
  coordinator->register_provider(provider);

  provider->discovery.new_items = {item("/d/a", ChangeKind::New), item("/d/b", ChangeKind::New)};
  provider->contents = {{"/d/a", "alpha"}, {"/d/b", "beta"}};
  auto first = coordinator->run(IntegrationType::Files);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first.value().items_synced, 2u);
  EXPECT_EQ(first.value().items_embedded, 2u);
  EXPECT_EQ(column("/d/a", "has_embeddings"), store::Value(1));
  // The recording embedder writes no index rows, so one is put in by hand to show that deleting b
  // removes it.
  ASSERT_TRUE(store_->execute("INSERT INTO unified_embeddings (content_id, source_type, local_id, chunk_index, "
                              "chunk_text, vector) VALUES ('/d/b', 'LocalFile', 2, 0, 'beta', x'00')", {}).ok());

  // The next run edits a, deletes b; the state saved by the first run is read back.
  provider->discovery = DiscoveryResult::start("files");
  // The discovery was started afresh, so the new items of the first run are not reported again.
  provider->discovery.modified_items = {item("/d/a", ChangeKind::Modified)};
  provider->discovery.deleted_items = {item("/d/b", ChangeKind::Deleted)};
  provider->contents = {{"/d/a", "alpha two"}};
  auto second = coordinator->run(IntegrationType::Files);
  ASSERT_TRUE(second.ok()) << second.error().message();
  const auto& r = second.value();
  EXPECT_EQ(r.items_synced, 1u);
  EXPECT_EQ(r.items_deleted, 1u);
  // The edit made a's record pending again, although the first run had already marked it as
  // embedded.
  EXPECT_EQ(r.items_embedded, 1u);
  EXPECT_TRUE(provider->seen_state->last_sync_at.has_value());
  EXPECT_EQ(column("/d/b", "id"), store::Value("<no row>"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_embeddings WHERE content_id = '/d/b'"), 0);
  // Both first-run items once, then the edited one again.
  ASSERT_EQ(embedded_.size(), 3u);
  // The order of the two first-run items is not part of the promise, so just these are sorted. The
  // third entry must stay last.
  std::sort(embedded_.begin(), embedded_.begin() + 2);
  EXPECT_EQ(embedded_, (std::vector<std::string>{"/d/a=alpha", "/d/b=beta", "/d/a=alpha two"}));
  // The second run replaces the saved state of the integration and does not add another row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_metadata WHERE integration = 'files'"), 1);
  // A finished run leaves no record behind.
  EXPECT_EQ(coordinator->find_progress(IntegrationType::Files), nullptr);
  // cancel() returns a value when there is nothing to cancel and none when the cancel was
  // accepted.
  EXPECT_TRUE(coordinator->cancel(IntegrationType::Files).has_value());
}

// A run that finds nothing still succeeds, but writes no sync state.
TEST_F(CoordinatorTest, NoChangesSavesNoState) {
  auto coordinator = make(recording());
  coordinator->register_provider(std::make_shared<ScriptedProvider>());
  auto r = coordinator->run(IntegrationType::Files);
  ASSERT_TRUE(r.ok());
  // Both counts are unsigned, so a sum of zero means that each is zero.
  EXPECT_EQ(r.value().items_synced + r.value().items_indexed, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_metadata"), 0);
}

// Covers an integration without a provider and a provider that cannot list its changes. Both end
// with an error, and neither leaves a run behind.
TEST_F(CoordinatorTest, EndingsAndTheirTexts) {
  auto coordinator = make(recording());
  auto r = coordinator->run(IntegrationType::OneNote);
  ASSERT_TRUE(!r.ok());
  EXPECT_EQ(r.error().message(), "Provider not found: onenote");
  EXPECT_TRUE(coordinator->cancel(IntegrationType::OneNote).has_value());

  // A discovery error lets the scan and the embeddings run, then fails the run.
  ASSERT_TRUE(files_->upsert(LocalFile("/d/p", "pending")).ok());
  auto provider = std::make_shared<ScriptedProvider>();
  // With the default settings the run goes on past this error, so the record stored above still
  // gets embedded before the failure is reported.
  provider->discover_error = "source unreachable";
  coordinator->register_provider(provider);
  r = coordinator->run(IntegrationType::Files);
  ASSERT_TRUE(!r.ok());
  // Each layer adds its prefix: the sync step wraps the provider's text, and the run wraps the
  // list of collected errors.
  EXPECT_EQ(r.error().message(), "Sync failed: Sync error: Sync failed: source unreachable");
  EXPECT_EQ(embedded_, std::vector<std::string>{"/d/p=pending"});
  EXPECT_FALSE(coordinator->is_running(IntegrationType::Files));
}

// The cancel arrives from inside a download, while items are being stored. The embedding step must
// then not start, even for what was stored.
TEST_F(CoordinatorTest, CancelDuringStorageEndsCancelled) {
  auto coordinator = make(recording());
  auto provider = std::make_shared<ScriptedProvider>();
  provider->discovery.new_items = {item("/d/a", ChangeKind::New)};
  provider->contents = {{"/d/a", "alpha"}};
  // Called on the run's own path, so cancel() must not wait for the run to end. No returned value
  // means that it was accepted.
  provider->on_download = [&] { EXPECT_FALSE(coordinator->cancel(IntegrationType::Files).has_value()); };
  coordinator->register_provider(provider);
  auto r = coordinator->run(IntegrationType::Files);
  ASSERT_TRUE(!r.ok());
  EXPECT_TRUE(PipelineError::in<PipelineError::Cancelled>(r.error()));
  EXPECT_TRUE(embedded_.empty());
  EXPECT_EQ(coordinator->find_progress(IntegrationType::Files), nullptr);
}

// A provider that answers a cancellation (its own requests were cancelled)
// ends the run cancelled, never failed, whether or not the run goes on past
// errors and at which step it came.
TEST_F(CoordinatorTest, AProvidersCancellationIsNoFailure) {
  struct Case {
    const char* name;
    bool continue_on_error;
    bool in_download;
  } cases[] = {
      {"discovery, going on past errors", true, false},
      {"discovery, stopping at an error", false, false},
      {"download, going on past errors", true, true},
      {"download, stopping at an error", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineConfig config;
    config.continue_on_error = c.continue_on_error;
    // Built directly because make() has no parameter for continue_on_error.
    PipelineCoordinator coordinator(config, store_, StorageRegistry{{SourceType::LocalFile, files_}}, recording(),
                                    true, clock_);
    auto provider = std::make_shared<ScriptedProvider>();
    provider->discovery.new_items = {item("/d/a", ChangeKind::New)};
    provider->contents = {{"/d/a", "alpha"}};
    // The error's kind marks it as a cancellation. Its own words do not appear in the result,
    // which reads "Pipeline cancelled".
    const core::Error stopped("request cancelled", core::ErrorKind::Cancelled);
    (c.in_download ? provider->download_failure : provider->discover_failure) = stopped;
    coordinator.register_provider(provider);
    auto r = coordinator.run(IntegrationType::Files);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(core::ErrorKind::Cancelled)) << r.error().message();
    // Callers may ask for the general kind or for the pipeline's own case, so both have to agree.
    EXPECT_TRUE(PipelineError::in<PipelineError::Cancelled>(r.error())) << r.error().message();
    EXPECT_EQ(r.error().message(), "Pipeline cancelled");
    EXPECT_FALSE(coordinator.is_running(IntegrationType::Files));
  }
}

// A failed sync keeps the provider's error whole: its kind and HTTP data
// decide (sign in again, wait), its chain and payload stay beneath the run's.
TEST_F(CoordinatorTest, AFailedSyncKeepsTheProvidersError) {
  // A type known to this test alone. The payload is asked for by type, so finding it again shows
  // that the original error was carried along and not rebuilt from its text.
  struct Detail {
    int code = 0;
  };
  // When the run stops at the error it is wrapped once. When it goes on, the error passes through
  // the collected list and the text gains another "Sync error: Sync failed:" layer.
  for (bool continue_on_error : {false, true}) {
    SCOPED_TRACE(continue_on_error);
    PipelineConfig config;
    config.continue_on_error = continue_on_error;
    PipelineCoordinator coordinator(config, store_, StorageRegistry{{SourceType::LocalFile, files_}}, recording(),
                                    true, clock_);
    auto provider = std::make_shared<ScriptedProvider>();
    // Built from the inside out: "token refused" is the root, and the context added last becomes
    // the visible message.
    provider->discover_failure = core::Error("token refused", core::ErrorKind::Unauthenticated)
                                     .with_http_status(401)
                                     .with_payload(Detail{5})
                                     .context("provider error");
    coordinator.register_provider(provider);
    auto r = coordinator.run(IntegrationType::Files);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), continue_on_error ? "Sync failed: Sync error: Sync failed: provider error"
                                                     : "Sync failed: provider error");
    // Kind and status can be read from the outermost error, whichever number of layers was added.
    EXPECT_TRUE(r.error().is(core::ErrorKind::Unauthenticated));
    EXPECT_EQ(r.error().http_status(), 401);
    const PipelineError* failed = PipelineError::of(r.error());
    ASSERT_NE(failed, nullptr);
    const auto* sync = std::get_if<PipelineError::SyncFailed>(&failed->value());
    ASSERT_NE(sync, nullptr);
    // The visible text ends at "provider error"; the root message is reached through the cause.
    EXPECT_EQ(sync->cause.root_message(), "token refused");
    ASSERT_NE(sync->cause.payload<Detail>(), nullptr);
    EXPECT_EQ(sync->cause.payload<Detail>()->code, 5);
  }
}

// One item that cannot be stored must fail the run without holding back the others. The next run
// has to pick it up again.
TEST_F(CoordinatorTest, StoreFailuresFailTheRunAndLoseNothing) {
  auto coordinator = make(recording());
  auto provider = std::make_shared<ScriptedProvider>();
  coordinator->register_provider(provider);
  provider->discovery.new_items = {item("/d/a", ChangeKind::New), item("/d/b", ChangeKind::New)};
  provider->contents = {{"/d/a", "alpha"}, {"/d/b", "beta"}};
  // The disk fills up while b is written.
  ASSERT_TRUE(store_->execute("CREATE TRIGGER full_disk BEFORE INSERT ON files WHEN NEW.path = '/d/b' "
                              "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END", {})
                  .ok());
  auto r = coordinator->run(IntegrationType::Files);
  ASSERT_TRUE(!r.ok()) << "a run that stored nothing of b reported success";
  // The message gives the number of items, the key and the store's own reason, and each is looked
  // for separately.
  const std::string message = r.error().message();
  EXPECT_NE(message.find("Storage error: 1 items not stored"), std::string::npos) << message;
  EXPECT_NE(message.find("/d/b"), std::string::npos) << message;
  EXPECT_NE(message.find("database or disk is full"), std::string::npos) << message;
  // What could be stored is stored and embedded; no sync state hides b from the next run.
  EXPECT_EQ(embedded_, std::vector<std::string>{"/d/a=alpha"});
  // With the trigger gone the same discovery is offered again. Both items are still listed as new,
  // and this time b can be inserted.
  ASSERT_TRUE(store_->execute("DROP TRIGGER full_disk", {}).ok());
  auto again = coordinator->run(IntegrationType::Files);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(column("/d/b", "has_embeddings"), store::Value(1));
}

// Two files runs race for the one slot while a mail run goes on beside them. Either files run may
// win, so the checks look at the pair and not at a fixed thread.
TEST_F(CoordinatorTest, OneRunPerIntegrationAndIntegrationsInParallel) {
  auto coordinator = make(recording());
  auto files = std::make_shared<ScriptedProvider>(IntegrationType::Files);
  auto mail = std::make_shared<ScriptedProvider>(IntegrationType::Email);
  // Held providers keep their runs inside discovery, which makes the overlap certain and not a
  // matter of timing.
  files->hold();
  mail->hold();
  coordinator->register_provider(files);
  coordinator->register_provider(mail);

  // The results start as errors, so a thread that never stored its own cannot look like a success.
  core::Result<PipelineResult> a = PipelineError(PipelineError::Cancelled{}).to_error(), b = a, c = a;
  std::atomic<int> done{0};
  std::thread t1([&] { a = coordinator->run(IntegrationType::Files); ++done; });
  std::thread t2([&] { b = coordinator->run(IntegrationType::Files); ++done; });
  std::thread t3([&] { c = coordinator->run(IntegrationType::Email); });
  files->wait_entered(1);
  mail->wait_entered(1);  // both integrations inside discovery at once
  // The second files run is turned away before it reaches its provider.
  while (done.load() == 0) std::this_thread::yield();
  // Must come after one files run has ended. The winner is held, so the one that ended is the
  // refused one; with an earlier release the winner could finish first and the other would then
  // start a normal run.
  files->release();
  mail->release();
  t1.join();
  t2.join();
  t3.join();
  // The refused run never reached the provider.
  EXPECT_EQ(files->entered(), 1);
  const int completed = a.ok() + b.ok();
  EXPECT_EQ(completed, 1);
  for (const auto* r : {&a, &b}) {
    if (!(*r).ok()) {
      EXPECT_EQ((*r).error().message(), "Pipeline already running");
    }
  }
  EXPECT_FALSE(c.ok());  // no storage for mail: the scan fails
  // The scan looks up the storage by source type and not by integration, so the message names
  // Email with a capital letter.
  EXPECT_EQ(c.error().message(), "Sync failed: Index error: Provider not found: Email");
}

// The embedding side's case decides, never its words: a reworded message
// keeps its case, and a text that only looks like a case is none.
TEST_F(CoordinatorTest, EmbeddingErrorsAreRetriedOrMarked) {
  using embeddings_v2::EmbeddingError;
  using embeddings_v2::StorageError;
  // One record and one embedder that returns the same error on each call. The number of calls
  // shows whether the error was retried, the column whether the record was marked.
  struct Case {
    core::Error error;
    // 4 stands for the first call and three retries, 1 for no retry.
    int attempts;  // calls of the embedder
    // An empty value stands for NULL: the record carries no mark.
    store::Value stored_error;
  };
  // Database, storage, queue and timeout errors are tried again and leave no mark. Faults of the
  // content or the model are marked at once with their message. A cancellation, and a plain error
  // that merely has similar words, are neither retried nor marked. The reworded rows keep their
  // case, and the mark holds the new words.
  const Case cases[] = {
      {EmbeddingError::database("locked").to_error(), 4, {}},
      {EmbeddingError::queue_full(9).to_error(), 4, {}},
      {EmbeddingError::storage("vec0 serialize: bad").to_error(), 4, {}},
      {EmbeddingError::timeout("/d/x").to_error(), 4, {}},
      {StorageError::database("locked").to_error(), 4, {}},
      {EmbeddingError::empty_content().to_error(), 1, "Empty content: cannot generate embeddings"},
      {EmbeddingError::model("bad input").to_error(), 1, "Model error: bad input"},
      {EmbeddingError::chunking("no tokens").to_error(), 1, "Chunking error: no tokens"},
      {EmbeddingError::content_not_found("LocalFile", "/d/x").to_error(), 1, "Content not found: LocalFile /d/x"},
      {EmbeddingError::invalid_dimension(384, 3).to_error(), 1, "Invalid embedding dimension: expected 384, got 3"},
      {EmbeddingError::cancelled().to_error(), 1, {}},
      {EmbeddingError::database("locked").to_error().reworded("Base de datos ocupada"), 4, {}},
      {EmbeddingError::model("bad input").to_error().reworded("El modelo no respondió"), 1, "El modelo no respondió"},
      {core::Error("Model error: bad input"), 1, {}},
      {core::Error("Database error: locked"), 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.full_message());
    // Starts each case with a new row, since a mark left by the case before would be read as this
    // one's result.
    ASSERT_TRUE(store_->execute("DELETE FROM files", {}).ok());
    ASSERT_TRUE(files_->upsert(LocalFile("/d/x", "text")).ok());
    std::atomic<int> calls{0};
    auto coordinator = make([&](const PendingEmbedding&, const core::CancellationToken&) -> core::Status {
      ++calls;
      return c.error;
    });
    coordinator->register_provider(std::make_shared<ScriptedProvider>());
    core::Result<PipelineResult> r = PipelineError(PipelineError::Cancelled{}).to_error();
    // For a case without retries this steps through no waits and only joins the run.
    const std::vector<long> waits = run_through_retries(*coordinator, c.attempts - 1, r);
    ASSERT_EQ(waits.size(), static_cast<std::size_t>(c.attempts - 1));
    EXPECT_EQ(calls.load(), c.attempts);
    if (c.attempts == 4) {
      // Each wait is twice the one before it.
      EXPECT_EQ(waits, (std::vector<long>{200, 400, 800}));
    }
    // Failed jobs never fail the run.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().items_embedded, 0u);
    // Read from the row itself, so NULL and a missing record do not look alike.
    EXPECT_EQ(column("/d/x", "embedding_error"), c.stored_error);
  }
}

// One query gets at most `pending_limit` records; the run asks again until
// nothing it has not tried is left, and its counts only ever grow.
TEST_F(CoordinatorTest, EmbeddingGoesOnPastOneQueryOfPendingRecords) {
  struct Case {
    const char* name;
    int files;
    std::size_t limit;
    std::size_t workers;
    // Their embedder error is a plain one, which is neither retried nor marked, so the next query
    // can return the same records again.
    int failing;  // files whose embedding fails without a mark, so they stay pending
  };
  // Eleven files with a limit of 3 need queries of 3, 3, 3 and 2. Four files with a limit of 4
  // fill the first query exactly, so the run has to ask once more to learn that nothing is left.
  const Case cases[] = {
      {"several passes", 11, 3, 1, 0},
      {"exactly one full query", 4, 4, 2, 0},
      {"failures stay pending but end the run", 9, 3, 2, 2},
      {"more failures than one query holds", 7, 2, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->execute("DELETE FROM files", {}).ok());
    for (int i = 0; i < c.files; ++i)
      ASSERT_TRUE(files_->upsert(LocalFile("/d/f" + std::to_string(i), "text " + std::to_string(i))).ok());
    struct Seen {
      std::uint64_t current, total;
    };
    std::vector<Seen> seen;
    std::map<std::string, int> calls;
    // Declared before it is assigned because the embedder below refers to it. The embedder is
    // called during run(), when the pointer is already set.
    std::unique_ptr<PipelineCoordinator> coordinator;
    coordinator = make(
        [&](const PendingEmbedding& p, const core::CancellationToken&) -> core::Status {
          // Guards the two local containers. It also covers the reading of the progress, so the
          // samples are stored in the order in which they were taken.
          std::lock_guard g(mu_);
          auto record = coordinator->find_progress(IntegrationType::Files);
          seen.push_back({record->current.load(), record->total.load()});
          ++calls[p.key];
          // "/d/f" has four characters, so "/d/f10" gives 10.
          const int n = std::stoi(p.key.substr(4));
          // The files with the lowest numbers fail: with failing = 2 these are f0 and f1.
          if (n < c.failing) return core::Error("Processing failed: unreadable");
          return core::ok();
        },
        c.workers, c.limit);
    coordinator->register_provider(std::make_shared<ScriptedProvider>());
    auto r = coordinator->run(IntegrationType::Files);
    ASSERT_TRUE(r.ok());
    const PipelineResult& result = r.value();
    const auto embedded = static_cast<std::uint64_t>(c.files - c.failing);
    // Two failures against a limit of 3 leave room for an untried record in each query, so the
    // other 7 of 9 files are embedded. Four failures against a limit of 2 can fill a query by
    // themselves.
    if (c.failing <= static_cast<int>(c.limit) || c.failing == 0) {
      EXPECT_EQ(result.items_embedded, embedded);
      EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE has_embeddings = 1"), static_cast<std::int64_t>(embedded));
    } else {
      // A query full of records that failed in this run shows no new work: the run ends.
      EXPECT_LE(result.items_embedded, embedded);
    }
    // No record is embedded twice in one run.
    for (const auto& [key, n] : calls) EXPECT_EQ(n, 1) << key;
    // Counts the records that were tried, failed ones included, so it can be higher than
    // items_embedded.
    EXPECT_EQ(result.items_indexed, calls.size());
    // The total is every pending record from the start; the count only grows.
    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      // Stays at the number of files from the first sample on, although one query returns no more
      // than the limit.
      EXPECT_EQ(seen[i].total, static_cast<std::uint64_t>(c.files)) << i;
      if (i > 0) EXPECT_GE(seen[i].current, seen[i - 1].current) << i;
    }
  }
}

// The staged embedder: the workers prepare, the run's thread writes.
struct StagedCalls {
  // Needed because prepare runs on the workers and write on the run's thread. It covers both maps.
  std::mutex mu;
  std::map<std::string, int> prepared, written;
};

// The returned functions hold references to the counters and the store, so both must outlive the
// coordinator that uses them.
StagedEmbed recording_stages(StagedCalls& calls, const store::Store& db) {
  StagedEmbed staged;
  staged.prepare = [&calls](const PendingEmbedding& p, const core::CancellationToken&) -> core::Result<PreparedEmbedding> {
    std::lock_guard g(calls.mu);
    ++calls.prepared[p.key];
    PreparedEmbedding made;
    // The chunk carries the record's own text, by which write can tell that it was given the rows
    // of the right record.
    made.chunks.push_back(embeddings::EmbeddedChunk{p.content.value_or(""), std::nullopt, std::nullopt, 0, 0, 1, {}});
    return made;
  };
  staged.write = [&calls, &db](const PendingEmbedding& p, const PreparedEmbedding& made) -> core::Status {
    {
      // The block ends before the callback below, so the lock is not held while that works on the
      // store.
      std::lock_guard g(calls.mu);
      if (made.chunks.size() != 1 || made.chunks[0].text != p.content.value_or("")) return core::Error("wrong rows");
      ++calls.written[p.key];
    }
    // Reached only after the rows were accepted. A mismatch returns earlier, and the record's
    // callback is then not run.
    if (p.on_written) p.on_written(db);
    return core::ok();
  };
  return staged;
}

// Runs with one worker and with three, since the handover between the threads must neither lose
// nor repeat a record.
TEST_F(CoordinatorTest, StagedEmbeddingWritesEveryRecordOnce) {
  for (std::size_t workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    ASSERT_TRUE(store_->execute("DELETE FROM files", {}).ok());
    for (int i = 0; i < 9; ++i)
      ASSERT_TRUE(files_->upsert(LocalFile("/d/f" + std::to_string(i), "text " + std::to_string(i))).ok());
    StagedCalls calls;
    auto coordinator = make(recording(), workers);
    // Takes the place of the job passed to make(), whose list has to stay empty.
    coordinator->set_staged_embed(recording_stages(calls, *store_));
    coordinator->register_provider(std::make_shared<ScriptedProvider>());
    auto r = coordinator->run(IntegrationType::Files);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().items_embedded, 9u);
    EXPECT_TRUE(embedded_.empty());  // the single-job embedder is not used
    EXPECT_EQ(calls.written.size(), 9u);
    for (const auto& [key, n] : calls.prepared) EXPECT_EQ(n, 1) << key;
    for (const auto& [key, n] : calls.written) EXPECT_EQ(n, 1) << key;
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE has_embeddings = 1"), 9);
  }
}

// A retry repeats just the stage that failed. Work already prepared is kept, so a locked database
// costs four writes but one prepare.
TEST_F(CoordinatorTest, StagedEmbeddingRetriesOrMarksTheStageThatFailed) {
  using embeddings_v2::EmbeddingError;
  struct Case {
    bool in_write;
    core::Error error;
    // A failed prepare never reaches the writer, hence 0 writes in the first two cases.
    int prepares, writes;
    store::Value stored_error;
  };
  const Case cases[] = {
      {false, EmbeddingError::timeout("/d/x").to_error(), 4, 0, {}},
      {false, EmbeddingError::model("bad input").to_error(), 1, 0, "Model error: bad input"},
      {true, EmbeddingError::database("locked").to_error(), 1, 4, {}},
      {true, EmbeddingError::storage("vec0 serialize: bad").to_error(), 1, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message());
    ASSERT_TRUE(store_->execute("DELETE FROM files", {}).ok());
    ASSERT_TRUE(files_->upsert(LocalFile("/d/x", "text")).ok());
    std::atomic<int> prepares{0}, writes{0};
    auto coordinator = make(recording(), 2);
    StagedEmbed staged;
    staged.prepare = [&](const PendingEmbedding&, const core::CancellationToken&) -> core::Result<PreparedEmbedding> {
      ++prepares;
      // Returns either the error or an empty result. The write below fails on each call, but it is
      // reached only when the case is about writing.
      if (!c.in_write) return c.error;
      return PreparedEmbedding{};
    };
    staged.write = [&](const PendingEmbedding&, const PreparedEmbedding&) -> core::Status {
      ++writes;
      return c.error;
    };
    coordinator->set_staged_embed(staged);
    coordinator->register_provider(std::make_shared<ScriptedProvider>());
    core::Result<PipelineResult> r = PipelineError(PipelineError::Cancelled{}).to_error();
    // For 4 writes and 1 prepare this gives three waits; for a marked error it gives none.
    const int retries = std::max(c.prepares, c.writes) - 1;
    const std::vector<long> waits = run_through_retries(*coordinator, retries, r);
    ASSERT_EQ(waits.size(), static_cast<std::size_t>(retries));
    EXPECT_EQ(prepares.load(), c.prepares);
    EXPECT_EQ(writes.load(), c.writes);
    // Both stages wait by the same steps as the single job.
    if (std::max(c.prepares, c.writes) == 4) EXPECT_EQ(waits, (std::vector<long>{200, 400, 800}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().items_embedded, 0u);
    EXPECT_EQ(column("/d/x", "embedding_error"), c.stored_error);
  }
}

// The cancel comes from within the third write. That write still counts and is marked, and
// prepared records that wait behind it are dropped.
TEST_F(CoordinatorTest, StagedEmbeddingStopsWritingOnCancel) {
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(files_->upsert(LocalFile("/d/f" + std::to_string(i), "text " + std::to_string(i))).ok());
  StagedCalls calls;
  auto coordinator = make(recording(), 2);
  StagedEmbed staged = recording_stages(calls, *store_);
  // A copy of the first function, held by value in the wrapper that replaces it.
  auto write = staged.write;
  staged.write = [&, write](const PendingEmbedding& p, const PreparedEmbedding& made) -> core::Status {
    // The inner write takes calls.mu itself, so the lock below may be taken only after it has
    // returned.
    core::Status st = write(p, made);
    std::lock_guard g(calls.mu);
    // Counts distinct records. One more write after the cancel would raise the count to four and
    // fail the check below.
    if (calls.written.size() == 3) (void)coordinator->cancel(IntegrationType::Files);
    return st;
  };
  coordinator->set_staged_embed(staged);
  coordinator->register_provider(std::make_shared<ScriptedProvider>());
  auto r = coordinator->run(IntegrationType::Files);
  ASSERT_TRUE(!r.ok());
  EXPECT_TRUE(PipelineError::in<PipelineError::Cancelled>(r.error()));
  // Nothing is written after the cancel, and what was written is marked.
  EXPECT_EQ(calls.written.size(), 3u);
  for (const auto& [key, n] : calls.written) EXPECT_EQ(n, 1) << key;
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE has_embeddings = 1"), 3);
  EXPECT_FALSE(coordinator->is_running(IntegrationType::Files));
}

// Fixed vectors, so the processor's chunking and writes are the real ones.
struct FixedGenerator final : embeddings::EmbeddingGenerator {
  core::Result<std::vector<embeddings::EmbeddedChunk>> embed_batch(const std::vector<embeddings::Chunk>& chunks,
                                                                   const core::CancellationToken&) override {
    std::vector<embeddings::EmbeddedChunk> out;
    // The chunk's own fields are copied and the vector is the same for each, so equal chunks give
    // equal rows in whichever way they are written.
    for (const auto& c : chunks)
      out.push_back(embeddings::EmbeddedChunk{c.text, c.section_title, c.page_number, c.chunk_index, c.start_token,
                                              c.end_token, std::vector<float>(384, 0.1f)});
    return out;
  }
  core::Result<std::vector<std::vector<float>>> embed_passages(const std::vector<std::string>&) override {
    // These tests embed through embed_batch alone; a call of this method would come back as an
    // error.
    return core::Error("unused");
  }
  core::Result<std::vector<float>> embed_query(const std::string&) override { return core::Error("unused"); }
  // Has to match the length of the vectors made above.
  std::size_t dimension() const override { return 384; }
};

// Waits until its token is cancelled, as a model run that never ends.
struct StuckGenerator final : embeddings::EmbeddingGenerator {
  // Keeps a reference to the clock, which has to outlive the generator.
  explicit StuckGenerator(core::Clock& clock) : clock(clock) {}
  core::Result<std::vector<embeddings::EmbeddedChunk>> embed_batch(const std::vector<embeddings::Chunk>& chunks,
                                                                   const core::CancellationToken& token) override {
    // The deadline never comes, so the sleep ends by the token alone.
    if (stuck) (void)clock.sleep_until(core::Clock::never(), token);
    // Also checked when not stuck, so a token cancelled beforehand gives the same error in both
    // states.
    if (token.is_cancelled()) return core::Error("Embedding cancelled", core::ErrorKind::Cancelled);
    return FixedGenerator().embed_batch(chunks, token);
  }
  core::Result<std::vector<std::vector<float>>> embed_passages(const std::vector<std::string>&) override {
    return core::Error("unused");
  }
  core::Result<std::vector<float>> embed_query(const std::string&) override { return core::Error("unused"); }
  std::size_t dimension() const override { return 384; }
  core::Clock& clock;
  // A plain flag: the test changes it only after the preparing thread has been joined.
  bool stuck = true;
};

// Goes through the three ends of a prepare with a limit of 1000 ms: the limit passes, the work is
// done in time, and the run is cancelled from outside. The first and the last both reach the
// generator as a cancelled token, and the message must tell them apart.
TEST_F(CoordinatorTest, StagedEmbeddingTimesOutARecordPastItsLimit) {
  auto generator = std::make_shared<StuckGenerator>(clock_);
  StagedEmbed staged = staged_embed(store_, generator, text_extractors_v2::load_cl100k_tokenizer(), 1000, clock_);
  PendingEmbedding p;
  p.key = "/d/x";
  p.content = "A short text.";
  core::Result<PreparedEmbedding> made = core::Error("not run");
  // No caller can cancel this token, so the time limit is the only thing that can end the call.
  std::thread prepare([&] { made = staged.prepare(p, core::CancellationToken::none()); });
  ASSERT_TRUE(clock_.wait_for_waiters(2));  // the record and its time limit
  // Safe to move only when both are asleep: a limit set after the step would count from the later
  // time and would not be reached.
  clock_.advance(std::chrono::milliseconds(1000));
  prepare.join();
  ASSERT_FALSE(made.ok());
  // The generator itself answers "Embedding cancelled"; the stage replaces that with the timeout
  // and the record's key.
  EXPECT_EQ(made.error().message(), "Timeout processing: /d/x");

  // One done in time is unaffected, and its limit is gone.
  generator->stuck = false;
  made = staged.prepare(p, core::CancellationToken::none());
  ASSERT_TRUE(made.ok()) << made.error().message();
  // The short text fits into one chunk.
  EXPECT_EQ(made->chunks.size(), 1u);
  clock_.advance(std::chrono::milliseconds(1000));
  // A run's own cancel stays a cancel.
  generator->stuck = true;
  core::CancellationToken run;
  // The thread writes the shared result, so it is read again only after the join.
  std::thread cancelled([&] { made = staged.prepare(p, run); });
  ASSERT_TRUE(clock_.wait_for_waiters(2));
  run.cancel();
  cancelled.join();
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().message(), "Timeout processing: /d/x");
}

// Records ready together are written in one transaction; a group that fails
// is written again record by record. Either way each record's rows are
// written once and its flag is set.
TEST_F(CoordinatorTest, StagedEmbeddingWritesARecordOnceWhenItsGroupFails) {
  // This test uses the real writer, which needs the index tables that the fixture does not create.
  ASSERT_TRUE(embeddings_v2::ensure_unified_schema(*store_).ok());
  constexpr int kRecords = 12;
  for (int i = 0; i < kRecords; ++i)
    ASSERT_TRUE(files_->upsert(LocalFile("/d/f" + std::to_string(i), "Texto del informe " + std::to_string(i))).ok());
  auto generator = std::make_shared<FixedGenerator>();
  StagedEmbed real = staged_embed(store_, generator, text_extractors_v2::load_cl100k_tokenizer(), 0, clock_);
  // Guards the counters and flags below, which are used by three workers and by the writing
  // thread.
  std::mutex mu;
  std::condition_variable all_prepared;
  int prepared = 0, groups = 0, failed_groups = 0;
  std::size_t grouped_records = 0;
  bool first_write = true;
  // The writer's first write waits until every record is prepared, so the
  // next ones find a queue to take as a group.
  auto hold_first = [&] {
    // A unique_lock, because the wait has to give up the mutex; otherwise no worker could count
    // its record as prepared.
    std::unique_lock g(mu);
    if (!first_write) return;
    // Cleared before the wait, so that just one call is ever held back.
    first_write = false;
    // Twelve records have to be counted. The count goes up whether or not a prepare succeeded, so
    // a failed one does not leave the writer waiting.
    all_prepared.wait(g, [&] { return prepared == kRecords; });
  };
  StagedEmbed staged;
  staged.prepare = [&](const PendingEmbedding& p, const core::CancellationToken& t) {
    auto made = real.prepare(p, t);
    std::lock_guard g(mu);
    ++prepared;
    all_prepared.notify_all();
    return made;
  };
  staged.write = [&](const PendingEmbedding& p, const PreparedEmbedding& made) {
    hold_first();
    return real.write(p, made);
  };
  staged.write_together = [&](const std::vector<std::pair<const PendingEmbedding*, const PreparedEmbedding*>>& items) {
    hold_first();
    {
      // Released before the real write, so the workers are not held up by the transaction.
      std::lock_guard g(mu);
      ++groups;
      grouped_records += items.size();
    }
    // Writes the whole group for real. When it reports success the rows are in the store, which
    // makes the later repetition a true test for duplicates.
    core::Status st = real.write_together(items);
    std::lock_guard g(mu);
    // The first group's rows are written, then it fails as a commit could.
    if (st.ok() && failed_groups == 0) {
      ++failed_groups;
      // The conversion is spelled out because both returns of this lambda must have the same type.
      return core::Status(embeddings_v2::EmbeddingError::database("disk I/O error").to_error());
    }
    return st;
  };
  auto coordinator = make(recording(), 3);
  coordinator->set_staged_embed(staged);
  coordinator->register_provider(std::make_shared<ScriptedProvider>());
  auto r = coordinator->run(IntegrationType::Files);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().items_embedded, static_cast<std::uint64_t>(kRecords));
  EXPECT_GE(groups, 1);
  // Groups of a single record would show nothing about writing together.
  EXPECT_GE(grouped_records, 2u);
  EXPECT_EQ(failed_groups, 1);
  // Each text is short enough for one chunk, so rows equal records. Rows written twice for the
  // failed group would push the count above 12.
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_embeddings"), kRecords);
  // Together with the total above this shows one row for each record, and not two for one and none
  // for another.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT content_id) FROM unified_embeddings"), kRecords);
  // The text index and the vector table have to keep step with the main table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_chunks_fts"), kRecords);
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_vec_embeddings"), kRecords);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE has_embeddings = 1"), kRecords);
}

// Uses the real chunking and the real writes. After an edit the old chunks must be gone, and the
// single job and the two stages must leave identical rows.
TEST_F(CoordinatorTest, ProcessorWritesTheIndexOfSyncedItems) {
  ASSERT_TRUE(embeddings_v2::ensure_unified_schema(*store_).ok());
  const auto& tokenizer = text_extractors_v2::load_cl100k_tokenizer();
  auto generator = std::make_shared<FixedGenerator>();
  auto processor = std::make_shared<embeddings::EmbeddingProcessor>(store_, generator, tokenizer, 0);
  std::string long_text;
  // Long enough to be split, so chunk order and token ranges are compared as well.
  for (int i = 0; i < 120; ++i) long_text += "Sentence " + std::to_string(i) + " of the long report on the budget. ";
  // The processor's job whole, then the same work in its two stages: the
  // same rows either way.
  std::vector<std::vector<std::string>> rows_of;
  for (bool staged : {false, true}) {
    SCOPED_TRACE(staged);
    ASSERT_TRUE(store_->execute("DELETE FROM files", {}).ok());
    // Clears what the first pass left in the index. Otherwise its rows would be counted with those
    // of the second pass.
    ASSERT_TRUE(embeddings_v2::delete_chunks_where(*store_, "1 = 1", {}).ok());
    auto coordinator = make(processor_embed_job(processor), 2);
    if (staged)
      coordinator->set_staged_embed(staged_embed(store_, generator, tokenizer, 0, clock_));
    auto provider = std::make_shared<ScriptedProvider>();
    coordinator->register_provider(provider);
    provider->discovery.new_items = {item("/d/a", ChangeKind::New), item("/d/long", ChangeKind::New)};
    provider->contents = {{"/d/a", "The first version of the report."}, {"/d/long", long_text}};
    ASSERT_TRUE(coordinator->run(IntegrationType::Files).ok());
    EXPECT_EQ(count("SELECT COUNT(*) FROM unified_embeddings WHERE content_id = '/d/a' AND chunk_text LIKE '%first%'"), 1);
    EXPECT_EQ(column("/d/a", "has_embeddings"), store::Value(1));
    EXPECT_GT(count("SELECT COUNT(*) FROM unified_embeddings WHERE content_id = '/d/long'"), 1);
    // Joins the compared fields into one text for each chunk, with the vector in hex, and sorts by
    // item and chunk. The two passes can then be compared as plain lists, whatever order the
    // workers finished in.
    auto rows = store_->fetch_rows(
        "SELECT content_id || '|' || chunk_index || '|' || chunk_text || '|' || start_token || '|' || end_token || "
        "'|' || hex(vector) FROM unified_embeddings ORDER BY content_id, chunk_index",
        {});
    ASSERT_TRUE(rows.ok());
    rows_of.emplace_back();
    for (const auto& r : *rows) rows_of.back().push_back(r.value(0).text());
    // Holds in both passes, so the clearing above must have emptied this table too.
    EXPECT_EQ(count("SELECT COUNT(*) FROM unified_chunks_fts"), static_cast<std::int64_t>(rows->size()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM unified_vec_embeddings"), static_cast<std::int64_t>(rows->size()));

    provider->discovery = DiscoveryResult::start("files");
    provider->discovery.modified_items = {item("/d/a", ChangeKind::Modified)};
    provider->contents = {{"/d/a", "The second version of the report."}};
    ASSERT_TRUE(coordinator->run(IntegrationType::Files).ok());
    // The edited item's old chunk is replaced; a leftover would still be found by a search.
    EXPECT_EQ(count("SELECT COUNT(*) FROM unified_embeddings WHERE content_id = '/d/a' AND chunk_text LIKE '%first%'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM unified_embeddings WHERE content_id = '/d/a' AND chunk_text LIKE '%second%'"), 1);
  }
  // Index 0 holds the rows of the single job, index 1 those of the two stages, both taken before
  // the edit.
  EXPECT_EQ(rows_of[0], rows_of[1]);
}

}  // namespace
}  // namespace velmor::pipeline
