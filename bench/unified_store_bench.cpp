// Benchmark (not a test): the unified tables' upkeep over 100,000 chunks
// written by the unified-insert benchmark's generator (items of 10 chunks),
// plus a few items of 1,000 chunks.
//   - Deleting whole items through delete_content_index_rows, beside raw
//     prepared statements of the SQLite C API deleting the same rows from a
//     copy of the same database (the chunk ids, then vector rows and
//     full-text rows by id, then the chunks, one transaction per item),
//     alternated item by item.
//   - The schema step at start (create_schema, and ensure_unified_schema
//     alone) on that database beside an empty one, alternated, on an open
//     store and on a store opened for it as at start; and the whole start
//     sequence with SQLite's quick check of the file before the step.
// p50 and p95 of each. A run whose two databases differ afterwards, or that
// leaves a row of a deleted item in any table, gives no figure.
//
//   unified_store_bench <unified_insert_bench> [chunks]

#include "core/process.h"
#include "raw_sqlite.h"
#include "embeddings/embedding_processor.h"
#include "embeddings_v2/unified_index.h"
#include "embeddings_v2/unified_schema.h"
#include "logger/log_state.h"
#include "store/schema.h"
#include "store/sqlite/start_checks.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;

// Both sides bind this string to source_type. The large items are written with
// SourceType::LocalFile, so the string must match what that writer stores: otherwise their deletes
// would find no rows and delete_items would stop with an error.
constexpr const char* kType = "LocalFile";
// Also the least number of small items the filled database must hold, as main refuses to run with
// fewer.
constexpr std::size_t kDeletes = 500;   // items of 10 chunks
constexpr std::size_t kLargeItems = 6;  // items of kLargeChunks chunks
constexpr std::size_t kLargeChunks = 1000;
// The round counts are odd, so the p50 is a true middle sample: of 61 sorted times, figures()
// takes index 30, with 30 on either side.
constexpr int kSchemaRounds = 61;
constexpr int kOpenRounds = 21;
// With 7 samples the p95 index is 7 * 95 / 100 = 6, the last one, so the p95 of these rows is
// simply the slowest round.
constexpr int kCheckedRounds = 7;

struct Figures {
  double p50 = 0, p95 = 0;
};

// Takes its own copy to sort and picks samples by index, without interpolating. For 500 samples
// the p50 is index 250 and the p95 index 475; for the 6 large items they are index 3 and index 5,
// the slowest. Needs at least one sample, since an element is read whatever the size.
Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

// Keeps fractions of a millisecond, which matter here because the goal for a small item is a
// single millisecond.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Returns the exit code, so that main can print an error and leave in one statement.
int fail(const core::Error& e) {
  fmt::print(stderr, "benchmark failed: {}\n", e.full_message());
  return 1;
}

// Fills a vector by formula, so repeated runs get the same data. For n = 1 the component at i = 2
// is (7 + 26) % 101 = 33, giving 33 / 101 + 0.01, about 0.337. The added 0.01 keeps components
// above zero. Vectors repeat with a period of 101 in n.
std::vector<float> unit_vector(std::size_t n) {
  std::vector<float> v(embeddings_v2::kEmbeddingDimension);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((n * 7 + i * 13) % 101) / 101.0f + 0.01f;
  return v;
}

// The anchor: the same deletes through prepared statements on a connection
// set up like ours.
class RawDeleter : public bench::RawConnection {
 public:

  // Prepares the statements once, so that remove() times their execution and not their
  // compilation. SQLite resolves table names while preparing, so the file must already hold the
  // unified tables. The handles are checked together at the end: a single failed prepare fails the
  // open.
  core::Status open(const std::filesystem::path& file) {
    VELMOR_TRY(open_db(file, store::kMmapSizeBytes));
    begin_ = prepare("BEGIN IMMEDIATE");
    commit_ = prepare("COMMIT");
    ids_ = prepare("SELECT id FROM unified_embeddings WHERE content_id = ? AND source_type = ?");
    vec_ = prepare("DELETE FROM unified_vec_embeddings WHERE embedding_id = ?");
    fts_ = prepare("DELETE FROM unified_chunks_fts WHERE rowid = ?");
    chunks_ = prepare("DELETE FROM unified_embeddings WHERE content_id = ? AND source_type = ?");
    if (!begin_ || !commit_ || !ids_ || !vec_ || !fts_ || !chunks_) return error();
    return core::ok();
  }

  // Deletes one item's rows from the three tables; answers the chunks deleted.
  core::Result<std::int64_t> remove(const std::string& content_id) {
    // BEGIN IMMEDIATE takes the write lock at the start, so the id query and the deletes after it
    // see one unchanging state of the tables.
    if (!step(begin_)) return error();
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text, so content_id must
    // stay alive while the statement runs. Each call binds its own string again before stepping.
    sqlite3_bind_text(ids_, 1, content_id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(ids_, 2, kType, -1, SQLITE_STATIC);
    // Clearing keeps the vector's capacity, so later items of the same size need no new allocation
    // within the timed span.
    found_.clear();
    int rc;
    while ((rc = sqlite3_step(ids_)) == SQLITE_ROW) found_.push_back(sqlite3_column_int64(ids_, 0));
    // The result code is kept in rc before the reset, which ends the read. Anything but
    // SQLITE_DONE means the id list may be incomplete, so nothing is deleted from it.
    sqlite3_reset(ids_);
    if (rc != SQLITE_DONE) return error();
    // The vector and full-text rows are found by chunk id, so the ids must be collected before the
    // chunk rows that hold them are deleted below.
    for (sqlite3_stmt* by_id : {vec_, fts_}) {
      for (std::int64_t id : found_) {
        sqlite3_bind_int64(by_id, 1, id);
        if (!step(by_id)) return error();
      }
    }
    sqlite3_bind_text(chunks_, 1, content_id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(chunks_, 2, kType, -1, SQLITE_STATIC);
    if (!step(chunks_)) return error();
    // sqlite3_changes64 reports the latest completed insert, update or delete, so it must be read
    // right after the chunk delete to count chunks and not vector or full-text rows.
    const std::int64_t deleted = sqlite3_changes64(db_);
    if (!step(commit_)) return error();
    return deleted;
  }

 private:
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* ids_ = nullptr;
  sqlite3_stmt* vec_ = nullptr;
  sqlite3_stmt* fts_ = nullptr;
  sqlite3_stmt* chunks_ = nullptr;
  // Chunk ids of the item being deleted; refilled by each remove().
  std::vector<std::int64_t> found_;
};

using Counts = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

// The order is chunks, vectors, full-text rows. Callers rely on the chunk count being element 0,
// and comparing two tuples compares the three tables at once.
core::Result<Counts> row_counts(const store::Store& s) {
  VELMOR_ASSIGN_OR_RETURN(std::int64_t chunks, s.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM unified_embeddings"));
  VELMOR_ASSIGN_OR_RETURN(std::int64_t vectors,
                          s.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM unified_vec_embeddings"));
  VELMOR_ASSIGN_OR_RETURN(std::int64_t texts, s.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM unified_chunks_fts"));
  return Counts{chunks, vectors, texts};
}

// Rows of one table without their partner in another, and rows left of the
// deleted items; all must be zero.
core::Result<std::int64_t> leftovers(const store::Store& s, const std::vector<std::string>& deleted) {
  // A sum meant to be tested against zero, not an exact row count: a chunk left of a deleted item
  // that has also lost its full-text row is counted by both loops.
  std::int64_t total = 0;
  // The first two queries look for full-text and vector rows without a chunk, the third for chunks
  // lacking either partner. The full-text check also compares content_id and source_type, so a row
  // whose id matches a different item's chunk still counts.
  for (const char* sql :
       {"SELECT COUNT(*) FROM unified_chunks_fts f WHERE NOT EXISTS (SELECT 1 FROM unified_embeddings e WHERE "
        "e.id = f.rowid AND e.content_id = f.content_id AND e.source_type = f.source_type)",
        "SELECT COUNT(*) FROM unified_vec_embeddings v WHERE NOT EXISTS (SELECT 1 FROM unified_embeddings e WHERE "
        "e.id = v.embedding_id)",
        "SELECT COUNT(*) FROM unified_embeddings e WHERE NOT EXISTS (SELECT 1 FROM unified_chunks_fts f WHERE "
        "f.rowid = e.id) OR NOT EXISTS (SELECT 1 FROM unified_vec_embeddings v WHERE v.embedding_id = e.id)"}) {
    VELMOR_ASSIGN_OR_RETURN(std::int64_t n, s.fetch_scalar<std::int64_t>(sql));
    total += n;
  }
  // Needed besides the pairing queries, because an item left whole in the three tables would pass
  // those. There is no source_type filter, so rows of the item under another type count too.
  for (const std::string& id : deleted) {
    VELMOR_ASSIGN_OR_RETURN(std::int64_t n, s.fetch_scalar<std::int64_t>(
                                                "SELECT COUNT(*) FROM unified_embeddings WHERE content_id = ?", {id}));
    total += n;
  }
  return total;
}

struct DeleteFigures {
  Figures ours, raw;
  std::int64_t chunks = 0;
};

// Deletes `items` from both databases, alternating which side goes first.
core::Result<DeleteFigures> delete_items(const store::Store& ours, RawDeleter& raw,
                                         const std::vector<std::string>& items) {
  std::vector<double> ours_ms, raw_ms;
  DeleteFigures out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Start at -1, a value no successful delete reports.
    std::int64_t by_ours = -1, by_raw = -1;
    auto run_ours = [&]() -> core::Status {
      const auto start = Clock::now();
      VELMOR_ASSIGN_OR_RETURN(by_ours, embeddings_v2::delete_content_index_rows(ours, items[i], kType));
      ours_ms.push_back(ms_since(start));
      return core::ok();
    };
    auto run_raw = [&]() -> core::Status {
      const auto start = Clock::now();
      VELMOR_ASSIGN_OR_RETURN(by_raw, raw.remove(items[i]));
      raw_ms.push_back(ms_since(start));
      return core::ok();
    };
    // Item 0 goes to ours first, item 1 to the anchor first, and so on, so effects of running
    // second, such as a warmer processor cache, fall evenly on both sides.
    if (i % 2 == 0) {
      VELMOR_TRY(run_ours());
      VELMOR_TRY(run_raw());
    } else {
      VELMOR_TRY(run_raw());
      VELMOR_TRY(run_ours());
    }
    // A count of zero is an error even when both sides agree: deleting an absent item would be
    // quick and would pull the figures down.
    if (by_ours != by_raw || by_ours <= 0)
      return core::Error(fmt::format("{}: ours deleted {} chunks, the anchor {}", items[i], by_ours, by_raw));
    out.chunks += by_ours;
  }
  out.ours = figures(std::move(ours_ms));
  out.raw = figures(std::move(raw_ms));
  return out;
}

// Runs `empty_step` and `full_step` alternately `rounds` times each.
core::Result<std::pair<Figures, Figures>> alternate(int rounds, const std::function<core::Status()>& empty_step,
                                                    const std::function<core::Status()>& full_step) {
  std::vector<double> empty_ms, full_ms;
  for (int i = 0; i < rounds; ++i) {
    // Round 0 yields {true, false}, full then empty; round 1 yields {false, true}, empty then
    // full.
    for (bool full : {i % 2 == 0, i % 2 != 0}) {
      const auto start = Clock::now();
      VELMOR_TRY(full ? full_step() : empty_step());
      (full ? full_ms : empty_ms).push_back(ms_since(start));
    }
  }
  return std::make_pair(figures(std::move(empty_ms)), figures(std::move(full_ms)));
}

// Asks the store whether its start checks are due and passes the answer on, so a timed round runs
// them only when they are.
core::Status unified_step(const store::Store& s) {
  return embeddings_v2::ensure_unified_schema(
      s, store::start_checks_due(s) ? embeddings_v2::StartChecks::Run : embeddings_v2::StartChecks::Skip);
}

// The store is local, so its destruction at return falls within the time that alternate()
// measures, along with the opening.
core::Status open_and_create(const std::filesystem::path& file) {
  VELMOR_ASSIGN_OR_RETURN(store::Store s, store::Store::open(file));
  return store::create_schema(s);
}

// The start with SQLite's quick check of the whole file, as it ran before the
// check moved behind the window: open, the check, the schema step.
core::Status open_check_and_create(const std::filesystem::path& file) {
  VELMOR_ASSIGN_OR_RETURN(store::Store s, store::Store::open(file));
  VELMOR_ASSIGN_OR_RETURN(std::vector<std::string> check, s.fetch_all<std::string>("PRAGMA quick_check"));
  // quick_check answers a single row "ok" for a sound file and rows describing the problems
  // otherwise.
  if (check.empty() || check.front() != "ok") return core::Error("quick_check did not answer ok");
  return store::create_schema(s);
}

// The column widths match those of the header line printed in main, so change both together.
// Without a ratio the last column stays blank.
void print_row(std::string_view name, Figures f, std::optional<double> ratio) {
  fmt::print("{:<58} {:>9.3f} {:>9.3f} {:>7}\n", name, f.p50, f.p95, ratio ? fmt::format("{:.2f}", *ratio) : "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: unified_store_bench <unified_insert_bench> [chunks]\n");
    return 2;
  }
  const std::string chunks = argc > 2 ? argv[2] : "100000";
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/velmor-store-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  // Set before the stores are opened, so that paths derived from these variables point into the
  // temporary directory and not into the user's own data.
  setenv("HOME", tmpl, 1);
  setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
  logger::reset_for_tests();

  const std::filesystem::path ours_db = dir / "velmor.db";
  const std::filesystem::path raw_db = dir / "raw.db";
  const std::filesystem::path empty_db = dir / "empty.db";
  core::ProcessOptions fill;
  fill.program = argv[1];
  fill.args = {"--fill", ours_db.string(), chunks};
  // Two different failures: the run itself gave an error, or the program ran and did not succeed,
  // in which case its stderr text is shown.
  auto filled = core::run_process(fill);
  if (!filled.ok() || !filled->success()) {
    fmt::print(stderr, "filling the database failed: {}\n",
               filled.ok() ? filled->stderr_text : filled.error().full_message());
    return 1;
  }

  std::vector<std::string> items, large;
  {
    auto s = store::Store::open(ours_db);
    if (!s.ok()) return fail(s.error());
    if (auto made = store::create_schema(*s); !made.ok()) return fail(made.error());
    // A few large items, written by the program's writer.
    for (std::size_t k = 0; k < kLargeItems; ++k) {
      std::vector<embeddings::EmbeddedChunk> item;
      for (std::size_t c = 0; c < kLargeChunks; ++c)
        item.push_back({fmt::format("large item {} part {} about topic {}", k, c, c % 97), std::nullopt, std::nullopt,
                        c, c * 50, c * 50 + 49, unit_vector(k * kLargeChunks + c)});
      large.push_back(fmt::format("/bench/large-{}.txt", k));
      if (auto w = embeddings::write_content_chunks(*s, large.back(), embeddings_v2::SourceType::LocalFile,
                                                    static_cast<std::int64_t>(1000000 + k), item);
          !w.ok())
        return fail(w.error());
    }
    // Filtering on chunk_index 0 gives one row per item, so each content_id is listed once however
    // many chunks it has.
    auto all = s->fetch_all<std::string>(
        "SELECT content_id FROM unified_embeddings WHERE chunk_index = 0 AND source_type = ? AND content_id NOT "
        "LIKE '/bench/large-%' ORDER BY id",
        {kType});
    if (!all.ok()) return fail(all.error());
    // Having at least kDeletes items also keeps the picks below distinct: with 10,000 items they
    // are 0, 20, 40 up to 9,980. A repeated item would have no rows left the second time and fail
    // in delete_items.
    if (all->size() < kDeletes) return fail(core::Error("too few items to delete"));
    // Spread over the whole table.
    for (std::size_t i = 0; i < kDeletes; ++i) items.push_back((*all)[i * all->size() / kDeletes]);
    // Moves the write-ahead log into the main file and empties it. The copy below takes the main
    // file alone, so rows still in the log would be missing from the anchor's database.
    if (auto cp = s->execute("PRAGMA wal_checkpoint(TRUNCATE)"); !cp.ok()) return fail(cp.error());
  }
  std::error_code ec;
  std::filesystem::copy_file(ours_db, raw_db, ec);
  if (ec) return fail(core::Error("copy failed: " + ec.message()));

  std::optional<store::Store> ours;
  if (auto s = store::Store::open(ours_db); s.ok())
    ours.emplace(std::move(s).value());
  else
    return fail(s.error());
  auto before = row_counts(*ours);
  if (!before.ok()) return fail(before.error());
  // With 106,000 chunks in all, this leaves 100,000 after the 6 * 1,000 of the large items.
  const std::int64_t small_chunks = std::get<0>(*before) - static_cast<std::int64_t>(kLargeItems * kLargeChunks);
  double load[3] = {0, 0, 0};
  // getloadavg returns how many samples it filled in; with fewer than three, -1 is printed in
  // place of each load.
  if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;
  fmt::print("{} chunks: {} in items of 10, {} items of {}; {} cores; load {:.2f} {:.2f} {:.2f}\n",
             std::get<0>(*before), small_chunks, kLargeItems, kLargeChunks, std::thread::hardware_concurrency(),
             load[0], load[1], load[2]);

  RawDeleter raw;
  if (auto opened = raw.open(raw_db); !opened.ok()) return fail(opened.error());

  fmt::print("{:<58} {:>9} {:>9} {:>7}\n", "", "p50 ms", "p95 ms", "ratio");
  auto small = delete_items(*ours, raw, items);
  if (!small.ok()) return fail(small.error());
  auto big = delete_items(*ours, raw, large);
  if (!big.ok()) return fail(big.error());

  {
    auto theirs = store::Store::open(raw_db);
    if (!theirs.ok()) return fail(theirs.error());
    auto ours_after = row_counts(*ours);
    auto raw_after = row_counts(*theirs);
    if (!ours_after.ok() || !raw_after.ok()) return 1;
    // From 106,000 chunks, deleting 500 items of 10 and 6 of 1,000 leaves 95,000. Comparing with
    // this catches deletes that agree with each other but removed other rows as well.
    const std::int64_t expected = std::get<0>(*before) - small->chunks - big->chunks;
    if (*ours_after != *raw_after || std::get<0>(*ours_after) != expected) {
      fmt::print(stderr, "the two databases differ after the deletes\n");
      return 1;
    }
    // leftovers() looks at small and large items together, in both databases.
    std::vector<std::string> deleted = items;
    deleted.insert(deleted.end(), large.begin(), large.end());
    for (const store::Store* s : {&*ours, &*theirs}) {
      auto left = leftovers(*s, deleted);
      if (!left.ok()) return fail(left.error());
      if (*left != 0) {
        fmt::print(stderr, "{} rows out of step or left of deleted items\n", *left);
        return 1;
      }
    }
  }

  print_row(fmt::format("delete_content_index_rows, item of 10 chunks ({})", kDeletes), small->ours,
            small->ours.p50 / small->raw.p50);
  print_row("raw prepared deletes of the same rows (anchor)", small->raw, 1.0);
  print_row(fmt::format("delete_content_index_rows, item of {} chunks ({})", kLargeChunks, kLargeItems), big->ours,
            big->ours.p50 / big->raw.p50);
  print_row("raw prepared deletes of the same rows (anchor)", big->raw, 1.0);

  std::optional<store::Store> empty;
  if (auto s = store::Store::open(empty_db); s.ok())
    empty.emplace(std::move(s).value());
  else
    return fail(s.error());
  // Done outside the timing, so the rounds below measure the step on a schema that already exists,
  // on both sides.
  if (auto made = store::create_schema(*empty); !made.ok()) return fail(made.error());
  // The first step on connections that ran the deletes: statistics that
  // the deletes' queries used are refreshed here, once.
  const auto first = Clock::now();
  if (auto made = store::create_schema(*ours); !made.ok()) return fail(made.error());
  const double first_ms = ms_since(first);

  auto full_schema = alternate(
      kSchemaRounds, [&] { return store::create_schema(*empty); }, [&] { return store::create_schema(*ours); });
  auto unified = alternate(
      kSchemaRounds, [&] { return unified_step(*empty); }, [&] { return unified_step(*ours); });
  if (!full_schema.ok()) return fail(full_schema.error());
  if (!unified.ok()) return fail(unified.error());
  auto after = row_counts(*ours);
  if (!after.ok()) return fail(after.error());
  // Read before the store is closed below; it labels the schema rows with the chunks that remain
  // after the deletes.
  const std::int64_t left = std::get<0>(*after);
  // As at start: each round opens the database afresh.
  ours.reset();
  empty.reset();
  auto opened = alternate(
      kOpenRounds, [&] { return open_and_create(empty_db); }, [&] { return open_and_create(ours_db); });
  if (!opened.ok()) return fail(opened.error());
  auto checked = alternate(
      kCheckedRounds, [&] { return open_check_and_create(empty_db); }, [&] { return open_check_and_create(ours_db); });
  if (!checked.ok()) return fail(checked.error());

  print_row(fmt::format("create_schema, open store, {} chunks", left), full_schema->second,
            full_schema->second.p50 / full_schema->first.p50);
  print_row("create_schema, open store, empty database (anchor)", full_schema->first, 1.0);
  print_row(fmt::format("ensure_unified_schema, open store, {} chunks", left), unified->second,
            unified->second.p50 / unified->first.p50);
  print_row("ensure_unified_schema, open store, empty database (anchor)", unified->first, 1.0);
  print_row(fmt::format("open + create_schema (the start's steps), {} chunks", left), opened->second,
            opened->second.p50 / opened->first.p50);
  print_row("open + create_schema, empty database (anchor)", opened->first, 1.0);
  print_row(fmt::format("open + quick_check + create_schema (the check now behind the window), {} chunks", left),
            checked->second,
            checked->second.p50 / checked->first.p50);
  print_row("open + quick_check + create_schema, empty database (anchor)", checked->first, 1.0);

  fmt::print("create_schema once on the connections that ran the deletes: {:.3f} ms\n", first_ms);

  // Only the small items count towards this goal; the large ones are printed for information.
  const bool deletes_met = small->ours.p50 <= 1.0;
  // Both the open-store and the freshly opened figures must hold: if the empty database takes 2.0
  // ms, the full one may take up to 3.0 ms. The quick_check rows and those of
  // ensure_unified_schema alone are not judged.
  const bool schema_met =
      full_schema->second.p50 <= 1.5 * full_schema->first.p50 && opened->second.p50 <= 1.5 * opened->first.p50;
  fmt::print("delete p50 per item of 10 chunks (goal <= 1 ms): {}\n", deletes_met ? "met" : "missed");
  fmt::print("schema step p50 beside the empty database (goal <= 1.5x): {}\n", schema_met ? "met" : "missed");
  std::filesystem::remove_all(dir, ec);
  // A missed goal is only printed; the exit code stays 0, so a script has to read the output to
  // notice it.
  return 0;
}
