#pragma once
// One query over the unified index: keyword and vector candidates, fused,
// reranked by the current model, titled, with a report of every stage.

#include "core/result.h"
#include "core/task_pool.h"
#include "embeddings/embedding_generator.h"
#include "llm_client/llm_client.h"
#include "search/search_pipeline.h"
#include "search/vector_storage.h"
#include "store/sqlite/store.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor::search {

class LlmReranker;

struct SearchOutcome {
  std::vector<SearchResult> results;
  SearchPipelineMetadata metadata;
};

class HybridSearch {
 public:
  // `reranker` may be null: the fused order is then cut to the limit. With
  // `memory`, the vector stage scans it whenever it can answer.
  HybridSearch(store::Store store, std::shared_ptr<embeddings::EmbeddingGenerator> generator,
               std::shared_ptr<LlmReranker> reranker, core::TaskPool& pool = core::default_task_pool(),
               std::shared_ptr<InMemoryVectors> memory = nullptr);

  core::Result<SearchOutcome> search(const std::string& query,
                                     const std::optional<std::vector<SourceType>>& source_types, std::size_t limit,
                                     StageObserver observer = nullptr) const;

  // As search; a given client reranks in place of the current model.
  core::Result<SearchOutcome> search_for_services(const std::string& query, const std::vector<SourceType>& source_types,
                                                  std::size_t limit, llm_client::LlmClientPtr client) const;

  const store::Store& store() const { return store_; }
  // For callers that run a vector-only query of their own.
  const std::shared_ptr<embeddings::EmbeddingGenerator>& generator() const { return generator_; }
  const UnifiedVectorStorage& vectors() const { return *vectors_; }

 private:
  core::Result<SearchOutcome> run(const std::string& query, const std::optional<std::vector<SourceType>>& source_types,
                                  std::size_t limit, StageObserver observer,
                                  std::shared_ptr<LlmReranker> reranker) const;

  store::Store store_;
  std::shared_ptr<UnifiedVectorStorage> vectors_;
  std::shared_ptr<embeddings::EmbeddingGenerator> generator_;
  std::shared_ptr<LlmReranker> reranker_;
  core::TaskPool* pool_;
};

}  // namespace velmor::search
