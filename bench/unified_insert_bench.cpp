// Benchmark (not a test): writes 100,000 chunks into the three unified
// tables and prints chunks per second beside its anchor, the sqlite3 tool
// inserting the same rows into the same schema in one transaction; then the
// schema step at start on the full database beside the same step on an
// empty one.
//
//   unified_insert_bench [chunks]
//   unified_insert_bench --fill <database file> [chunks]   (only writes them)

#include "embeddings_v2/unified_index.h"
#include "logger/log_state.h"
#include "store/schema.h"
#include "store/sqlite/start_checks.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kChunksPerItem = 10;
constexpr std::int64_t kPerTransaction = 1000;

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

std::string content_id_for(std::int64_t n) { return fmt::format("/bench/file-{}.txt", n / kChunksPerItem); }
std::string text_for(std::int64_t n) { return fmt::format("chunk {} of the benchmark about topic {}", n, n % 97); }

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

// One chunk into the three tables, as the embedding writers do.
core::Status insert_chunk(const store::Executor& db, std::int64_t n) {
  const std::string content_id = content_id_for(n);
  const std::string text = text_for(n);
  VELMOR_ASSIGN_OR_RETURN(
      store::ExecResult chunk,
      db.execute("INSERT INTO unified_embeddings (content_id, source_type, local_id, chunk_index, chunk_text, vector) "
                 "VALUES (?, 'LocalFile', ?, ?, ?, ?)",
                 {content_id, n / kChunksPerItem, n % kChunksPerItem, text, vector_for(n)}));
  const std::int64_t id = chunk.last_insert_rowid;
  VELMOR_TRY(db.execute(
      "INSERT INTO unified_vec_embeddings (embedding_id, embedding, source_type) VALUES (?, ?, 'LocalFile')",
      {id, vector_for(n)}));
  VELMOR_TRY(db.execute(
      "INSERT INTO unified_chunks_fts (rowid, chunk_text, content_id, source_type, section_title) "
      "VALUES (?, ?, ?, 'LocalFile', NULL)",
      {id, text, content_id}));
  return core::ok();
}

enum class Path { OneHopPerStatement, OneUnitPerTransaction };

// Writes `chunks` chunks, `per_tx` to a transaction; answers the seconds taken.
core::Result<double> fill(const store::Store& store, std::int64_t chunks, std::int64_t per_tx, Path path) {
  const auto start = Clock::now();
  for (std::int64_t done = 0; done < chunks;) {
    const std::int64_t end = std::min(chunks, done + per_tx);
    if (path == Path::OneUnitPerTransaction) {
      VELMOR_TRY(store.transaction(
          [&](const store::Executor& tx) -> core::Status {
            for (std::int64_t n = done; n < end; ++n) VELMOR_TRY(insert_chunk(tx, n));
            return core::ok();
          },
          store::TransactionMode::Immediate));
    } else {
      VELMOR_ASSIGN_OR_RETURN(store::Transaction tx, store.begin(store::TransactionMode::Immediate));
      for (std::int64_t n = done; n < end; ++n) VELMOR_TRY(insert_chunk(tx, n));
      VELMOR_TRY(tx.commit());
    }
    done = end;
  }
  return seconds_since(start);
}

std::string hex(const store::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The same rows as SQL text for the sqlite3 tool, in one transaction. The
// chunk ids are written out: on a fresh table they are the ids our inserts get.
void write_sql(const std::filesystem::path& file, std::int64_t chunks) {
  std::ofstream out(file);
  out << "BEGIN;\n";
  for (std::int64_t n = 0; n < chunks; ++n) {
    const std::int64_t id = n + 1;
    const std::string v = hex(vector_for(n));
    out << fmt::format(
        "INSERT INTO unified_embeddings (id, content_id, source_type, local_id, chunk_index, chunk_text, vector) "
        "VALUES ({}, '{}', 'LocalFile', {}, {}, '{}', X'{}');\n"
        "INSERT INTO unified_vec_embeddings (embedding_id, embedding, source_type) VALUES ({}, X'{}', 'LocalFile');\n"
        "INSERT INTO unified_chunks_fts (rowid, chunk_text, content_id, source_type, section_title) "
        "VALUES ({}, '{}', '{}', 'LocalFile', NULL);\n",
        id, content_id_for(n), n / kChunksPerItem, n % kChunksPerItem, text_for(n), v, id, v, id, text_for(n),
        content_id_for(n));
  }
  out << "COMMIT;\n";
}

core::Result<store::Store> fresh_store(const std::filesystem::path& file) {
  VELMOR_ASSIGN_OR_RETURN(store::Store s, store::Store::open(file));
  VELMOR_TRY(store::create_schema(s));
  return s;
}

// The median of `rounds` runs of the schema step, as at start.
core::Result<double> schema_step_ms(const store::Store& store, int rounds, bool checks_due) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    if (checks_due) store::request_start_checks(store);
    const auto start = Clock::now();
    VELMOR_TRY(store::create_schema(store));
    ms.push_back(seconds_since(start) * 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/velmor-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  setenv("HOME", tmpl, 1);
  setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
  logger::reset_for_tests();

  if (argc > 2 && std::strcmp(argv[1], "--fill") == 0) {
    const std::int64_t chunks = argc > 3 ? std::atoll(argv[3]) : 100000;
    auto store = fresh_store(argv[2]);
    if (!store.ok()) return fail(store.error());
    auto secs = fill(*store, chunks, kPerTransaction, Path::OneUnitPerTransaction);
    if (!secs.ok()) return fail(secs.error());
    std::filesystem::remove_all(dir);
    return 0;
  }

  const std::int64_t chunks = argc > 1 ? std::atoll(argv[1]) : 100000;
  const double n = static_cast<double>(chunks);
  fmt::print("inserting {} chunks (3 rows each) into fresh databases, {} cores\n", chunks,
             std::thread::hardware_concurrency());

  // The anchor: the sqlite3 tool, same schema (made by our code), same rows,
  // one transaction, the same synchronous setting as our connections.
  const std::filesystem::path sql_file = dir / "rows.sql";
  write_sql(sql_file, chunks);
  const std::filesystem::path tool_db = dir / "tool.db";
  {
    auto s = fresh_store(tool_db);
    if (!s.ok()) return fail(s.error());
  }
  const std::string command =
      fmt::format("sqlite3 -cmd '.load {}' -cmd 'PRAGMA synchronous = NORMAL' '{}' < '{}' > /dev/null",
                  store::sqlite_vec_library_path().string(), tool_db.string(), sql_file.string());
  const auto tool_start = Clock::now();
  const int rc = std::system(command.c_str());
  const double tool_secs = seconds_since(tool_start);
  if (rc != 0) {
    fmt::print(stderr, "sqlite3 tool failed ({}): {}\n", rc, command);
    return 1;
  }

  struct Run {
    const char* name;
    std::int64_t per_tx;
    Path path;
  };
  const Run runs[] = {
      {"velmor, one transaction, one unit on the worker", chunks, Path::OneUnitPerTransaction},
      {"velmor, 1000 per transaction, one unit each", kPerTransaction, Path::OneUnitPerTransaction},
      {"velmor, 1000 per transaction, a hop per statement", kPerTransaction, Path::OneHopPerStatement},
  };
  fmt::print("{:<52} {:>12} {:>8}\n", "writer", "chunks/s", "ratio");
  fmt::print("{:<52} {:>12.0f} {:>8}\n", "sqlite3 tool, one transaction (anchor)", n / tool_secs, "1.00");
  std::filesystem::path full_db;
  for (const Run& run : runs) {
    const std::filesystem::path file = dir / fmt::format("velmor-{}.db", &run - runs);
    auto s = fresh_store(file);
    if (!s.ok()) return fail(s.error());
    auto secs = fill(*s, chunks, run.per_tx, run.path);
    if (!secs.ok()) return fail(secs.error());
    fmt::print("{:<52} {:>12.0f} {:>8.2f}\n", run.name, n / *secs, tool_secs / *secs);
    if (full_db.empty()) full_db = file;
  }
  fmt::print("database size: {:.1f} MiB\n", static_cast<double>(size_of(full_db)) / (1024.0 * 1024.0));

  // The schema step as every start runs it, on the full and on an empty
  // database; and once with the whole-table checks due (a migration).
  auto full = store::Store::open(full_db);
  auto empty = fresh_store(dir / "empty.db");
  if (!full.ok()) return fail(full.error());
  if (!empty.ok()) return fail(empty.error());
  constexpr int kRounds = 9;
  auto empty_ms = schema_step_ms(*empty, kRounds, false);
  auto full_ms = schema_step_ms(*full, kRounds, false);
  auto due_ms = schema_step_ms(*full, 1, true);
  if (!empty_ms.ok() || !full_ms.ok() || !due_ms.ok()) return 1;
  fmt::print("schema step at start (median of {}): {} chunks {:.1f} ms, empty database (anchor) {:.1f} ms, "
             "ratio {:.2f}\n",
             kRounds, chunks, *full_ms, *empty_ms, *full_ms / *empty_ms);
  fmt::print("schema step once with the whole-table checks due (after a migration): {:.1f} ms\n", *due_ms);

  auto deleting = Clock::now();
  constexpr int kDeletes = 100;
  for (int i = 0; i < kDeletes; ++i) {
    auto d = embeddings_v2::delete_content_index_rows(*full, content_id_for(i * 70), "LocalFile");
    if (!d.ok()) return fail(d.error());
  }
  fmt::print("delete_content_index_rows: {:.2f} ms per content item\n", seconds_since(deleting) * 1000.0 / kDeletes);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
