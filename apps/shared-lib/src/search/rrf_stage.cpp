/*
 * Merges the keyword and vector candidates into one list by reciprocal rank fusion: places in the
 * lists count, not the original scores, which are on different scales. Shares are summed per item,
 * sorted, scaled to at most 1 and cut to the stage's top count. It consumes both candidate lists
 * and leaves them empty.
 */
#include "search/stages.h"

#include <algorithm>
#include <unordered_map>

namespace velmor::search {
namespace {

struct Entry {
  float score = 0.0f;
  SearchResult row;
};

// Entries in the order their keys were first met, so equal scores keep one
// order from one search to the next.
struct Fusion {
  // Maps a fusion key to its position in `entries`; positions stay valid while the vector grows,
  // where pointers would not.
  std::unordered_map<std::string, std::size_t> index;
  std::vector<Entry> entries;
};

void accumulate(Fusion& fusion, std::vector<SearchResult>& list, MatchKind kind, float k) {
  for (std::size_t rank = 0; rank < list.size(); ++rank) {
    SearchResult& row = list[rank];
    row.match_kind = kind;
    // Rank counts from 0, so with k = 60 the first place adds 1/61 and the second 1/62.
    const float contribution = 1.0f / ((k + static_cast<float>(rank)) + 1.0f);
    auto [it, fresh] = fusion.index.try_emplace(fusion_key(row.source_type, row.content_id), fusion.entries.size());
    if (fresh) {
      fusion.entries.push_back(Entry{contribution, std::move(row)});
    } else {
      // The first row seen for the key stays (the keyword one when both).
      Entry& entry = fusion.entries[it->second];
      entry.score += contribution;
      entry.row.match_kind = MatchKind::Both;
    }
  }
}

}  // namespace

// The source prefix keeps items of different kinds apart when their content ids happen to be
// equal.
std::string fusion_key(SourceType source, const std::string& content_id) {
  return std::string(embeddings_v2::source_kind_tag(source)) + ":" + content_id;
}

core::Status RrfStage::execute(SearchContext& context) {
  std::vector<SearchResult> keyword = std::move(context.keyword_results);
  std::vector<SearchResult> vector = std::move(context.vector_results);
  context.keyword_results.clear();
  context.vector_results.clear();

  Fusion fusion;
  // Keyword goes first so that its row, with its text, is the one kept for an item in both lists.
  accumulate(fusion, keyword, MatchKind::Keyword, k_);
  accumulate(fusion, vector, MatchKind::Vector, k_);

  std::vector<SearchResult> fused;
  fused.reserve(fusion.entries.size());
  for (Entry& entry : fusion.entries) {
    entry.row.score = entry.score;
    fused.push_back(std::move(entry.row));
  }
  std::stable_sort(fused.begin(), fused.end(),
                   [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; });
  // The sum for first place in both lists. With k = 60 that is 2/61, so an item that leads just
  // one list scores 0.5. A key repeated within a list can add up to more, hence the cap at 1.
  const float best = 2.0f / (k_ + 1.0f);
  for (SearchResult& r : fused) r.score = std::min(r.score / best, 1.0f);
  if (fused.size() > top_n_) fused.resize(top_n_);
  context.results = std::move(fused);
  return core::ok();
}

}  // namespace velmor::search
