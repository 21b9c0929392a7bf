/*
 * Turns one message's text into stored vectors and keeps the index rows of Teams messages in step.
 * The text is cut into token windows, each window is embedded on its own, and the resulting chunks
 * are written in one call under the message id. Removing a message's rows and rebuilding the
 * full-text rows are separate calls. Embedding problems are logged and lower the returned count,
 * while a failed rebuild is returned as an error.
 */
#include "sync_v2/teams/teams_embeddings.h"

#include "embeddings/chunk.h"
#include "embeddings/embedding_processor.h"
#include "embeddings/embeddings_manager.h"
#include "embeddings/token_chunker.h"
#include "embeddings_v2/unified_index.h"
#include "logger/logger.h"
#include "store/sqlite/store.h"
#include "text_extractors_v2/tokenizer.h"

#include <fmt/format.h>

#include <chrono>

namespace velmor::sync_v2::teams {
namespace {

constexpr std::string_view kSource = "TeamsMessage";

// Uses the steady clock, so a change of the system time cannot distort the logged durations.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::uint64_t embed_teams_message(const store::Store& db, const std::string& message_id, std::int64_t local_id,
                                  const std::string& text, embeddings::EmbeddingsManager& manager) {
  if (text.empty()) return 0;
  logger::debug(kTeamsModule, fmt::format("Starting chunking for message {} ({} chars)", message_id, text.size()));
  const auto chunk_start = std::chrono::steady_clock::now();
  const auto windows = embeddings::token_windows(text_extractors_v2::load_cl100k_tokenizer(), text);
  if (windows.empty()) {
    logger::debug(kTeamsModule, "No chunks generated (empty content)");
    return 0;
  }
  logger::debug(kTeamsModule, fmt::format("Generated {} chunks for message {} in {:.2f}s", windows.size(), message_id,
                                          seconds_since(chunk_start)));
  const auto embed_start = std::chrono::steady_clock::now();
  std::vector<embeddings::EmbeddedChunk> chunks;
  // A window that fails to embed is skipped and the others are kept. chunk_index is the window's
  // position, not the count so far: if window 1 of 0, 1, 2 fails, the chunks stored are 0 and 2,
  // and the result is 2.
  for (std::size_t i = 0; i < windows.size(); ++i) {
    auto vector = manager.generate_query_embedding_blocking(windows[i].text);
    if (!vector.ok()) {
      logger::warn(kTeamsModule,
                   fmt::format("Failed to generate embedding for chunk {}: {}", i, vector.error().message()));
      continue;
    }
    embeddings::EmbeddedChunk c;
    c.text = windows[i].text;
    c.chunk_index = i;
    c.start_token = windows[i].start_token;
    c.end_token = windows[i].end_token;
    c.vector = std::move(vector).value();
    chunks.push_back(std::move(c));
    logger::debug(kTeamsModule, fmt::format("Inserted embedding for message {} chunk {}", message_id, i));
  }
  auto written =
      embeddings::write_content_chunks(db, message_id, embeddings_v2::SourceType::TeamsMessage, local_id, chunks);
  // When the write fails the answer is 0, however many vectors were generated.
  if (!written.ok()) {
    logger::warn(kTeamsModule,
                 fmt::format("Failed to store embeddings for message {}: {}", message_id, written.error().message()));
    return 0;
  }
  logger::debug(kTeamsModule, fmt::format("Message {} complete: {} embeddings in {:.2f}s", message_id, chunks.size(),
                                          seconds_since(embed_start)));
  return chunks.size();
}

std::uint64_t delete_teams_message_embeddings(const store::Store& db, const std::string& message_id) {
  // The count has to be read before the rows are deleted, as it is the return value. If the count
  // fails, the deletion still runs and 0 is answered.
  auto n = db.fetch_scalar<std::int64_t>(
      "SELECT COUNT(*) FROM unified_embeddings WHERE source_type = 'TeamsMessage' AND content_id = ?", {message_id});
  (void)embeddings_v2::delete_content_index_rows(db, message_id, kSource);
  return n.ok() ? static_cast<std::uint64_t>(*n) : 0;
}

core::Result<std::int64_t> rebuild_teams_fts(const store::Store& db) {
  auto count = embeddings_v2::rebuild_source_fts(db, kSource);
  if (!count.ok()) {
    // The shared rebuild names the source type; the Teams texts say "Teams".
    std::string text = count.error().message();
    // 16 is the length of "TeamsMessage FTS", so exactly that phrase is swapped and the rest of
    // the error text stays. An error without the phrase passes through unchanged.
    if (auto at = text.find("TeamsMessage FTS"); at != std::string::npos) text.replace(at, 16, "Teams FTS");
    return core::Error(text);
  }
  logger::info(kTeamsModule, fmt::format("Teams FTS index rebuilt with {} entries", *count));
  return *count;
}

}  // namespace velmor::sync_v2::teams
