/*
 * Builds an HNSW graph over the rows when the library is compiled in, and otherwise offers the
 * same function returning null. The builder adds row 0 alone, lets threads add the rest, joins
 * them and only then hands the index out for searching.
 */
#include "graph_index.h"

#ifdef VELMOR_BENCH_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

#include <atomic>
#include <thread>

namespace velmor::bench {

#ifdef VELMOR_BENCH_HNSWLIB
namespace {

class Hnsw final : public GraphIndex {
 public:
  Hnsw(std::size_t dim, std::size_t count, std::size_t m, std::size_t ef_construction)
      : space_(dim), index_(&space_, count, m, ef_construction) {}

  void add(const float* row, std::size_t id) { index_.addPoint(row, id); }

  std::vector<std::int64_t> nearest(const float* query, std::size_t k, std::size_t ef) override {
    // Sets the width on the shared index, so searches with different `ef` must not overlap.
    index_.setEf(ef);
    auto found = index_.searchKnn(query, k);
    std::vector<std::int64_t> out(found.size());
    // The queue's top is the farthest hit, so filling from the back leaves the nearest first:
    // three hits go to slots 2, 1, 0.
    for (std::size_t i = out.size(); i-- > 0; found.pop()) out[i] = static_cast<std::int64_t>(found.top().second);
    return out;
  }

 private:
  // Declared before `index_`, which is constructed with its address.
  hnswlib::L2Space space_;
  hnswlib::HierarchicalNSW<float> index_;
};

}  // namespace

std::unique_ptr<GraphIndex> build_graph_index(const float* rows, std::size_t count, std::size_t dim, std::size_t m,
                                              std::size_t ef_construction, std::size_t threads) {
  auto index = std::make_unique<Hnsw>(dim, count, m, ef_construction);
  if (count == 0) return index;
  index->add(rows, 0);  // the entry point, before any thread links to it
  std::atomic<std::size_t> next{1};
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < std::max<std::size_t>(1, threads); ++t)
    workers.emplace_back([&] {
      // The atomic counter gives each row to exactly one thread.
      for (std::size_t i = next++; i < count; i = next++) index->add(rows + i * dim, i);
    });
  for (auto& w : workers) w.join();
  return index;
}
#else
std::unique_ptr<GraphIndex> build_graph_index(const float*, std::size_t, std::size_t, std::size_t, std::size_t,
                                              std::size_t) {
  return nullptr;
}
#endif

}  // namespace velmor::bench
