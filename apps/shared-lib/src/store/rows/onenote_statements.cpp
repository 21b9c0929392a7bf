// The statements of the OneNote tables (store/rows/onenote_rows.h).

#include "store/rows/onenote_rows.h"
#include "store/sqlite/executor.h"

namespace velmor::store::onenote {
namespace {

// Keeps the error and drops the ExecResult, so a caller can't tell from the status whether an
// UPDATE or DELETE matched a row.
core::Status done(core::Result<ExecResult> r) {
  if (!r.ok()) return std::move(r).error();
  return core::ok();
}

// Builds the placeholders of an IN list: marks(3, ", ") gives "?, ?, ?" and marks(0, ", ") gives
// an empty string. Only question marks enter the SQL text; the values are bound separately, in the
// same number.
std::string marks(std::size_t n, std::string_view between) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += between;
    out += "?";
  }
  return out;
}

}  // namespace

// ON CONFLICT(id) relies on a unique key on `id`. A known notebook keeps its creation time, flags,
// role and links; only the name, modification time and `last_sync` are replaced.
core::Status upsert_notebook(const Executor& db, const NotebookListing& n, std::int64_t last_sync) {
  return done(db.execute(
      "INSERT INTO onenote_notebooks (id, display_name, created_date_time, last_modified_date_time, is_default,\n"
      "    user_role, is_shared, sections_url, section_groups_url, self_url, last_sync)\n"
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
      "ON CONFLICT(id) DO UPDATE SET display_name = excluded.display_name,\n"
      "    last_modified_date_time = excluded.last_modified_date_time, last_sync = excluded.last_sync",
      {n.id, n.display_name, n.created_date_time, n.last_modified_date_time, n.is_default, n.user_role, n.is_shared,
       n.sections_url, n.section_groups_url, n.self_url, last_sync}));
}

// Unlike upsert_notebook, this refreshes `is_default`, `is_shared` and `self_url` of a known
// notebook. The role and the two section links of the listing are not written, so an existing row
// keeps what it had there.
core::Status upsert_notebook_record(const Executor& db, const NotebookListing& n, std::int64_t last_sync) {
  return done(db.execute(
      "INSERT INTO onenote_notebooks (id, display_name, created_date_time, last_modified_date_time, is_default, "
      "is_shared, self_url, last_sync) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
      "display_name = excluded.display_name, last_modified_date_time = excluded.last_modified_date_time, "
      "is_default = excluded.is_default, is_shared = excluded.is_shared, self_url = excluded.self_url, "
      "last_sync = excluded.last_sync",
      {n.id, n.display_name, n.created_date_time, n.last_modified_date_time, n.is_default, n.is_shared, n.self_url,
       last_sync}));
}

// On a conflict `notebook_id` is not among the updated columns, so a known section stays in its
// stored notebook even when another one is passed.
core::Status upsert_section(const Executor& db, const SectionListing& s, const std::string& notebook_id) {
  return done(db.execute(
      "INSERT INTO onenote_sections (id, notebook_id, display_name, created_date_time, last_modified_date_time,\n"
      "    is_default, pages_url, self_url)\n"
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)\n"
      "ON CONFLICT(id) DO UPDATE SET display_name = excluded.display_name,\n"
      "    last_modified_date_time = excluded.last_modified_date_time",
      {s.id, notebook_id, s.display_name, s.created_date_time, s.last_modified_date_time, s.is_default, s.pages_url,
       s.self_url}));
}

// Here a conflict does overwrite `notebook_id`, which lets a section follow a move between
// notebooks. `is_default` and `pages_url` are left out of the statement, so the listing's values
// for them have no effect.
core::Status upsert_section_record(const Executor& db, const SectionListing& s, const std::string& notebook_id) {
  return done(db.execute(
      "INSERT INTO onenote_sections (id, notebook_id, display_name, created_date_time, last_modified_date_time, "
      "self_url) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET notebook_id = excluded.notebook_id, "
      "display_name = excluded.display_name, last_modified_date_time = excluded.last_modified_date_time, "
      "self_url = excluded.self_url",
      {s.id, notebook_id, s.display_name, s.created_date_time, s.last_modified_date_time, s.self_url}));
}

// The bound values follow the column list, with `indexed_at` last. A known page takes the new
// title, content, preview, HTML, times and web link, but keeps its section, notebook, creation
// time, level and other links. `has_embeddings` is not touched, so replacing the content does not
// by itself make an embedded page pending again.
core::Status upsert_page(const Executor& db, const PageListing& p, std::int64_t indexed_at) {
  return done(db.execute(
      "INSERT INTO onenote_pages (id, section_id, notebook_id, title, content, content_preview, html_content,\n"
      "    created_date_time, last_modified_date_time, level, content_url, self_url, web_url, rag_indexed_at)\n"
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
      "ON CONFLICT(id) DO UPDATE SET title = excluded.title, content = excluded.content,\n"
      "    content_preview = excluded.content_preview, html_content = excluded.html_content,\n"
      "    last_modified_date_time = excluded.last_modified_date_time,\n"
      "    rag_indexed_at = excluded.rag_indexed_at, web_url = excluded.web_url",
      {p.id, p.section_id, p.notebook_id, p.title, p.content, p.content_preview, p.html_content, p.created_date_time,
       p.last_modified_date_time, p.level, p.content_url, p.self_url, p.web_url, indexed_at}));
}

core::Status update_page_content(const Executor& db, const std::string& page_id, const std::string& content,
                                 const std::string& preview, const std::string& html, std::int64_t indexed_at,
                                 const std::string& last_modified) {
  // The values follow the placeholders, not the parameter list: `page_id` is the first argument
  // but is bound last, for the WHERE clause.
  return done(db.execute(
      "UPDATE onenote_pages SET content = ?, content_preview = ?, html_content = ?, rag_indexed_at = ?,\n"
      "    last_modified_date_time = ? WHERE id = ?",
      {content, preview, html, indexed_at, last_modified, page_id}));
}

// Changes the flag alone and leaves `rag_indexed_at` as it was. Clearing the flag puts a page with
// non-empty content back among the results of pending_pages.
core::Status set_page_embedded(const Executor& db, const std::string& page_id, bool embedded) {
  return done(db.execute(embedded ? "UPDATE onenote_pages SET has_embeddings = 1 WHERE id = ?"
                                  : "UPDATE onenote_pages SET has_embeddings = 0 WHERE id = ?",
                         {page_id}));
}

core::Status delete_page(const Executor& db, const std::string& page_id) {
  return done(db.execute("DELETE FROM onenote_pages WHERE id = ?", {page_id}));
}

// Matches on the page's own `notebook_id` without going through the sections table, so it finds
// the same pages whether or not delete_notebook_sections ran before.
core::Status delete_notebook_pages(const Executor& db, const std::string& notebook_id) {
  return done(db.execute("DELETE FROM onenote_pages WHERE notebook_id = ?", {notebook_id}));
}

core::Status delete_notebook_sections(const Executor& db, const std::string& notebook_id) {
  return done(db.execute("DELETE FROM onenote_sections WHERE notebook_id = ?", {notebook_id}));
}

core::Result<std::int64_t> page_rowid(const Executor& db, const std::string& page_id) {
  return db.fetch_scalar<std::int64_t>("SELECT rowid FROM onenote_pages WHERE id = ?", {page_id});
}

core::Result<std::vector<Row>> page_sections(const Executor& db,
                                             const std::optional<std::vector<std::string>>& section_ids) {
  std::string sql = "SELECT id, section_id FROM onenote_pages";
  Params params;
  // No list and an empty list differ: without one every page is returned, while an empty one gives
  // "IN ()", which SQLite accepts and which matches nothing. Two ids give "IN (?,?)".
  if (section_ids) {
    params.assign(section_ids->begin(), section_ids->end());
    sql += " WHERE section_id IN (" + marks(section_ids->size(), ",") + ")";
  }
  return db.fetch_rows(sql, params);
}

core::Result<std::vector<Row>> page_place(const Executor& db, const std::string& page_id) {
  return db.fetch_rows("SELECT section_id, notebook_id FROM onenote_pages WHERE id = ?", {page_id}, 1);
}

core::Result<std::vector<Row>> page_modified_times(const Executor& db) {
  return db.fetch_rows("SELECT id, last_modified_date_time FROM onenote_pages", {});
}

// An aggregate without GROUP BY yields one row even when no page qualifies; its single value is
// then NULL, so callers must check the value and not just the row count.
core::Result<std::vector<Row>> last_indexed(const Executor& db) {
  return db.fetch_rows("SELECT MAX(rag_indexed_at) FROM onenote_pages WHERE rag_indexed_at IS NOT NULL", {}, 1);
}

core::Result<std::vector<Row>> page_html(const Executor& db, const std::string& page_id) {
  return db.fetch_rows("SELECT html_content, content FROM onenote_pages WHERE id = ?", {page_id}, 1);
}

core::Result<std::vector<Row>> notebook_keys(const Executor& db) {
  return db.fetch_rows("SELECT id FROM onenote_notebooks", {});
}

core::Result<std::vector<Row>> notebook_page_keys(const Executor& db, const std::string& notebook_id) {
  return db.fetch_rows("SELECT id FROM onenote_pages WHERE notebook_id = ?", {notebook_id});
}

core::Result<std::vector<Row>> notebook_name(const Executor& db, const std::string& notebook_id) {
  return db.fetch_rows("SELECT display_name FROM onenote_notebooks WHERE id = ?", {notebook_id}, 1);
}

core::Result<std::vector<Row>> section_name(const Executor& db, const std::string& section_id) {
  return db.fetch_rows("SELECT display_name FROM onenote_sections WHERE id = ?", {section_id}, 1);
}

core::Result<std::vector<Row>> page_link(const Executor& db, const std::string& page_id) {
  return db.fetch_rows("SELECT web_url FROM onenote_pages WHERE id = ?", {page_id}, 1);
}

core::Result<std::vector<Row>> page_title(const Executor& db, const std::string& page_id) {
  return db.fetch_rows("SELECT title FROM onenote_pages WHERE id = ?", {page_id}, 1);
}

core::Result<std::vector<Row>> page_key(const Executor& db, std::int64_t rowid) {
  return db.fetch_rows("SELECT id FROM onenote_pages WHERE rowid = ?", {rowid}, 1);
}

core::Result<std::int64_t> count_notebooks(const Executor& db) {
  return db.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM onenote_notebooks");
}

core::Result<std::int64_t> count_sections(const Executor& db) {
  return db.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM onenote_sections");
}

core::Result<std::int64_t> count_pages(const Executor& db) {
  return db.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM onenote_pages");
}

// Counts by flag, not by `rag_indexed_at`; a page that upsert_page has just inserted has an index
// time but isn't counted until its flag is 1. A NULL flag isn't counted either.
core::Result<std::int64_t> count_indexed_pages(const Executor& db) {
  return db.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM onenote_pages WHERE has_embeddings = 1");
}

core::Result<std::vector<OneNoteNotebookRow>> notebook_rows(const Executor& db) {
  return db.fetch_all<OneNoteNotebookRow>(
      "SELECT id, display_name, created_date_time, last_modified_date_time FROM onenote_notebooks "
      "ORDER BY display_name ASC");
}

core::Result<std::vector<OneNoteSectionRow>> section_rows(const Executor& db, const std::string& notebook_id) {
  return db.fetch_all<OneNoteSectionRow>(
      "SELECT id, notebook_id, display_name, created_date_time, last_modified_date_time FROM onenote_sections "
      "WHERE notebook_id = ? ORDER BY display_name ASC",
      {notebook_id});
}

// The inner joins leave out a page whose notebook or section has no stored row. COALESCE turns a
// NULL flag into 0, since the row's `has_embeddings` is a plain bool.
core::Result<std::vector<OneNotePageListRow>> page_list_rows(const Executor& db,
                                                             const std::vector<std::string>& notebook_ids,
                                                             const std::optional<std::vector<std::string>>& section_ids) {
  // "WHERE 1=1" lets each optional filter start with AND, whichever of them is present.
  std::string sql =
      "SELECT p.id, p.title, p.notebook_id, n.display_name as notebook_name, p.section_id,\n"
      "    s.display_name as section_name, p.content_preview, p.created_date_time, p.last_modified_date_time,\n"
      "    p.rag_indexed_at, COALESCE(p.has_embeddings, 0) as has_embeddings, p.web_url\n"
      "FROM onenote_pages p\n"
      "INNER JOIN onenote_notebooks n ON p.notebook_id = n.id\n"
      "INNER JOIN onenote_sections s ON p.section_id = s.id\n"
      "WHERE 1=1";
  Params params;
  // Appends the ids and their placeholders together, so the parameters stay in step with the SQL.
  // Notebooks n1 and n2 with section s1 give "IN (?, ?)" then "IN (?)", bound as n1, n2, s1.
  // `column` goes into the SQL as text, so it must remain a fixed name from this function.
  const auto in_list = [&](const char* column, const std::vector<std::string>& ids) {
    for (const auto& id : ids) params.push_back(id);
    sql += "\nAND " + std::string(column) + " IN (" + marks(ids.size(), ", ") + ")";
  };
  if (!notebook_ids.empty()) in_list("p.notebook_id", notebook_ids);
  // An empty section list means no filter here, in contrast to page_sections, where it selects
  // nothing.
  if (section_ids && !section_ids->empty()) in_list("p.section_id", *section_ids);
  sql += "\nORDER BY p.last_modified_date_time DESC";
  return db.fetch_all<OneNotePageListRow>(sql, params);
}

// The result names must match those in page_columns, because this row is decoded by name. A NULL
// flag is not coalesced, as the field is optional.
core::Result<std::vector<OneNotePageSyncRow>> page_sync_rows(const Executor& db) {
  return db.fetch_all<OneNotePageSyncRow>(
      "SELECT id, notebook_id, section_id, title, content, content_preview, created_date_time, "
      "last_modified_date_time, web_url, has_embeddings FROM onenote_pages");
}

// A NULL flag counts as pending, and pages with NULL or empty content are skipped. The query marks
// nothing, so the same pages come back until their flag is set to 1 or they otherwise stop
// matching. The highest row ids come first; in SQLite a negative `limit` means no limit.
core::Result<std::vector<PendingOneNotePageRow>> pending_pages(const Executor& db, std::int64_t limit) {
  return db.fetch_all<PendingOneNotePageRow>(
      "SELECT rowid, id, notebook_id, section_id, title, content, content_preview FROM onenote_pages "
      "WHERE COALESCE(has_embeddings, 0) = 0 AND content IS NOT NULL AND content != '' ORDER BY rowid DESC LIMIT ?",
      {limit});
}

// The rows come in no set order, not in that of `ids`, so callers should match them by the first
// column. A repeated id yields one row, and an unknown id, or a page without a stored section or
// notebook, yields none.
core::Result<std::vector<Row>> page_metas(const Executor& db, const std::vector<std::string>& ids) {
  return db.fetch_rows("SELECT p.id, p.rowid AS note_id, p.title, s.display_name AS section_name,\n"
                       "       n.display_name AS notebook_name, p.last_modified_date_time, p.web_url\n"
                       "FROM onenote_pages p\n"
                       "JOIN onenote_sections s ON p.section_id = s.id\n"
                       "JOIN onenote_notebooks n ON p.notebook_id = n.id\n"
                       "WHERE p.id IN (" + marks(ids.size(), ", ") + ")",
                       Params(ids.begin(), ids.end()));
}

// `match` is bound but still parsed as a full-text query, so quotes and operators in it carry
// meaning and bad syntax makes the statement fail. Ascending `rank` puts the best match first, as
// better matches have lower values. Each matching chunk gives a row, so one page can appear
// several times, with the chunk's text as `content_preview`.
core::Result<std::vector<Row>> fts_page_hits(const Executor& db, const std::string& match) {
  return db.fetch_rows(
      "SELECT p.id, p.title, s.display_name AS section_name, n.display_name AS notebook_name,\n"
      "       fts.chunk_text AS content_preview, fts.rank, p.web_url\n"
      "FROM unified_chunks_fts fts\n"
      "JOIN onenote_pages p ON fts.content_id = p.id\n"
      "JOIN onenote_sections s ON p.section_id = s.id\n"
      "JOIN onenote_notebooks n ON p.notebook_id = n.id\n"
      "WHERE fts.source_type = 'OneNotePage' AND unified_chunks_fts MATCH ?\n"
      "ORDER BY fts.rank",
      {match});
}

// COALESCE gives an empty string for a page stored without content. No row at all means that the
// page, its section or its notebook isn't stored.
core::Result<std::vector<Row>> page_content(const Executor& db, const std::string& page_id) {
  return db.fetch_rows(
      "SELECT p.rowid AS note_id, p.title, s.display_name AS section_name, n.display_name AS notebook_name,\n"
      "       COALESCE(p.content, '') AS content, p.web_url\n"
      "FROM onenote_pages p\n"
      "JOIN onenote_sections s ON p.section_id = s.id\n"
      "JOIN onenote_notebooks n ON p.notebook_id = n.id\n"
      "WHERE p.id = ?",
      {page_id}, 1);
}

// Only builds the statement and its one parameter; the caller runs it. `notebook_name` comes
// before `section_name` here, the reverse of page_content, which matters to a caller that reads by
// position.
OneNoteQuery context_page(const std::string& page_id) {
  return {"SELECT p.rowid, p.title, n.display_name AS notebook_name, s.display_name AS "
          "section_name, p.content_preview, p.web_url FROM onenote_pages p "
          "JOIN onenote_sections s ON p.section_id = s.id "
          "JOIN onenote_notebooks n ON p.notebook_id = n.id WHERE p.id = ?",
          {page_id}};
}

}  // namespace velmor::store::onenote
