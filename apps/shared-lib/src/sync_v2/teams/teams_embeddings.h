#pragma once
// Teams messages in the unified index on demand: a message's chunks written,
// deleted, and the Teams full-text rows rebuilt.

#include "core/result.h"

#include <cstdint>
#include <string>

namespace velmor::store {
class Store;
}
namespace velmor::embeddings {
class EmbeddingsManager;
}

namespace velmor::sync_v2::teams {

inline constexpr std::string_view kTeamsModule = "teams";

// Chunks the text in token windows, embeds each and writes the message's
// rows (replacing its old ones); answers the rows written. An empty text
// writes nothing.
std::uint64_t embed_teams_message(const store::Store& db, const std::string& message_id, std::int64_t local_id,
                                  const std::string& text, embeddings::EmbeddingsManager& manager);
// The number of chunk rows the message had; they are gone afterwards.
std::uint64_t delete_teams_message_embeddings(const store::Store& db, const std::string& message_id);
// The number of Teams full-text rows after the rebuild.
core::Result<std::int64_t> rebuild_teams_fts(const store::Store& db);

}  // namespace velmor::sync_v2::teams
