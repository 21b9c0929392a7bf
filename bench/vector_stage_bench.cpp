// Benchmark (not a test): the vector stage of the hybrid search over 100,000
// chunks of distinct 384-float unit vectors, the in-memory copy's scan beside
// vec0's KNN query, timed alternately in the same run with the retrieval
// stage's own arguments (50 candidates asked, a 0.3 floor, so 250 rows); how
// often the two top 50s agree; the copy's fill time; one thread streaming the
// same floats (the memory floor); and HybridSearch::search without a
// reranker with and without the copy.
//
//   vector_stage_bench [chunks]

#include "core/task_pool.h"
#include "embeddings_v2/unified_schema.h"
#include "logger/log_state.h"
#include "search/hybrid_search.h"
#include "search/in_memory_vectors.h"
#include "search/query_vectors.h"
#include "search/stages.h"
#include "search/vector_storage.h"
#include "store/schema.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDim = search::InMemoryVectors::kDimension;
constexpr int kRounds = 40;
constexpr int kQueries = 8;
constexpr std::int64_t kPerTransaction = 1000;

// Normally distributed components give a direction with no preferred axis, and the seed alone
// fixes the result, so a chunk's vector can be rebuilt from its number instead of being kept.
std::vector<float> unit_vector(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> v(kDim);
  float norm = 0;
  for (float& f : v) {
    f = n(rng);
    norm += f * f;
  }
  // Dividing by the length has to wait for the full sum of squares, hence the second loop.
  for (float& f : v) f /= std::sqrt(norm);
  return v;
}

// Copies the raw floats in the machine's own byte order, four bytes each: 384 floats make a blob
// of 1,536 bytes.
store::Bytes blob_of(const std::vector<float>& v) {
  store::Bytes out(v.size() * 4);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// Near chunk `row`, so some rows pass the similarity floor.
std::vector<float> query_near(std::int64_t row, int q) {
  // fill() seeds chunk n with n, so the row number used as a seed gives back exactly that chunk's
  // vector.
  std::vector<float> v = unit_vector(static_cast<std::uint64_t>(row));
  // The large offset keeps the noise seeds away from the chunk seeds, so the noise is not itself a
  // stored vector at the benchmark's sizes.
  std::vector<float> n = unit_vector(900000000ull + static_cast<std::uint64_t>(q));
  float norm = 0;
  for (std::size_t i = 0; i < kDim; ++i) {
    // Random directions in this many dimensions are nearly perpendicular, so the query's cosine
    // with its row comes to about 1 / sqrt(1 + 0.64) = 0.78, well above the 0.3 floor.
    v[i] += 0.8f * n[i];
    norm += v[i] * v[i];
  }
  for (float& f : v) f /= std::sqrt(norm);
  return v;
}

// Writes the chunks in batches, one transaction each, since a commit per row would dominate the
// fill. Each chunk goes into the main table, the vec0 table and the full-text table, so that both
// the vector and the keyword side of the hybrid search find it.
core::Status fill(const store::Store& store, std::int64_t chunks) {
  for (std::int64_t done = 0; done < chunks;) {
    // The last batch may be short: 2,500 chunks go in as 1,000, 1,000 and 500.
    const std::int64_t end = std::min(chunks, done + kPerTransaction);
    VELMOR_TRY(store.transaction(
        [&](const store::Executor& tx) -> core::Status {
          for (std::int64_t n = done; n < end; ++n) {
            const store::Bytes blob = blob_of(unit_vector(static_cast<std::uint64_t>(n)));
            // Ten chunks share a file: chunk 1,234 becomes chunk_index 4 of file-123, with
            // local_id 123.
            const std::string content_id = fmt::format("/bench/file-{}.txt", n / 10);
            // The topic number repeats every 997 chunks, so at 100,000 chunks each topic word
            // stands in about a hundred rows. The timed keyword queries rely on this.
            const std::string text = fmt::format("chunk {} of the vector benchmark about topic{}", n, n % 997);
            VELMOR_ASSIGN_OR_RETURN(
                store::ExecResult chunk,
                tx.execute("INSERT INTO unified_embeddings (content_id, source_type, local_id, chunk_index, "
                           "chunk_text, vector) VALUES (?, 'LocalFile', ?, ?, ?, ?)",
                           {content_id, n / 10, n % 10, text, blob}));
            // The vector and full-text rows reuse the rowid of the main row. That shared id joins
            // the three tables, so the main insert has to come first.
            VELMOR_TRY(tx.execute(
                "INSERT INTO unified_vec_embeddings (embedding_id, embedding, source_type) VALUES (?, ?, 'LocalFile')",
                {chunk.last_insert_rowid, blob}));
            VELMOR_TRY(tx.execute(
                "INSERT INTO unified_chunks_fts (rowid, chunk_text, content_id, source_type, section_title) "
                "VALUES (?, ?, ?, 'LocalFile', NULL)",
                {chunk.last_insert_rowid, text, content_id}));
          }
          return core::ok();
        },
        store::TransactionMode::Immediate));
    done = end;
  }
  return core::ok();
}

struct Figures {
  double p50 = 0, p95 = 0;
};

// Takes a copy because it sorts. The samples must not be empty. With 40 of them, p50 is the value
// at index 20 and p95 the one at index 40 * 95 / 100 = 38.
Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

// A run that reports failure ends the whole program, so a query that fails early never enters the
// figures as a fast one.
double time_ms(const std::function<bool()>& run) {
  const auto start = Clock::now();
  if (!run()) std::exit(1);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<std::int64_t> ids_of(const std::vector<search::VectorHit>& hits) {
  std::vector<std::int64_t> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t chunks = argc > 1 ? std::atoll(argv[1]) : 100000;
  char tmpl[] = "/tmp/velmor-vector-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  // The home and data directories point into the scratch directory before the logger is reset and
  // the store opened, so code that looks these variables up from here on lands there and not in
  // the user's own files.
  setenv("HOME", tmpl, 1);
  setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
  logger::reset_for_tests();

  auto opened = store::Store::open(dir / "velmor.db");
  // The order matters: the tests stop at the first failure, so `*opened` is touched only once the
  // open has succeeded.
  if (!opened.ok() || !store::create_schema(*opened).ok() || !embeddings_v2::ensure_unified_schema(*opened).ok()) {
    fmt::print(stderr, "opening the database failed\n");
    return 1;
  }
  store::Store store = std::move(opened).value();
  const auto fill_start = Clock::now();
  if (auto filled = fill(store, chunks); !filled.ok()) {
    fmt::print(stderr, "filling the database failed: {}\n", filled.error().full_message());
    return 1;
  }
  fmt::print("wrote {} chunks in {:.1f} s\n", chunks,
             std::chrono::duration<double>(Clock::now() - fill_start).count());

  // hardware_concurrency may return 0 when the count is unknown; the max keeps at least two
  // workers.
  core::TaskPool pool(core::TaskPoolOptions{std::max(2u, std::thread::hardware_concurrency())});
  const auto copy_start = Clock::now();
  auto memory = search::InMemoryVectors::start(store, pool);
  // The comparison needs the complete copy, and waiting here also makes the time below that of the
  // whole fill.
  if (!memory->wait_until_filled()) return 1;
  const double copy_ms = std::chrono::duration<double, std::milli>(Clock::now() - copy_start).count();
  // Per row: the floats, their one-byte coding, three floats of bounds, the id and its slot.
  fmt::print("in-memory copy filled in {:.0f} ms: {} rows, about {:.0f} MB, kernel {}\n", copy_ms, memory->size(),
             double(memory->size() * (kDim * 5 + 12 + 8 + 1 + 32)) / 1e6, search::distance_kernel_name());

  const search::UnifiedVectorStorage plain(store);
  const search::UnifiedVectorStorage copied(store, memory);
  std::vector<std::vector<float>> queries;
  // The stride of 7,919 spreads the queries over the table: at 100,000 chunks, query 1 lies near
  // row 7,919 and query 7 near row 55,433.
  for (int q = 0; q < kQueries; ++q) queries.push_back(query_near((q * 7919) % chunks, q));

  // The same top 50, without the floor.
  int same = 0, same_ties_aside = 0;
  double overlap = 0;
  {
    auto conn = store.acquire();
    if (!conn.ok()) return 1;
    for (const auto& q : queries) {
      auto a = plain.knn_search(*conn, q, 50, std::nullopt, std::nullopt);
      auto b = copied.knn_search(*conn, q, 50, std::nullopt, std::nullopt);
      if (!a.ok() || !b.ok()) return 1;
      const auto ia = ids_of(*a), ib = ids_of(*b);
      same += ia == ib;
      // Two rows whose distances differ by float rounding may swap places.
      bool tied_only = ia.size() == ib.size();
      // Position by position, the ids must match or the similarities lie within 1e-6; the first
      // real difference ends the loop.
      for (std::size_t i = 0; tied_only && i < ia.size(); ++i)
        tied_only = ia[i] == ib[i] || std::fabs((*a)[i].similarity - (*b)[i].similarity) < 1e-6f;
      std::vector<std::int64_t> sa = ia, sb = ib;
      std::sort(sa.begin(), sa.end());
      std::sort(sb.begin(), sb.end());
      // The sorted ids must match as well, so a swap within the list is forgiven but a different
      // row at the cut-off is not.
      same_ties_aside += tied_only && sa == sb;
      std::size_t common = 0;
      // Counts the ids both lists hold, whatever their order: 45 shared out of 50 add 0.9. The max
      // avoids a division by zero when vec0 returns nothing.
      for (auto id : ib) common += std::count(ia.begin(), ia.end(), id);
      overlap += double(common) / double(std::max<std::size_t>(1, ia.size()));
    }
  }

  // The floor: one thread reading as many floats as the copy holds.
  std::vector<float> floats(memory->size() * kDim, 0.5f);
  // The volatile write makes the sum observable; without it the compiler could drop the reading
  // loop and the floor would measure nothing.
  volatile float sink = 0;
  auto stream_once = [&] {
    // Sixteen separate sums let the compiler use vector instructions. A single float sum would
    // have to be added in strict order, and the loop would then measure the additions rather than
    // the memory.
    float lanes[16] = {};
    for (std::size_t i = 0; i + 16 <= floats.size(); i += 16)
      for (std::size_t j = 0; j < 16; ++j) lanes[j] += floats[i + j];
    float s = 0;
    for (float f : lanes) s += f;
    sink = s;
    return true;
  };

  // Stands in for the embedding model: it skips the five letters of "topic" and uses the number
  // behind them, so "topic3" gets queries[3]. The hybrid timings therefore contain no model time.
  auto generator = std::make_shared<testing::QueryVectors>(
      [&](const std::string& text) -> core::Result<std::vector<float>> {
        return queries[static_cast<std::size_t>(std::atoi(text.c_str() + 5)) % queries.size()];
      });
  search::HybridSearch hybrid_vec0(store, generator, nullptr, pool);
  search::HybridSearch hybrid_memory(store, generator, nullptr, pool, memory);

  std::vector<double> vec0_ms, memory_ms, scan_ms, floor_ms, hybrid_vec0_ms, hybrid_memory_ms;
  std::size_t vec0_hits = 0, memory_hits = 0;
  const std::size_t n = search::kCandidatePool;
  for (int round = -2; round < kRounds; ++round) {  // two warm-up rounds
    // Adding 2 keeps the index from going negative in the warm-up rounds. The 40 counted rounds
    // use each of the 8 queries five times.
    const auto& q = queries[static_cast<std::size_t>(round + 2) % queries.size()];
    // A selective keyword query: about a hundred rows hold the word.
    const std::string query_text = fmt::format("topic{}", (round + 2) % kQueries);
    auto conn = store.acquire();
    if (!conn.ok()) return 1;
    const double v = time_ms([&] {
      auto hits = plain.knn_search(*conn, q, n, std::nullopt, 0.3f);
      if (hits.ok()) vec0_hits = hits->size();
      return hits.ok();
    });
    const double m = time_ms([&] {
      auto hits = copied.knn_search(*conn, q, n, std::nullopt, 0.3f);
      if (hits.ok()) memory_hits = hits->size();
      return hits.ok();
    });
    // Asks the copy directly for 5 * 50 = 250 rows, as many as the stage fetches under the floor,
    // so the gap to the in-memory stage is the cost of loading the chunk rows and filtering.
    const double s = time_ms([&] { return memory->nearest(*conn, q, 5 * n, std::nullopt).has_value(); });
    const double f = time_ms(stream_once);
    const double hv = time_ms([&] { return hybrid_vec0.search(query_text, std::nullopt, 20).ok(); });
    const double hm = time_ms([&] { return hybrid_memory.search(query_text, std::nullopt, 20).ok(); });
    // The warm-up rounds do all the same work and are only left out of the figures.
    if (round < 0) continue;
    vec0_ms.push_back(v);
    memory_ms.push_back(m);
    scan_ms.push_back(s);
    floor_ms.push_back(f);
    hybrid_vec0_ms.push_back(hv);
    hybrid_memory_ms.push_back(hm);
  }

  fmt::print("vector stage over {} chunks, {} candidates asked ({} rows with the 0.3 floor), {} rounds\n", chunks, n,
             5 * n, kRounds);
  fmt::print("{:<52} {:>9} {:>9}\n", "", "p50 ms", "p95 ms");
  // Prints a row and hands its figures back, so that the ratio and the goals below are judged on
  // the printed numbers.
  auto line = [](const std::string& name, const std::vector<double>& ms) {
    const Figures f = figures(ms);
    fmt::print("{:<52} {:>9.2f} {:>9.2f}\n", name, f.p50, f.p95);
    return f;
  };
  const Figures m = line(fmt::format("in-memory stage, with the chunk rows ({} hits)", memory_hits), memory_ms);
  line("in-memory scan alone", scan_ms);
  const Figures v = line(fmt::format("vec0 KNN stage, with the chunk rows ({} hits)", vec0_hits), vec0_ms);
  line("one thread streaming the same floats (floor)", floor_ms);
  const Figures hm = line("HybridSearch::search limit 20, in-memory stage", hybrid_memory_ms);
  line("HybridSearch::search limit 20, vec0", hybrid_vec0_ms);
  fmt::print("top 50 identical to vec0's for {} of {} queries, {} ties aside (mean overlap {:.3f})\n", same,
             kQueries, same_ties_aside, overlap / kQueries);
  // A ratio below 1 means the copy is faster: 5 ms against 50 ms prints 0.100x.
  fmt::print("in-memory p50 / vec0 p50: {:.3f}x; vector stage goal <= 10 ms p50: {}\n", m.p50 / v.p50,
             m.p50 <= 10.0 ? "met" : "missed");
  fmt::print("hybrid search goal <= 25 ms p50 and <= 40 ms p95: {}\n",
             hm.p50 <= 25.0 && hm.p95 <= 40.0 ? "met" : "missed");
  (void)sink;
  memory.reset();
  pool.shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
