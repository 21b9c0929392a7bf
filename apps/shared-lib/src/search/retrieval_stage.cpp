#include "search/stages.h"

#include "logger/logger.h"
#include "search/fts_match_query.h"
#include "search/result_titles.h"
#include "store/rows/unified_rows.h"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <unordered_set>

namespace velmor::search {
namespace {

constexpr std::size_t kContentChars = 600;
constexpr float kSimilarityFloor = 0.3f;

core::Result<std::vector<SearchResult>> keyword_query(const store::Store& store, const SearchContext& context,
                                                      std::size_t n) {
  const std::string match = build_fts_match_query(context.query);
  if (match.empty()) return std::vector<SearchResult>();
  VELMOR_ASSIGN_OR_RETURN(store::PooledConnection conn, store.acquire());
  const store::Params params = {match, static_cast<std::int64_t>(n)};
  // The join reads every match's chunk row before the sort keeps n of them:
  // a broad word touches thousands. Without a source filter the best n come
  // from the full-text table alone, and only their chunks are read; a match
  // without its chunk row (a left-join row of empty strings) among a full n
  // would have let a lower one in, so the joined form answers then.
  std::vector<store::FtsChunkHitRow> rows;
  bool exact = false;
  if (!context.source_types) {
    VELMOR_ASSIGN_OR_RETURN(
        rows, conn.fetch_all<store::FtsChunkHitRow>(
                  "SELECT COALESCE(e.content_id, ''), COALESCE(e.source_type, ''), COALESCE(e.local_id, 0), "
                  "COALESCE(e.chunk_text, ''), e.section_title, e.page_number, f.score FROM (SELECT rowid, "
                  "bm25(unified_chunks_fts) AS score FROM unified_chunks_fts WHERE unified_chunks_fts MATCH ? "
                  "ORDER BY score LIMIT ?) f LEFT JOIN unified_embeddings e ON f.rowid = e.id ORDER BY f.score",
                  params));
    exact = rows.size() < n ||
            std::none_of(rows.begin(), rows.end(), [](const auto& row) { return row.source_type.empty(); });
  } else {
    // With a filter the matches are ranked on the full-text table alone
    // (rowid and score), then walked best first through the chunk table
    // until n pass: only the chunks looked at are read, the kept ones whole.
    // The cross join keeps the ranking as the outer loop, so the rows come
    // in its order. The best 4n are ranked first, which a small sort keeps;
    // when fewer than n of them pass, all matches are.
    const std::string sql = fmt::format(
        "SELECT e.content_id, e.source_type, e.local_id, e.chunk_text, e.section_title, e.page_number, f.score "
        "FROM (SELECT rowid, bm25(unified_chunks_fts) AS score FROM unified_chunks_fts WHERE unified_chunks_fts "
        "MATCH ? ORDER BY score LIMIT ?) f CROSS JOIN unified_embeddings e ON e.id = f.rowid WHERE 1 {} LIMIT ?",
        source_filter("e.source_type", context.source_types));
    const auto limit = static_cast<std::int64_t>(n);
    VELMOR_ASSIGN_OR_RETURN(rows, conn.fetch_all<store::FtsChunkHitRow>(sql, {match, 4 * limit, limit}));
    if (rows.size() < n) {
      VELMOR_ASSIGN_OR_RETURN(rows, conn.fetch_all<store::FtsChunkHitRow>(sql, {match, std::int64_t{-1}, limit}));
    }
    // Should the rows still come in another order, the kept set is not the
    // best n: the joined form answers.
    exact = std::is_sorted(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.score < b.score; });
  }
  if (!exact) {
    const std::string sql = fmt::format(
        "SELECT e.content_id, e.source_type, e.local_id, e.chunk_text, e.section_title, e.page_number, "
        "bm25(unified_chunks_fts) as score FROM unified_chunks_fts f JOIN unified_embeddings e ON f.rowid = e.id "
        "WHERE unified_chunks_fts MATCH ? {} ORDER BY score LIMIT ?",
        source_filter("e.source_type", context.source_types));
    VELMOR_ASSIGN_OR_RETURN(rows, conn.fetch_all<store::FtsChunkHitRow>(sql, params));
  }
  std::vector<SearchResult> out;
  for (store::FtsChunkHitRow& row : rows) {
    auto type = embeddings_v2::parse_source_type(row.source_type);
    if (!type) continue;  // a type no source names must not pass as a local file
    SearchResult r;
    r.content_id = std::move(row.content_id);
    r.source_type = *type;
    r.local_id = row.local_id;
    r.title = row.section_title.value_or("");
    r.content = cut_content(row.chunk_text);
    r.section_title = std::move(row.section_title);
    r.page_number = row.page_number;
    r.score = static_cast<float>(-row.score);
    r.match_kind = MatchKind::Keyword;
    out.push_back(std::move(r));
  }
  return out;
}

core::Result<std::vector<SearchResult>> vector_query(const store::Store& store, const UnifiedVectorStorage& vectors,
                                                     embeddings::EmbeddingGenerator& generator,
                                                     const SearchContext& context, std::size_t n) {
  VELMOR_ASSIGN_OR_RETURN(std::vector<float> embedding, generator.embed_query(context.query));
  VELMOR_ASSIGN_OR_RETURN(store::PooledConnection conn, store.acquire());
  VELMOR_ASSIGN_OR_RETURN(std::vector<VectorHit> hits,
                          vectors.knn_search(conn, embedding, n, context.source_types, kSimilarityFloor));
  // Each item once, by its nearest chunk. Every chunk of a long file can
  // pass the similarity floor whatever the query, and fusion adds up a key's
  // places: left in, a file's length alone would outrank the file that holds
  // the query's word.
  std::unordered_set<std::string> seen;
  std::vector<SearchResult> out;
  for (VectorHit& hit : hits) {
    if (!seen.insert(fusion_key(hit.source_type, hit.content_id)).second) continue;
    SearchResult r;
    r.content_id = std::move(hit.content_id);
    r.source_type = hit.source_type;
    r.local_id = hit.local_id;
    r.title = hit.section_title.value_or("");
    r.content = cut_content(hit.chunk_text);
    r.section_title = std::move(hit.section_title);
    r.page_number = hit.page_number;
    r.score = hit.similarity;
    r.match_kind = MatchKind::Vector;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::string cut_content(const std::string& text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  std::size_t chars = 0;
  while (i < length && chars < kContentChars) {
    U8_FWD_1(bytes, i, length);
    ++chars;
  }
  if (i >= length) return text;
  return text.substr(0, static_cast<std::size_t>(i)) + "...";
}

core::Status RetrievalStage::execute(SearchContext& context) {
  // The pool does not follow the limit: the answer for a limit is always the
  // start of the answer for a larger one, and a small limit cannot leave out
  // the candidates that decide which file comes first.
  const std::size_t n = kCandidatePool;
  const SearchContext& query = context;
  // The keyword query runs on the blocking lane, which grows when busy, so a
  // search started from a pool worker never waits for a free worker.
  auto keyword = pool_->spawn_blocking([&] { return keyword_query(store_, query, n); });
  auto vector_rows = vector_query(store_, *vectors_, *generator_, query, n);
  auto keyword_rows = keyword.wait();

  if (keyword_rows.ok()) {
    context.keyword_results = std::move(keyword_rows).value();
  } else {
    logger::error("hybrid_search", fmt::format("FTS search failed: {}", keyword_rows.error().message()));
    context.keyword_results.clear();
  }
  if (vector_rows.ok()) {
    context.vector_results = std::move(vector_rows).value();
  } else {
    logger::error("hybrid_search", fmt::format("Vector search failed: {}", vector_rows.error().message()));
    context.vector_results.clear();
  }
  // Both lists in one statement per source: each statement is a round trip to a connection's thread.
  load_result_titles_sql(store_, {&context.vector_results, &context.keyword_results});
  return core::ok();
}

}  // namespace velmor::search
