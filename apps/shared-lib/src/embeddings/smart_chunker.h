#pragma once
// Cuts one item's text into the chunks that are embedded, by where the text
// comes from: mail into headers and body, Teams messages whole, calendar
// entries whole when short, OneNote pages and Markdown-like files along
// their headings (with the page of each "### Página N" heading), everything
// else at sentence ends under a token budget with an overlap. Token counts
// are cl100k_base.

#include "core/result.h"
#include "core/task_pool.h"
#include "embeddings/chunk.h"
#include "embeddings_v2/source_type.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::text_extractors_v2 {
class Cl100kTokenizer;
}

namespace velmor::embeddings {

inline constexpr std::size_t kMaxChunkBytes = 150000;
inline constexpr std::size_t kMaxChunks = 60;

struct ChunkingConfig {
  std::size_t max_tokens = 450;
  std::size_t overlap_tokens = 50;
  std::size_t min_tokens = 50;
};

using Tokenizer = text_extractors_v2::Cl100kTokenizer;

std::vector<Chunk> smart_chunk(std::string_view text, embeddings_v2::SourceType source, const Tokenizer& tokenizer);
std::vector<Chunk> chunk_by_sentences(std::string_view text, const ChunkingConfig& config, const Tokenizer& tokenizer);
// The text of the last `n` tokens (the whole text when it has no more; empty
// when those tokens do not decode to whole characters).
std::string overlap_tail(std::string_view text, std::size_t n, const Tokenizer& tokenizer);
// The number after "página ", "page ", "p. " or "pág. " (tried in that order).
std::optional<std::uint32_t> parse_page_number(std::string_view heading);

// smart_chunk on the blocking pool; the task's failure is the only error.
core::Result<std::vector<Chunk>> spawn_chunking(std::string text, embeddings_v2::SourceType source,
                                                const Tokenizer& tokenizer,
                                                core::TaskPool& pool = core::default_task_pool());

}  // namespace velmor::embeddings
