#pragma once
// Store queries shared by several subsystems. Database errors reach the
// caller unchanged; none of these log.

#include "core/result.h"
#include "store/sqlite/executor.h"
#include "store/rows/chat_rows.h"
#include "store/sqlite/store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::store {

// The 50 most recently updated chat threads, newest first.
core::Result<std::vector<ChatThread>> list_recent_chat_threads(const Executor& db);

// Stores one message and moves its thread's `updated_at` to now (the store's
// clock, in Unix seconds) in one transaction. Answers the message's id.
core::Result<std::int64_t> insert_chat_message(const Store& store, std::int64_t thread_id, std::string_view role,
                                               std::string_view content, std::int64_t created_at,
                                               const std::optional<std::string>& metadata);

// Replaces one message's content, time and metadata and moves its thread's
// `updated_at` to now, in one transaction. An unknown id is an error (kind
// NotFound), so a message that went away is never passed off as stored.
core::Status update_chat_message(const Store& store, std::int64_t message_id, std::string_view content,
                                 std::int64_t created_at, const std::optional<std::string>& metadata);

// Deletes the `files` rows that lie neither inside one of `folders` (whole
// path segments: /a/b keeps /a/b/x, not /a/bc/x) nor in `files`, with their
// full-text entries and unified index rows, in one transaction. Answers the
// deleted paths. With both lists empty nothing is deleted.
core::Result<std::vector<std::string>> cleanup_files_outside_folders(const Store& store,
                                                                     const std::vector<std::string>& folders,
                                                                     const std::vector<std::string>& files);

// Deletes the unified index rows (vector, full-text, chunk) of the given
// `files` ids; answers the number of `unified_embeddings` rows deleted. The
// `files` rows and their `files_fts` entries are the caller's to delete.
core::Result<std::int64_t> delete_file_rows_by_ids(const Executor& db, const std::vector<std::int64_t>& ids);

}  // namespace velmor::store
