#pragma once
// The embedding-state columns every item table needs, added when missing.

#include "core/result.h"
#include "embeddings_v2/source_type.h"

#include <string_view>

namespace velmor::store {
class Executor;
class Store;
}

namespace velmor::pipeline {

// The item table of a source type ("files", "emails", ...).
std::string_view item_table(embeddings_v2::SourceType source);

// Adds the missing embedding-state columns to the source's item table; for
// `files` it then settles rows that can never be embedded.
core::Status ensure_embedding_columns(const store::Executor& db, embeddings_v2::SourceType source);

// Everything the storages and the embedding processor need of the schema,
// in its fixed order: the item tables' embedding columns, the OneDrive
// table, and the unified embedding tables.
core::Status ensure_item_tables(const store::Store& db);

}  // namespace velmor::pipeline
