#pragma once
// The three unified tables that hold every searchable chunk:
//   unified_embeddings      one row per chunk, with its text and vector
//   unified_chunks_fts      full-text index; its rowid is the chunk's id
//   unified_vec_embeddings  vec0 table; embedding_id is the chunk's id
// They are kept in step by statement order alone: vector rows are deleted
// first (found through the chunk ids), then full-text rows, then chunks.

#include "core/result.h"
#include "store/sqlite/store.h"

#include <cstddef>

namespace velmor::embeddings_v2 {

// Floats per vector, and bytes of a stored vector (little-endian float32).
inline constexpr std::size_t kEmbeddingDimension = 384;
inline constexpr std::size_t kVectorBytes = kEmbeddingDimension * 4;

// Whether the checks that read the whole tables run: full-text rows that do
// not name their chunk, and chunks without a vector row.
enum class StartChecks { Run, Skip };

// Creates and migrates the three tables; safe to call repeatedly. A
// migration that rebuilds or refills a table runs in one transaction, so a
// failure leaves the previous tables usable; a vector table that is rebuilt
// is always refilled. On failure the error's text is the EmbeddingError text
// ("Database error: {}" or "Storage error: {}").
core::Status ensure_unified_schema(const store::Store& store, StartChecks checks = StartChecks::Run);
// The same on a connection already in a transaction (the start's schema
// step): the migrations run under savepoints of it.
core::Status ensure_unified_schema(const store::Executor& db, StartChecks checks = StartChecks::Run);

}  // namespace velmor::embeddings_v2
