/*
 * Runs the sync, index and embedding stages of one integration in that order, with a claim that
 * keeps two runs of the same integration apart. Stages share a progress record, which readers may
 * hold, and a token that cancel() reaches; both are looked up by integration and dropped when a
 * run ends. Syncing discovers, downloads, stores and deletes items; indexing asks the storage for
 * rows without embeddings; embedding works through them. Embedding runs either as one call per
 * record or in two halves, where pool workers prepare and the calling thread writes in groups.
 */
#include "pipeline/pipeline_coordinator.h"

#include "core/channel.h"
#include "core/mutex.h"
#include "embeddings/embedding_generator.h"
#include "embeddings/embedding_processor.h"
#include "embeddings_v2/embedding_error.h"
#include "embeddings_v2/unified_index.h"
#include "logger/logger.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace velmor::pipeline {
namespace {

constexpr std::string_view kModule = "pipeline";
// At most this many prepared records share one write transaction.
constexpr std::size_t kWriteGroup = 16;

std::uint64_t ms_since(core::Clock& clock, core::Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count());
}

void phase_complete(std::string_view phase, std::uint64_t processed, std::uint64_t failed, std::uint64_t ms) {
  nlohmann::json data = {{"phase", phase}, {"items_processed", processed}, {"items_failed", failed},
                         {"elapsed_ms", ms}};
  logger::info(kModule, "Phase complete " + data.dump());
}

// with_retries() acts on these: Retry waits and tries again, Mark stores the error on the record's
// row, and Fail returns the error without touching the row.
enum class Outcome { Retry, Mark, Fail };

// What a failed embedding job leads to, by the embedding side's error case:
// a busy or failing store is tried again, a fault of the content is marked
// on its record, the rest fails the job.
Outcome classify(const core::Error& e) {
  using embeddings_v2::EmbeddingError;
  using embeddings_v2::StorageError;
  // The error's kind is tested before its payload, so a cancelled job is not retried even when it
  // carries a database error.
  if (e.kind() == core::ErrorKind::Cancelled) return Outcome::Fail;
  if (e.kind() == core::ErrorKind::Timeout) return Outcome::Retry;
  if (const auto* embedding = e.payload<EmbeddingError>()) {
    switch (embedding->kind()) {
      case EmbeddingError::Kind::Database:
      case EmbeddingError::Kind::QueueFull:
      case EmbeddingError::Kind::Storage:
      case EmbeddingError::Kind::Timeout: return Outcome::Retry;
      case EmbeddingError::Kind::Model:
      case EmbeddingError::Kind::Chunking:
      case EmbeddingError::Kind::ContentNotFound:
      case EmbeddingError::Kind::EmptyContent:
      case EmbeddingError::Kind::InvalidDimension: return Outcome::Mark;
      case EmbeddingError::Kind::Cancelled: return Outcome::Fail;
    }
  }
  // Storage errors other than these two fall through to Fail.
  if (const auto* storage = e.payload<StorageError>()) {
    if (storage->kind() == StorageError::Kind::Database) return Outcome::Retry;
    if (storage->kind() == StorageError::Kind::ContentNotFound) return Outcome::Mark;
  }
  return Outcome::Fail;
}

// "/docs/a.pdf" gives "a.pdf". An id that ends in a slash has an empty last part, so the whole id
// is used instead.
std::string job_name(const std::string& content_id) {
  const std::string last = std::filesystem::path(content_id).filename().string();
  return last.empty() ? content_id : last;
}

}  // namespace

// The returned function shares ownership of the processor, so it can be called after the caller
// has let go of its own pointer.
EmbedJob processor_embed_job(std::shared_ptr<embeddings::EmbeddingProcessor> processor) {
  return [processor = std::move(processor)](const PendingEmbedding& p, const core::CancellationToken& token) -> core::Status {
    embeddings::EmbeddingJob job;
    job.content_id = p.key;
    job.name = job_name(p.key);
    job.text = p.content;
    job.local_id = p.local_id;
    job.source_type = p.source_type;
    job.on_written = p.on_written;
    auto r = processor->process_embedding_job(job, token);
    if (!r.ok()) return std::move(r).error();
    return core::ok();
  };
}

namespace {

// Cancels each record's token when its time limit passes, all records from
// one thread, so that a record is chunked and embedded on its worker with no
// hand-off to another thread and back.
class Deadlines {
 public:
  explicit Deadlines(core::Clock& clock) : clock_(clock) {}
  // The flag is set under the lock so that the thread cannot miss it between testing its condition
  // and going to sleep. The thread is started by the first add(), so there may be none to join.
  ~Deadlines() {
    {
      std::lock_guard g(mu_);
      stopping_ = true;
    }
    cond_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // Returns the id that remove() needs. The lock is held while the thread starts and the entry
  // goes in, so the thread's first scan already sees it. While the thread waits for 10:05, a
  // deadline of 10:06 leaves it asleep, and one of 10:04 sets changed_ and wakes it.
  std::uint64_t add(core::Clock::time_point at, core::CancellationToken token) {
    std::uint64_t id = 0;
    bool sooner = false;
    {
      std::lock_guard g(mu_);
      // One thread for every deadline of the coordinator, as long as it lives.
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
      id = next_++;
      entries_.emplace(id, Entry{at, std::move(token)});
      // Records share one limit, so a new deadline is rarely the nearest:
      // the thread is woken only when it must wait less.
      sooner = at < waiting_until_;
      changed_ = changed_ || sooner;
    }
    if (sooner) cond_.notify_all();
    return id;
  }
  // The entry may already be gone because its deadline passed; erasing a missing id does nothing.
  // The thread is not woken: at worst it wakes at the old time, finds nothing due and waits for
  // the next deadline.
  void remove(std::uint64_t id) {
    std::lock_guard g(mu_);
    entries_.erase(id);
  }

 private:
  struct Entry {
    core::Clock::time_point at;
    core::CancellationToken token;
  };
  void loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      // Without entries the thread waits for never(), which makes the next ordinary deadline the
      // sooner one, so add() wakes the thread for it.
      core::Clock::time_point earliest = core::Clock::never();
      for (const auto& [id, e] : entries_) earliest = std::min(earliest, e.at);
      waiting_until_ = earliest;
      (void)clock_.wait_until(cond_, lock, earliest, core::CancellationToken::none(),
                              [&]() VELMOR_REQUIRES(mu_) { return stopping_ || changed_; });
      // Reset under the lock after waking. The next turn scans all entries again, so several
      // deadlines added in the meantime need just one wake-up.
      changed_ = false;
      const auto now = clock_.now();
      // A deadline equal to `now` counts as passed. Cancelled entries are erased at once, so a
      // token is cancelled here no more than once.
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.at > now) {
          ++it;
          continue;
        }
        it->second.token.cancel();
        it = entries_.erase(it);
      }
    }
  }

  core::Clock& clock_;
  core::Mutex mu_;
  core::Condition cond_;
  std::map<std::uint64_t, Entry> entries_ VELMOR_GUARDED_BY(mu_);
  std::uint64_t next_ VELMOR_GUARDED_BY(mu_) = 0;
  // The deadline the thread waits for; before it first waits, none is sooner.
  core::Clock::time_point waiting_until_ VELMOR_GUARDED_BY(mu_) = core::Clock::time_point::min();
  bool changed_ VELMOR_GUARDED_BY(mu_) = false;
  bool stopping_ VELMOR_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace

// The three returned functions share one processor, and the preparing one also keeps the Deadlines
// thread alive. The clock is held by reference and by plain pointer, so it must outlive all of
// them.
StagedEmbed staged_embed(std::shared_ptr<store::Store> store, std::shared_ptr<embeddings::EmbeddingGenerator> generator,
                         const text_extractors_v2::Cl100kTokenizer& tokenizer, std::uint64_t timeout_ms,
                         core::Clock& clock) {
  using embeddings_v2::EmbeddingError;
  // The processor's own halves, so both paths chunk, embed and write alike;
  // the time limit is kept here, on the preparing half only.
  auto processor = std::make_shared<embeddings::EmbeddingProcessor>(std::move(store), std::move(generator), tokenizer,
                                                                    0, embeddings::JobProgressCallback{},
                                                                    core::default_task_pool(), clock);
  auto work = [processor](const PendingEmbedding& p, const core::CancellationToken& token) {
    // Missing content becomes an empty text. The view points into the record, which must stay
    // unchanged until the call returns.
    const std::string_view text = p.content ? std::string_view(*p.content) : std::string_view();
    return processor->prepare(p.key, text, p.source_type, token);
  };
  core::Clock* clk = &clock;
  StagedEmbed out;
  auto deadlines = std::make_shared<Deadlines>(clock);
  out.prepare = [work, timeout_ms, deadlines, clk](const PendingEmbedding& p, const core::CancellationToken& token)
      -> core::Result<PreparedEmbedding> {
    // A limit of 0 means no limit: the run's own token is used and the deadline thread is never
    // started.
    if (timeout_ms == 0) return work(p, token);
    // Past the limit the record's token is cancelled: the wait for the model
    // ends at once and the record fails as timed out, unless it was done.
    auto stop = token.child();
    // The limit starts anew with each call, so a record that is prepared again after a failure
    // gets the full time again.
    const std::uint64_t id = deadlines->add(clk->deadline_after(std::chrono::milliseconds(timeout_ms)), stop);
    auto result = work(p, stop);
    deadlines->remove(id);
    // A cancelled child under a parent that is not cancelled means the deadline passed, so the
    // error becomes a timeout. When the run itself was cancelled, the original error is kept. A
    // result that succeeded is returned even if the limit passed just as it was finished.
    if (!result.ok() && stop.is_cancelled() && !token.is_cancelled()) return EmbeddingError::timeout(p.key).to_error();
    return result;
  };
  out.write = [processor](const PendingEmbedding& p, const PreparedEmbedding& made) -> core::Status {
    const std::string_view text = p.content ? std::string_view(*p.content) : std::string_view();
    auto written = processor->write(p.key, text, p.source_type, p.local_id, made, {}, p.on_written);
    if (!written.ok()) return std::move(written).error();
    return core::ok();
  };
  out.write_together =
      [processor](const std::vector<std::pair<const PendingEmbedding*, const PreparedEmbedding*>>& items) {
        // The writes hold views and pointers into the records and their prepared results, so
        // everything in `items` must stay alive until write_together returns.
        std::vector<embeddings::StagedWrite> writes;
        writes.reserve(items.size());
        for (const auto& [p, made] : items)
          writes.push_back(embeddings::StagedWrite{p->key, p->content ? std::string_view(*p->content) : std::string_view(),
                                                   p->source_type, p->local_id, made, p->on_written});
        return processor->write_together(writes);
      };
  return out;
}

PipelineCoordinator::PipelineCoordinator(PipelineConfig config, std::shared_ptr<store::Store> store,
                                         StorageRegistry storages, EmbedJob embed, bool keep_state,
                                         core::Clock& clock, core::TaskPool& pool)
    : config_(config),
      store_(std::move(store)),
      storages_(std::move(storages)),
      embed_(std::move(embed)),
      keep_state_(keep_state),
      clock_(clock),
      pool_(pool) {
  // With 0 workers embed_all() would start no task and leave every record without embeddings.
  if (config_.embedding_workers == 0) config_.embedding_workers = 1;
}

// Replaces a provider registered earlier for the same integration. A run that is already under way
// holds its own pointer and goes on with the old one.
void PipelineCoordinator::register_provider(std::shared_ptr<SyncProvider> provider) {
  const IntegrationType t = provider->integration();
  std::unique_lock g(providers_mu_);
  providers_[t] = std::move(provider);
}

// A token exists from claim() until the run ends, so a run can be cancelled before it starts;
// run() then sees the cancelled token at its first check. A shared lock is enough because the map
// itself does not change.
std::optional<PipelineError> PipelineCoordinator::cancel(IntegrationType integration) {
  std::shared_lock g(tokens_mu_);
  auto it = tokens_.find(integration);
  if (it == tokens_.end()) return PipelineError(PipelineError::IntegrationNotRunning{std::string(short_name(integration))});
  it->second.cancel();
  return std::nullopt;
}

// Tells whether the record says running, not whether the integration is claimed: between claim()
// and the start of the first stage this can still be false.
bool PipelineCoordinator::is_running(IntegrationType integration) const {
  std::shared_lock g(progress_mu_);
  auto it = progress_.find(integration);
  return it != progress_.end() && it->second->running.load();
}

bool PipelineCoordinator::any_running() const {
  std::shared_lock g(progress_mu_);
  for (const auto& [t, p] : progress_)
    if (p->running.load()) return true;
  return false;
}

std::shared_ptr<PipelineProgress> PipelineCoordinator::find_progress(IntegrationType integration) const {
  std::shared_lock g(progress_mu_);
  auto it = progress_.find(integration);
  return it == progress_.end() ? nullptr : it->second;
}

// Another thread may add the record between the shared lock and the write lock, so the slot is
// tested again before a new record is made.
std::shared_ptr<PipelineProgress> PipelineCoordinator::progress(IntegrationType integration) {
  if (auto p = find_progress(integration)) return p;
  std::unique_lock g(progress_mu_);
  auto& slot = progress_[integration];
  if (!slot) slot = std::make_shared<PipelineProgress>();
  return slot;
}

core::CancellationToken PipelineCoordinator::token_for(IntegrationType integration) {
  {
    std::shared_lock g(tokens_mu_);
    auto it = tokens_.find(integration);
    if (it != tokens_.end()) return it->second;
  }
  std::unique_lock g(tokens_mu_);
  // try_emplace keeps a token that another thread added after the shared lock was released.
  // Replacing it would leave that thread with a token cancel() no longer reaches.
  return tokens_.try_emplace(integration, core::CancellationToken()).first->second;
}

// The two locks are taken one after the other and never together, so they impose no lock order.
// Readers that already hold the record keep it and still see its final phase after it has left the
// map.
void PipelineCoordinator::clean_up(IntegrationType integration) {
  {
    std::unique_lock g(progress_mu_);
    progress_.erase(integration);
    claimed_.erase(integration);
  }
  std::unique_lock g(tokens_mu_);
  tokens_.erase(integration);
}

std::shared_ptr<ItemStorage> PipelineCoordinator::storage_for(SourceType source) const {
  auto it = storages_.find(source);
  return it == storages_.end() ? nullptr : it->second;
}

// A claim that was never handed to run() gives its integration back here. run() clears the owner
// first, so the integration is not released a second time.
RunClaim::~RunClaim() {
  if (owner_) owner_->release(integration_);
}

// Unlike clean_up(), this leaves the progress record in its map.
void PipelineCoordinator::release(IntegrationType integration) {
  {
    std::unique_lock g(progress_mu_);
    claimed_.erase(integration);
  }
  std::unique_lock g(tokens_mu_);
  tokens_.erase(integration);
}

std::optional<RunClaim> PipelineCoordinator::claim(IntegrationType integration) {
  {
    // The start check and the claim are one step under the write lock.
    std::unique_lock g(progress_mu_);
    // The claimed set covers the time before a record says it is running, and the record covers a
    // run in progress. Both are read under the same write lock as the insert, so of two callers at
    // the same moment one gets the claim and the other gets nothing.
    auto it = progress_.find(integration);
    if (claimed_.count(integration) || (it != progress_.end() && it->second->running.load())) return std::nullopt;
    claimed_.insert(integration);
  }
  (void)token_for(integration);
  return RunClaim(this, integration);
}

core::Result<PipelineResult> PipelineCoordinator::run(IntegrationType integration) {
  std::optional<RunClaim> held = claim(integration);
  if (!held) return PipelineError(PipelineError::AlreadyRunning{}).to_error();
  return run(std::move(*held));
}

// Consumes the claim and runs the enabled stages in order. A stage's error either ends the run or,
// with continue_on_error, is collected in result.errors; any collected error still makes the run
// end as failed after the later stages have had their turn.
core::Result<PipelineResult> PipelineCoordinator::run(RunClaim held) {
  const IntegrationType integration = held.integration();
  // Every ending below gives the claim back itself.
  held.owner_ = nullptr;
  const auto started = clock_.now();
  PipelineResult result;
  // The record and the token are held here because clean_up() removes both from their maps, while
  // the endings and the callers still read them.
  std::shared_ptr<PipelineProgress> record = progress(integration);
  core::CancellationToken token = token_for(integration);

  auto cancelled_ending = [&]() -> core::Result<PipelineResult> {
    record->finish(PipelinePhase::Cancelled);
    clean_up(integration);
    return PipelineError(PipelineError::Cancelled{}).to_error();
  };
  auto failure_ending = [&](core::Error error) -> core::Result<PipelineResult> {
    record->fail(error.message());
    clean_up(integration);
    return error;
  };

  std::shared_ptr<SyncProvider> provider;
  {
    std::shared_lock g(providers_mu_);
    auto it = providers_.find(integration);
    if (it != providers_.end()) provider = it->second;
  }
  if (!provider) {
    // The claim and the token go; the idle record stays for readers.
    release(integration);
    return PipelineError(PipelineError::ProviderNotFound{std::string(short_name(integration))}).to_error();
  }

  // The sync stage's failure, kept whole for the run's error.
  std::optional<core::Error> sync_failure;
  if (config_.sync_enabled) {
    if (token.is_cancelled()) return cancelled_ending();
    const auto stage_start = clock_.now();
    record->start(PipelinePhase::Syncing, clock_.now());
    record->set_message("Syncing " + provider->display_name());
    Stage stage = sync_stage(integration, *provider, *record, token);
    result.failures = record->failure_names();
    if (stage.ok()) {
      SyncOutcome* ok = &*stage;
      result.items_synced = ok->synced;
      result.items_deleted = ok->deleted;
      // Adds what the record counted as failed to the rows the storage refused: 2 skipped items
      // and 3 refused rows give 5.
      result.items_failed += record->failed.load() + ok->store_failures.size();
      // A refused row does not stop the run, whatever continue_on_error says, but the entry made
      // here turns its ending into a failure. Five refused rows give "Storage error: 5 items not
      // stored" followed by the first three causes.
      if (!ok->store_failures.empty()) {
        // The first few name the cause; the count says how many more.
        std::string text = fmt::format("Storage error: {} items not stored", ok->store_failures.size());
        for (std::size_t i = 0; i < ok->store_failures.size() && i < 3; ++i) text += "; " + ok->store_failures[i];
        result.errors.push_back(std::move(text));
      }
      phase_complete("sync", ok->synced + ok->deleted, record->failed.load(), ms_since(clock_, stage_start));
    } else {
      const core::Error& err = stage.error();
      // Tested before continue_on_error, so a cancelled sync ends the run instead of being
      // collected as one more error.
      if (err.is(core::ErrorKind::Cancelled)) return cancelled_ending();
      result.items_failed += record->failed.load();
      if (!config_.continue_on_error) return failure_ending(err);
      result.errors.push_back("Sync error: " + err.message());
      // stage_failure() has wrapped the cause in SyncFailed. It is unwrapped here because the end
      // of the run wraps it again, and the user's error would otherwise be nested twice.
      const PipelineError* failed = PipelineError::of(err);
      const auto* sync = failed ? std::get_if<PipelineError::SyncFailed>(&failed->value()) : nullptr;
      sync_failure = sync ? sync->cause : err;
    }
    // Rebuilds the full-text index from its content table after the sync. This also happens after
    // a failed sync that the run may continue from. A failed rebuild is logged and does not fail
    // the run.
    auto fts = store_->execute("INSERT INTO files_fts(files_fts) VALUES('rebuild')");
    if (!fts.ok()) logger::warn(kModule, "FTS rebuild failed: " + fts.error().message());
  }

  std::vector<PendingEmbedding> work;
  bool index_failed = false;
  if (config_.index_enabled) {
    if (token.is_cancelled()) return cancelled_ending();
    const auto stage_start = clock_.now();
    record->set_phase(PipelinePhase::Indexing);
    record->set_message("Indexing items");
    record->set_message("Checking for items needing embeddings...");
    const SourceType source = source_type_of(integration);
    std::optional<PipelineError> stage_error;
    if (auto storage = storage_for(source)) {
      auto pending = storage->list_pending_embeddings(config_.pending_limit);
      if (!pending.ok()) {
        stage_error = PipelineError(PipelineError::Storage{pending.error()});
      } else {
        auto& list = *pending;
        logger::info(kModule, fmt::format("Found {} items pending embeddings", list.size()));
        if (list.empty()) {
          record->set_message("No items need embeddings");
        } else {
          record->set_message(fmt::format("Preparing {} items for embeddings", list.size()));
          record->total = list.size();
          for (auto& p : list) {
            // Leaving the loop early is enough, because the check after the stage turns the
            // cancellation into the run's ending.
            if (token.is_cancelled()) break;
            work.push_back(std::move(p));
            record->current += 1;
          }
        }
      }
    } else {
      // No storage is registered for this integration's source, so there is nothing that could
      // list its rows.
      stage_error = PipelineError(PipelineError::ProviderNotFound{std::string(embeddings_v2::source_type_name(source))});
    }
    if (!stage_error) {
      result.items_indexed = work.size();
      phase_complete("index", work.size(), 0, ms_since(clock_, stage_start));
      if (token.is_cancelled()) return cancelled_ending();
    } else {
      if (!config_.continue_on_error) return failure_ending(stage_error->to_error());
      result.errors.push_back("Index error: " + stage_error->message());
      // Keeps the embedding stage from running after a failed listing.
      index_failed = true;
    }
  }

  // Embedding takes its first records from the index stage, so with indexing switched off nothing
  // is embedded even when this stage is enabled.
  if (config_.embeddings_enabled && !index_failed && !work.empty()) {
    if (token.is_cancelled()) return cancelled_ending();
    const auto stage_start = clock_.now();
    // The whole count where the storage knows it, so the total stays put
    // while the passes below take the records; set with the phase, so no
    // progress event shows the phase without it.
    const auto storage = storage_for(source_type_of(integration));
    const std::optional<std::uint64_t> all_pending = storage ? storage->count_pending_embeddings() : std::nullopt;
    // With 500 records listed and 1200 pending the total is 1200. A storage that cannot count
    // contributes 0, and the total starts as the 500 listed.
    record->set_phase(PipelinePhase::GeneratingEmbeddings, std::max<std::uint64_t>(work.size(), all_pending.value_or(0)));
    // One query asks a storage for at most `pending_limit` records: the stage
    // asks again until no record is left that this run has not tried, so a
    // run ends with everything embedded. The counts go on across the passes.
    std::set<std::int64_t> tried;
    for (;;) {
      // Ids go in before the attempt, because a record that fails without being marked stays
      // pending and is listed again. Filtering against this set is what lets the loop end.
      for (const PendingEmbedding& p : work) tried.insert(p.local_id);
      result.items_embedded += embed_all(work, *record, token);
      if (token.is_cancelled() || !storage) break;
      auto pending = storage->list_pending_embeddings(config_.pending_limit);
      if (!pending.ok()) {
        logger::warn(kModule, "Failed to list more items pending embeddings: " + pending.error().message());
        break;
      }
      work.clear();
      for (auto& p : *pending)
        if (!tried.count(p.local_id)) work.push_back(std::move(p));
      if (work.empty()) break;
      logger::info(kModule, fmt::format("Found {} more items pending embeddings", work.size()));
      result.items_indexed += work.size();
      // The total can grow but not shrink: 500 tried and 300 more found raise a total of 500 to
      // 800, while a total of 1200 stays.
      record->total = std::max<std::uint64_t>(record->total.load(), tried.size() + work.size());
    }
    phase_complete("embedding", result.items_embedded, 0, ms_since(clock_, stage_start));
  }

  result.duration = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - started);
  // Cancellation comes before the collected errors, so a cancelled run is reported as cancelled
  // even when some stage had failed.
  if (token.is_cancelled()) return cancelled_ending();
  // Without a sync failure, as when just the listing or some rows failed, the cause is a plain
  // error made of the joined text.
  if (!result.errors.empty()) {
    std::string joined;
    for (const auto& e : result.errors) joined += (joined.empty() ? "" : "; ") + e;
    // The text joins every stage's; the kind, the HTTP data and the chain
    // below it are the sync's failure, when the sync failed.
    core::Error cause = sync_failure ? sync_failure->context(joined) : core::Error(joined);
    return failure_ending(PipelineError(PipelineError::SyncFailed{std::move(cause)}).to_error());
  }
  record->finish(PipelinePhase::Completed);
  clean_up(integration);
  return result;
}

namespace {

// A provider's or a task's failure as the sync stage's: cancelled when the
// run was cancelled or the failure is a cancellation, else the failure whole.
core::Error stage_failure(core::Error error, const core::CancellationToken& token) {
  // The token is asked as well as the error, since a provider interrupted by the cancellation may
  // report some other kind of failure.
  if (token.is_cancelled() || error.is(core::ErrorKind::Cancelled))
    return PipelineError(PipelineError::Cancelled{}).to_error();
  return PipelineError(PipelineError::SyncFailed{std::move(error)}).to_error();
}

}  // namespace

// Discovers changes, then downloads and stores, then deletes, and saves the next state last. A
// failure or cancellation during discovery, download or storing returns before that, so the saved
// state still names the old position and the next run finds the same changes again.
PipelineCoordinator::Stage PipelineCoordinator::sync_stage(IntegrationType integration, SyncProvider& provider,
                                                           PipelineProgress& record,
                                                           const core::CancellationToken& token) {
  const std::string name = provider.display_name();
  // Without keep_state_ each run starts from the initial state, and save_next_state() stores
  // nothing.
  SyncState state = keep_state_ ? load_state(*store_, integration) : SyncState::initial(integration);
  record.set_message("Discovering " + name + " items...");
  auto discovered = provider.discover(state, token);
  if (!discovered.ok()) return stage_failure(std::move(discovered).error(), token);
  if (token.is_cancelled()) return PipelineError(PipelineError::Cancelled{}).to_error();
  DiscoveryResult& discovery = *discovered;
  // What discovery had to leave out failed, and the run says so.
  record.failed += discovery.skipped.size();
  for (const std::string& named : discovery.failures) record.name_failure(named);

  // New and modified items are downloaded as one list. They are copied rather than moved because
  // the provider gets the whole discovery again when it works out its next state.
  std::vector<DiscoveredItem> list = discovery.new_items;
  list.insert(list.end(), discovery.modified_items.begin(), discovery.modified_items.end());
  logger::info(kModule, fmt::format("Discovered {} items to sync ({} new, {} updates, {} deletes, {} unchanged, {} skipped)",
                                    list.size(), discovery.new_items.size(), discovery.modified_items.size(),
                                    discovery.deleted_items.size(), discovery.unchanged_count,
                                    discovery.skipped.size()));
  record.set_message(discovery.skipped.empty()
                         ? fmt::format("Found {} items to sync", list.size())
                         : fmt::format("Found {} items ({} skipped due to errors)", list.size(), discovery.skipped.size()));
  if (list.empty() && discovery.deleted_items.empty()) {
    record.set_message("No changes to sync");
    // A full listing without changes still keeps its new delta link, or
    // the next round starts over (or from a link the service refused).
    if (discovery.full_listing) save_next_state(provider, state, discovery);
    return SyncOutcome{};
  }

  SyncOutcome out;
  if (!list.empty()) {
    record.total = list.size();
    record.set_message(fmt::format("Downloading {} items...", list.size()));
    auto downloaded = provider.download(list, record, token);
    if (!downloaded.ok()) return stage_failure(std::move(downloaded).error(), token);
    if (token.is_cancelled()) return PipelineError(PipelineError::Cancelled{}).to_error();
    record.set_message(fmt::format("Storing {} items...", downloaded->size()));
    Stage stored = store_items(std::move(*downloaded), token);
    // The return here skips the deletions and the saving of the state.
    if (!stored.ok()) return stored;
    out.synced = stored->synced;
    out.store_failures = std::move(stored->store_failures);
  }

  if (!discovery.deleted_items.empty()) {
    record.set_message(fmt::format("Deleting {} items...", discovery.deleted_items.size()));
    const SourceType source = source_type_of(integration);
    auto storage = storage_for(source);
    for (const DiscoveredItem& item : discovery.deleted_items) {
      if (token.is_cancelled()) break;
      // The index rows go before the item itself. A failure of either step is logged and the next
      // item follows; `deleted` counts the items whose hard delete succeeded. Without a storage
      // for the source just the index rows are cleared.
      auto cleared = embeddings_v2::delete_content_index_rows(*store_, item.key, embeddings_v2::source_type_name(source));
      if (!cleared.ok())
        logger::warn(kModule, fmt::format("Failed to clear embeddings for {}: {}", item.key, cleared.error().message()));
      if (!storage) continue;
      auto gone = storage->hard_delete(item.key);
      if (!gone.ok())
        logger::warn(kModule, fmt::format("Failed to hard delete {}: {}", item.key, gone.error().message()));
      else
        ++out.deleted;
    }
    if (out.deleted > 0)
      logger::info(kModule, fmt::format("Hard deleted {} items for {}", out.deleted, short_name(integration)));
  }

  save_next_state(provider, state, discovery);
  return out;
}

void PipelineCoordinator::save_next_state(SyncProvider& provider, const SyncState& state,
                                          const DiscoveryResult& discovery) {
  // The provider is asked for its next state even when nothing is kept. A failed save is logged
  // without failing the run, so the next run starts from the state saved before.
  SyncState next = provider.next_sync_state(state, discovery);
  if (keep_state_) {
    auto saved = save_state(*store_, next);
    if (!saved.ok()) logger::warn(kModule, "Failed to save sync state: " + saved.error().message());
  }
}

PipelineCoordinator::Stage PipelineCoordinator::store_items(std::vector<std::unique_ptr<SyncItem>> items,
                                                            const core::CancellationToken& token) {
  auto shared = std::make_shared<std::vector<std::unique_ptr<SyncItem>>>(std::move(items));
  // A cancelled run stops waiting while the storing may go on: the task
  // holds what it uses.
  auto task = pool_.spawn_blocking([storages = storages_, shared]() -> core::Result<SyncOutcome> {
    std::map<SourceType, std::vector<std::unique_ptr<SyncItem>>> groups;
    // Groups the items by source because each storage takes items of its own source. Items of one
    // source keep their download order, and the shared vector is left holding null pointers.
    for (auto& item : *shared) groups[item->source_type()].push_back(std::move(item));
    SyncOutcome out;
    for (auto& [source, group] : groups) {
      auto found = storages.find(source);
      if (found == storages.end()) continue;  // "No backend for {}": dropped like the other failures
      const auto& storage = found->second;
      BatchUpsertResult r = storage->upsert_batch(group);
      out.synced += r.without_local_id.size() + r.with_local_id.size();
      // A refused row (a full disk, a damaged table) is a failure of the run, not a silent drop.
      for (const UpsertFailure& f : r.failures) {
        logger::error(kModule, fmt::format("Failed to store {}: {}", f.key, f.message));
        out.store_failures.push_back(f.key + ": " + f.message);
      }
    }
    return out;
  });
  // When the token ends the wait, stage_failure() reports a cancelled run and the task's own
  // result is not read.
  auto stored = task.wait(token);
  if (!stored.ok()) return stage_failure(std::move(stored).error(), token);
  return std::move(stored).value();
}

// Makes at most four attempts, waiting 200, 400 and 800 ms between them. A record that still fails
// with a Retry error is not marked, so its row stays pending for a later run. The attempt must not
// hold the index write mutex when it returns, because marking an error takes it.
core::Status PipelineCoordinator::with_retries(const PendingEmbedding& job, const core::CancellationToken& token,
                                               const std::function<core::Status()>& attempt) {
  auto storage = storage_for(job.source_type);
  for (int retries = 0;; ++retries) {
    core::Status st = attempt();
    if (st.ok()) return st;
    switch (classify(st.error())) {
      case Outcome::Mark:
        if (storage) {
          // The mark is a write of its own outside the attempt's transaction, so it takes its turn
          // with the other index writers. A failed mark is logged, and the attempt's error is
          // returned either way.
          std::lock_guard writing(embeddings::index_write_mutex());
          logger::warn_unless_ok(kModule, storage->mark_embedding_error(job.local_id, st.error().message()),
                                 fmt::format("mark the embedding error of item {}", job.local_id));
        }
        return st;
      case Outcome::Fail:
        return st;
      case Outcome::Retry:
        if (retries >= 3) return st;
        // A cancellation during the wait returns the last attempt's error, not a cancellation
        // error.
        if (!core::sleep_for(clock_, std::chrono::milliseconds(100 << (retries + 1)), token).ok()) return st;
        break;
    }
  }
}

namespace {

// Runs `write` with the item's embedded flag set in its transaction when the
// writer takes the hook, else after it. Each attempt has its own record: an
// abandoned one may still run.
core::Status write_and_mark(const std::shared_ptr<ItemStorage>& storage, const PendingEmbedding& job,
                            const std::function<core::Status(const PendingEmbedding&)>& write) {
  auto marked = std::make_shared<std::atomic<bool>>(false);
  // Works on a copy, since the caller's record is const and the hook belongs to this attempt
  // alone. The hook shares ownership of the storage and the mark, so both are still there if it
  // runs after this function has returned.
  PendingEmbedding attempt = job;
  if (storage)
    attempt.on_written = [storage, marked, id = job.local_id](const store::Executor& db) {
      marked->store(storage->mark_embedded_by_id_on(db, id));
    };
  core::Status st = write(attempt);
  // The mark is still false when the writer never called the hook or when the storage could not
  // set the flag in that transaction.
  if (st.ok() && storage && !marked->load()) {
    std::lock_guard writing(embeddings::index_write_mutex());
    // The rows are written; a flag left unset only embeds the item again.
    logger::warn_unless_ok(kModule, storage->mark_embedded_by_id(job.local_id),
                           fmt::format("mark item {} embedded", job.local_id));
  }
  return st;
}

// The phase's one summary line when records failed, with the first errors.
void log_phase_failures(std::uint64_t processed, std::uint64_t failed, const std::vector<std::string>& errors) {
  if (errors.empty()) return;
  std::string first;
  // Dumping each text as JSON puts it in quotes and escapes line breaks, so the summary stays on
  // one line. The first three errors are shown, and the `failed` count gives the full number.
  for (std::size_t i = 0; i < errors.size() && i < 3; ++i) first += (i ? ", " : "") + nlohmann::json(errors[i]).dump();
  logger::error(kModule,
                fmt::format("Embedding phase: {} processed, {} failed. First errors: [{}]", processed, failed, first));
}

}  // namespace

// Goes through write_and_mark() inside the retries, so a retried record gets a new mark and hook
// each time.
core::Status PipelineCoordinator::embed_one(const PendingEmbedding& job, const core::CancellationToken& token) {
  auto storage = storage_for(job.source_type);
  return with_retries(job, token, [&] {
    return write_and_mark(storage, job, [&](const PendingEmbedding& attempt) { return embed_(attempt, token); });
  });
}

std::uint64_t PipelineCoordinator::embed_all(const std::vector<PendingEmbedding>& work, PipelineProgress& record,
                                             const core::CancellationToken& token) {
  // The staged way needs both halves; with either one unset, each record goes through embed_ as a
  // single job.
  if (staged_.prepare && staged_.write) return embed_all_staged(work, record, token);
  struct Stats {
    core::Mutex mu;
    std::uint64_t processed VELMOR_GUARDED_BY(mu) = 0;
    std::uint64_t failed VELMOR_GUARDED_BY(mu) = 0;
    std::uint64_t finished VELMOR_GUARDED_BY(mu) = 0;
    std::vector<std::string> errors VELMOR_GUARDED_BY(mu);
  };
  auto stats = std::make_shared<Stats>();
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  const std::size_t total = work.size();
  std::vector<core::TaskHandle<int>> workers;
  const std::size_t n = std::min(config_.embedding_workers, total);
  for (std::size_t w = 0; w < n; ++w) {
    // The workers use this function's work list, record, token and total by reference, which holds
    // because the function waits for all of them before it returns. The shared counter gives each
    // index to one worker, so no record is embedded twice in a pass.
    workers.push_back(pool_.spawn_blocking([&, stats, next]() -> int {
      for (std::size_t i = next->fetch_add(1); i < total; i = next->fetch_add(1)) {
        const PendingEmbedding& job = work[i];
        // Cancelled records are passed over but still counted as handled, so the progress moves on
        // while the workers run out of indexes.
        if (token.is_cancelled()) {
          record.current += 1;
          continue;
        }
        const std::string name = job_name(job.key);
        const auto t0 = clock_.now();
        core::Status st = embed_one(job, token);
        const std::uint64_t ms = ms_since(clock_, t0);
        // The line is written after the counts' lock: the other workers do
        // not wait for the log file.
        std::uint64_t finished = 0;
        std::string failure;
        {
          std::lock_guard g(stats->mu);
          finished = ++stats->finished;
          if (st.ok()) {
            ++stats->processed;
          } else {
            ++stats->failed;
            failure = fmt::format("Failed {} after {}ms: {}", name, ms, st.error().message());
            stats->errors.push_back(failure);
          }
        }
        if (st.ok())
          logger::info("embedding_worker", fmt::format("Embedded {} in {}ms ({}/{})", name, ms, finished, total));
        else
          logger::error("embedding_worker", failure);
        record.advance(name);
      }
      return 0;
    }));
  }
  for (auto& h : workers) (void)h.wait();
  if (token.is_cancelled()) record.finish(PipelinePhase::Cancelled);
  std::lock_guard done(stats->mu);  // the workers are done: uncontended
  log_phase_failures(stats->processed, stats->failed, stats->errors);
  return stats->processed;
}

// Workers prepare records and send them through a queue to this thread, which does the grouped
// writes. Returns how many records were stored; preparation failures travel through the same
// queue, so they are counted and logged here too.
std::uint64_t PipelineCoordinator::embed_all_staged(const std::vector<PendingEmbedding>& work,
                                                    PipelineProgress& record, const core::CancellationToken& token) {
  struct Ready {
    std::size_t index = 0;
    core::Clock::time_point started{};
    // A Result must hold something from the start. The worker replaces this error with the outcome
    // of the preparation before it sends the record.
    core::Result<PreparedEmbedding> made = core::Error("not prepared");
  };
  const std::size_t total = work.size();
  // Never more workers than records. The queue holds the larger of twice this number and the write
  // group: 4 workers give 16 places, 12 workers give 24.
  const std::size_t n = std::min(config_.embedding_workers, total);
  if (n == 0) return 0;  // no worker would ever close the queue
  // Room for a whole write group ahead of the writer: the workers go on
  // through a slow commit, and the records kept are little memory.
  core::Channel<Ready> ready(std::max<std::size_t>(2 * n, kWriteGroup));
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> running{n};
  std::vector<core::TaskHandle<int>> workers;
  for (std::size_t w = 0; w < n; ++w) {
    workers.push_back(pool_.spawn_blocking([&]() -> int {
      // The last worker out closes the queue, even when one throws.
      struct Leave {
        std::atomic<std::size_t>& running;
        core::Channel<Ready>& ready;
        ~Leave() {
          // fetch_sub returns the value before the subtraction, so 1 means that no other worker is
          // left. Closing the queue earlier would lose records still being prepared; never closing
          // it would leave the writer waiting for good.
          if (running.fetch_sub(1) == 1) ready.close();
        }
      } leave{running, ready};
      for (std::size_t i = next.fetch_add(1); i < total; i = next.fetch_add(1)) {
        // These records are counted here and not sent, so the writer does not see them.
        if (token.is_cancelled()) {
          record.current += 1;
          continue;
        }
        Ready item;
        item.index = i;
        item.started = clock_.now();
        std::optional<PreparedEmbedding> made;
        // Retries of the preparation happen on the worker, and a fault of the content is marked on
        // the row from there. The writer just reports the failure afterwards.
        core::Status st = with_retries(work[i], token, [&]() -> core::Status {
          auto r = staged_.prepare(work[i], token);
          if (!r.ok()) return std::move(r).error();
          // with_retries() hands back a status without a value, so the prepared result leaves the
          // attempt through this variable. An ok status means the last attempt has set it.
          made = std::move(r).value();
          return core::ok();
        });
        if (st.ok()) item.made = std::move(*made);
        else item.made = std::move(st).error();
        // The writer takes every item until the queue is closed.
        (void)ready.send(std::move(item));
      }
      return 0;
    }));
  }

  // This thread writes while the workers go on: the records ready when it
  // comes back go in one transaction, so a slow commit (or the full-text
  // index's merge after each one) is paid once for them all. A group that
  // fails is written again record by record, each with its own retries.
  std::uint64_t processed = 0, failed = 0, finished = 0;
  // This list and the counters above need no lock, because the workers reach this thread through
  // the queue alone.
  std::vector<std::string> errors;
  // Reports one record's end. Its time runs from the start of the preparation, so it includes the
  // wait in the queue and the write.
  auto finish = [&](const Ready& got, const core::Status& st) {
    const PendingEmbedding& job = work[got.index];
    const std::string name = job_name(job.key);
    const std::uint64_t ms = ms_since(clock_, got.started);
    ++finished;
    if (st.ok()) {
      ++processed;
      logger::info("embedding_worker", fmt::format("Embedded {} in {}ms ({}/{})", name, ms, finished, total));
    } else {
      ++failed;
      errors.push_back(fmt::format("Failed {} after {}ms: {}", name, ms, st.error().message()));
      logger::error("embedding_worker", errors.back());
    }
    record.advance(name);
  };
  auto write_alone = [&](const Ready& got) {
    const PendingEmbedding& job = work[got.index];
    if (token.is_cancelled()) {
      record.current += 1;
      return;
    }
    // The worker has already used up the retries for this record, so it is reported without
    // another attempt.
    if (!got.made.ok()) return finish(got, got.made.error());
    auto storage = storage_for(job.source_type);
    const PreparedEmbedding& made = *got.made;
    finish(got, with_retries(job, token, [&] {
             return write_and_mark(storage, job,
                                   [&](const PendingEmbedding& attempt) { return staged_.write(attempt, made); });
           }));
  };
  std::vector<Ready> group;
  // Receives without the run's token on purpose: after a cancellation the queue must still be
  // emptied, or workers could wait for a free place in it and never finish. The loop ends when the
  // queue is closed and empty.
  for (core::Received<Ready> got = ready.recv(core::CancellationToken::none()); got.ok();
       got = ready.recv(core::CancellationToken::none())) {
    group.clear();
    group.push_back(std::move(*got));
    // Takes what is ready now without waiting for more, so a lone record is written at once, and a
    // slow commit lets the next group grow to at most 16.
    while (group.size() < kWriteGroup) {
      auto more = ready.try_recv();
      if (!more.ok()) break;
      group.push_back(std::move(*more));
    }
    if (token.is_cancelled()) {
      record.current += group.size();
      continue;
    }
    // Records that failed to prepare, and a group of one, go alone.
    std::vector<const Ready*> together;
    for (const Ready& r : group)
      if (r.made.ok()) together.push_back(&r);
    // Sends the whole group, including the records that failed to prepare, through write_alone(),
    // which handles both kinds.
    if (together.size() < 2 || !staged_.write_together) {
      for (const Ready& r : group) write_alone(r);
      continue;
    }
    std::vector<PendingEmbedding> jobs;
    jobs.reserve(together.size());
    std::vector<std::shared_ptr<std::atomic<bool>>> marks;
    std::vector<std::pair<const PendingEmbedding*, const PreparedEmbedding*>> items;
    for (const Ready* r : together) {
      // The records are copied so that each can carry its own hook while `work` stays unchanged.
      jobs.push_back(work[r->index]);
      marks.push_back(std::make_shared<std::atomic<bool>>(false));
      if (auto storage = storage_for(jobs.back().source_type))
        jobs.back().on_written = [storage, mark = marks.back(), id = jobs.back().local_id](const store::Executor& db) {
          mark->store(storage->mark_embedded_by_id_on(db, id));
        };
    }
    // The addresses are taken in a second loop, once `jobs` has stopped growing, since a vector
    // that reallocates would leave earlier pointers dangling.
    for (std::size_t k = 0; k < together.size(); ++k) items.emplace_back(&jobs[k], &*together[k]->made);
    // The marks of a failed group are dropped with it: a hook may have set one in a transaction
    // that did not commit. write_alone() makes new ones for each attempt.
    if (!staged_.write_together(items).ok()) {
      for (const Ready& r : group) write_alone(r);
      continue;
    }
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      auto storage = storage_for(jobs[k].source_type);
      if (storage && !marks[k]->load()) {
        std::lock_guard writing(embeddings::index_write_mutex());
        // The rows are written; a flag left unset only embeds the item again.
        logger::warn_unless_ok(kModule, storage->mark_embedded_by_id(jobs[k].local_id),
                               fmt::format("mark item {} embedded", jobs[k].local_id));
      }
    }
    // Reports the records in the order they left the queue, including those that failed to prepare
    // and so took no part in the joint write.
    for (const Ready& r : group) {
      if (r.made.ok()) finish(r, core::ok());
      else finish(r, r.made.error());
    }
  }
  // The queue closes while the last worker is still leaving its task, so its end does not mean
  // that all tasks are over. They use this function's locals and must be waited for before it
  // returns.
  for (auto& h : workers) (void)h.wait();
  if (token.is_cancelled()) record.finish(PipelinePhase::Cancelled);
  log_phase_failures(processed, failed, errors);
  return processed;
}

}  // namespace velmor::pipeline
