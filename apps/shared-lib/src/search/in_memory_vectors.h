#pragma once
// A copy of the unified vector table in memory, for an exact nearest-neighbour
// scan that answers what vec0's KNN query answers without reading its pages.
// Filled in the background; every committed write of the vector rows (from
// any connection of the store's pool) is re-read from vec0 before the next
// scan, so the copy never answers with rows the table no longer holds. A scan
// reads a one-byte coding of the rows first and measures exactly, on the
// floats, only the rows its error bound cannot rule out: the answer is the
// exact one.

#include "core/mutex.h"
#include "core/task_pool.h"
#include "embeddings_v2/source_type.h"
#include "search/vector_distances.h"
#include "store/sqlite/executor.h"
#include "store/sqlite/store.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmor::search {

// A row the copy found: the chunk id and its L2 distance to the query.
struct NearRow {
  std::int64_t id = 0;
  float distance = 0.0f;
};

// A query in the rows' one-byte coding, with its scale, its squared norm
// and length, and the length of what the coding leaves out.
struct CodedQuery {
  std::vector<signed char> codes;
  float scale = 0.0f, norm = 0.0f, length = 0.0f, error = 0.0f;
};

class InMemoryVectors : public std::enable_shared_from_this<InMemoryVectors> {
 public:
  static constexpr std::size_t kDimension = 384;

  // How the first fill runs: on `pool`'s blocking lane at once, or, once
  // begin_first_fill() is called, on a thread of its own that gives way to
  // everything else (the program's start, where it is the largest work and
  // the window comes first).
  enum class FirstFill { OnPool, GivingWayWhenAsked };

  // Starts following the writes of `store` at once and fills the copy;
  // `pool` must outlive the copy's work.
  static std::shared_ptr<InMemoryVectors> start(store::Store store, core::TaskPool& pool,
                                                FirstFill first = FirstFill::OnPool);

  // Starts the first fill of a copy started with GivingWayWhenAsked; only
  // its first call counts. Until then vec0 answers.
  void begin_first_fill();

  InMemoryVectors(const InMemoryVectors&) = delete;
  InMemoryVectors& operator=(const InMemoryVectors&) = delete;

  // The `k` rows nearest to `query` whose source type is one of `types` (any
  // without), nearest first, as vec0's KNN query orders them. Rows written
  // since the last scan are first re-read through `db`, a connection with no
  // transaction open. None when the copy cannot answer now (still filling,
  // too many rows to re-read, a failed read, a query of another length or
  // with a value that is not a finite number): the caller asks vec0.
  std::optional<std::vector<NearRow>> nearest(const store::Executor& db, const std::vector<float>& query,
                                              std::size_t k,
                                              const std::optional<std::vector<embeddings_v2::SourceType>>& types);

  // The rows of one source type held now, and whether each of them has a
  // squared length within `tolerance` of 1.
  struct TypeRows {
    std::size_t count = 0;
    bool unit_length = true;
  };
  TypeRows rows_of(embeddings_v2::SourceType type, float tolerance) const;

  // Waits until the first fill ended; answers whether it succeeded.
  bool wait_until_filled();
  // Rows held now.
  std::size_t size() const;

 private:
  enum class State { Filling, Ready, Failed };

  InMemoryVectors(store::Store store, core::TaskPool& pool) : store_(std::move(store)), pool_(&pool) {}

  void changed(const std::vector<std::int64_t>& ids);
  void fill();
  void catch_up();
  void schedule_catch_up();
  // Re-reads `ids` from vec0 through `db` and applies them; false on a
  // failed read (nothing applied).
  bool reread(const store::Executor& db, const std::vector<std::int64_t>& ids);
  // (squared distance, id)
  using Candidate = std::pair<float, std::int64_t>;
  // The best k of rows [begin, end) of the allowed types; rows_mu_ held.
  std::vector<Candidate> scan_rows(const float* query, const CodedQuery& coded, std::size_t begin,
                                   std::size_t end, std::size_t k, std::uint32_t allowed) const
      VELMOR_REQUIRES_SHARED(rows_mu_);
  void put(std::int64_t id, const float* vector, std::uint8_t type) VELMOR_REQUIRES(rows_mu_);
  void drop(std::int64_t id) VELMOR_REQUIRES(rows_mu_);

  store::Store store_;
  core::TaskPool* pool_;
  std::atomic<bool> first_fill_begun_{false};
  std::shared_ptr<void> subscription_;

  // Held while rows are re-read and applied, so a scan that starts after a
  // write's commit waits for the write to be in the copy.
  core::Mutex reread_mu_;

  mutable core::Mutex state_mu_;
  std::condition_variable state_cv_;
  State state_ VELMOR_GUARDED_BY(state_mu_) = State::Filling;
  std::unordered_set<std::int64_t> pending_ VELMOR_GUARDED_BY(state_mu_);  // written since last read
  bool catching_up_ VELMOR_GUARDED_BY(state_mu_) = false;

  mutable core::SharedMutex rows_mu_;
  std::vector<float> vectors_ VELMOR_GUARDED_BY(rows_mu_);  // kDimension floats per row, one row after another
  // The same rows as one byte per value (times the row's scale), read by the
  // first pass of a scan; with each row's squared norm and the most its
  // coded dot product with a unit query can be off by.
  std::vector<signed char> codes_ VELMOR_GUARDED_BY(rows_mu_);
  std::vector<float> scales_ VELMOR_GUARDED_BY(rows_mu_), norms_ VELMOR_GUARDED_BY(rows_mu_),
      slack_ VELMOR_GUARDED_BY(rows_mu_);
  std::vector<std::int64_t> ids_ VELMOR_GUARDED_BY(rows_mu_);
  std::vector<std::uint8_t> types_ VELMOR_GUARDED_BY(rows_mu_);  // a SourceType's index, or kUnknownType
  std::unordered_map<std::int64_t, std::size_t> slots_ VELMOR_GUARDED_BY(rows_mu_);
};

}  // namespace velmor::search
