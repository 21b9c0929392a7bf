#pragma once
// Runs one integration's indexing: sync its items into their storages,
// rebuild the files' full-text index, scan for items still needing
// embeddings and embed them. One run per integration at a time; runs of
// different integrations go on in parallel in their callers' tasks.

#include "core/cancellation.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "core/result.h"
#include "core/task_pool.h"
#include "embeddings/chunk.h"
#include "embeddings/embedding_processor.h"
#include "pipeline/item_storage.h"
#include "pipeline/pipeline_error.h"
#include "pipeline/pipeline_progress.h"
#include "pipeline/sync_provider.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

namespace velmor::store {
class Store;
}
namespace velmor::embeddings {
class EmbeddingProcessor;
class EmbeddingGenerator;
}
namespace velmor::text_extractors_v2 {
class Cl100kTokenizer;
}

namespace velmor::pipeline {

struct PipelineConfig {
  std::size_t embedding_workers = 1;
  std::size_t pending_limit = 1000;
  bool sync_enabled = true;
  bool index_enabled = true;
  bool embeddings_enabled = true;
  bool continue_on_error = true;
};

struct PipelineResult {
  std::vector<std::string> errors;
  // The parts of the source that failed while the run went on, named for
  // the user; they fail no run (the run's `items_failed` counts them).
  std::vector<std::string> failures;
  std::chrono::milliseconds duration{0};
  std::uint64_t items_synced = 0;
  std::uint64_t items_indexed = 0;
  std::uint64_t items_embedded = 0;
  std::uint64_t items_skipped = 0;
  std::uint64_t items_deleted = 0;
  std::uint64_t items_failed = 0;
};

// Embeds one pending record; the error texts are the embedding side's
// ("Database error: {}", "Empty content: cannot generate embeddings", ...).
using EmbedJob = std::function<core::Status(const PendingEmbedding&, const core::CancellationToken&)>;

// The embedding processor as the coordinator's embedder.
EmbedJob processor_embed_job(std::shared_ptr<embeddings::EmbeddingProcessor> processor);

// One record chunked and embedded, ready to be written.
using PreparedEmbedding = embeddings::PreparedEmbedding;

// An embed job in two halves, so that the rows of one record are written
// while the workers embed the next ones: `prepare` chunks and embeds,
// `write` replaces the record's rows with what `prepare` made, running
// `on_written` in the same transaction. Error texts as for EmbedJob.
struct StagedEmbed {
  std::function<core::Result<PreparedEmbedding>(const PendingEmbedding&, const core::CancellationToken&)> prepare;
  std::function<core::Status(const PendingEmbedding&, const PreparedEmbedding&)> write;
  // Optional: several records written as `write` writes each, in one
  // transaction, all or none (each record's on_written in it).
  std::function<core::Status(const std::vector<std::pair<const PendingEmbedding*, const PreparedEmbedding*>>&)>
      write_together;
};

// The processor's work split in its two halves: the same chunks, vectors,
// rows, time limit (on the chunking and embedding, 0: none) and log line.
StagedEmbed staged_embed(std::shared_ptr<store::Store> store, std::shared_ptr<embeddings::EmbeddingGenerator> generator,
                         const text_extractors_v2::Cl100kTokenizer& tokenizer, std::uint64_t timeout_ms,
                         core::Clock& clock);

using StorageRegistry = std::map<SourceType, std::shared_ptr<ItemStorage>>;

class PipelineCoordinator;

// A run's hold on its integration, taken before the run waits on anything:
// while it is held no other run of the integration can start. Dropped
// without being run, it gives the integration back.
class RunClaim {
 public:
  RunClaim(RunClaim&& other) noexcept : owner_(other.owner_), integration_(other.integration_) {
    other.owner_ = nullptr;
  }
  RunClaim& operator=(RunClaim&&) = delete;
  ~RunClaim();
  IntegrationType integration() const { return integration_; }

 private:
  friend class PipelineCoordinator;
  RunClaim(PipelineCoordinator* owner, IntegrationType integration) : owner_(owner), integration_(integration) {}
  PipelineCoordinator* owner_;
  IntegrationType integration_;
};

class PipelineCoordinator {
 public:
  // `keep_state`: sync state is loaded from and saved to the store.
  PipelineCoordinator(PipelineConfig config, std::shared_ptr<store::Store> store, StorageRegistry storages,
                      EmbedJob embed, bool keep_state = true, core::Clock& clock = core::system_clock(),
                      core::TaskPool& pool = core::default_task_pool());

  void register_provider(std::shared_ptr<SyncProvider> provider);
  // Embeds with `staged` instead of the EmbedJob: the workers prepare, the
  // run's own thread writes. Set before the first run.
  void set_staged_embed(StagedEmbed staged) { staged_ = std::move(staged); }
  // Claims the integration, then runs it; AlreadyRunning when it is taken.
  // A failed run's error carries its PipelineError as payload
  // (PipelineError::of); a cancelled one is of kind Cancelled.
  core::Result<PipelineResult> run(IntegrationType integration);
  // None while another run holds or runs the integration. The claim makes
  // the run's cancellation token, so a cancel right after it is heard.
  std::optional<RunClaim> claim(IntegrationType integration);
  core::Result<PipelineResult> run(RunClaim claim);
  // Errors with IntegrationNotRunning when the integration has no token.
  std::optional<PipelineError> cancel(IntegrationType integration);
  bool is_running(IntegrationType integration) const;
  std::shared_ptr<PipelineProgress> progress(IntegrationType integration);
  std::shared_ptr<PipelineProgress> find_progress(IntegrationType integration) const;
  bool any_running() const;
  const PipelineConfig& config() const { return config_; }

 private:
  friend class RunClaim;
  struct SyncOutcome {
    std::uint64_t synced = 0;
    std::uint64_t deleted = 0;
    std::vector<std::string> store_failures;  // "<key>: <message>", one per item the storage refused
  };
  // A stage that failed answers a PipelineError as its payload.
  using Stage = core::Result<SyncOutcome>;

  Stage sync_stage(IntegrationType integration, SyncProvider& provider, PipelineProgress& progress,
                   const core::CancellationToken& token);
  Stage store_items(std::vector<std::unique_ptr<SyncItem>> items, const core::CancellationToken& token);
  void save_next_state(SyncProvider& provider, const SyncState& state, const DiscoveryResult& discovery);
  std::uint64_t embed_all(const std::vector<PendingEmbedding>& work, PipelineProgress& progress,
                          const core::CancellationToken& token);
  core::Status embed_one(const PendingEmbedding& job, const core::CancellationToken& token);
  std::uint64_t embed_all_staged(const std::vector<PendingEmbedding>& work, PipelineProgress& progress,
                                 const core::CancellationToken& token);
  // The retries and the error mark of one stage of a record.
  core::Status with_retries(const PendingEmbedding& job, const core::CancellationToken& token,
                            const std::function<core::Status()>& attempt);
  std::shared_ptr<ItemStorage> storage_for(SourceType source) const;
  core::CancellationToken token_for(IntegrationType integration);
  void clean_up(IntegrationType integration);
  // Gives a claim back: the claim and the token go, the record stays.
  void release(IntegrationType integration);

  PipelineConfig config_;
  std::shared_ptr<store::Store> store_;
  StorageRegistry storages_;
  EmbedJob embed_;
  StagedEmbed staged_;
  bool keep_state_;
  core::Clock& clock_;
  core::TaskPool& pool_;

  mutable core::SharedMutex providers_mu_;
  std::map<IntegrationType, std::shared_ptr<SyncProvider>> providers_ VELMOR_GUARDED_BY(providers_mu_);
  mutable core::SharedMutex progress_mu_;
  std::map<IntegrationType, std::shared_ptr<PipelineProgress>> progress_ VELMOR_GUARDED_BY(progress_mu_);
  // Integrations with a run under way; taken with the progress map's lock so
  // two runs of one integration can never both pass the start check.
  std::set<IntegrationType> claimed_ VELMOR_GUARDED_BY(progress_mu_);
  mutable core::SharedMutex tokens_mu_;
  std::map<IntegrationType, core::CancellationToken> tokens_ VELMOR_GUARDED_BY(tokens_mu_);
};

}  // namespace velmor::pipeline
