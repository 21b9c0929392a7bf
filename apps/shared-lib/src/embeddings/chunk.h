#pragma once
// One piece of an item's text as the chunker cuts it, and the same piece
// with its vector.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmor::embeddings {

struct Chunk {
  std::string text;
  std::optional<std::string> section_title;
  std::optional<std::uint32_t> page_number;
  std::size_t chunk_index = 0;
  std::size_t start_token = 0;
  std::size_t end_token = 0;

  bool operator==(const Chunk&) const = default;
};

struct EmbeddedChunk {
  std::string text;
  std::optional<std::string> section_title;
  std::optional<std::uint32_t> page_number;
  std::size_t chunk_index = 0;
  std::size_t start_token = 0;
  std::size_t end_token = 0;
  std::vector<float> vector;
};

}  // namespace velmor::embeddings
