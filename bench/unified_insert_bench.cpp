// Benchmark (not a test): writes 100,000 chunks into the three unified
// tables through the program's chunk writer (write_content_chunks, one
// transaction per item) and prints chunks per second beside its anchor, raw
// prepared SQLite statements writing the same rows into the same schema, one
// transaction per item, the two sides taking turns in rounds of 200 items;
// then the schema step at start on the full database beside the same step on
// an empty one, and deletes of whole items.
//
//   unified_insert_bench [chunks]
//   unified_insert_bench --fill <database file> [chunks]   (only writes them)

#include "embeddings/embedding_processor.h"
#include "raw_sqlite.h"
#include "embeddings_v2/unified_index.h"
#include "logger/log_state.h"
#include "store/schema.h"
#include "store/sqlite/start_checks.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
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
constexpr std::size_t kRoundItems = 200;  // items per side and turn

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

// The largest the write-ahead log of `db` grew while it watched, sampled
// every few milliseconds on a thread of its own.
class WalPeak {
 public:
  explicit WalPeak(const std::filesystem::path& db) : wal_(db.string() + "-wal"), sampler_([this] { loop(); }) {}
  ~WalPeak() { stop(); }
  std::uintmax_t stop() {
    if (sampler_.joinable()) {
      done_ = true;
      sampler_.join();
    }
    return peak_;
  }

 private:
  void loop() {
    while (!done_) {
      std::error_code ec;
      peak_ = std::max(peak_.load(), std::filesystem::file_size(wal_, ec));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  const std::filesystem::path wal_;
  std::atomic<bool> done_{false};
  std::atomic<std::uintmax_t> peak_{0};
  std::thread sampler_;
};

double mib(std::uintmax_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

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

// Writes `chunks` chunks, `per_tx` to a transaction, each transaction one
// unit on the connection's worker; answers the seconds taken.
core::Result<double> fill(const store::Store& store, std::int64_t chunks, std::int64_t per_tx) {
  const auto start = Clock::now();
  for (std::int64_t done = 0; done < chunks;) {
    const std::int64_t end = std::min(chunks, done + per_tx);
    VELMOR_TRY(store.transaction(
        [&](const store::Executor& tx) -> core::Status {
          for (std::int64_t n = done; n < end; ++n) VELMOR_TRY(insert_chunk(tx, n));
          return core::ok();
        },
        store::TransactionMode::Immediate));
    done = end;
  }
  return seconds_since(start);
}

core::Result<store::Store> fresh_store(const std::filesystem::path& file) {
  VELMOR_ASSIGN_OR_RETURN(store::Store s, store::Store::open(file));
  VELMOR_TRY(store::create_schema(s));
  return s;
}

std::vector<float> floats_for(std::int64_t n) {
  std::vector<float> out(384);
  for (std::size_t i = 0; i < 384; ++i)
    out[i] = static_cast<float>((n * 31 + static_cast<std::int64_t>(i)) % 1000) / 1000.0f;
  return out;
}

// The items as the embedding step hands them to the writer.
std::vector<std::vector<embeddings::EmbeddedChunk>> items_of(std::int64_t chunks) {
  std::vector<std::vector<embeddings::EmbeddedChunk>> items;
  for (std::int64_t n = 0; n < chunks; ++n) {
    if (n % kChunksPerItem == 0) items.emplace_back();
    const auto index = static_cast<std::size_t>(n % kChunksPerItem);
    items.back().push_back(
        embeddings::EmbeddedChunk{text_for(n), std::nullopt, std::nullopt, index, index * 50, index * 50 + 49,
                                  floats_for(n)});
  }
  return items;
}

// The anchor: the same rows through raw prepared statements of the SQLite C
// API, with the writer's steps (find the item's old chunks, three inserts per
// chunk) in one transaction per item, on a connection set up like ours.
class RawWriter : public bench::RawConnection {
 public:

  core::Status open(const std::filesystem::path& file) {
    VELMOR_TRY(open_db(file));
    begin_ = prepare("BEGIN IMMEDIATE");
    commit_ = prepare("COMMIT");
    old_ = prepare("SELECT id FROM unified_embeddings WHERE content_id = ? AND source_type = ?");
    chunk_ = prepare(
        "INSERT INTO unified_embeddings (content_id, source_type, local_id, chunk_index, chunk_text, start_token, "
        "end_token, section_title, page_number, vector) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    vec_ = prepare("INSERT INTO unified_vec_embeddings (embedding_id, embedding, source_type) VALUES (?, ?, ?)");
    fts_ = prepare(
        "INSERT INTO unified_chunks_fts (rowid, chunk_text, content_id, source_type, section_title) VALUES (?, ?, ?, "
        "?, ?)");
    if (!begin_ || !commit_ || !old_ || !chunk_ || !vec_ || !fts_) return error();
    return core::ok();
  }

  // Writes items [first, last); answers the seconds taken.
  core::Result<double> write(const std::vector<std::vector<embeddings::EmbeddedChunk>>& items, std::size_t first,
                             std::size_t last) {
    const auto start = Clock::now();
    for (std::size_t item = first; item < last; ++item) {
      const std::string content_id = content_id_for(static_cast<std::int64_t>(item) * kChunksPerItem);
      if (!step(begin_)) return error();
      sqlite3_bind_text(old_, 1, content_id.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(old_, 2, "LocalFile", -1, SQLITE_STATIC);
      if (!step(old_)) return error();
      for (const embeddings::EmbeddedChunk& c : items[item]) {
        const int bytes = static_cast<int>(c.vector.size() * 4);
        sqlite3_bind_text(chunk_, 1, content_id.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(chunk_, 2, "LocalFile", -1, SQLITE_STATIC);
        sqlite3_bind_int64(chunk_, 3, static_cast<std::int64_t>(item));
        sqlite3_bind_int64(chunk_, 4, static_cast<std::int64_t>(c.chunk_index));
        sqlite3_bind_text(chunk_, 5, c.text.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(chunk_, 6, static_cast<std::int64_t>(c.start_token));
        sqlite3_bind_int64(chunk_, 7, static_cast<std::int64_t>(c.end_token));
        sqlite3_bind_null(chunk_, 8);
        sqlite3_bind_null(chunk_, 9);
        sqlite3_bind_blob(chunk_, 10, c.vector.data(), bytes, SQLITE_STATIC);
        if (!step(chunk_)) return error();
        const sqlite3_int64 id = sqlite3_last_insert_rowid(db_);
        sqlite3_bind_int64(vec_, 1, id);
        sqlite3_bind_blob(vec_, 2, c.vector.data(), bytes, SQLITE_STATIC);
        sqlite3_bind_text(vec_, 3, "LocalFile", -1, SQLITE_STATIC);
        if (!step(vec_)) return error();
        sqlite3_bind_int64(fts_, 1, id);
        sqlite3_bind_text(fts_, 2, c.text.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(fts_, 3, content_id.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(fts_, 4, "LocalFile", -1, SQLITE_STATIC);
        sqlite3_bind_null(fts_, 5);
        if (!step(fts_)) return error();
      }
      if (!step(commit_)) return error();
    }
    return seconds_since(start);
  }

 private:
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* old_ = nullptr;
  sqlite3_stmt* chunk_ = nullptr;
  sqlite3_stmt* vec_ = nullptr;
  sqlite3_stmt* fts_ = nullptr;
};

// The program's writer, one call per item of [first, last).
core::Result<double> fill_writer(const store::Store& store,
                                 const std::vector<std::vector<embeddings::EmbeddedChunk>>& items, std::size_t first,
                                 std::size_t last) {
  const auto start = Clock::now();
  for (std::size_t item = first; item < last; ++item)
    VELMOR_TRY(embeddings::write_content_chunks(store, content_id_for(static_cast<std::int64_t>(item) * kChunksPerItem),
                                                embeddings_v2::SourceType::LocalFile,
                                                static_cast<std::int64_t>(item), items[item]));
  return seconds_since(start);
}

// Rows per table, to check both sides wrote the same.
core::Result<std::string> row_counts(const store::Store& store) {
  std::string out;
  for (const char* table : {"unified_embeddings", "unified_vec_embeddings", "unified_chunks_fts"}) {
    VELMOR_ASSIGN_OR_RETURN(std::int64_t n, store.fetch_scalar<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {}", table)));
    out += fmt::format("{} ", n);
  }
  return out;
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
    WalPeak wal(argv[2]);
    auto secs = fill(*store, chunks, kPerTransaction);
    if (!secs.ok()) return fail(secs.error());
    fmt::print("filled {} chunks in {:.1f} s; write-ahead log peak {:.1f} MiB\n", chunks, *secs, mib(wal.stop()));
    std::filesystem::remove_all(dir);
    return 0;
  }

  const std::int64_t chunks = argc > 1 ? std::atoll(argv[1]) : 100000;
  const double n = static_cast<double>(chunks);
  fmt::print("inserting {} chunks (3 rows each) into fresh databases, {} cores\n", chunks,
             std::thread::hardware_concurrency());

  const auto items = items_of(chunks);
  fmt::print("{:<52} {:>12} {:>8}\n", "writer (one transaction per item of 10 chunks)", "chunks/s", "ratio");

  const std::filesystem::path raw_db = dir / "raw.db";
  const std::filesystem::path full_db = dir / "velmor.db";
  {
    auto s = fresh_store(raw_db);
    if (!s.ok()) return fail(s.error());
  }
  auto s = fresh_store(full_db);
  if (!s.ok()) return fail(s.error());
  RawWriter raw;
  if (auto opened = raw.open(raw_db); !opened.ok()) return fail(opened.error());
  WalPeak raw_wal(raw_db), ours_wal(full_db);
  // Rounds of items, the two sides taking turns to go first, so a change in
  // the machine's load reaches both alike.
  double raw_secs = 0, ours_secs = 0;
  for (std::size_t first = 0, round = 0; first < items.size(); first += kRoundItems, ++round) {
    const std::size_t last = std::min(items.size(), first + kRoundItems);
    for (bool ours_side : {round % 2 == 0, round % 2 != 0}) {
      auto secs = ours_side ? fill_writer(*s, items, first, last) : raw.write(items, first, last);
      if (!secs.ok()) return fail(secs.error());
      (ours_side ? ours_secs : raw_secs) += *secs;
    }
  }
  fmt::print("{:<52} {:>12.0f} {:>8}\n", "raw prepared statements (anchor)", n / raw_secs, "1.00");
  fmt::print("{:<52} {:>12.0f} {:>8.2f}\n", "write_content_chunks", n / ours_secs, raw_secs / ours_secs);
  fmt::print("write-ahead log peak: ours {:.1f} MiB, anchor {:.1f} MiB (bound {:.0f} MiB)\n", mib(ours_wal.stop()),
             mib(raw_wal.stop()), mib(static_cast<std::uintmax_t>(store::kJournalSizeLimitBytes)));
  {
    auto theirs = store::Store::open(raw_db);
    if (!theirs.ok()) return fail(theirs.error());
    auto ours = row_counts(*s);
    auto other = row_counts(*theirs);
    if (!ours.ok() || !other.ok() || *ours != *other) {
      fmt::print(stderr, "the two sides wrote different rows: {} against {}\n", ours.ok() ? *ours : "?",
                 other.ok() ? *other : "?");
      return 1;
    }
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
