#pragma once
// Shared deletions from the unified tables.

#include "core/result.h"
#include "store/sqlite/executor.h"

namespace velmor::store {
class Store;
}

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::store {
class Store;
}

namespace velmor::embeddings_v2 {

// Deletes the chunks that `where` selects from `unified_embeddings` (a
// program-constant condition with `params` bound to its placeholders) from
// the three tables: vector rows first, then full-text rows, then the chunks.
// Stops at the first failing statement, so no full-text or vector row is left
// pointing at a deleted chunk. Answers the number of chunk rows deleted.
core::Result<std::int64_t> delete_chunks_where(const store::Executor& db, std::string_view where,
                                               const store::Params& params);
// The same on the store in one immediate transaction of its own: all of it or
// nothing.
core::Result<std::int64_t> delete_chunks_where(const store::Store& store, std::string_view where,
                                               const store::Params& params);

// Deletes every chunk of one content item from the three tables; answers the
// number of unified_embeddings rows deleted. Stops at the first failing
// statement (vector rows go first), so no full-text or vector row is left
// pointing at a chunk id that could be given out again.
core::Result<std::int64_t> delete_content_index_rows(const store::Executor& db, std::string_view content_id,
                                                     std::string_view source_type);
// The same on the store in one immediate transaction of its own.
core::Result<std::int64_t> delete_content_index_rows(const store::Store& store, std::string_view content_id,
                                                     std::string_view source_type);

// delete_content_index_rows for each id in order; a failing id is logged and
// skipped. Answers the total number of chunk rows deleted.
std::int64_t clear_content_embeddings(const store::Executor& db, const std::vector<std::string>& content_ids,
                                      std::string_view source_type);

// Deletes every row of one source type from the three tables; answers the
// number of unified_embeddings rows deleted.
core::Result<std::int64_t> clear_source_type_embeddings(const store::Executor& db, std::string_view source_type);

// Rewrites the full-text rows of one source type from its chunks (each row's
// rowid the chunk's id) in one transaction, so a failure or a concurrent
// search never sees them missing. Answers the number of rows afterwards.
// Errors: "Failed to clear {source} FTS index: {}", "Failed to populate
// {source} FTS index: {}", "Failed to count {source} FTS entries: {}".
core::Result<std::int64_t> rebuild_source_fts(const store::Store& store, std::string_view source_type);

}  // namespace velmor::embeddings_v2
