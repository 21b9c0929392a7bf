/*
 * Puts one source's items into the unified index, takes them out again and rebuilds that source's
 * full-text rows. For embedding, the text is cut into token windows, the manager is asked for one
 * vector per window, and the chunks that got one go to write_content_chunks in a single call.
 * Embedding and removal answer a count and never an error, so a caller sees 0 where something
 * failed; only the full-text rebuild passes its error on. Nothing is kept between calls, and the
 * descriptor's fields choose the source, the size limit and the log texts.
 */
#include "embeddings/content_index.h"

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

namespace velmor::embeddings {
namespace {

// The steady clock is unaffected by changes to the system time, so a duration cannot turn
// negative.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::uint64_t ContentIndex::embed(const store::Store& db, const std::string& content_id, std::int64_t local_id,
                                  const std::string& text, EmbeddingsManager& manager) const {
  // The separate empty test matters when min_bytes is 0. The size is counted in bytes, so one
  // accented UTF-8 letter already counts as 2.
  if (text.empty() || text.size() < min_bytes) return 0;
  logger::debug(log_module, fmt::format("Starting chunking for {} {} ({} chars)", noun, content_id, text.size()));
  const auto chunk_start = std::chrono::steady_clock::now();
  const auto windows = token_windows(text_extractors_v2::load_cl100k_tokenizer(), text);
  if (windows.empty()) {
    logger::debug(log_module, "No chunks generated (empty content)");
    return 0;
  }
  if (timed_log)
    logger::debug(log_module, fmt::format("Generated {} chunks for {} {} in {:.2f}s", windows.size(), noun,
                                          content_id, seconds_since(chunk_start)));
  else
    logger::debug(log_module, fmt::format("Generated {} chunks for {} {}", windows.size(), noun, content_id));
  const auto embed_start = std::chrono::steady_clock::now();
  std::vector<EmbeddedChunk> chunks;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    // One window without a vector is logged and skipped, and the others are still stored.
    auto vector = manager.generate_query_embedding_blocking(windows[i].text);
    if (!vector.ok()) {
      logger::warn(log_module, fmt::format("Failed to generate embedding for chunk {}: {}", i, vector.error().message()));
      continue;
    }
    EmbeddedChunk c;
    c.text = windows[i].text;
    // The window's position, not the position in chunks: if window 1 of 0, 1, 2 fails, the stored
    // indexes are 0 and 2.
    c.chunk_index = i;
    c.start_token = windows[i].start_token;
    c.end_token = windows[i].end_token;
    c.vector = std::move(vector).value();
    chunks.push_back(std::move(c));
    if (timed_log) logger::debug(log_module, fmt::format("Inserted embedding for {} {} chunk {}", noun, content_id, i));
  }
  // Written only after the last vector is made, so neither the index write lock nor a transaction
  // is held while the model runs.
  auto written = write_content_chunks(db, content_id, type, local_id, chunks);
  if (!written.ok()) {
    logger::warn(log_module,
                 fmt::format("Failed to store embeddings for {} {}: {}", noun, content_id, written.error().message()));
    return 0;
  }
  if (timed_log) {
    std::string title(noun);
    // ASCII arithmetic that needs a lowercase first letter: 'e' is 101, 101 - 97 + 65 = 69, so
    // "email" becomes "Email".
    if (!title.empty()) title[0] = static_cast<char>(title[0] - 'a' + 'A');
    logger::debug(log_module, fmt::format("{} {} complete: {} embeddings in {:.2f}s", title, content_id,
                                          chunks.size(), seconds_since(embed_start)));
  } else {
    logger::debug(log_module, fmt::format("Generated {} embeddings for {} {}", chunks.size(), noun, content_id));
  }
  return chunks.size();
}

std::uint64_t ContentIndex::remove(const store::Store& db, const std::string& content_id) const {
  const std::string_view source = embeddings_v2::source_type_name(type);
  // Counted before the delete, since afterwards there is nothing left to count. A failed count
  // does not stop the delete; it only makes the answer 0.
  auto n = db.fetch_scalar<std::int64_t>(
      "SELECT COUNT(*) FROM unified_embeddings WHERE source_type = ? AND content_id = ?", {source, content_id});
  if (!logger::warn_unless_ok(log_module, embeddings_v2::delete_content_index_rows(db, content_id, source),
                              fmt::format("delete the index rows of {} {}", noun, content_id)))
    return 0;
  return n.ok() ? static_cast<std::uint64_t>(*n) : 0;
}

core::Result<std::int64_t> ContentIndex::rebuild_fts(const store::Store& db) const {
  const std::string_view source = embeddings_v2::source_type_name(type);
  auto count = embeddings_v2::rebuild_source_fts(db, source);
  if (!count.ok()) {
    if (fts_name == source) return std::move(count).error();
    // The shared rebuild names the source type; the source's own texts name it otherwise.
    std::string text = count.error().message();
    // Only the first match is replaced, and a message without "<source> FTS" keeps its text.
    const std::string from = fmt::format("{} FTS", source);
    if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), fmt::format("{} FTS", fts_name));
    return std::move(count).error().reworded(std::move(text));
  }
  // The format is a field and not a literal, hence fmt::runtime; a placeholder beyond the single
  // argument would throw here instead of failing to compile.
  logger::info(log_module, fmt::format(fmt::runtime(rebuilt_log), *count));
  return *count;
}

}  // namespace velmor::embeddings
