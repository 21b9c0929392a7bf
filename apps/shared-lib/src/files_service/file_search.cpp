/*
 * Turns search results into FileSearchHit records and those into JSON. plain_search and
 * fallback_search both take their rows from search_files_fts, in its order, and differ in preview,
 * score step and the values used for missing fields. describe_hits instead starts from results
 * that were ranked elsewhere and adds the path, name and date of local files with one query. The
 * incoming order is kept on both ways, so nothing here sorts hits again.
 */
#include "files_service/file_search.h"

#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "search/fts_match_query.h"

#include <map>

namespace velmor::files_service {
namespace {

constexpr std::string_view kSemantic = "semantic search";

// RFC 3339 in UTC, or none outside years 0 to 9999.
std::optional<std::string> utc_text(std::int64_t seconds) {
  // Both bounds are accepted themselves; one second past the upper one begins the year 10000,
  // which the four year digits of RFC 3339 cannot hold.
  constexpr std::int64_t kMin = -62167219200;  // 0000-01-01
  constexpr std::int64_t kMax = 253402300799;  // 9999-12-31T23:59:59
  if (seconds < kMin || seconds > kMax) return std::nullopt;
  return core::format_rfc3339(core::Instant::from_unix(seconds));
}

// A missing time and one outside the range look the same to the reader: an empty string.
std::string modified_or_empty(const std::optional<std::int64_t>& t) {
  if (!t) return {};
  return utc_text(*t).value_or("");
}

float falling_score(double step, std::size_t i) { return static_cast<float>(1.0 - step * static_cast<double>(i)); }

}  // namespace

nlohmann::ordered_json to_json(const FileSearchHit& hit) {
  nlohmann::ordered_json out;
  out["id"] = hit.id;
  out["file_path"] = hit.file_path;
  out["file_name"] = hit.file_name;
  out["content_preview"] = hit.content_preview;
  out["relevance_score"] = core::json::f32_value(hit.relevance_score);
  out["file_type"] = hit.file_type;
  out["modified_at"] = hit.modified_at;
  out["matched_keywords"] = hit.matched_keywords;
  out["page_number"] = hit.page_number ? nlohmann::ordered_json(*hit.page_number) : nlohmann::ordered_json(nullptr);
  // Null for every hit; the key is still written, so the objects all have the same set of keys.
  out["chunk_index"] = nullptr;
  return out;
}

nlohmann::ordered_json hits_json(const std::vector<FileSearchHit>& hits) {
  // Starts as an array so that no hits give [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& h : hits) out.push_back(to_json(h));
  return out;
}

core::Result<std::vector<store::File>> search_files_fts(const store::Executor& db, const std::string& query,
                                                        std::int64_t limit) {
  const std::string match = search::build_fts_match_query(query);
  // An empty MATCH expression is a syntax error to fts5, so a query that leaves no terms answers
  // an empty list without reaching the database.
  if (match.empty()) return std::vector<store::File>{};
  // fts5 ranks better matches with lower numbers, so the ascending order puts the best first. The
  // limit applies after the join with the view, so files the view leaves out take no places.
  // SQLite reads a negative limit as no limit.
  return db.fetch_all<store::File>(
      "SELECT f.* FROM VisibleIndexedFiles f JOIN files_fts ON f.id = files_fts.rowid WHERE files_fts MATCH ? "
      "ORDER BY rank LIMIT ?",
      {match, limit});
}

core::Result<std::vector<FileSearchHit>> plain_search(const store::Executor& db, const std::string& query,
                                                      std::int64_t limit) {
  VELMOR_ASSIGN_OR_RETURN(auto rows, search_files_fts(db, query, limit));
  std::vector<FileSearchHit> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const store::File& f = rows[i];
    FileSearchHit h;
    h.id = std::to_string(f.id);
    h.file_path = f.path;
    h.file_name = f.name;
    // The choice between excerpt and fixed text makes a temporary string, so the shortened result
    // is copied into a std::string within the same statement.
    h.content_preview =
        std::string(core::truncate_chars(f.text_excerpt ? *f.text_excerpt : "No content preview available", 200));
    h.relevance_score = falling_score(0.1, i);
    h.file_type = f.ext ? core::to_ascii_lower(*f.ext) : "unknown";
    // The two gaps are filled differently: a time that cannot be written becomes the default
    // Instant, a missing one becomes the current time.
    if (f.modified_at) h.modified_at = utc_text(*f.modified_at).value_or(core::format_rfc3339(core::Instant()));
    else h.modified_at = core::format_rfc3339(core::Instant::now());
    // The query goes in whole as a single entry: "annual report" is one keyword here, while
    // describe_hits lists the words it finds in the text.
    h.matched_keywords = {query};
    out.push_back(std::move(h));
  }
  return out;
}

core::Result<std::vector<FileSearchHit>> fallback_search(const store::Executor& db, const std::string& query,
                                                         std::int64_t limit) {
  VELMOR_ASSIGN_OR_RETURN(auto rows, search_files_fts(db, query, limit));
  std::vector<FileSearchHit> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const store::File& f = rows[i];
    FileSearchHit h;
    h.id = std::to_string(f.id);
    h.file_path = f.path;
    h.file_name = f.name;
    // Unlike plain_search, this passes the excerpt on uncut and leaves absent fields empty instead
    // of putting a text in their place.
    h.content_preview = f.text_excerpt.value_or("");
    // The smaller step makes scores fall more slowly: index 3 gets 0.91 here and 0.7 in
    // plain_search.
    h.relevance_score = falling_score(0.03, i);
    h.file_type = f.ext.value_or("");
    h.modified_at = modified_or_empty(f.modified_at);
    h.matched_keywords = {query};
    out.push_back(std::move(h));
  }
  return out;
}

// Works in two passes: the first gathers the ids of local files for one query, the second walks
// the hits again in their given order.
core::Result<std::vector<FileSearchHit>> describe_hits(const store::Executor& db, const std::string& query,
                                                       const std::vector<search::SearchResult>& hits) {
  store::Params ids;
  std::string marks;
  for (const auto& hit : hits) {
    if (hit.source_type != search::SourceType::LocalFile) continue;
    // Grows together with `ids`, so there is one placeholder for each bound value. A file hit
    // through several chunks is listed several times, which an IN list allows.
    marks += marks.empty() ? "?" : ",?";
    ids.emplace_back(hit.local_id);
  }
  // Keyed by id because the query promises no order, and because several hits may share one file's
  // row; the loop below therefore copies from it and moves nothing out.
  std::map<std::int64_t, store::File> rows;
  if (!ids.empty()) {
    // Hidden files stay out of searches, as they stay out of the listings.
    VELMOR_ASSIGN_OR_RETURN(auto found, db.fetch_all<store::File>(
                                            "SELECT * FROM files WHERE id IN (" + marks +
                                                ") AND COALESCE(ignored, 0) = 0",
                                            ids));
    for (auto& f : found) rows.emplace(f.id, std::move(f));
  }
  std::vector<FileSearchHit> out;
  for (const auto& hit : hits) {
    FileSearchHit h;
    h.id = std::to_string(hit.local_id);
    h.content_preview = hit.content;
    h.relevance_score = hit.score;
    h.page_number = hit.page_number;
    // Only words the row's own text holds: a row that fusion marked as
    // found twice may have come from the vector list alone.
    if (hit.match_kind != search::MatchKind::Vector) h.matched_keywords = search::query_words_in(query, hit.content);
    // A keyword hit gets only words, a vector hit only this marker, and a hit of another kind can
    // carry both.
    if (hit.match_kind != search::MatchKind::Keyword) h.matched_keywords.emplace_back(kSemantic);
    if (hit.source_type == search::SourceType::LocalFile) {
      auto row = rows.find(hit.local_id);
      // The file is hidden or no longer in the table, so the hit is dropped and the answer can be
      // shorter than `hits`.
      if (row == rows.end()) continue;
      h.file_path = row->second.path;
      h.file_name = row->second.name;
      h.file_type = row->second.ext.value_or("");
      h.modified_at = modified_or_empty(row->second.modified_at);
    } else {
      // Ids of other sources belong to their own tables: never look them up in `files`.
      h.file_path = hit.content_id;
      h.file_name = hit.title;
    }
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace velmor::files_service
