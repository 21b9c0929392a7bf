#pragma once
// Brings the database to the current schema at every start: tables, indexes
// and views are created when missing, columns added when missing, tables of
// earlier designs dropped and full-text tables with another tokenizer
// rebuilt. Every step is a no-op when repeated. The checks that read whole
// tables run only while the database's marker says they are due
// (store/sqlite/start_checks.h); the other steps read only the schema.

#include "core/result.h"
#include "store/sqlite/executor.h"
#include "store/sqlite/fts_tokenizer.h"
#include "store/sqlite/store.h"

#include <chrono>
#include <filesystem>
#include <string_view>

namespace velmor::store {

// Creates and migrates every table, index and view, ending with the unified
// embedding tables, in one transaction. Stops at the first fatal statement
// with its error, and then nothing of the step is kept.
core::Status create_schema(const Store& store);

// For an existing database that is not in write-ahead log mode: runs
// create_schema on a single connection that switches no journal mode and
// narrows no file mode, waiting up to `busy` for another writer. Opening
// the store switches the journal mode, which rewrites the header: a file
// this build cannot bring to its schema must be refused before that, and is
// then left byte for byte as it was. Any other file: success, nothing done.
core::Status create_schema_before_opening(const std::filesystem::path& db_file, std::chrono::milliseconds busy);

// Adds `column` with `type` (the type with its default, e.g. "INTEGER DEFAULT
// 0") to `table` unless it is there. A missing table, or a column that
// another writer added meanwhile, is success. Names are program constants.
core::Status add_column_if_missing(const Executor& db, std::string_view table, std::string_view column,
                                   std::string_view type);

}  // namespace velmor::store
