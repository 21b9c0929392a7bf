// Benchmark (not a test): writes 100,000 chunks into the three unified
// tables the way the embedding writers do and reports the rate and the
// database size; then times a start-up on the full database and some deletes.
//
//   unified_insert_bench [chunks]

#include "embeddings_v2/unified_index.h"
#include "logger/log_state.h"
#include "store/schema.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

store::Bytes vector_for(std::int64_t n) {
  store::Bytes out(384 * 4);
  for (std::size_t i = 0; i < 384; ++i) {
    const float f = static_cast<float>((n * 31 + static_cast<std::int64_t>(i)) % 1000) / 1000.0f;
    std::memcpy(out.data() + i * 4, &f, 4);
  }
  return out;
}

std::uintmax_t size_of(const std::filesystem::path& db) {
  std::uintmax_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(db.string() + suffix, ec);
    if (!ec) total += n;
  }
  return total;
}

int fail(const core::Error& e) {
  fmt::print(stderr, "benchmark failed: {}\n", e.full_message());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t chunks = argc > 1 ? std::atoll(argv[1]) : 100000;
  constexpr std::int64_t kPerTransaction = 1000;
  constexpr std::int64_t kChunksPerItem = 10;

  char tmpl[] = "/tmp/velmor-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  setenv("HOME", tmpl, 1);
  setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
  logger::reset_for_tests();
  const std::filesystem::path db_file = dir / "velmor.db";

  auto store = store::Store::open(db_file);
  if (!store.ok()) return fail(store.error());
  if (auto s = store::create_schema(*store); !s.ok()) return fail(s.error());

  const auto start = Clock::now();
  for (std::int64_t done = 0; done < chunks;) {
    auto tx = store->begin(store::TransactionMode::Immediate);
    if (!tx.ok()) return fail(tx.error());
    for (std::int64_t i = 0; i < kPerTransaction && done < chunks; ++i, ++done) {
      const std::string content_id = fmt::format("/bench/file-{}.txt", done / kChunksPerItem);
      const std::string text = fmt::format("chunk {} of the benchmark about topic {}", done, done % 97);
      auto chunk = tx->execute(
          "INSERT INTO unified_embeddings (content_id, source_type, local_id, chunk_index, chunk_text, vector) "
          "VALUES (?, 'LocalFile', ?, ?, ?, ?)",
          {content_id, done / kChunksPerItem, done % kChunksPerItem, text, vector_for(done)});
      if (!chunk.ok()) return fail(chunk.error());
      const std::int64_t id = chunk->last_insert_rowid;
      auto vec = tx->execute(
          "INSERT INTO unified_vec_embeddings (embedding_id, embedding, source_type) VALUES (?, ?, 'LocalFile')",
          {id, vector_for(done)});
      if (!vec.ok()) return fail(vec.error());
      auto fts = tx->execute(
          "INSERT INTO unified_chunks_fts (rowid, chunk_text, content_id, source_type, section_title) "
          "VALUES (?, ?, ?, 'LocalFile', NULL)",
          {id, text, content_id});
      if (!fts.ok()) return fail(fts.error());
    }
    if (auto s = tx->commit(); !s.ok()) return fail(s.error());
  }
  const double insert_secs = seconds_since(start);
  fmt::print("inserted {} chunks into 3 tables in {:.2f} s: {:.0f} chunks/s ({:.0f} rows/s)\n", chunks, insert_secs,
             static_cast<double>(chunks) / insert_secs, 3.0 * static_cast<double>(chunks) / insert_secs);
  fmt::print("database size: {:.1f} MiB\n", static_cast<double>(size_of(db_file)) / (1024.0 * 1024.0));

  auto restart = Clock::now();
  if (auto s = store::create_schema(*store); !s.ok()) return fail(s.error());
  fmt::print("create_schema on the full database: {:.3f} s\n", seconds_since(restart));

  auto deleting = Clock::now();
  constexpr int kDeletes = 100;
  for (int i = 0; i < kDeletes; ++i) {
    auto d = embeddings_v2::delete_content_index_rows(*store, fmt::format("/bench/file-{}.txt", i * 7), "LocalFile");
    if (!d.ok()) return fail(d.error());
  }
  fmt::print("delete_content_index_rows: {:.2f} ms per content item\n", seconds_since(deleting) * 1000.0 / kDeletes);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
