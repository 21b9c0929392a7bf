#pragma once
// Rows read from the OneNote mirror and its chunks in the unified index.
// (id, section_id) of pages is TwoTextRow and a page by rowid is
// RowidContentRow (rowid, id, section_id, title, content); see shared_rows.h.

#include "core/result.h"
#include "store/sqlite/row.h"
#include "store/rows/shared_rows.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmor::store {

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

}  // namespace velmor::store
