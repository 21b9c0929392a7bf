#pragma once
// A graph index (hnswlib's HNSW) over the benchmark's vectors, behind a plain
// interface so only its own file needs the library and its compile flags.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace velmor::bench {

class GraphIndex {
 public:
  virtual ~GraphIndex() = default;
  // The ids of the `k` rows nearest to `query` (nearest first), searching
  // with a candidate list of `ef`.
  virtual std::vector<std::int64_t> nearest(const float* query, std::size_t k, std::size_t ef) = 0;
};

// Rows are `dim` floats one after another; row i has id i. Null when the
// benchmark was built without the library.
std::unique_ptr<GraphIndex> build_graph_index(const float* rows, std::size_t count, std::size_t dim, std::size_t m,
                                              std::size_t ef_construction, std::size_t threads);

}  // namespace velmor::bench
