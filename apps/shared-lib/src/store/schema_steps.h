#pragma once
// The steps of create_schema and the helpers they share (internal).

#include "core/result.h"
#include "store/sqlite/executor.h"
#include "store/sqlite/store.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::store::schema {

// Step 1: local files, chats, tool servers and the visible-files view.
// `full_checks`: the whole-table statistics pass is due (see start_checks.h).
core::Status create_core_tables(const Executor& store, bool full_checks);
// Step 2.
core::Status create_onenote_tables(const Executor& store);
// Step 3.
core::Status create_teams_tables(const Executor& store);
// After the unified tables: messages stored under their Graph id alone get
// the key "{conversation id}/{message id}", in their rows and index rows.
core::Status migrate_teams_message_keys(const Executor& store);
// Step 4.
core::Status create_mail_tables(const Executor& store);
// Step 5: sync state and history, and the sync columns.
core::Status create_sync_tables(const Executor& store);
// Step 6.
core::Status create_scheduler_tables(const Executor& store);
// Step 7: the Graph cache and, when `full_checks`, the removal of the old
// calendar objects.
core::Status create_graph_cache(const Executor& store, bool full_checks);

// "tokenize='porter unicode61 remove_diacritics 2'".
std::string tokenizer_clause();

// A statement whose failure ends create_schema.
core::Status run(const Executor& db, std::string_view sql);
// A statement whose failure is ignored.
void run_tolerant(const Executor& db, std::string_view sql);

// The stored definition of a table, if it exists.
core::Result<std::optional<std::string>> table_definition(const Executor& db, std::string_view table);

// True when `table` exists with a definition that lacks the tokenizer clause.
// A failed read counts as no migration.
bool fts_needs_tokenizer_migration(const Executor& db, std::string_view table);

// Runs `work` under a savepoint of `db` (inside the schema's transaction);
// a failure rolls back what `work` did.
core::Status in_transaction(const Executor& db, const std::function<core::Status(const Executor&)>& work);

void log_info(std::string_view module, std::string_view message);
void log_debug(std::string_view module, std::string_view message);
void log_warn(std::string_view module, std::string_view message);

}  // namespace velmor::store::schema
