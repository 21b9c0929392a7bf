#pragma once
// The files tool server: six tools over the user's indexed files.

#include "mcp_servers/internal/onedrive_resolver.h"
#include "core/task_pool.h"
#include "llm_client/llm_client.h"
#include "mcp_servers/internal/catalog_services.h"
#include "mcp_servers/internal/files/file_records.h"
#include "mcp_servers/internal/tool_server.h"
#include "search/hybrid_search.h"
#include "store/sqlite/store.h"

#include <filesystem>
#include <memory>

namespace velmor::mcp_servers::files {

struct FilesServerState {
  store::Store store;
  // The current model, handed to the search's reranking; may be null.
  std::shared_ptr<llm_client::ActiveClientSlot> model_client;
  // Whether an embeddings service exists (only the fallback warning uses it).
  bool embeddings_available = false;
  std::shared_ptr<search::HybridSearch> hybrid;  // may be null
  std::filesystem::path data_dir;
  core::TaskPool* pool = &core::default_task_pool();
  // Local copies of OneDrive files; none without a token holder.
  std::optional<onedrive_resolver::ResolverContext> onedrive;
};

// The six entries, each answering its JSON text.
std::string search_files_entry(const FilesServerState& state, const SearchFilesRequest& request);
std::string read_file_entry(const FilesServerState& state, const ReadFileRequest& request,
                            const core::CancellationToken& cancel);
std::string get_file_info_entry(const FilesServerState& state, const GetFileInfoRequest& request);
std::string list_recent_files_entry(const FilesServerState& state, const ListRecentFilesRequest& request);
std::string list_folder_contents_entry(const FilesServerState& state, const ListFolderContentsRequest& request);
std::string get_statistics_entry(const FilesServerState& state);

std::shared_ptr<ToolServer> make_files_server(std::shared_ptr<const FilesServerState> state);
// Without a database the server offers nothing.
std::shared_ptr<ToolServer> make_files_server(const CatalogServices& services);

}  // namespace velmor::mcp_servers::files
