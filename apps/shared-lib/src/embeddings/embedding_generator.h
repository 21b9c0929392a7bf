#pragma once
// The embedding interface the processor and the searches use, and its
// implementation over the local model pool. Passages get the prefix
// "passage: ", queries "query: "; stored texts never carry them.

#include "core/cancellation.h"
#include "core/result.h"
#include "embeddings/chunk.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmor::embeddings {

class EmbeddingsManager;

inline constexpr std::size_t kEmbeddingDimension = 384;

struct EmbeddingConfig {
  std::shared_ptr<EmbeddingsManager> manager;
  std::size_t batch_size = 48;
  std::uint32_t reserved_30 = 30;  // not read here
  std::size_t chunk_tokens = 450;
  std::size_t overlap_tokens = 50;
  std::size_t dimension = kEmbeddingDimension;
  std::uint64_t timeout_ms = 30000;
  std::uint32_t reserved_3 = 3;  // not read here
};

// Errors are the embeddings side's texts ("Model error: {}", "Processing
// cancelled", "Invalid embedding dimension: ...").
class EmbeddingGenerator {
 public:
  virtual ~EmbeddingGenerator() = default;
  virtual core::Result<std::vector<EmbeddedChunk>> embed_batch(const std::vector<Chunk>& chunks,
                                                               const core::CancellationToken& token) = 0;
  virtual core::Result<std::vector<std::vector<float>>> embed_passages(const std::vector<std::string>& texts) = 0;
  virtual core::Result<std::vector<float>> embed_query(const std::string& text) = 0;
  virtual std::size_t dimension() const = 0;
};

class LocalEmbeddingGenerator final : public EmbeddingGenerator {
 public:
  explicit LocalEmbeddingGenerator(EmbeddingConfig config);

  core::Result<std::vector<EmbeddedChunk>> embed_batch(const std::vector<Chunk>& chunks,
                                                       const core::CancellationToken& token) override;
  core::Result<std::vector<std::vector<float>>> embed_passages(const std::vector<std::string>& texts) override;
  core::Result<std::vector<float>> embed_query(const std::string& text) override;
  std::size_t dimension() const override { return config_.dimension; }

 private:
  core::Result<std::vector<std::vector<float>>> passages(const std::vector<std::string>& texts,
                                                         const core::CancellationToken* token);
  EmbeddingConfig config_;
};

}  // namespace velmor::embeddings
