// Benchmark (not a test): email_rag_search over 50,000 mail chunks of 384
// floats (5,000 mails of 10 chunks), p50 and p95 for a fixed query vector,
// beside a vec0 KNN query over the same vectors, timed alternately in the
// same run. The mail search scans every stored vector itself, so the KNN
// query shows what the vector table would cost for the same question.
//
//   email_search_bench [chunks]

#include "embeddings/embeddings_manager.h"
#include "embeddings/text_embedding_model.h"
#include "embeddings_v2/unified_schema.h"
#include "logger/log_state.h"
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
#include <string>
#include <vector>

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDims = 384;
constexpr std::size_t kChunksPerMail = 10;
constexpr int kRounds = 30;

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

class FixedModel final : public embeddings::EmbeddingModel {
 public:
  explicit FixedModel(std::vector<float> v) : v_(std::move(v)) {}
  core::Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts, std::size_t) override {
    return std::vector<std::vector<float>>(texts.size(), v_);
  }

 private:
  std::vector<float> v_;
};

double time_ms(const std::function<bool()>& run) {
  const auto start = Clock::now();
  if (!run()) std::exit(1);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::pair<double, double> figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t chunks = argc > 1 ? std::stoul(argv[1]) : 50000;
  char tmpl[] = "/tmp/velmor-email-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  setenv("HOME", tmpl, 1);
  setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
  logger::reset_for_tests();

  auto opened = store::Store::open(dir / "velmor.db");
  if (!opened.ok() || !store::create_schema(*opened).ok() || !embeddings_v2::ensure_unified_schema(*opened).ok()) {
    fmt::print(stderr, "database set-up failed\n");
    return 1;
  }
  store::Store db = std::move(opened).value();

  std::mt19937 rng(7);
  std::vector<float> first;
  const auto fill = db.transaction([&](const store::Executor& tx) -> core::Status {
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
  const std::string knn =
      "SELECT v.embedding_id, v.distance, e.content_id FROM unified_vec_embeddings v JOIN unified_embeddings e ON "
      "v.embedding_id = e.id WHERE v.embedding MATCH ? AND k = ? AND v.source_type = 'Email' ORDER BY v.distance";
  const std::string query_json = nlohmann::json(query).dump();

  std::vector<double> rag_ms, knn_ms;
  std::size_t hits = 0;
  for (int round = -2; round < kRounds; ++round) {
    const double r = time_ms([&] {
      auto out = sync_v2::email::email_rag_search(db, &manager, "consulta", std::nullopt);
      if (out.ok()) hits = out->size();
      return out.ok();
    });
    const double k = time_ms([&] { return db.fetch_rows(knn, {query_json, 50}).ok(); });
    if (round < 0) continue;
    rag_ms.push_back(r);
    knn_ms.push_back(k);
  }
  const auto [r50, r95] = figures(rag_ms);
  const auto [k50, k95] = figures(knn_ms);
  fmt::print("email_rag_search over {} mail chunks of {} floats, {} rounds, {} hits\n", chunks, kDims, kRounds, hits);
  fmt::print("{:<36} {:>9} {:>9}\n", "", "p50 ms", "p95 ms");
  fmt::print("{:<36} {:>9.1f} {:>9.1f}\n", "email_rag_search (linear scan)", r50, r95);
  fmt::print("{:<36} {:>9.1f} {:>9.1f}\n", "vec0 KNN, k = 50 (same vectors)", k50, k95);
  std::filesystem::remove_all(dir);
  return 0;
}
