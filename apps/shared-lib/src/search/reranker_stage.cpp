/*
 * Reorders the fused results by the relevance scores of a language model and cuts them to the
 * search's limit. Reranking is optional: without a reranker, or when it fails, returns nothing or
 * rejects every result, the fused order stands and the stage still succeeds.
 */
#include "search/stages.h"

#include "logger/logger.h"
#include "search/llm_reranker.h"

#include <fmt/format.h>

namespace velmor::search {
namespace {

// Scores below this are dropped; a score of exactly 0.2 is kept.
constexpr float kRelevanceThreshold = 0.2f;

}  // namespace

core::Status RerankerStage::execute(SearchContext& context) {
  if (reranker_) {
    // A copy of the fused list, since the scores refer to positions in it and each fallback
    // restores it.
    const std::vector<SearchResult> fused = context.results;
    const std::size_t n = fused.size();
    core::Result<std::vector<RerankScore>> scores = std::vector<RerankScore>();
    if (n > 0) {
      std::vector<std::string> documents;
      documents.reserve(n);
      for (const SearchResult& r : fused) documents.push_back(r.content);
      scores = reranker_->rerank(context.query, documents);
    }
    if (!scores.ok()) {
      logger::error("search_pipeline",
                    fmt::format("LLM reranking failed, using RRF order: {}", scores.error().full_message()));
      context.results = fused;
    } else if (scores->empty()) {
      logger::warn("search_pipeline", "LLM reranker returned empty results, using RRF order");
      context.results = fused;
    } else {
      std::vector<SearchResult> ranked;
      std::size_t skipped = 0;
      for (const RerankScore& s : *scores) {
        // The index comes from the reranker, so it is checked before it is used to read `fused`.
        // Kept rows follow the order of the returned scores; they aren't sorted here.
        if (s.score < kRelevanceThreshold || s.index >= n) {
          ++skipped;
          continue;
        }
        SearchResult row = fused[s.index];
        row.score = s.score;
        ranked.push_back(std::move(row));
      }
      if (ranked.empty()) {
        logger::warn("search_pipeline",
                     fmt::format("Reranker filtered all {} results (threshold {}), falling back to RRF order", n,
                                 kRelevanceThreshold));
        context.results = fused;
      } else {
        if (skipped > 0)
          logger::debug("search_pipeline", fmt::format("Reranker filtered {} irrelevant results (threshold: {})",
                                                       skipped, kRelevanceThreshold));
        context.results = std::move(ranked);
      }
    }
  }
  // The cut comes last, so the reranker sees all candidates and can lift one from beyond the
  // limit.
  if (context.results.size() > context.limit) context.results.resize(context.limit);
  return core::ok();
}

}  // namespace velmor::search
