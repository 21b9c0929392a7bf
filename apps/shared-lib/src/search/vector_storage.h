#pragma once
// The nearest-neighbour query over the unified vector table.

#include "core/result.h"
#include "search/in_memory_vectors.h"
#include "search/search_result.h"
#include "store/sqlite/executor.h"
#include "store/sqlite/store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmor::search {

struct VectorHit {
  std::int64_t id = 0;
  std::string content_id;
  SourceType source_type = SourceType::LocalFile;
  std::int64_t local_id = 0;
  std::int64_t chunk_index = 0;
  std::string chunk_text;
  std::optional<std::string> section_title;
  std::optional<std::int32_t> page_number;
  float similarity = 0.0f;
};

// "IN ('A','B')" from the closed source names, or "" without a filter.
std::string source_filter(const char* column, const std::optional<std::vector<SourceType>>& types);

class UnifiedVectorStorage {
 public:
  // With `memory`, its scan answers in place of vec0's whenever it can.
  explicit UnifiedVectorStorage(store::Store store, std::shared_ptr<InMemoryVectors> memory = nullptr)
      : store_(std::move(store)), memory_(std::move(memory)) {}

  // At most `count` chunks nearest to `embedding`, nearest first. With a
  // floor, vec0 is asked for more rows so that enough of them pass it.
  core::Result<std::vector<VectorHit>> knn_search(const std::vector<float>& embedding, std::size_t count,
                                                  const std::optional<std::vector<SourceType>>& source_types,
                                                  std::optional<float> min_similarity) const;
  // The same on a connection the caller holds.
  core::Result<std::vector<VectorHit>> knn_search(const store::Executor& db, const std::vector<float>& embedding,
                                                  std::size_t count,
                                                  const std::optional<std::vector<SourceType>>& source_types,
                                                  std::optional<float> min_similarity) const;

  const store::Store& store() const { return store_; }
  const std::shared_ptr<InMemoryVectors>& memory() const { return memory_; }

 private:
  store::Store store_;
  std::shared_ptr<InMemoryVectors> memory_;
};

}  // namespace velmor::search
