#pragma once
// The search commands' hits: full text over the visible files, and the
// unified hybrid search with each hit described by its own source.

#include "core/result.h"
#include "search/search_result.h"
#include "store/rows/file_rows.h"
#include "store/sqlite/executor.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velmor::search {
class HybridSearch;
}

namespace velmor::files_service {

struct FileSearchHit {
  std::string id;
  std::string file_path;
  std::string file_name;
  std::string content_preview;
  float relevance_score = 0.0f;
  std::string file_type;
  std::string modified_at;
  std::vector<std::string> matched_keywords;
  std::optional<std::int32_t> page_number;
};

nlohmann::ordered_json to_json(const FileSearchHit& hit);
nlohmann::ordered_json hits_json(const std::vector<FileSearchHit>& hits);

// Visible files in full-text rank order; no statement for a query without
// searchable terms.
core::Result<std::vector<store::File>> search_files_fts(const store::Executor& db, const std::string& query,
                                                        std::int64_t limit);

// The plain search: scores 1.0 - 0.1 x i, previews of 200 characters.
core::Result<std::vector<FileSearchHit>> plain_search(const store::Executor& db, const std::string& query,
                                                      std::int64_t limit);

// The fall-back without a hybrid search: scores 1.0 - 0.03 x i.
core::Result<std::vector<FileSearchHit>> fallback_search(const store::Executor& db, const std::string& query,
                                                         std::int64_t limit);

// Hybrid hits turned into results: local files (not ignored) joined with
// their rows, other sources described by their own hit; a local hit whose
// row is gone or ignored is left out.
core::Result<std::vector<FileSearchHit>> describe_hits(const store::Executor& db, const std::string& query,
                                                       const std::vector<search::SearchResult>& hits);

}  // namespace velmor::files_service
