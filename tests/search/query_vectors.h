#pragma once
// An embedding generator for searches: query vectors come from a function
// the test chooses; passages are never embedded here.

#include "embeddings/embedding_generator.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velmor::testing {

class QueryVectors final : public embeddings::EmbeddingGenerator {
 public:
  using Fn = std::function<core::Result<std::vector<float>>(const std::string& query)>;
  explicit QueryVectors(Fn fn) : fn_(std::move(fn)) {}

  core::Result<std::vector<embeddings::EmbeddedChunk>> embed_batch(const std::vector<embeddings::Chunk>&,
                                                                   const core::CancellationToken&) override {
    return core::Error("unused");
  }
  core::Result<std::vector<std::vector<float>>> embed_passages(const std::vector<std::string>&) override {
    return core::Error("unused");
  }
  core::Result<std::vector<float>> embed_query(const std::string& text) override { return fn_(text); }
  std::size_t dimension() const override { return embeddings::kEmbeddingDimension; }

 private:
  Fn fn_;
};

}  // namespace velmor::testing
