// Benchmark (not a test): email_rag_search over 50,000 mail chunks of 384
// floats (5,000 mails of 10 chunks), p50 and p95 for a fixed query vector:
// its scan of the stored vectors through the search kernels, its scan of the
// in-memory vector copy, the former hand loop with one SELECT per hit (kept
// here as the anchor, which must answer the same hits), and a vec0 KNN query
// over the same vectors, timed alternately in the same run.
//
//   email_search_bench [chunks]

#include "embeddings/embeddings_manager.h"
#include "embeddings/text_embedding_model.h"
#include "embeddings_v2/unified_schema.h"
#include "core/task_pool.h"
#include "logger/log_state.h"
#include "search/in_memory_vectors.h"
#include "store/schema.h"
#include "store/sqlite/store.h"
#include "sync_v2/email/mail_service.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;

// A vector of this width takes 384 * 4 = 1,536 bytes as a stored blob.
constexpr std::size_t kDims = 384;
constexpr std::size_t kChunksPerMail = 10;
constexpr int kRounds = 30;

// Dividing by the length makes the dot product of two such vectors their cosine, so a vector
// scores 1 against itself. Two random ones score near 0, with a spread of about 1 / sqrt(384) =
// 0.05, which puts the 0.3 floor roughly six spreads away. In practice only the mail that holds
// the query vector is a hit.
std::vector<float> unit(std::mt19937& rng) {
  std::normal_distribution<float> d;
  std::vector<float> v(kDims);
  float norm = 0;
  for (float& f : v) {
    f = d(rng);
    norm += f * f;
  }
  for (float& f : v) f /= std::sqrt(norm);
  return v;
}

// Answers one given vector for whatever text it gets. The time of a real model stays out of the
// figures, and the search scores the same vector that the hand loop is handed directly.
class FixedModel final : public embeddings::EmbeddingModel {
 public:
  explicit FixedModel(std::vector<float> v) : v_(std::move(v)) {}
  core::Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts, std::size_t) override {
    return std::vector<std::vector<float>>(texts.size(), v_);
  }

 private:
  std::vector<float> v_;
};

// A run that answers false ends the program, so a failed search cannot pass for a fast one.
double time_ms(const std::function<bool()>& run) {
  const auto start = Clock::now();
  if (!run()) std::exit(1);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy because it sorts. For 30 samples p50 is index 15 and p95 is index 30 * 95 / 100 =
// 28, the second slowest. The list must not be empty.
std::pair<double, double> figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

// The former search: every mail vector read and scored in a hand loop, then
// one SELECT per hit.
std::vector<std::string> hand_loop_search(const store::Store& db, const std::vector<float>& query, std::size_t limit) {
  auto rows = db.fetch_rows("SELECT content_id, chunk_text, vector FROM unified_embeddings WHERE source_type = 'Email'", {});
  if (!rows.ok()) std::exit(1);
  struct Scored {
    // Points into rows, so the sort moves a small pair and not the text and blob. The rows must
    // stay in place until the last hit is built.
    const store::Row* row;
    float score;
  };
  std::vector<Scored> scored;
  for (const auto& row : *rows) {
    const auto& blob = row.value(2).blob();
    // A length that is not a multiple of four cannot hold whole floats, so the row is passed over.
    // An empty blob gets through, scores 0 and falls under the floor.
    if (blob.size() % 4 != 0) continue;
    std::vector<float> v(blob.size() / 4);
    for (std::size_t i = 0; i < v.size(); ++i) {
      // The bytes are joined lowest first, whatever the byte order of the machine: 00 00 80 3F
      // gives 0x3F800000, which is 1.0. The memcpy then moves the bits into the float without a
      // pointer cast.
      std::uint32_t bits = static_cast<std::uint32_t>(blob[i * 4]) | (static_cast<std::uint32_t>(blob[i * 4 + 1]) << 8) |
                           (static_cast<std::uint32_t>(blob[i * 4 + 2]) << 16) |
                           (static_cast<std::uint32_t>(blob[i * 4 + 3]) << 24);
      std::memcpy(&v[i], &bits, 4);
    }
    // Vectors of different lengths are compared over their common part, so neither is read past
    // its end.
    const std::size_t n = std::min(v.size(), query.size());
    float score = 0;
    for (std::size_t i = 0; i < n; ++i) score += query[i] * v[i];
    scored.push_back(Scored{&row, score});
  }
  // The stable sort keeps chunks of equal score in the order they were fetched.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::set<std::string> reported;
  std::vector<std::string> out;
  for (const Scored& s : scored) {
    const std::string id = s.row->value(0).text();
    // The scores fall from here on, so the first chunk met of a mail is its best one, and the
    // later chunks of a reported mail are skipped. A mail is thus one hit at most, shown by its
    // best chunk.
    if (reported.contains(id) || s.score < 0.3f) continue;
    // This lookup is the cost that sets the hand loop apart. Its columns are not used further; the
    // row only has to exist, and a chunk whose mail is not in emails is dropped.
    auto found = db.fetch_rows(
        "SELECT subject, from_name, from_email, received_datetime, web_link, folder_id FROM emails WHERE "
        "message_id = ?",
        {id}, 1);
    if (!found.ok() || found->empty()) continue;
    reported.insert(id);
    out.push_back(id + ":" + s.row->value(1).text());
    if (out.size() >= limit) break;
  }
  return out;
}

// Builds the same "id:text" strings as hand_loop_search, so comparing two lists checks the mails,
// the chosen chunks and their order at once.
std::vector<std::string> ids_of(const std::vector<sync_v2::email::EmailSearchResult>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.message_id + ":" + h.content_preview);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t chunks = argc > 1 ? std::stoul(argv[1]) : 50000;
  // A folder of this run's own under the system's temporary folder: two runs never share one.
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-email-bench-XXXXXX").string();
  // The name is written into tmpl itself, so dir has to be set after this call.
  if (!mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path dir = tmpl;
  // Set before the logger and the store are touched, so code that looks these variables up later
  // finds this run's folder and not the user's own data.
  setenv("HOME", tmpl.c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
  logger::reset_for_tests();

  auto opened = store::Store::open(dir / "velmor.db");
  if (!opened.ok() || !store::create_schema(*opened).ok() || !embeddings_v2::ensure_unified_schema(*opened).ok()) {
    fmt::print(stderr, "database set-up failed\n");
    return 1;
  }
  store::Store db = std::move(opened).value();

  // The fixed seed makes repeated runs store the same vectors.
  std::mt19937 rng(7);
  std::vector<float> first;
  // One transaction holds the whole fill. With 50,000 chunks that is 5,000 mail inserts and
  // 100,000 chunk inserts, which would otherwise be committed one at a time.
  const auto fill = db.transaction([&](const store::Executor& tx) -> core::Status {
    // The last mail may be short: 25 chunks give mails 0 and 1 with ten chunks and mail 2 with
    // five.
    for (std::size_t mail = 0; mail * kChunksPerMail < chunks; ++mail) {
      const std::string id = fmt::format("mail-{}", mail);
      VELMOR_TRY(tx.execute("INSERT INTO emails (message_id, subject, received_datetime) VALUES (?, ?, ?)",
                            {id, fmt::format("Asunto {}", mail), "2025-01-01T00:00:00Z"}));
      for (std::size_t c = 0; c < kChunksPerMail && mail * kChunksPerMail + c < chunks; ++c) {
        const std::vector<float> v = unit(rng);
        if (first.empty()) first = v;
        store::Bytes blob(kDims * 4);
        std::memcpy(blob.data(), v.data(), blob.size());
        VELMOR_ASSIGN_OR_RETURN(
            auto row, tx.execute("INSERT INTO unified_embeddings (content_id, source_type, local_id, chunk_index, "
                                 "chunk_text, vector) VALUES (?, 'Email', ?, ?, ?, ?)",
                                 {id, static_cast<std::int64_t>(mail), static_cast<std::int64_t>(c),
                                  fmt::format("texto del fragmento {} del correo {}", c, mail), blob}));
        // The same vector goes in again as JSON text for the vec0 table. It is keyed by the row id
        // of the insert above, which the KNN query joins on, so the two inserts cannot change
        // places.
        VELMOR_TRY(tx.execute("INSERT INTO unified_vec_embeddings (embedding_id, embedding, source_type) VALUES "
                              "(?, ?, 'Email')",
                              {row.last_insert_rowid, nlohmann::json(v).dump()}));
      }
    }
    return core::ok();
  });
  if (!fill.ok()) {
    fmt::print(stderr, "filling failed: {}\n", fill.error().full_message());
    return 1;
  }

  // The query is one stored chunk's vector, so its mail passes the 0.3 floor.
  const std::vector<float> query = first;
  std::vector<std::unique_ptr<embeddings::EmbeddingModel>> models;
  models.push_back(std::make_unique<FixedModel>(query));
  embeddings::EmbeddingsManager manager(std::move(models));
  // This query ranks chunks, not mails, and applies no score floor. That is why it is timed below
  // but left out of the comparison of answers.
  const std::string knn =
      "SELECT v.embedding_id, v.distance, e.content_id FROM unified_vec_embeddings v JOIN unified_embeddings e ON "
      "v.embedding_id = e.id WHERE v.embedding MATCH ? AND k = ? AND v.source_type = 'Email' ORDER BY v.distance";
  const std::string query_json = nlohmann::json(query).dump();

  // Declared before the in-memory copy that is started on it, so it is destroyed after that copy.
  core::TaskPool pool;
  auto memory = search::InMemoryVectors::start(db, pool);
  if (!memory->wait_until_filled()) {
    fmt::print(stderr, "the in-memory copy did not fill\n");
    return 1;
  }
  // All three answer the same hits, and the copy answers by itself.
  const auto anchor = hand_loop_search(db, query, 10);
  auto by_store = sync_v2::email::email_rag_search(db, &manager, "consulta", std::nullopt);
  auto by_memory = sync_v2::email::email_rag_search(db, &manager, "consulta", std::nullopt, memory.get());
  // Starts as Store, so the check below passes only if the call itself reports that it scanned the
  // copy.
  sync_v2::email::VectorScan scan = sync_v2::email::VectorScan::Store;
  auto scanned = sync_v2::email::email_vector_search(db, query, std::nullopt, memory.get(), &scan);
  // The ok() tests come first, so an answer is not dereferenced when its search failed.
  if (!by_store.ok() || !by_memory.ok() || ids_of(*by_store) != anchor || ids_of(*by_memory) != anchor ||
      !scanned.ok() || scan != sync_v2::email::VectorScan::Memory) {
    fmt::print(stderr, "the answers differ\n");
    return 1;
  }

  std::vector<double> store_ms, memory_ms, loop_ms, knn_ms;
  // Rounds -2 and -1 run all four searches but are not recorded, so cold caches stay out of the
  // figures. Running the four within one round spreads a change in the machine's load over them
  // all.
  for (int round = -2; round < kRounds; ++round) {
    const double l = time_ms([&] { return !hand_loop_search(db, query, 10).empty(); });
    const double s = time_ms([&] { return sync_v2::email::email_rag_search(db, &manager, "consulta", std::nullopt).ok(); });
    const double m = time_ms(
        [&] { return sync_v2::email::email_rag_search(db, &manager, "consulta", std::nullopt, memory.get()).ok(); });
    // The query vector is passed as JSON text, followed by the 50 nearest chunks asked for.
    const double k = time_ms([&] { return db.fetch_rows(knn, {query_json, 50}).ok(); });
    if (round < 0) continue;
    loop_ms.push_back(l);
    store_ms.push_back(s);
    memory_ms.push_back(m);
    knn_ms.push_back(k);
  }
  const auto [s50, s95] = figures(store_ms);
  const auto [m50, m95] = figures(memory_ms);
  const auto [l50, l95] = figures(loop_ms);
  const auto [k50, k95] = figures(knn_ms);
  fmt::print("email_rag_search over {} mail chunks of {} floats, {} rounds, {} hits\n", chunks, kDims, kRounds,
             anchor.size());
  fmt::print("{:<44} {:>9} {:>9}\n", "", "p50 ms", "p95 ms");
  fmt::print("{:<44} {:>9.1f} {:>9.1f}\n", "email_rag_search (in-memory copy)", m50, m95);
  fmt::print("{:<44} {:>9.1f} {:>9.1f}\n", "email_rag_search (stored vectors, kernels)", s50, s95);
  fmt::print("{:<44} {:>9.1f} {:>9.1f}\n", "former hand loop, one SELECT per hit", l50, l95);
  fmt::print("{:<44} {:>9.1f} {:>9.1f}\n", "vec0 KNN, k = 50 (same vectors)", k50, k95);
  std::filesystem::remove_all(dir);
  return 0;
}
