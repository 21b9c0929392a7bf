#pragma once
// The search behind search_files: the hybrid search of the unified index, a
// vector-only query of it, the keyword index of `files`, or a listing by
// type when an extension or a file type is asked for.

#include "core/result.h"
#include "llm_client/llm_client.h"
#include "mcp_servers/internal/files/file_records.h"
#include "search/hybrid_search.h"
#include "store/sqlite/store.h"

#include <optional>
#include <string>
#include <vector>

namespace velmor::mcp_servers::files {

struct FileSearchOutcome {
  std::vector<FileSearchResult> files;
  std::optional<search::SearchPipelineMetadata> metadata;  // only from the hybrid search
};

struct FileSearchInputs {
  std::string query;
  std::optional<std::string> extension;
  std::optional<std::string> file_type;
  std::optional<std::string> folder;
  std::int32_t limit = 20;
  std::string mode = "hybrid";
  std::optional<std::string> source;
};

// Failures carry the text the model sees.
core::Result<FileSearchOutcome> search_indexed_files(const store::Store& db, bool embeddings_available,
                                                     const search::HybridSearch* hybrid, const FileSearchInputs& in,
                                                     llm_client::LlmClientPtr client);

core::Result<std::vector<FileSearchResult>> fts_file_search(const store::Store& db, const std::string& query,
                                                            const std::optional<std::string>& folder,
                                                            std::int64_t limit);

// The hits as files; hits outside the folder, of other sources or without
// a row are dropped.
core::Result<std::vector<FileSearchResult>> load_hit_file_details(const store::Store& db,
                                                                  const std::vector<search::SearchResult>& hits,
                                                                  const std::optional<std::string>& folder);

bool source_filter_accepts(std::string_view filter, std::string_view file_path);

// True when `path` is `folder` itself or lies below it (whole segments).
bool path_in_folder(std::string_view path, std::string_view folder);

}  // namespace velmor::mcp_servers::files
