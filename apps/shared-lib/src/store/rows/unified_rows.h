#pragma once
// Rows read from the unified index and the title lookups of its hits.

#include "core/result.h"
#include "store/sqlite/row.h"
#include "store/sqlite/value.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmor::store {

// Positional: a nearest neighbour of a query vector joined to its chunk.
struct VectorHitRow {
  std::int64_t id = 0;
  std::string content_id;
  std::string source_type;
  std::int64_t local_id = 0;
  std::int64_t chunk_index = 0;
  std::string chunk_text;
  std::optional<std::string> section_title;
  std::optional<std::int32_t> page_number;
  double distance = 0.0;  // smaller is nearer

  static core::Result<VectorHitRow> decode(const Row& row);
};

// Positional: a full-text match joined to its chunk, with its bm25 score.
struct FtsChunkHitRow {
  std::string content_id;
  std::string source_type;
  std::int64_t local_id = 0;
  std::string chunk_text;
  std::optional<std::string> section_title;
  std::optional<std::int32_t> page_number;
  double score = 0.0;  // smaller is better

  static core::Result<FtsChunkHitRow> decode(const Row& row);
};

// Positional: (id, name) of `files`.
struct NumericTitleRow {
  std::int64_t id = 0;
  std::string title;

  static core::Result<NumericTitleRow> decode(const Row& row);
};

// Positional: (message_id, subject) of `emails`, (id, title) of `onenote_pages`.
struct TextKeyTitleRow {
  std::string id;
  std::optional<std::string> title;

  static core::Result<TextKeyTitleRow> decode(const Row& row);
};

// Positional: tm.id, tm.from_user_name, COALESCE(tc.display_name, tch.topic)
// as context_name of a Teams message.
struct TeamsMessageTitleRow {
  std::string id;
  std::optional<std::string> from_user_name;
  std::optional<std::string> context_name;

  static core::Result<TeamsMessageTitleRow> decode(const Row& row);
};

}  // namespace velmor::store
