#pragma once
// Storage figures and the clearings of the storage settings: all embeddings,
// all indexed files, one folder's rows, and the full reset. Statements on a
// table (or pipeline column) that does not exist yet are skipped; any other
// failure is reported.

#include "core/result.h"
#include "store/sqlite/store.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

namespace velmor::store {

// StorageStats for the data directory `data_dir`.
core::Result<nlohmann::ordered_json> storage_stats(const Store& store, const std::filesystem::path& data_dir);

// Answers the number of unified chunk rows before the clearing.
core::Result<std::int64_t> clear_all_embeddings(const Store& store);

struct ClearedFiles {
  std::int64_t files_deleted = 0;
  std::int64_t embeddings_deleted = 0;
};
// Local and OneDrive files with their chunks; chats and mail stay.
core::Result<ClearedFiles> clear_indexed_files(const Store& store);

// The rows inside `folder` (whole segments) with their full-text entries
// and chunks, in one transaction. Answers the number of rows deleted.
core::Result<std::int64_t> cleanup_folder_data(const Store& store, const std::string& folder);

// Empties every table on one held connection (virtual tables through
// themselves, never their internal tables), restores that connection's
// foreign-key setting, and runs create_schema so every table and the view
// exist again. Answers the number of tables emptied.
core::Result<std::size_t> full_reset_database(const Store& store);

}  // namespace velmor::store
