#pragma once
// The OneNote work behind the window's commands: the full and incremental
// syncs with their embedding, the update check, the clean-up of pages gone
// from OneNote, the full-text rebuild, the browse lists, a page for display
// and the settings' removal of disabled notebooks.
//
// A page's index rows are replaced only when its new chunks are all stored
// (the chunk writer's one transaction), so a cancelled or failed run leaves
// the previous rows searchable; and a stored page is removed only when its
// section was listed in full and no longer holds it.

#include "core/clock.h"
#include "core/result.h"
#include "graph_client/graph_client.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor::store {
class Store;
}
namespace velmor::task_manager {
class TaskManager;
}
namespace velmor::embeddings {
class EmbeddingProcessor;
}

namespace velmor::onenote_processor {

inline constexpr std::string_view kOneNoteModule = "onenote";
inline constexpr std::string_view kSyncTaskName = "Indexando OneNote";
inline constexpr std::chrono::seconds kPageEmbeddingLimit{120};

// Builds the Graph client of one command: the token error's own text when
// there is no token.
using GraphConnector = std::function<core::Result<graph_client::GraphClient>()>;
// Embeds one stored page's text; answers the number of chunks stored.
using PageEmbedder = std::function<core::Result<std::size_t>(const std::string& page_id, const std::string& text)>;

// Chunks, embeds and stores one page that has its row; the page's previous
// index rows are replaced in one transaction. "Failed to get page rowid: {}"
// when it has no row.
core::Result<std::size_t> embed_onenote_page(const store::Store& store, embeddings::EmbeddingProcessor& processor,
                                             const std::string& page_id, const std::string& text);

// The OneNote rows of the unified full-text table made again from the
// chunks, in one transaction; answers their number.
core::Result<std::int64_t> rebuild_onenote_fts(const store::Store& store);

struct PageFilters {
  std::optional<std::vector<std::string>> notebook_ids;
  std::optional<std::vector<std::string>> section_ids;
};

struct SyncContext {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<task_manager::TaskManager> tasks;
  GraphConnector connect;
  // Absent without an embedding model.
  PageEmbedder embed;
  core::Clock* clock = &core::system_clock();
};

// The full sync: every page of the selected notebooks and sections stored
// and embedded, as the task "Indexando OneNote". Answers the pages synced.
core::Result<std::uint32_t> sync_all(const SyncContext& ctx, const PageFilters& filters);
// Re-downloads and re-embeds the given pages; answers how many were embedded.
core::Result<std::uint32_t> sync_incremental(const SyncContext& ctx, const std::vector<std::string>& page_ids,
                                             const PageFilters& filters);
// Which stored pages Graph reports as new or modified (OneNoteSyncStatus).
core::Result<nlohmann::ordered_json> check_for_updates(const store::Store& store, const GraphConnector& connect);
// Removes stored pages their section no longer lists; answers how many.
core::Result<std::uint32_t> cleanup_deleted_pages(const store::Store& store, const GraphConnector& connect,
                                                  const std::optional<std::vector<std::string>>& section_ids,
                                                  core::Clock& clock = core::system_clock());

// The browse lists, as the window reads them.
core::Result<nlohmann::ordered_json> fetch_notebooks(const store::Store& store, const graph_client::GraphClient& client,
                                                     std::int64_t now_seconds);
core::Result<nlohmann::ordered_json> list_notebooks(const store::Store& store);
core::Result<nlohmann::ordered_json> list_sections(const store::Store& store, const std::string& notebook_id);
// An empty notebook list selects every notebook.
core::Result<nlohmann::ordered_json> list_pages(const store::Store& store, const std::vector<std::string>& notebook_ids,
                                                const std::optional<std::vector<std::string>>& section_ids);
nlohmann::ordered_json stats(const store::Store& store);

// The stored page for display: its cleaned HTML with the OneNote resource
// images inlined through `connect`, or its stored text.
core::Result<std::string> page_for_display(const store::Store& store, const std::string& page_id,
                                           const std::string& graph_base, const GraphConnector& connect);
// Replaces every `src="…"` of a Graph resource image with its data URL.
std::string inline_resource_images(const std::string& html, const std::string& graph_base,
                                   const GraphConnector& connect);

// The stored notebooks that a new enabled list leaves out (none for an
// empty list), and their removal: pages, sections and index rows.
std::vector<std::string> disabled_notebooks(const store::Store& store, const std::vector<std::string>& enabled);
void remove_notebook_data(const store::Store& store, const std::vector<std::string>& notebook_ids);

// The page's stored web address: "Page not found or no web URL available"
// without the page or its address.
core::Result<std::string> page_web_url(const store::Store& store, const std::string& page_id);
// Each cited page id with whether it is stored and its title.
core::Result<nlohmann::ordered_json> validate_citations(const store::Store& store,
                                                        const std::vector<std::string>& page_ids);
// The page id of the page with row id `note_id`.
core::Result<nlohmann::ordered_json> page_id_of(const store::Store& store, std::int64_t note_id);

}  // namespace velmor::onenote_processor
