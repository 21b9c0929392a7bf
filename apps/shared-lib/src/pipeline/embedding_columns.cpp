/*
 * Brings the item tables to the state that embedding needs, by adding bookkeeping columns and then
 * correcting rows of `files` that the column defaults would leave waiting. One column list serves
 * the tables handled by source type, while the chat table gets its own shorter list. Columns come
 * before the updates that read them, and the OneDrive table is created before it is extended. The
 * steps can be repeated at each start, as they add what is missing and update only rows still in
 * the old state.
 */
#include "pipeline/embedding_columns.h"

#include "core/image_extensions.h"
#include "embeddings_v2/unified_schema.h"
#include "pipeline/file_storage.h"
#include "store/rows/onedrive_files.h"
#include "store/schema.h"
#include "store/sqlite/executor.h"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace velmor::pipeline {
namespace {

struct Column {
  const char* name;
  const char* type;
  // True for columns that only the `files` table receives.
  bool files_only;
};

// With a default of 1, rows already in a table count as waiting for embedding as soon as
// `needs_embedding` is added.
constexpr Column kColumns[] = {
    {"needs_embedding", "INTEGER DEFAULT 1", false},
    {"has_embeddings", "INTEGER DEFAULT 0", false},
    {"embedding_content", "TEXT DEFAULT NULL", false},
    {"deleted_locally", "INTEGER DEFAULT 0", false},
    {"ignored", "INTEGER DEFAULT 0", false},
    {"sync_state", "TEXT DEFAULT 'synced'", false},
    {"embedding_error", "TEXT DEFAULT NULL", true},
    // Written by the soft deletes of the files storage.
    {"deleted_at", "TEXT DEFAULT NULL", true},
};

// A fragment of an SQL list, not a whole one: it ends in a comma, so another quoted entry must
// follow it. Entries are lower case because they are compared with LOWER(ext).
constexpr const char* kExtensionsWithText =
    "'pdf','docx','doc','pptx','ppt','xlsx','xls', 'html','htm','xhtml', 'txt','md','csv','json','xml','yaml',"
    "'yml','toml','ini','cfg','log','rst','tex','rtf', 'rs','py','js','ts','jsx','tsx','java','c','cpp','h',"
    "'hpp','cs','go','rb','php', 'swift','kt','scala','r','m','sh','bash','zsh','fish','ps1','bat','cmd','sql',"
    "'graphql','proto', 'css','scss','sass','less', ";

}  // namespace

std::string_view item_table(embeddings_v2::SourceType source) {
  using S = embeddings_v2::SourceType;
  switch (source) {
    case S::LocalFile: return "files";
    case S::Calendar: return "calendar_events";
    case S::Email: return "emails";
    case S::TeamsMessage: return "teams_messages";
    case S::TeamsChat: return "teams_chats";
    case S::OneNotePage: return "onenote_pages";
    case S::OneDriveFile: return store::onedrive_files::kTable;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new source type lacks a case.
  return "files";
}

core::Status ensure_embedding_columns(const store::Executor& db, embeddings_v2::SourceType source) {
  const bool files = source == embeddings_v2::SourceType::LocalFile;
  const std::string_view table = item_table(source);
  for (const Column& c : kColumns) {
    if (c.files_only && !files) continue;
    VELMOR_TRY(store::add_column_if_missing(db, table, c.name, c.type));
  }
  if (!files) return core::ok();

  // Rows with neither prepared content nor an excerpt have nothing to embed, so they stop waiting.
  // Rows that already have embeddings are left alone.
  VELMOR_TRY(db.execute("UPDATE files SET needs_embedding = 0 WHERE needs_embedding = 1 AND has_embeddings = 0 "
                        "AND embedding_content IS NULL AND text_excerpt IS NULL"));
  // The NULL test is needed because NULL NOT IN (...) is not true in SQL, and a file without an
  // extension would otherwise keep waiting. "DOCX" is lowered to "docx", found in the list and
  // left waiting.
  VELMOR_TRY(db.execute(std::string("UPDATE files SET needs_embedding = 0 WHERE needs_embedding = 1 AND "
                                    "has_embeddings = 0 AND embedding_error IS NULL AND (ext IS NULL OR "
                                    "LOWER(ext) NOT IN (") +
                        kExtensionsWithText + core::sql_quoted_list(core::kImageExtensions) + "))"));
  // Runs after the two updates so that rows they have just settled also get their message. Rows
  // still waiting, or with an error already recorded, are not touched. Each method listed here
  // must have a message, because the optional is dereferenced without a test.
  for (const char* method : {"pdf-extract-panic", "pdf-extract-error", "pdf-image-only", "vision_error"}) {
    const std::optional<std::string> message = embedding_error_for(std::string(method));
    VELMOR_TRY(db.execute("UPDATE files SET embedding_error = ? WHERE excerpt_method = ? AND needs_embedding = 0 "
                          "AND embedding_error IS NULL",
                          {*message, method}));
  }
  return core::ok();
}

core::Status ensure_item_tables(const store::Store& db) {
  VELMOR_TRY(ensure_embedding_columns(db, embeddings_v2::SourceType::TeamsMessage));
  // The chat table takes no error column; an existing column is no failure.
  static constexpr std::pair<const char*, const char*> kChatColumns[] = {
      {"embedding_content", "TEXT"},          {"needs_embedding", "INTEGER DEFAULT 1"},
      {"has_embeddings", "INTEGER DEFAULT 0"}, {"deleted_locally", "INTEGER DEFAULT 0"},
      {"ignored", "INTEGER DEFAULT 0"},        {"sync_state", "TEXT DEFAULT 'synced'"},
  };
  // SQLite has no IF NOT EXISTS for ADD COLUMN, so from the second run on these statements fail on
  // the existing columns, and the result is discarded to let the set-up continue.
  for (const auto& [column, definition] : kChatColumns)
    (void)db.execute(fmt::format("ALTER TABLE teams_chats ADD COLUMN {} {}", column, definition));
  VELMOR_TRY(ensure_embedding_columns(db, embeddings_v2::SourceType::Email));
  VELMOR_TRY(ensure_embedding_columns(db, embeddings_v2::SourceType::OneNotePage));
  // The table and its index must exist before the columns are added below, since ALTER TABLE
  // cannot extend a table that is not there.
  VELMOR_TRY(db.execute(std::string(store::onedrive_files::kCreate)));
  VELMOR_TRY(db.execute(std::string(store::onedrive_files::kCreateIndex)));
  VELMOR_TRY(ensure_embedding_columns(db, embeddings_v2::SourceType::OneDriveFile));
  VELMOR_TRY(ensure_embedding_columns(db, embeddings_v2::SourceType::LocalFile));
  return embeddings_v2::ensure_unified_schema(db);
}

}  // namespace velmor::pipeline
