/*
 * Registers the files tools on a tool server and turns each call into a query of the store and a
 * JSON text. `make_files_server` gathers the services into one shared state, and the handlers
 * capture that state and pass it to the entry functions. An entry function fills in defaults,
 * calls the search, read or listing code, and writes the result or the error as text. The state is
 * const once the tools are registered, so the calls share it without changing its members.
 */
#include "mcp_servers/internal/files/files_server.h"

#include "mcp_servers/internal/files/file_info.h"
#include "mcp_servers/internal/files/file_search.h"
#include "mcp_servers/internal/files/read_file.h"
#include "mcp_servers/internal/schema.h"
#include "mcp_servers/internal/tool_error.h"

#include <algorithm>

namespace velmor::mcp_servers::files {
namespace {

// Caps from above only: 80 becomes 50, absent becomes 20, while 0 and negative numbers pass
// through and are left to the callee.
std::int32_t capped_limit(const std::optional<std::int32_t>& limit) { return limit ? std::min(*limit, 50) : 20; }

// Serves the tools whose answer is a single record. The search and recent-files answers add a type
// and a count around a list and are put together by hand.
template <class T>
std::string direct_answer(const core::Result<T>& result) {
  if (!result.ok()) return tool_error_json(result.error().message());
  return answer_text(core::json::to_value(*result));
}

}  // namespace

std::string search_files_entry(const FilesServerState& state, const SearchFilesRequest& request) {
  FileSearchInputs in;
  in.query = request.query;
  in.extension = request.extension;
  in.file_type = request.file_type;
  in.folder = request.folder;
  in.limit = capped_limit(request.limit);
  // The `||` binds tighter than `?:`, so either one is enough for "hybrid". With embeddings but no
  // hybrid object the search falls back to keywords by itself.
  in.mode = request.mode.value_or(state.hybrid || state.embeddings_available ? "hybrid" : "fts");
  in.source = request.source;
  // May stay null; the search is called either way.
  llm_client::LlmClientPtr client = state.model_client ? state.model_client->get() : nullptr;
  // The raw pointer is only borrowed for the call, as the state keeps the object alive, and it is
  // null when there is no hybrid search.
  auto found = search_indexed_files(state.store, state.embeddings_available, state.hybrid.get(), in, std::move(client));
  if (!found.ok()) return tool_error_json(found.error().message());
  nlohmann::ordered_json answer;
  answer["type"] = "search_results";
  answer["query"] = request.query;
  // Reports the mode asked for or chosen by default, also when an extension or type led to a
  // listing instead.
  answer["mode"] = in.mode;
  answer["count"] = found->files.size();
  answer["files"] = file_results_to_json(found->files);
  // The member is absent, not null, when the files did not come from the hybrid search.
  if (found->metadata) answer["pipeline_metadata"] = search::to_json(*found->metadata);
  return sorted_answer_text(answer);
}

std::string read_file_entry(const FilesServerState& state, const ReadFileRequest& request,
                            const core::CancellationToken& cancel) {
  ReadFileInputs in;
  in.path = request.path;
  // The defaults for segment, size and line numbers are set here; page, line range, offset and
  // limit stay optional for `read_file` to judge.
  in.segment = request.segment.value_or("auto");
  in.page = request.page;
  in.max_chars = request.max_chars.value_or(80000);
  in.line_start = request.line_start;
  in.line_end = request.line_end;
  in.with_line_numbers = request.with_line_numbers.value_or(false);
  in.offset = request.offset;
  in.limit = request.limit;
  // Without a OneDrive context the callback stays unset. The lambda holds its own copy of the
  // context and does not refer back to the state.
  if (state.onedrive)
    in.resolve_onedrive = [context = *state.onedrive](const std::string& remote) -> core::Result<std::string> {
      // A failed lookup leaves the lambda here with its error. The lambda names its result type
      // because an error and a string could not be deduced to one type.
      VELMOR_ASSIGN_OR_RETURN(auto path, onedrive_resolver::resolve_onedrive_path(context, remote));
      return path.string();
    };
  // Needs `state.pool` to be set. This is the only entry function that takes the cancellation
  // token.
  return direct_answer(read_file(state.store, in, *state.pool, cancel));
}

std::string get_file_info_entry(const FilesServerState& state, const GetFileInfoRequest& request) {
  return direct_answer(get_file_info(state.store, request.file_id));
}

std::string list_recent_files_entry(const FilesServerState& state, const ListRecentFilesRequest& request) {
  auto files = list_recent_files(state.store, capped_limit(request.limit), request.file_type);
  // Checked here and not through `direct_answer`, because the list still has to be wrapped with
  // its type and count.
  if (!files.ok()) return tool_error_json(files.error().message());
  nlohmann::ordered_json answer;
  answer["type"] = "recent_files";
  answer["count"] = files->size();
  answer["files"] = file_results_to_json(*files);
  return sorted_answer_text(answer);
}

std::string list_folder_contents_entry(const FilesServerState& state, const ListFolderContentsRequest& request) {
  return direct_answer(list_folder_contents(state.store, request));
}

std::string get_statistics_entry(const FilesServerState& state) {
  // `get_statistics` returns a plain record, not a `Result`, so there is no error to turn into
  // text.
  return answer_text(core::json::to_value(get_statistics(state.store)));
}

std::shared_ptr<ToolServer> make_files_server(const CatalogServices& services) {
  // Without a store there is nothing to serve, and the caller gets a null pointer that it must
  // check.
  if (!services.store) return nullptr;
  auto state = std::make_shared<FilesServerState>(FilesServerState{*services.store});
  // Only the presence of embeddings is recorded. It decides the default mode and whether the
  // fallback to keywords is logged as a warning.
  state->embeddings_available = services.embeddings != nullptr;
  state->hybrid = services.hybrid_search;
  // An empty directory becomes the current one, and must be settled before the OneDrive context
  // below copies it.
  state->data_dir = services.data_dir.empty() ? std::filesystem::path(".") : services.data_dir;
  // Without a token manager the OneDrive context stays empty, and read_file gets no way to resolve
  // remote paths.
  if (services.token_manager)
    state->onedrive = onedrive_resolver::ResolverContext{state->data_dir, services.store, services.token_manager,
                                                         services.graph_base};
  // Picks the overload below, since a pointer to the state converts to a pointer to const state.
  // Nothing is changed after this point.
  return make_files_server(std::move(state));
}

// The handlers capture the shared pointer by value, so the state lives as long as the server holds
// them, even after the caller drops its own pointer.
std::shared_ptr<ToolServer> make_files_server(std::shared_ptr<const FilesServerState> state) {
  auto server = std::make_shared<ToolServer>("files", "files_server", /*log_arguments=*/true);
  server->set_log_results(true);
  // Fills the parts common to all tools; the second member is left empty for each of them.
  auto info = [](const char* name, const char* description, nlohmann::json schema) {
    return mcp::McpToolInfo{name, std::nullopt, description, std::move(schema)};
  };
  server->add_typed<SearchFilesRequest>(
      info("search_files",
           "Search user's indexed documents by name or content. Uses hybrid semantic + keyword search. Returns "
           "matching files with relevance scores and content previews.",
           schema::schema_of<SearchFilesRequest>()),
      [state](SearchFilesRequest r, const core::CancellationToken&) { return search_files_entry(*state, r); });
  // Forwards the token, so a read can be cancelled; the other handlers ignore theirs.
  server->add_typed<ReadFileRequest>(
      info("read_file",
           "Read file content by absolute path. Always call this before editing with fs_edit_file. Use "
           "`offset`/`limit` (chars) to paginate large files — the response includes a `next_read` hint with the "
           "exact values for the next call. `line_start`/`line_end` read specific line ranges. Office/PDF files "
           "redirect to their specialized tools.",
           schema::schema_of<ReadFileRequest>()),
      [state](ReadFileRequest r, const core::CancellationToken& cancel) { return read_file_entry(*state, r, cancel); });
  server->add_typed<GetFileInfoRequest>(
      info("get_file_info",
           "Get file metadata without loading content. Fast way to check file properties, size, and available "
           "operations.",
           schema::schema_of<GetFileInfoRequest>()),
      [state](GetFileInfoRequest r, const core::CancellationToken&) { return get_file_info_entry(*state, r); });
  server->add_typed<ListRecentFilesRequest>(
      info("list_recent_files",
           "Get recently modified/indexed files. Useful for finding files the user was recently working with.",
           schema::schema_of<ListRecentFilesRequest>()),
      [state](ListRecentFilesRequest r, const core::CancellationToken&) { return list_recent_files_entry(*state, r); });
  server->add_typed<ListFolderContentsRequest>(
      info("list_folder_contents",
           "Explore contents of a specific folder. Returns files and subfolders within the specified path.",
           schema::schema_of<ListFolderContentsRequest>()),
      [state](ListFolderContentsRequest r, const core::CancellationToken&) {
        return list_folder_contents_entry(*state, r);
      });
  // Takes no arguments, so there is no request type and the schema is written by hand.
  // `json::object()` is needed for an empty object, because a default-constructed `json` is null.
  server->add(info("get_statistics",
                   "Get database statistics: total files, size, embeddings count, breakdown by folder and file type.",
                   nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}}),
              [state](const core::CancellationToken&) { return get_statistics_entry(*state); });
  return server;
}

}  // namespace velmor::mcp_servers::files
