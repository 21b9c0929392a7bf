/*
 * Answers each figure with direct counts over the database, keeping nothing between calls. Where
 * several queries are needed, the first failing one ends the call with its error, so no partial
 * result is returned. Ignored files are left out of the recent list but are included in the
 * counts.
 */
#include "files_service/statistics.h"

#include "files_service/folder_scope.h"
#include "logger/logger.h"

#include <fmt/format.h>

namespace velmor::files_service {

// COALESCE treats a NULL ignored flag as not ignored; a plain comparison with 0 would drop those
// rows.
core::Result<std::vector<store::File>> recent_files(const store::Executor& db, std::int64_t limit) {
  return db.fetch_all<store::File>(
      "SELECT * FROM files WHERE COALESCE(ignored, 0) = 0 ORDER BY modified_at DESC LIMIT ?", {limit});
}

// Runs one query per folder and keys the result by the text as given, so "/data" and "/data/"
// become two members with equal counts. Nested folders overlap: a file in "/data/docs" also counts
// for "/data".
core::Result<nlohmann::json> folder_file_counts(const store::Executor& db, const std::vector<std::string>& folders) {
  nlohmann::json out = nlohmann::json::object();
  for (const std::string& folder : folders) {
    const SqlCondition c = inside_folder("path", folder);
    VELMOR_ASSIGN_OR_RETURN(std::int64_t n, db.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM files WHERE " + c.sql,
                                                                           c.params));
    out[folder] = n;
  }
  return out;
}

core::Result<nlohmann::ordered_json> database_stats(const store::Executor& db) {
  VELMOR_ASSIGN_OR_RETURN(std::int64_t files, db.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM files"));
  // Counts embedding rows, not files, so a file with several of them adds more than one.
  VELMOR_ASSIGN_OR_RETURN(std::int64_t embeddings,
                          db.fetch_scalar<std::int64_t>(
                              "SELECT COUNT(*) FROM unified_embeddings WHERE source_type = 'LocalFile'"));
  VELMOR_ASSIGN_OR_RETURN(std::int64_t threads, db.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM chat_threads"));
  VELMOR_ASSIGN_OR_RETURN(std::int64_t messages, db.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM chat_messages"));
  // Files without a folder are missing here, so these counts can add up to less than total_files.
  VELMOR_ASSIGN_OR_RETURN(auto folders, db.fetch_all<store::FolderFileCountRow>(
                                            "SELECT folder, COUNT(*) as file_count FROM files WHERE folder IS NOT "
                                            "NULL GROUP BY folder ORDER BY file_count DESC"));
  nlohmann::ordered_json out;
  out["total_files"] = files;
  out["total_embeddings"] = embeddings;
  out["total_threads"] = threads;
  out["total_messages"] = messages;
  out["folders_with_files"] = nlohmann::ordered_json::array();
  // nlohmann reads a list of pairs that each start with a string as an object, so each entry has
  // two named members.
  for (const auto& f : folders) out["folders_with_files"].push_back({{"folder", f.folder}, {"file_count", f.file_count}});
  logger::debug("indexing", fmt::format("get_database_stats returning: total_files={}, total_embeddings={}, "
                                        "total_threads={}, total_messages={}",
                                        files, embeddings, threads, messages));
  return out;
}

}  // namespace velmor::files_service
