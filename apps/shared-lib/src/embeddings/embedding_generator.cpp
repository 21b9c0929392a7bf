/*
 * Turns texts into vectors through the manager's pooled model call, adding the passage or query
 * prefix on the way. Passages, alone or in batches, share one private helper; a query makes its
 * own call with a single text. Manager failures are rewrapped as model errors with the original
 * kept as cause. Batches also check each vector's size and return all chunks or an error.
 */
#include "embeddings/embedding_generator.h"

#include "embeddings/embeddings_manager.h"
#include "embeddings_v2/embedding_error.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <cassert>

namespace velmor::embeddings {

using embeddings_v2::EmbeddingError;

// embed_batch advances by batch_size, so a value of 0 would keep its loop at the same start
// forever.
LocalEmbeddingGenerator::LocalEmbeddingGenerator(EmbeddingConfig config) : config_(std::move(config)) {
  assert(config_.batch_size > 0);
}

core::Result<std::vector<std::vector<float>>> LocalEmbeddingGenerator::passages(const std::vector<std::string>& texts,
                                                                               const core::CancellationToken* token) {
  std::vector<std::string> prefixed;
  prefixed.reserve(texts.size());
  for (const std::string& t : texts) prefixed.push_back("passage: " + t);
  logger::debug("embedding_generator", fmt::format("Generating embeddings for {} texts", texts.size()));
  // Stands in when the caller has no token; nothing cancels it, so such a call runs to its end.
  core::CancellationToken fresh;
  auto vectors = config_.manager->embed_texts_pooled(prefixed, token ? token : &fresh);
  if (!vectors.ok()) return EmbeddingError::model(vectors.error().full_message()).caused_by(vectors.error()).to_error();
  return vectors;
}

core::Result<std::vector<std::vector<float>>> LocalEmbeddingGenerator::embed_passages(
    const std::vector<std::string>& texts) {
  return passages(texts, nullptr);
}

core::Result<std::vector<float>> LocalEmbeddingGenerator::embed_query(const std::string& text) {
  auto vectors = config_.manager->embed_texts_pooled({"query: " + text}, nullptr);
  if (!vectors.ok()) return EmbeddingError::model(vectors.error().full_message()).caused_by(vectors.error()).to_error();
  if (vectors->empty()) return EmbeddingError::model("No embedding generated").to_error();
  return std::move(vectors->front());
}

core::Result<std::vector<EmbeddedChunk>> LocalEmbeddingGenerator::embed_batch(const std::vector<Chunk>& chunks,
                                                                              const core::CancellationToken& token) {
  std::vector<EmbeddedChunk> out;
  if (chunks.empty()) return out;
  out.reserve(chunks.size());
  // With 100 chunks and a batch size of 48 the ranges are 0-48, 48-96 and 96-100. Cancellation is
  // looked at before each batch, and the token also goes into the model call.
  for (std::size_t start = 0; start < chunks.size(); start += config_.batch_size) {
    if (token.is_cancelled()) return EmbeddingError::cancelled().to_error();
    const std::size_t end = std::min(chunks.size(), start + config_.batch_size);
    std::vector<std::string> texts;
    for (std::size_t i = start; i < end; ++i) texts.push_back(chunks[i].text);
    VELMOR_ASSIGN_OR_RETURN(auto vectors, passages(texts, &token));
    for (std::size_t k = 0; k < texts.size(); ++k) {
      // If the model gives fewer vectors than texts, the missing one becomes an empty vector and
      // fails the size check below with length 0, instead of being read past the end.
      std::vector<float> v = k < vectors.size() ? std::move(vectors[k]) : std::vector<float>{};
      if (v.size() != config_.dimension) return EmbeddingError::invalid_dimension(config_.dimension, v.size()).to_error();
      const Chunk& c = chunks[start + k];
      out.push_back(EmbeddedChunk{c.text, c.section_title, c.page_number, c.chunk_index, c.start_token, c.end_token,
                                  std::move(v)});
    }
  }
  return out;
}

}  // namespace velmor::embeddings
