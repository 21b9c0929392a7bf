// Step 2 of create_schema: the OneNote mirror.

#include "store/schema_steps.h"

#include <fmt/format.h>

namespace velmor::store::schema {
namespace {

constexpr const char* kLegacyOnenoteDrops[] = {
    "DROP TRIGGER IF EXISTS onenote_embeddings_ai",     "DROP TRIGGER IF EXISTS onenote_embeddings_ad",
    "DROP TABLE IF EXISTS onenote_vec_embeddings",      "DROP TABLE IF EXISTS onenote_embeddings_fts",
    "DROP INDEX IF EXISTS idx_onenote_embeddings_page", "DROP TABLE IF EXISTS onenote_embeddings",
};

constexpr const char* kCreateNotebooks = R"sql(CREATE TABLE IF NOT EXISTS onenote_notebooks (
    id TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    created_date_time TEXT NOT NULL,
    last_modified_date_time TEXT NOT NULL,
    is_default BOOLEAN DEFAULT 0,
    user_role TEXT,
    is_shared BOOLEAN DEFAULT 0,
    sections_url TEXT,
    section_groups_url TEXT,
    self_url TEXT,
    has_embeddings BOOLEAN DEFAULT 0,
    last_sync INTEGER
))sql";

constexpr const char* kCreateSections = R"sql(CREATE TABLE IF NOT EXISTS onenote_sections (
    id TEXT PRIMARY KEY,
    notebook_id TEXT NOT NULL,
    display_name TEXT NOT NULL,
    created_date_time TEXT NOT NULL,
    last_modified_date_time TEXT NOT NULL,
    is_default BOOLEAN DEFAULT 0,
    pages_url TEXT,
    self_url TEXT,
    FOREIGN KEY(notebook_id) REFERENCES onenote_notebooks(id) ON DELETE CASCADE
))sql";

// A page points to its notebook directly as well as through its section, so with foreign keys
// enforced, deleting either one removes the page. The TEXT id leaves the table with an implicit
// integer rowid, which is what onenote_pages_fts refers to.
constexpr const char* kCreatePages = R"sql(CREATE TABLE IF NOT EXISTS onenote_pages (
    id TEXT PRIMARY KEY,
    section_id TEXT NOT NULL,
    notebook_id TEXT NOT NULL,
    title TEXT NOT NULL,
    content TEXT,
    content_preview TEXT,
    created_date_time TEXT NOT NULL,
    last_modified_date_time TEXT NOT NULL,
    level INTEGER,
    content_url TEXT,
    self_url TEXT,
    web_url TEXT,
    has_embeddings BOOLEAN DEFAULT 0,
    rag_indexed_at INTEGER,
    html_content TEXT,
    FOREIGN KEY(section_id) REFERENCES onenote_sections(id) ON DELETE CASCADE,
    FOREIGN KEY(notebook_id) REFERENCES onenote_notebooks(id) ON DELETE CASCADE
))sql";

// An external-content FTS5 table: it keeps only the search index and reads title and
// content_preview from onenote_pages by rowid, so both names must match columns there. FTS5 does
// not follow changes in onenote_pages by itself.
std::string create_pages_fts() {
  return fmt::format(
      "CREATE VIRTUAL TABLE IF NOT EXISTS onenote_pages_fts USING fts5(title, content_preview, "
      "content='onenote_pages', content_rowid='rowid', {})",
      tokenizer_clause());
}

// The last index is partial: rows with has_embeddings 0 or 1 are in it, rows with NULL are not,
// and SQLite uses it only for queries that rule NULL out.
constexpr const char* kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_onenote_sections_notebook ON onenote_sections(notebook_id)",
    "CREATE INDEX IF NOT EXISTS idx_onenote_pages_section ON onenote_pages(section_id)",
    "CREATE INDEX IF NOT EXISTS idx_onenote_pages_notebook ON onenote_pages(notebook_id)",
    "CREATE INDEX IF NOT EXISTS idx_onenote_pages_has_embeddings ON onenote_pages(has_embeddings) "
    "WHERE has_embeddings IS NOT NULL",
};

}  // namespace

core::Status create_onenote_tables(const Executor& store) {
  for (const char* sql : kLegacyOnenoteDrops) run_tolerant(store, sql);
  // Notebooks, then sections, then pages: each table follows the ones its foreign keys name.
  VELMOR_TRY(run(store, kCreateNotebooks));
  VELMOR_TRY(run(store, kCreateSections));
  VELMOR_TRY(run(store, kCreatePages));

  // A new database has no index yet and takes the else branch. So does a start-up after a
  // migration, since the new definition carries the tokenizer clause.
  if (fts_needs_tokenizer_migration(store, "onenote_pages_fts")) {
    log_info("store", "Migrating onenote_pages_fts tokenizer to unicode61");
    // The three statements must hold together. If the new table stayed without its rebuild, the
    // next start-up would find the tokenizer clause in place, skip this branch and leave the
    // search index empty.
    VELMOR_TRY(in_transaction(store, [](const Executor& tx) -> core::Status {
      VELMOR_TRY(run(tx, "DROP TABLE IF EXISTS onenote_pages_fts"));
      VELMOR_TRY(run(tx, create_pages_fts()));
      // Inserting 'rebuild' into the column named after the table is an FTS5 command, not a row:
      // it builds the index again from the rows of onenote_pages.
      return run(tx, "INSERT INTO onenote_pages_fts(onenote_pages_fts) VALUES('rebuild')");
    }));
    log_info("store", "onenote_pages_fts rebuilt with unicode61 tokenizer");
  } else {
    VELMOR_TRY(run(store, create_pages_fts()));
  }

  for (const char* sql : kIndexes) VELMOR_TRY(run(store, sql));
  log_info("store", "OneNote tables and indexes created successfully");
  return core::ok();
}

}  // namespace velmor::store::schema
