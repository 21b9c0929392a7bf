#pragma once
// The pool of loaded embedding-model instances. Requests go round-robin by
// ticket (to another free instance while the ticket's one is busy); each
// instance embeds one request at a time under its own lock, on the caller's
// thread when the instance is free and its model can be stopped, else on the
// blocking pool. The query helper always uses instance 0.

#include "core/cancellation.h"
#include "core/mutex.h"
#include "core/result.h"
#include "core/task_pool.h"
#include "embeddings/text_embedding_model.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmor::embeddings {

// Texts per runner batch.
inline constexpr std::size_t kRunnerBatchSize = 32;
// Memory logged per loaded instance, in MB.
inline constexpr std::size_t kInstanceMegabytes = 500;

class EmbeddingsManager {
 public:
  EmbeddingsManager(std::vector<std::unique_ptr<EmbeddingModel>> instances,
                    core::TaskPool& pool = core::default_task_pool());

  std::size_t size() const { return instances_.size(); }
  // Requests handed out so far.
  std::uint64_t tickets() const { return counter_.load(); }

  // One normalised vector per text, in order, from instance ticket mod N.
  // With a token, a cancellation ends the call at once with "Embedding
  // cancelled": a model that can be stopped is stopped, any other finishes
  // its run in the background.
  core::Result<std::vector<std::vector<float>>> embed_texts_pooled(
      const std::vector<std::string>& texts, const core::CancellationToken* token = nullptr);

  // "query: " + query on instance 0, normalised.
  core::Result<std::vector<float>> generate_query_embedding_blocking(const std::string& query);

 private:
  struct Instance {
    core::Mutex mu;
    bool stoppable = false;
    std::unique_ptr<EmbeddingModel> model VELMOR_GUARDED_BY(mu);
  };
  // On instance `index`, or with `any_free` on another free one while it is busy.
  core::Result<std::vector<std::vector<float>>> run_on(std::size_t index, std::vector<std::string> texts,
                                                       const core::CancellationToken* token, bool any_free);

  std::vector<std::shared_ptr<Instance>> instances_;
  std::atomic<std::uint64_t> counter_{0};
  core::TaskPool* pool_;
};

// Each element divided by the vector's length; an all-zero (or empty)
// vector stays as it is.
std::vector<float> l2_normalize(std::vector<float> v);

// The operator threads of instance `index` of `count` on `cpus` CPUs: the
// CPUs shared out, the first instances taking one more each while some are
// left over, so that together they use every CPU and never more (at least 1).
int intra_threads_of(std::size_t index, std::size_t count, std::size_t cpus);

// Model files smaller than this are small models: a run's operators take
// microseconds, less than waking another thread for them costs, so such a
// model runs on its caller's thread alone and the instances side by side
// share out the CPUs instead.
inline constexpr std::uintmax_t kSmallModelBytes = std::uintmax_t{32} << 20;

// How the runner of instance `index` of `count` on `cpus` CPUs runs, for a
// model file of `model_bytes`: a small model on the caller's thread only;
// else alone, on threads of its own over every CPU, spinning; with others, on
// the runtime's shared pool, so that whichever instances are running use all
// the CPUs between them (round-robin gives each the same share of the
// batches, so a fixed split would leave the instance with fewer threads
// setting the pace).
RunnerOptions runner_options_of(std::size_t index, std::size_t count, std::size_t cpus, std::uintmax_t model_bytes);

// The size of the model file, for runner_options_of; the largest value when
// it cannot be read.
std::uintmax_t model_file_bytes(const ModelPaths& paths);

// Loads instance `index` of `count` from the cache folder.
using InstanceLoader =
    std::function<core::Result<std::unique_ptr<EmbeddingModel>>(const std::filesystem::path& cache_dir,
                                                                std::size_t index, std::size_t count)>;

struct PoolSettings {
  // Empty: the data directory's "fastembed_cache".
  std::filesystem::path cache_dir;
  std::string repo_id = std::string(kDefaultModelRepo);
  // Empty: the ONNX runner over the hub layout's files, with the cores
  // shared out between the instances.
  InstanceLoader loader;
  core::TaskPool* pool = nullptr;
  // The CPUs the instances share; 0: those this process may use.
  std::size_t cpus = 0;
};

// Builds a pool of `count` instances (at least 1) from the files already in
// the cache; it never downloads. Fails with "Failed to get app data
// directory", "Failed to create fastembed cache directory" or "Failed to
// initialize embedding model instance {}" around the cause.
core::Result<std::shared_ptr<EmbeddingsManager>> init_embedding_model_pool(std::size_t count,
                                                                           const PoolSettings& settings = {});

}  // namespace velmor::embeddings
