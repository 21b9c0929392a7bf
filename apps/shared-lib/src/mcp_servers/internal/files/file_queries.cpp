/*
 * Builds SELECT statements that vary in placeholder counts and fixed conditions, then fetches
 * store::File rows. Both queries answer an empty input list without touching the database, since
 * there would be nothing to put inside IN ().
 */
#include "mcp_servers/internal/files/file_queries.h"

namespace velmor::mcp_servers::files {

std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

core::Result<std::vector<store::File>> list_files_by_extensions(const store::Executor& db,
                                                                const std::vector<std::string>& extensions,
                                                                const std::optional<std::string>& folder,
                                                                const std::optional<std::string>& embedding_status,
                                                                std::int64_t limit, std::int64_t offset) {
  if (extensions.empty()) return std::vector<store::File>{};
  std::string sql = "SELECT * FROM VisibleIndexedFiles WHERE ext IN (" + placeholders(extensions.size()) + ")";
  // Binding is positional: extensions, folder, limit and offset must be added in the order their
  // question marks appear in the SQL.
  store::Params params(extensions.begin(), extensions.end());
  if (folder) {
    sql += " AND path LIKE ? ESCAPE '\\'";
    params.emplace_back(store::like_escaped(*folder) + "/%");
  }
  // A file with has_embeddings 0 and an embedding_error matches "error" but not "not-indexed".
  if (embedding_status == "indexed") sql += " AND has_embeddings = 1";
  else if (embedding_status == "not-indexed")
    sql += " AND (has_embeddings = 0 OR has_embeddings IS NULL) AND embedding_error IS NULL";
  else if (embedding_status == "error") sql += " AND embedding_error IS NOT NULL";
  // SQLite takes a negative LIMIT as no limit, so the caller has to bound it.
  sql += " ORDER BY modified_at DESC LIMIT ? OFFSET ?";
  params.emplace_back(limit);
  params.emplace_back(offset);
  return db.fetch_all<store::File>(sql, params);
}

// An id without a row is skipped without an error, and a repeated id still gives one row.
core::Result<std::vector<store::File>> get_files_by_ids(const store::Executor& db, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return std::vector<store::File>{};
  store::Params params(ids.begin(), ids.end());
  return db.fetch_all<store::File>("SELECT * FROM files WHERE id IN (" + placeholders(ids.size()) + ")", params);
}

}  // namespace velmor::mcp_servers::files
