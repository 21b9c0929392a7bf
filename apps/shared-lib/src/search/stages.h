#pragma once
// The three stages of a hybrid search: retrieval, rank fusion, reranking.

#include "core/task_pool.h"
#include "embeddings/embedding_generator.h"
#include "search/search_pipeline.h"
#include "search/vector_storage.h"
#include "store/sqlite/store.h"

#include <memory>
#include <string>

namespace velmor::search {

class LlmReranker;

// What fusion keeps, and the candidates each retrieval list brings it
// whatever the caller's limit; the limit cuts only the final list.
inline constexpr std::size_t kFusionTopN = 50;
inline constexpr std::size_t kCandidatePool = kFusionTopN;

// The key fusion groups candidates by: one per content item and source.
std::string fusion_key(SourceType source, const std::string& content_id);

// A chunk text of at most 600 characters, else its first 600 and "...".
std::string cut_content(const std::string& text);

// Keyword and vector candidates, queried at once on two connections. A
// failure of either costs only its own list.
class RetrievalStage final : public SearchStage {
 public:
  RetrievalStage(store::Store store, std::shared_ptr<UnifiedVectorStorage> vectors,
                 std::shared_ptr<embeddings::EmbeddingGenerator> generator, core::TaskPool& pool)
      : store_(std::move(store)), vectors_(std::move(vectors)), generator_(std::move(generator)), pool_(&pool) {}
  std::string name() const override { return "Retrieval"; }
  core::Status execute(SearchContext& context) override;

 private:
  store::Store store_;
  std::shared_ptr<UnifiedVectorStorage> vectors_;
  std::shared_ptr<embeddings::EmbeddingGenerator> generator_;
  core::TaskPool* pool_;
};

// Reciprocal rank fusion of the two candidate lists, per content item.
class RrfStage final : public SearchStage {
 public:
  explicit RrfStage(std::size_t top_n = kFusionTopN, float k = 60.0f) : top_n_(top_n), k_(k) {}
  std::string name() const override { return "RRF"; }
  core::Status execute(SearchContext& context) override;

 private:
  std::size_t top_n_;
  float k_;
};

// Lets the current model reorder the fused list; keeps the fused order
// whenever the model cannot help. Cuts to the limit.
class RerankerStage final : public SearchStage {
 public:
  explicit RerankerStage(std::shared_ptr<LlmReranker> reranker) : reranker_(std::move(reranker)) {}
  std::string name() const override { return "Reranker"; }
  core::Status execute(SearchContext& context) override;

 private:
  std::shared_ptr<LlmReranker> reranker_;
};

}  // namespace velmor::search
