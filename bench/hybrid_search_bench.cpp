// Benchmark (not a test): HybridSearch::search without a reranker over
// 100,000 chunks (written by the unified-insert benchmark's generator) at
// limits 1, 5 and 20, p50 and p95 for a fixed query vector, beside the raw
// vec0 KNN statement and the raw FTS5 statement it runs with its candidate
// pool, timed alternately in the same run. The two raw queries run at once
// inside the search, so the goal is at most 1.3x the slower raw query's p50
// at every limit.
//
//   hybrid_search_bench <unified_insert_bench> [chunks]

#include "core/process.h"
#include "core/task_pool.h"
#include "embeddings_v2/unified_schema.h"
#include "logger/log_state.h"
#include "search/query_vectors.h"
#include "search/fts_match_query.h"
#include "search/hybrid_search.h"
#include "search/stages.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLimits[] = {1, 5, 20};
constexpr int kRounds = 40;
constexpr const char* kQuery = "benchmark topic";

std::vector<float> query_vector() {
  std::vector<float> v(384);
  float norm = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = static_cast<float>((12345 * 31 + static_cast<std::int64_t>(i)) % 1000) / 1000.0f;
    norm += v[i] * v[i];
  }
  for (float& f : v) f /= std::sqrt(norm);
  return v;
}

struct Figures {
  double p50 = 0, p95 = 0;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

double time_ms(const std::function<bool()>& run) {
  const auto start = Clock::now();
  if (!run()) std::exit(1);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: hybrid_search_bench <unified_insert_bench> [chunks]\n");
    return 2;
  }
  const std::string chunks = argc > 2 ? argv[2] : "100000";
  char tmpl[] = "/tmp/velmor-search-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  setenv("HOME", tmpl, 1);
  setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
  logger::reset_for_tests();

  const std::filesystem::path db = dir / "velmor.db";
  core::ProcessOptions fill;
  fill.program = argv[1];
  fill.args = {"--fill", db.string(), chunks};
  auto filled = core::run_process(fill);
  if (!filled.ok() || !filled->success()) {
    fmt::print(stderr, "filling the database failed: {}\n",
               filled.ok() ? filled->stderr_text : filled.error().full_message());
    return 1;
  }
  auto opened = store::Store::open(db);
  if (!opened.ok() || !embeddings_v2::ensure_unified_schema(*opened).ok()) return 1;
  store::Store store = std::move(opened).value();

  core::TaskPool pool(core::TaskPoolOptions{std::max(2u, std::thread::hardware_concurrency())});
  search::HybridSearch hybrid(store, std::make_shared<testing::QueryVectors>(
                                  [](const std::string&) -> core::Result<std::vector<float>> { return query_vector(); }), nullptr, pool);

  // The two statements the retrieval stage sends, with its own arguments:
  // the candidate pool, whatever the limit, and vec0 asked for max(5n, 50)
  // without a source filter.
  const auto n = static_cast<std::int64_t>(search::kCandidatePool);
  const std::string match = search::build_fts_match_query(kQuery);
  const std::string fts_sql =
      "SELECT e.content_id, e.source_type, e.local_id, e.chunk_text, e.section_title, e.page_number, "
      "bm25(unified_chunks_fts) as score FROM unified_chunks_fts f JOIN unified_embeddings e ON f.rowid = e.id "
      "WHERE unified_chunks_fts MATCH ? ORDER BY score LIMIT ?";
  const std::string knn_sql =
      "SELECT e.id, e.content_id, e.source_type, e.local_id, e.chunk_index, e.chunk_text, e.section_title, "
      "e.page_number, v.distance FROM unified_vec_embeddings v JOIN unified_embeddings e ON v.embedding_id = e.id "
      "WHERE v.embedding MATCH ? AND k = ? ORDER BY v.distance ASC";
  const std::string vector_json = nlohmann::json(query_vector()).dump();
  const std::int64_t k = std::max<std::int64_t>(5 * n, 50);

  std::vector<std::vector<double>> search_ms(std::size(kLimits));
  std::vector<double> fts_ms, knn_ms;
  std::vector<std::size_t> hits(std::size(kLimits));
  for (int round = -2; round < kRounds; ++round) {  // two warm-up rounds
    std::vector<double> s;
    for (std::size_t i = 0; i < std::size(kLimits); ++i) {
      s.push_back(time_ms([&] {
        auto out = hybrid.search(kQuery, std::nullopt, kLimits[i]);
        if (!out.ok()) fmt::print(stderr, "search failed: {}\n", out.error().full_message());
        if (out.ok()) hits[i] = out->results.size();
        return out.ok();
      }));
    }
    const double f = time_ms([&] { return store.execute(fts_sql, {match, n}).ok(); });
    const double v = time_ms([&] { return store.execute(knn_sql, {vector_json, k}).ok(); });
    if (round < 0) continue;
    for (std::size_t i = 0; i < s.size(); ++i) search_ms[i].push_back(s[i]);
    fts_ms.push_back(f);
    knn_ms.push_back(v);
  }

  const Figures f = figures(fts_ms), v = figures(knn_ms);
  fmt::print("hybrid search over {} chunks, candidate pool {}, {} rounds\n", chunks, n, kRounds);
  fmt::print("{:<40} {:>9} {:>9}\n", "", "p50 ms", "p95 ms");
  bool met = true;
  for (std::size_t i = 0; i < std::size(kLimits); ++i) {
    const Figures s = figures(search_ms[i]);
    const double ratio = s.p50 / std::max(f.p50, v.p50);
    met = met && ratio <= 1.3;
    fmt::print("{:<40} {:>9.1f} {:>9.1f}  {:.2f}x\n",
               fmt::format("HybridSearch::search, limit {} ({} hits)", kLimits[i], hits[i]), s.p50, s.p95, ratio);
  }
  fmt::print("{:<40} {:>9.1f} {:>9.1f}\n", "raw vec0 KNN statement (anchor)", v.p50, v.p95);
  fmt::print("{:<40} {:>9.1f} {:>9.1f}\n", "raw FTS5 statement (anchor)", f.p50, f.p95);
  fmt::print("search p50 / slower raw p50 at every limit (goal <= 1.30x): {}\n", met ? "met" : "missed");
  pool.shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
