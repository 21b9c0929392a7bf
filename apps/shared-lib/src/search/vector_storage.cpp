/*
 * Finds the stored chunks nearest to an embedding and returns them as hits with a similarity. An
 * in-memory index is tried first; it yields only ids and distances, so the chunks are then read
 * from the database and put back in distance order. When there is no such index, or it gives no
 * answer, a vec0 query joins distances and chunks in SQL. Both paths end in the same step, which
 * converts distances, applies the similarity floor and cuts to the requested count.
 */
#include "search/vector_storage.h"

#include "embeddings_v2/embedding_error.h"
#include "logger/logger.h"
#include "store/rows/unified_rows.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace velmor::search {

// No list means no restriction, while an empty list yields "IN ()", which SQLite accepts and which
// matches nothing. The text goes into the SQL unbound, so `column` must come from code, never from
// user input.
std::string source_filter(const char* column, const std::optional<std::vector<SourceType>>& types) {
  if (!types) return "";
  std::string names;
  for (SourceType t : *types) {
    if (!names.empty()) names += ",";
    names += fmt::format("'{}'", embeddings_v2::source_type_name(t));
  }
  return fmt::format("AND {} IN ({})", column, names);
}

core::Result<std::vector<VectorHit>> UnifiedVectorStorage::knn_search(
    const std::vector<float>& embedding, std::size_t count, const std::optional<std::vector<SourceType>>& source_types,
    std::optional<float> min_similarity) const {
  // Runs on the storage's own connection; the other overload lets a caller supply one.
  return knn_search(store_, embedding, count, source_types, min_similarity);
}

namespace {

// The hits of the rows nearest first, each joined to its chunk; a row
// without a chunk or of a type no source names drops out, as in the join.
std::vector<VectorHit> to_hits(std::vector<store::VectorHitRow>& rows, std::size_t count,
                               std::optional<float> min_similarity, std::string_view origin) {
  std::vector<VectorHit> hits;
  for (store::VectorHitRow& row : rows) {
    auto type = embeddings_v2::parse_source_type(row.source_type);
    if (!type) continue;  // a type no source names must not pass as a local file
    const float d = static_cast<float>(row.distance);
    // For vectors of length 1 this turns the L2 distance into the cosine: distance 0 gives 1,
    // distance 1 gives 0.5. A floor of 0.7 therefore admits distances up to about 0.775.
    const float similarity = 1.0f - d * d / 2.0f;
    if (min_similarity && !(similarity >= *min_similarity)) continue;  // NaN fails too
    hits.push_back(VectorHit{row.id, std::move(row.content_id), *type, row.local_id, row.chunk_index,
                             std::move(row.chunk_text), std::move(row.section_title), row.page_number, similarity});
  }
  logger::debug("vector_search",
                fmt::format("{} returned {} rows, {} passed similarity floor (min={})", origin, rows.size(),
                            hits.size(),
                            min_similarity ? fmt::format("{}", *min_similarity) : std::string("None")));
  // The cut comes after the log line, so the log counts all rows that passed the floor. The rows
  // must arrive nearest first, or this would drop better hits.
  if (hits.size() > count) hits.resize(count);
  return hits;
}

}  // namespace

core::Result<std::vector<VectorHit>> UnifiedVectorStorage::knn_search(
    const store::Executor& db, const std::vector<float>& embedding, std::size_t count,
    const std::optional<std::vector<SourceType>>& source_types, std::optional<float> min_similarity) const {
  std::size_t k = count;
  // With a floor more neighbours are fetched than asked for, at least 50. A count of 30 gives 60
  // with source types and 150 without; a count of 10 gives 50 either way.
  if (min_similarity) k = std::max<std::size_t>(source_types ? 2 * count : 5 * count, 50);

  if (memory_) {
    // An absent answer falls through to the vec0 query below, but a failed chunk read inside this
    // branch is returned as an error.
    if (auto near = memory_->nearest(db, embedding, k, source_types)) {
      // Only rows that pass the floor can be kept: the others' chunks are not read.
      std::erase_if(*near, [&](const NearRow& r) {
        return min_similarity && !(1.0f - r.distance * r.distance / 2.0f >= *min_similarity);
      });
      // The ids travel as one JSON array in a single bound parameter, so the SQL text is the same
      // for any number of them.
      nlohmann::json ids = nlohmann::json::array();
      for (const NearRow& r : *near) ids.push_back(r.id);
      auto chunks = db.fetch_all<store::VectorHitRow>(
          "SELECT id, content_id, source_type, local_id, chunk_index, chunk_text, section_title, page_number, "
          "0.0 FROM unified_embeddings WHERE id IN (SELECT value FROM json_each(?))",
          {ids.dump()});
      if (!chunks.ok())
        return embeddings_v2::EmbeddingError::database(chunks.error().message()).caused_by(chunks.error()).to_error();
      std::unordered_map<std::int64_t, store::VectorHitRow*> by_id;
      // The query returns chunks in no promised order, so they are indexed by id and picked in the
      // order of `near`. The pointers refer into `chunks`, which must not be resized while they
      // are used.
      for (store::VectorHitRow& row : *chunks) by_id[row.id] = &row;
      std::vector<store::VectorHitRow> rows;
      rows.reserve(near->size());
      for (const NearRow& r : *near) {
        auto it = by_id.find(r.id);
        // An id the index still knows but the table no longer holds is skipped.
        if (it == by_id.end()) continue;
        rows.push_back(std::move(*it->second));
        // The SQL selected 0.0 as a placeholder distance; the real one from the index has to be
        // set before to_hits computes similarities.
        rows.back().distance = r.distance;
      }
      return to_hits(rows, count, min_similarity, "memory");
    }
  }

  std::string vector_json;
  try {
    vector_json = nlohmann::json(embedding).dump();
  } catch (const std::exception& e) {
    return embeddings_v2::EmbeddingError::storage(fmt::format("vec0 query serialize: {}", e.what())).to_error();
  }
  const std::string filter = source_filter("v.source_type", source_types);
  const std::string sql = fmt::format(
      "SELECT e.id, e.content_id, e.source_type, e.local_id, e.chunk_index, e.chunk_text, e.section_title, "
      "e.page_number, v.distance FROM unified_vec_embeddings v JOIN unified_embeddings e ON v.embedding_id = e.id "
      "WHERE v.embedding MATCH ? AND k = ? {} ORDER BY v.distance ASC",
      filter);
  // The vector is bound as JSON text and k as a 64-bit integer, in the order of the two question
  // marks.
  auto rows = db.fetch_all<store::VectorHitRow>(sql, {vector_json, static_cast<std::int64_t>(k)});
  if (!rows.ok())
    return embeddings_v2::EmbeddingError::database(rows.error().message()).caused_by(rows.error()).to_error();
  return to_hits(*rows, count, min_similarity, "vec0");
}

}  // namespace velmor::search
