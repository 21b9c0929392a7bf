#pragma once
// The embedding-model runner: tokenizes, runs the ONNX model and mean-pools
// `last_hidden_state` over the attention mask into one vector per text.

#include "core/cancellation.h"
#include "core/result.h"
#include "embeddings/model_cache.h"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmor::embeddings {

class OnnxRuntime;
class OnnxSession;
class UnigramTokenizer;

// What the pool runs: one loaded model, used by one caller at a time.
class EmbeddingModel {
 public:
  virtual ~EmbeddingModel() = default;
  // One vector per text, in order; texts go to the model at most
  // `batch_size` at a time.
  virtual core::Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts,
                                                              std::size_t batch_size) = 0;
  // True when embed_or_stop ends soon after `stop` is cancelled; the pool
  // then runs the model on the caller's own thread.
  virtual bool stoppable() const { return false; }
  // embed, ended early with a Cancelled error when `stop` is cancelled.
  virtual core::Result<std::vector<std::vector<float>>> embed_or_stop(const std::vector<std::string>& texts,
                                                                      std::size_t batch_size,
                                                                      const core::CancellationToken& stop) {
    (void)stop;
    return embed(texts, batch_size);
  }
};

inline constexpr std::size_t kMaxInputTokens = 512;

struct RunnerOptions {
  std::size_t max_length = kMaxInputTokens;
  int intra_threads = 1;
  // Off when other instances share the CPUs: their idle threads then sleep.
  bool spin = true;
  // On the runtime's shared pool instead of threads of its own; then
  // `intra_threads` and `spin` have no effect (the shared pool never spins).
  bool shared_pool = false;
};

class OnnxEmbeddingModel final : public EmbeddingModel {
 public:
  // Loads the model and tokenizer. The model must take `input_ids` and
  // `attention_mask` (and may take `token_type_ids`) and answer
  // `last_hidden_state`; any other input is a load error.
  static core::Result<std::unique_ptr<OnnxEmbeddingModel>> load(std::shared_ptr<OnnxRuntime> runtime,
                                                                const ModelPaths& paths, RunnerOptions options);
  ~OnnxEmbeddingModel() override;

  core::Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts,
                                                      std::size_t batch_size) override;
  bool stoppable() const override { return true; }
  core::Result<std::vector<std::vector<float>>> embed_or_stop(const std::vector<std::string>& texts,
                                                              std::size_t batch_size,
                                                              const core::CancellationToken& stop) override;

  // The token ids the model receives for `text` (with special tokens, cut).
  std::vector<std::int64_t> token_ids(const std::string& text) const;

 private:
  OnnxEmbeddingModel() = default;
  core::Result<std::vector<std::vector<float>>> run_batch(const std::vector<std::vector<std::int64_t>>& ids,
                                                          const core::CancellationToken& stop);

  std::unique_ptr<UnigramTokenizer> tokenizer_;
  std::unique_ptr<OnnxSession> session_;
  bool token_types_ = false;
  RunnerOptions options_;
};

// Token slots (rows times the longest row, padding included) one run of the
// runner may hold: a long text then runs alone, unpadded, and a run's
// activations stay small enough for the CPU's caches, while short texts
// still share a run.
inline constexpr std::size_t kBatchTokenSlots = 512;

// The runs of `ids` in order as [from, to) ranges: each at most `max_rows`
// texts, and one more text joins a run only while the run stays within
// kBatchTokenSlots (a single text always runs).
std::vector<std::pair<std::size_t, std::size_t>> runner_batches(const std::vector<std::vector<std::int64_t>>& ids,
                                                                std::size_t max_rows);

// Mean of the rows of `hidden` ([seq, width] of one text) whose mask is 1.
std::vector<float> mean_pool(const float* hidden, std::size_t seq, std::size_t width,
                             const std::vector<std::int64_t>& mask);

}  // namespace velmor::embeddings
