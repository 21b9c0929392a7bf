#include "search/stages.h"

#include <algorithm>
#include <unordered_map>

namespace velmor::search {
namespace {

struct Entry {
  float score = 0.0f;
  SearchResult row;
};

std::string fusion_key(const SearchResult& r) {
  return std::string(embeddings_v2::source_kind_tag(r.source_type)) + ":" + r.content_id;
}

void accumulate(std::unordered_map<std::string, Entry>& entries, std::vector<SearchResult>& list, MatchKind kind,
                float k) {
  for (std::size_t rank = 0; rank < list.size(); ++rank) {
    SearchResult& row = list[rank];
    row.match_kind = kind;
    const float contribution = 1.0f / ((k + static_cast<float>(rank)) + 1.0f);
    std::string key = fusion_key(row);
    auto it = entries.find(key);
    if (it == entries.end()) {
      entries.emplace(std::move(key), Entry{contribution, std::move(row)});
    } else {
      // The first row seen for the key stays (the keyword one when both).
      it->second.score += contribution;
      it->second.row.match_kind = MatchKind::Both;
    }
  }
}

}  // namespace

core::Status RrfStage::execute(SearchContext& context) {
  std::vector<SearchResult> keyword = std::move(context.keyword_results);
  std::vector<SearchResult> vector = std::move(context.vector_results);
  context.keyword_results.clear();
  context.vector_results.clear();

  std::unordered_map<std::string, Entry> entries;
  accumulate(entries, keyword, MatchKind::Keyword, k_);
  accumulate(entries, vector, MatchKind::Vector, k_);

  std::vector<SearchResult> fused;
  fused.reserve(entries.size());
  for (auto& [key, entry] : entries) {
    entry.row.score = entry.score;
    fused.push_back(std::move(entry.row));
  }
  std::stable_sort(fused.begin(), fused.end(),
                   [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; });
  const float best = 2.0f / (k_ + 1.0f);
  for (SearchResult& r : fused) r.score = std::min(r.score / best, 1.0f);
  if (fused.size() > top_n_) fused.resize(top_n_);
  context.results = std::move(fused);
  return core::ok();
}

}  // namespace velmor::search
