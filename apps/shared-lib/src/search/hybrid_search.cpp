/*
 * Runs a query through a three-stage pipeline of retrieval, rank fusion and reranking, and returns
 * the results with the pipeline's metadata. Both public searches end in run() and differ in which
 * reranker they pass and whether an observer can follow the stages. The store, vector storage,
 * embedding generator and default reranker are held by the object and reused across calls, while
 * the pipeline and its context are built anew for each one.
 */
#include "search/hybrid_search.h"

#include "logger/logger.h"
#include "search/llm_reranker.h"
#include "search/stages.h"

#include <fmt/format.h>

namespace velmor::search {
namespace {

// Used for the debug line alone: no filter prints as "None", which keeps it distinct from an empty
// list, "Some([])".
std::string describe(const std::optional<std::vector<SourceType>>& types) {
  if (!types) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < types->size(); ++i)
    out += (i ? ", " : "") + std::string(embeddings_v2::source_type_name((*types)[i]));
  return out + "])";
}

}  // namespace

// The store goes both to this object and to the vector storage, so it is copied rather than moved.
// The pool is kept as a bare pointer and must outlive this object.
HybridSearch::HybridSearch(store::Store store, std::shared_ptr<embeddings::EmbeddingGenerator> generator,
                           std::shared_ptr<LlmReranker> reranker, core::TaskPool& pool,
                           std::shared_ptr<InMemoryVectors> memory)
    : store_(store),
      vectors_(std::make_shared<UnifiedVectorStorage>(store, std::move(memory))),
      generator_(std::move(generator)),
      reranker_(std::move(reranker)),
      pool_(&pool) {}

core::Result<SearchOutcome> HybridSearch::search(const std::string& query,
                                                 const std::optional<std::vector<SourceType>>& source_types,
                                                 std::size_t limit, StageObserver observer) const {
  return run(query, source_types, limit, std::move(observer), reranker_);
}

core::Result<SearchOutcome> HybridSearch::search_for_services(const std::string& query,
                                                              const std::vector<SourceType>& source_types,
                                                              std::size_t limit,
                                                              llm_client::LlmClientPtr client) const {
  std::shared_ptr<LlmReranker> reranker = reranker_;
  if (client) {
    // The given client gets a slot and a reranker of its own, so reranker_ and the searches using
    // it are unaffected. With a null client the default reranker stays in use.
    auto slot = std::make_shared<llm_client::ActiveClientSlot>();
    slot->install(std::move(client));
    reranker = std::make_shared<LlmReranker>(std::move(slot));
  }
  return run(query, source_types, limit, nullptr, std::move(reranker));
}

core::Result<SearchOutcome> HybridSearch::run(const std::string& query,
                                              const std::optional<std::vector<SourceType>>& source_types,
                                              std::size_t limit, StageObserver observer,
                                              std::shared_ptr<LlmReranker> reranker) const {
  logger::debug("hybrid_search", fmt::format("Starting search: query='{}', source_types={}, limit={}", query,
                                             describe(source_types), limit));
  SearchPipeline pipeline;
  // The order matters: retrieval supplies the candidates, fusion merges them, and the reranker
  // works on the fused list.
  pipeline.add_stage(std::make_unique<RetrievalStage>(store_, vectors_, generator_, *pool_))
      .add_stage(std::make_unique<RrfStage>(kFusionTopN, 60.0f))
      .add_stage(std::make_unique<RerankerStage>(std::move(reranker)));
  if (observer) pipeline.with_observer(std::move(observer));

  SearchContext context;
  context.query = query;
  context.source_types = source_types;
  context.limit = limit;
  // On a failed stage run this returns the error, so partial results in the context are never
  // handed out.
  VELMOR_TRY(pipeline.run(context));
  return SearchOutcome{std::move(context.results), std::move(context.metadata)};
}

}  // namespace velmor::search
