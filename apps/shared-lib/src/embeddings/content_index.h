#pragma once
// One source's items in the unified index on demand (mail, Teams messages):
// an item's text chunked, embedded and written, its rows deleted, and the
// source's full-text rows rebuilt. The sources differ only in their type,
// log module and texts, which the descriptor carries.

#include "core/result.h"
#include "embeddings_v2/source_type.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::store {
class Store;
}

namespace velmor::embeddings {

class EmbeddingsManager;

struct ContentIndex {
  embeddings_v2::SourceType type;
  std::string_view log_module;
  std::string_view noun;  // "email", "message": the item in the log lines
  // A text shorter than this writes nothing.
  std::size_t min_bytes = 1;
  // The Teams lines: timings, one line per chunk and "{Noun} {} complete".
  bool timed_log = false;
  // The source's name in the rebuild's error texts, and the line logged after it.
  std::string_view fts_name;
  std::string_view rebuilt_log;  // one {} for the row count

  // Chunks the text in token windows, embeds each and writes the item's rows
  // through the chunk writer (replacing its old ones once the new ones are
  // in); answers the rows written.
  std::uint64_t embed(const store::Store& db, const std::string& content_id, std::int64_t local_id,
                      const std::string& text, EmbeddingsManager& manager) const;
  // The number of chunk rows the item had; they are gone afterwards.
  std::uint64_t remove(const store::Store& db, const std::string& content_id) const;
  // The number of the source's full-text rows after the rebuild.
  core::Result<std::int64_t> rebuild_fts(const store::Store& db) const;
};

}  // namespace velmor::embeddings
