#pragma once
// The OneNote tables' one owner: `onenote_notebooks`, `onenote_sections`
// and `onenote_pages`. Their rows, and every statement that names their
// columns (onenote_statements.cpp), live here (the schema's creation
// aside); the sync, index, search, settings and chat code call these
// functions. Statements that another area runs through its own generic
// machinery are given as constants. Reads that answer positional rows list
// their columns in order.

#include "core/result.h"
#include "store/sqlite/row.h"
#include "store/sqlite/value.h"
#include "store/rows/shared_rows.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::store {

class Executor;
template <class T>
class Columns;

// Positional: id, display_name, created_date_time, last_modified_date_time.
struct OneNoteNotebookRow {
  std::string id;
  std::string display_name;
  std::string created_date_time;
  std::string last_modified_date_time;

  static core::Result<OneNoteNotebookRow> decode(const Row& row);
};

// Positional: id, notebook_id, display_name, created_date_time, last_modified_date_time.
struct OneNoteSectionRow {
  std::string id;
  std::string notebook_id;
  std::string display_name;
  std::string created_date_time;
  std::string last_modified_date_time;

  static core::Result<OneNoteSectionRow> decode(const Row& row);
};

// Positional: a page joined to its notebook and section, for the page list.
struct OneNotePageListRow {
  std::string id;
  std::string title;
  std::string notebook_id;
  std::string notebook_name;
  std::string section_id;
  std::string section_name;
  std::optional<std::string> content_preview;
  std::string created_date_time;
  std::string last_modified_date_time;
  std::optional<std::int64_t> rag_indexed_at;
  bool has_embeddings = false;
  std::optional<std::string> web_url;

  static core::Result<OneNotePageListRow> decode(const Row& row);
};

// What the OneNote provider compares with the service (named record).
struct OneNotePageSyncRow {
  std::string id;
  std::string notebook_id;
  std::string section_id;
  std::string title;
  std::optional<std::string> content;
  std::optional<std::string> content_preview;
  std::string created_date_time;
  std::string last_modified_date_time;
  std::optional<std::string> web_url;
  std::optional<bool> has_embeddings;

  static core::Result<OneNotePageSyncRow> decode(const Row& row);
};

// Positional: rowid, id, notebook_id, section_id, title, content,
// content_preview of a page that has content and no embeddings.
struct PendingOneNotePageRow {
  std::int64_t rowid = 0;
  std::string id;
  std::string notebook_id;
  std::string section_id;
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::optional<std::string> content_preview;

  static core::Result<PendingOneNotePageRow> decode(const Row& row);
};

// One row of `onenote_pages` as the pipeline writes it; its column table
// drives the inserts and updates (rows/columns.h).
struct OneNotePageRecord {
  std::string id;
  std::string notebook_id;
  std::string section_id;
  std::string title;
  std::string content;
  std::optional<std::string> content_preview;
  std::string created_date_time;
  std::string last_modified_date_time;
  std::optional<std::string> web_url;
  bool has_embeddings = false;
};
const Columns<OneNotePageRecord>& onenote_page_record_columns();

namespace onenote {

// How the pipeline's table storage reaches the pages: the table, its key
// and local id, the stored item's columns (local id, key, parent, title,
// content), what marks an embedding's outcome and the modification time.
inline constexpr std::string_view kPagesTable = "onenote_pages";
inline constexpr std::string_view kKeyColumn = "id";
inline constexpr std::string_view kIdColumn = "rowid";
inline constexpr std::string_view kPageStoredColumns = "rowid, id, section_id, title, content";
inline constexpr std::string_view kEmbeddedSet = "has_embeddings = 1, rag_indexed_at = ?";
inline constexpr std::string_view kEmbeddingErrorSet = "has_embeddings = 0";
inline constexpr std::string_view kModifiedColumn = "last_modified_date_time";

// A page's link by its row id (one value), or by row id or key (the id twice).
inline constexpr const char* kLinkByRowid = "SELECT web_url FROM onenote_pages WHERE rowid = ?";
inline constexpr const char* kLinkByRowidOrKey = "SELECT web_url FROM onenote_pages WHERE rowid = ? OR id = ?";
// The titles of pages by key; "{}" takes the placeholders.
inline constexpr const char* kTitlesByKey = "SELECT id, title FROM onenote_pages WHERE id IN ({})";
// The index flags of every page and notebook, reset when the unified index is cleared.
inline constexpr const char* kResetPageIndexFlags =
    "UPDATE onenote_pages SET has_embeddings = 0, needs_embedding = 1, rag_indexed_at = NULL";
inline constexpr const char* kResetNotebookIndexFlags = "UPDATE onenote_notebooks SET has_embeddings = 0";
// Switching OneNote off: the pages and sections go, the notebooks stay.
inline constexpr std::array<std::string_view, 2> kSwitchOff = {"DELETE FROM onenote_pages",
                                                               "DELETE FROM onenote_sections"};

// ---- the listings a sync writes ----

struct NotebookListing {
  std::string id;
  std::string display_name;
  std::string created_date_time;
  std::string last_modified_date_time;
  bool is_default = false;
  std::optional<std::string> user_role;
  bool is_shared = false;
  std::optional<std::string> sections_url;
  std::optional<std::string> section_groups_url;
  std::optional<std::string> self_url;
};
// A listed notebook; a known one takes the new name and times.
core::Status upsert_notebook(const Executor& db, const NotebookListing& notebook, std::int64_t last_sync);
// The pipeline's notebook record: a known one also takes the flags and link.
core::Status upsert_notebook_record(const Executor& db, const NotebookListing& notebook, std::int64_t last_sync);

struct SectionListing {
  std::string id;
  std::string display_name;
  std::string created_date_time;
  std::string last_modified_date_time;
  bool is_default = false;
  std::optional<std::string> pages_url;
  std::optional<std::string> self_url;
};
// A listed section; a known one takes the new name and time.
core::Status upsert_section(const Executor& db, const SectionListing& section, const std::string& notebook_id);
// The pipeline's section record: a known one also moves to `notebook_id`.
core::Status upsert_section_record(const Executor& db, const SectionListing& section, const std::string& notebook_id);

struct PageListing {
  std::string id;
  std::string section_id;
  std::string notebook_id;
  std::string title;
  std::string content;
  std::string content_preview;
  std::string html_content;
  std::string created_date_time;
  std::string last_modified_date_time;
  std::optional<std::int32_t> level;
  std::optional<std::string> content_url;
  std::optional<std::string> self_url;
  std::optional<std::string> web_url;
};
// A synced page with its content, indexed at `indexed_at`.
core::Status upsert_page(const Executor& db, const PageListing& page, std::int64_t indexed_at);
core::Status update_page_content(const Executor& db, const std::string& page_id, const std::string& content,
                                 const std::string& preview, const std::string& html, std::int64_t indexed_at,
                                 const std::string& last_modified);
core::Status set_page_embedded(const Executor& db, const std::string& page_id, bool embedded);
core::Status delete_page(const Executor& db, const std::string& page_id);
// A notebook's pages; its sections.
core::Status delete_notebook_pages(const Executor& db, const std::string& notebook_id);
core::Status delete_notebook_sections(const Executor& db, const std::string& notebook_id);

// ---- reads ----

core::Result<std::int64_t> page_rowid(const Executor& db, const std::string& page_id);
// (id, section_id) of every page, or of those in the given sections.
core::Result<std::vector<Row>> page_sections(const Executor& db,
                                             const std::optional<std::vector<std::string>>& section_ids = std::nullopt);
// (section_id, notebook_id) of a page.
core::Result<std::vector<Row>> page_place(const Executor& db, const std::string& page_id);
// (id, last_modified_date_time) of every page.
core::Result<std::vector<Row>> page_modified_times(const Executor& db);
// (MAX(rag_indexed_at)) of the indexed pages.
core::Result<std::vector<Row>> last_indexed(const Executor& db);
// (html_content, content) of a page.
core::Result<std::vector<Row>> page_html(const Executor& db, const std::string& page_id);
// (id) of every notebook; of a notebook's pages.
core::Result<std::vector<Row>> notebook_keys(const Executor& db);
core::Result<std::vector<Row>> notebook_page_keys(const Executor& db, const std::string& notebook_id);
// (display_name) of a notebook; of a section.
core::Result<std::vector<Row>> notebook_name(const Executor& db, const std::string& notebook_id);
core::Result<std::vector<Row>> section_name(const Executor& db, const std::string& section_id);
// (web_url) of a page; (title); (id) of the page with row id `rowid`.
core::Result<std::vector<Row>> page_link(const Executor& db, const std::string& page_id);
core::Result<std::vector<Row>> page_title(const Executor& db, const std::string& page_id);
core::Result<std::vector<Row>> page_key(const Executor& db, std::int64_t rowid);

core::Result<std::int64_t> count_notebooks(const Executor& db);
core::Result<std::int64_t> count_sections(const Executor& db);
core::Result<std::int64_t> count_pages(const Executor& db);
core::Result<std::int64_t> count_indexed_pages(const Executor& db);

// The view's lists by name; the pages of the given notebooks and sections
// (none given: all), the last modified first.
core::Result<std::vector<OneNoteNotebookRow>> notebook_rows(const Executor& db);
core::Result<std::vector<OneNoteSectionRow>> section_rows(const Executor& db, const std::string& notebook_id);
core::Result<std::vector<OneNotePageListRow>> page_list_rows(const Executor& db,
                                                             const std::vector<std::string>& notebook_ids,
                                                             const std::optional<std::vector<std::string>>& section_ids);

// ---- the pipeline ----

core::Result<std::vector<OneNotePageSyncRow>> page_sync_rows(const Executor& db);
core::Result<std::vector<PendingOneNotePageRow>> pending_pages(const Executor& db, std::int64_t limit);

// ---- search and chat ----

// (id, note_id, title, section_name, notebook_name, last_modified_date_time,
// web_url) of the pages of `ids`.
core::Result<std::vector<Row>> page_metas(const Executor& db, const std::vector<std::string>& ids);
// (id, title, section_name, notebook_name, content_preview, rank, web_url)
// of the full-text matches on page chunks, best first.
core::Result<std::vector<Row>> fts_page_hits(const Executor& db, const std::string& match);
// (note_id, title, section_name, notebook_name, content, web_url) of a page.
core::Result<std::vector<Row>> page_content(const Executor& db, const std::string& page_id);
// (rowid, title, notebook_name, section_name, content_preview, web_url) of a
// page, for a caller's own row.
struct OneNoteQuery {
  std::string sql;
  Params params;
};
OneNoteQuery context_page(const std::string& page_id);

}  // namespace onenote

}  // namespace velmor::store
