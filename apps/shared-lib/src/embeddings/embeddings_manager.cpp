/*
 * Turns batches of texts into unit-length vectors on a pool of loaded model instances.
 * init_embedding_model_pool settles the CPU count, the cache folder and the loader, loads the
 * instances one after another and hands them to the manager. Both embedding calls pass through
 * run_on, which either runs the model on the calling thread under the instance's lock or gives the
 * batch to the task pool and waits. A shared ticket counter picks the starting instance for
 * batches, while queries stay on instance 0. The sizing helpers decide how many threads each
 * instance may use.
 */
#include "embeddings/embeddings_manager.h"
#include "core/paths.h"

#include "core/cpus.h"
#include "embeddings/onnx_runtime.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace velmor::embeddings {

namespace {
constexpr std::string_view kModule = "embeddings";
}

// For {3, 4} the sum of squares is 25 and the length 5, giving {0.6, 0.8}. The test on the sum
// prevents a division by zero, and a NaN sum fails it too, leaving the vector unchanged.
std::vector<float> l2_normalize(std::vector<float> v) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  if (s > 0.0f) {
    const float len = std::sqrt(s);
    for (float& x : v) x /= len;
  }
  return v;
}

EmbeddingsManager::EmbeddingsManager(std::vector<std::unique_ptr<EmbeddingModel>> instances, core::TaskPool& pool)
    : pool_(&pool) {
  // The stoppable flag is read before the model is moved away and kept beside the lock, so run_on
  // can test it without locking. Each pointer must be non-null.
  for (auto& m : instances) {
    auto slot = std::make_shared<Instance>();
    slot->stoppable = m->stoppable();
    slot->model = std::move(m);
    instances_.push_back(std::move(slot));
  }
}

core::Result<std::vector<std::vector<float>>> EmbeddingsManager::run_on(std::size_t index,
                                                                        std::vector<std::string> texts,
                                                                        const core::CancellationToken* token,
                                                                        bool any_free) {
  // This copy is captured by the pool task below, so the instance outlives a caller whose wait was
  // cancelled.
  const std::shared_ptr<Instance> slot = instances_.at(index);
  const core::CancellationToken& stop = token ? *token : core::CancellationToken::none();
  auto cancelled = [] { return core::Error("Embedding cancelled", core::ErrorKind::Cancelled); };
  core::Result<std::vector<std::vector<float>>> result = std::vector<std::vector<float>>{};
  // A free instance whose run a cancel ends runs on the caller's thread: the
  // hop to a pool thread and back cost more than a small batch. A busy one,
  // or a model that cannot be stopped, is waited for on the pool, where a
  // cancel ends the wait at once. While the ticket's instance is busy another
  // free one takes the call: batches differ in size, so callers drift out of
  // step and would otherwise queue behind one instance while another idles.
  bool ran_here = false;
  // With three instances and index 2 the order tried is 2, 0, 1. Without any_free the loop looks
  // at the given index alone.
  for (std::size_t k = 0; !ran_here && k < (any_free ? instances_.size() : 1); ++k) {
    Instance& in = *instances_[(index + k) % instances_.size()];
    if (!in.stoppable || !in.mu.try_lock()) continue;
    // Takes over the lock that try_lock obtained, so the early returns below release it too.
    std::lock_guard lock(in.mu, std::adopt_lock);
    ran_here = true;
    if (stop.is_cancelled()) return cancelled();
    result = in.model->embed_or_stop(texts, kRunnerBatchSize, stop);
    if (!result.ok()) {
      // An error seen after a cancel is reported as the cancel, whatever text the model gave.
      if (stop.is_cancelled()) return cancelled();
      return std::move(result).error().context("Failed to generate embeddings");
    }
  }
  if (!ran_here) {
    // The fallback queues for the ticket's own instance, not for whichever frees first. The texts
    // can be moved because no run on this thread has used them.
    auto handle = pool_->spawn_blocking(
        [slot, texts = std::move(texts), stop]() -> core::Result<std::vector<std::vector<float>>> {
          std::lock_guard lock(slot->mu);
          auto vectors = slot->model->embed_or_stop(texts, kRunnerBatchSize, stop);
          if (!vectors.ok()) return std::move(vectors).error().context("Failed to generate embeddings");
          return vectors;
        });
    result = handle.wait(stop);
    if (!result.ok()) {
      // A Cancelled error that did not come from the caller's own token passes through unchanged.
      if (result.error().is(core::ErrorKind::Cancelled) && stop.is_cancelled()) return cancelled();
      return std::move(result).error();
    }
  }
  for (auto& v : *result) v = l2_normalize(std::move(v));
  return result;
}

core::Result<std::vector<std::vector<float>>> EmbeddingsManager::embed_texts_pooled(
    const std::vector<std::string>& texts, const core::CancellationToken* token) {
  // The atomic step gives concurrent callers different tickets: ticket 7 of 3 instances starts at
  // instance 1. The remainder needs a pool that is not empty.
  const std::uint64_t ticket = counter_.fetch_add(1);
  return run_on(static_cast<std::size_t>(ticket % instances_.size()), texts, token, true);
}

core::Result<std::vector<float>> EmbeddingsManager::generate_query_embedding_blocking(const std::string& query) {
  VELMOR_ASSIGN_OR_RETURN(auto vectors, run_on(0, {"query: " + query}, nullptr, false));
  if (vectors.empty()) return core::Error("No embedding generated for query");
  return std::move(vectors.front());
}

std::uintmax_t model_file_bytes(const ModelPaths& paths) {
  std::error_code ec;
  const std::uintmax_t bytes = std::filesystem::file_size(paths.model, ec);
  // Unknown: treated as a large model, which runs as it always did.
  return ec ? std::numeric_limits<std::uintmax_t>::max() : bytes;
}

// 8 CPUs over 3 instances give 3, 3 and 2 threads. With more instances than CPUs the share can be
// 0, which is raised to 1.
int intra_threads_of(std::size_t index, std::size_t count, std::size_t cpus) {
  count = std::max<std::size_t>(count, 1);
  const std::size_t share = cpus / count + (index < cpus % count ? 1 : 0);
  return static_cast<int>(std::max<std::size_t>(share, 1));
}

RunnerOptions runner_options_of(std::size_t index, std::size_t count, std::size_t cpus, std::uintmax_t model_bytes) {
  RunnerOptions options;
  // An unreadable size arrives as the largest value and so takes the large-model path.
  if (model_bytes < kSmallModelBytes) {
    options.intra_threads = 1;
    options.spin = false;
    return options;
  }
  options.intra_threads = intra_threads_of(index, count, cpus);
  options.spin = count <= 1;
  options.shared_pool = count > 1;
  return options;
}

core::Result<std::shared_ptr<EmbeddingsManager>> init_embedding_model_pool(std::size_t count,
                                                                           const PoolSettings& settings) {
  // Instances and their operator threads together stay within the CPUs this
  // process may use; more only queue for the same cores.
  const std::size_t cpus = settings.cpus != 0 ? settings.cpus : core::usable_cpus();
  // A request for 8 instances on 4 CPUs becomes 4, and a request for 0 becomes 1.
  count = std::clamp<std::size_t>(count, 1, cpus);
  std::filesystem::path cache = settings.cache_dir;
  if (cache.empty()) {
    auto dir = fastembed_cache_dir();
    if (!dir.ok()) return std::move(dir).error();
    cache = *dir;
  }
  std::error_code ec;
  core::create_private_dirs(cache, ec);
  if (ec) return core::Error(ec.message(), core::ErrorKind::Io).context("Failed to create fastembed cache directory");
  logger::debug(kModule, fmt::format("Using fastembed cache: {}", cache.string()));
  const char* plural = count > 1 ? "s" : "";
  logger::info(kModule, fmt::format("Initializing embedding model pool ({} instance{})", count, plural));

  InstanceLoader loader = settings.loader;
  if (!loader) {
    const std::string repo = settings.repo_id;
    loader = [repo, cpus](const std::filesystem::path& dir, std::size_t i,
                          std::size_t n) -> core::Result<std::unique_ptr<EmbeddingModel>> {
      // The runtime is shared by the instances, while each instance opens a model session of its
      // own.
      VELMOR_ASSIGN_OR_RETURN(auto runtime, OnnxRuntime::shared());
      VELMOR_ASSIGN_OR_RETURN(ModelPaths paths, find_model_files(dir, repo));
      VELMOR_ASSIGN_OR_RETURN(auto model,
                              OnnxEmbeddingModel::load(runtime, paths, runner_options_of(i, n, cpus, model_file_bytes(paths))));
      return std::unique_ptr<EmbeddingModel>(std::move(model));
    };
  }
  std::vector<std::unique_ptr<EmbeddingModel>> instances;
  for (std::size_t i = 0; i < count; ++i) {
    // One failed load ends the build, and the instances loaded before it are destroyed with the
    // vector, so there is no partly filled pool.
    auto model = loader(cache, i, count);
    if (!model.ok())
      return std::move(model).error().context(fmt::format("Failed to initialize embedding model instance {}", i));
    instances.push_back(std::move(model).value());
  }
  logger::info(kModule, fmt::format("Embedding model pool ready: {} instance{} (~{}MB estimated)", count, plural,
                                    count * kInstanceMegabytes));
  // The manager keeps just the address of the task pool, which must therefore outlive it.
  return std::make_shared<EmbeddingsManager>(std::move(instances),
                                             settings.pool ? *settings.pool : core::default_task_pool());
}

}  // namespace velmor::embeddings
