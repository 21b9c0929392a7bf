// Benchmark (not a test): p50 of one page of the files view and of its
// count over 100,000 rows, through the listing service, beside a plain
// indexed query answering the same rows (a range of the path index) on a raw
// prepared statement of the SQLite C API; the sides alternate in one run and
// must answer the same page and count.
//
//   files_listing_bench [rows] [rounds]
//   files_listing_bench --fill <velmor.db> <rows> <folder>
//     writes <rows> indexed files under <folder> into a program's database
//     (for the files view benchmark in the real window) and ends.

#include "files_service/listing.h"
#include "logger/log_state.h"
#include "pipeline/embedding_columns.h"
#include "store/schema.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;

// The p50 of each side, the two run in turn every round.
std::pair<double, double> p50_ms(const std::function<void()>& ours, const std::function<void()>& anchor, int rounds) {
  std::vector<double> a, b;
  const auto timed = [](const std::function<void()>& run) {
    const auto t0 = Clock::now();
    run();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  for (int i = 0; i < rounds; ++i) {
    a.push_back(timed(ours));
    b.push_back(timed(anchor));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return {a[a.size() / 2], b[b.size() / 2]};
}

void fail(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

// Every column of every row read as text, as the decoder reads them; the
// column `key` of each row goes to `keys` when given.
std::size_t drain(sqlite3_stmt* st, std::vector<std::string>* keys = nullptr, int key = 0) {
  std::size_t bytes = 0;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(st); ++c) bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
    if (keys) keys->emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, key)));
  }
  if (rc != SQLITE_DONE) fail(std::string("query failed: ") + sqlite3_errmsg(sqlite3_db_handle(st)));
  sqlite3_reset(st);
  return bytes;
}

sqlite3_stmt* prepare(sqlite3* raw, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    fail("prepare failed: " + std::string(sqlite3_errmsg(raw)));
  return st;
}

// The anchor must be what it says: a range of the path index, not a scan.
void expect_index_search(sqlite3* raw, const std::string& sql) {
  sqlite3_stmt* plan = prepare(raw, "EXPLAIN QUERY PLAN " + sql);
  std::string steps;
  while (sqlite3_step(plan) == SQLITE_ROW)
    steps += std::string(reinterpret_cast<const char*>(sqlite3_column_text(plan, 3))) + "; ";
  sqlite3_finalize(plan);
  if (steps.find("(path>? AND path<?)") == std::string::npos)
    fail("the anchor is no search of the path index: " + steps);
}

// `rows` files spread over 20 subfolders of `root`, half with embeddings.
void fill(sqlite3* raw, long rows, const std::string& root) {
  sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(raw,
                     "INSERT INTO files (path, name, ext, size_bytes, folder, modified_at, text_excerpt, "
                     "has_embeddings) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     -1, &ins, nullptr);
  for (long i = 0; i < rows; ++i) {
    const std::string folder = fmt::format("{}/area-{:02}", root, i % 20);
    const std::string name = fmt::format("file-{:06}.{}", i, i % 3 ? "txt" : "pdf");
    const std::string path = folder + "/" + name;
    const std::string excerpt = fmt::format("Report {} about the quarterly figures of the northern region.", i);
    sqlite3_bind_text(ins, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, i % 3 ? "txt" : "pdf", -1, SQLITE_STATIC);
    sqlite3_bind_int64(ins, 4, 1000 + i);
    sqlite3_bind_text(ins, 5, folder.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 6, 1'700'000'000 + i);
    sqlite3_bind_text(ins, 7, excerpt.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(ins, 8, static_cast<int>(i % 2));
    if (sqlite3_step(ins) != SQLITE_DONE) fail(std::string("insert failed: ") + sqlite3_errmsg(raw));
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
}

int fill_mode(const std::filesystem::path& file, long rows, const std::string& root) {
  {
    auto opened = store::Store::open(file);
    if (!opened.ok()) fail("open failed: " + opened.error().full_message());
    if (!store::create_schema(*opened).ok() ||
        !pipeline::ensure_embedding_columns(*opened, embeddings_v2::SourceType::LocalFile).ok())
      fail("schema failed");
  }
  sqlite3* raw = nullptr;
  if (sqlite3_open(file.c_str(), &raw) != SQLITE_OK) fail("raw open failed");
  sqlite3_busy_timeout(raw, 10000);
  fill(raw, rows, root);
  sqlite3_close(raw);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--fill") {
    if (argc != 5) fail("usage: files_listing_bench --fill <velmor.db> <rows> <folder>");
    logger::reset_for_tests();
    return fill_mode(argv[2], std::strtol(argv[3], nullptr, 10), argv[4]);
  }
  const long rows = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("velmor-files-listing-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  logger::reset_for_tests();
  const auto file = dir / "velmor.db";

  auto opened = store::Store::open(file);
  if (!opened.ok()) fail("open failed: " + opened.error().full_message());
  store::Store db = std::move(opened).value();
  if (!store::create_schema(db).ok() || !pipeline::ensure_embedding_columns(db, embeddings_v2::SourceType::LocalFile).ok())
    fail("schema failed");

  sqlite3* raw = nullptr;
  if (sqlite3_open(file.c_str(), &raw) != SQLITE_OK) fail("raw open failed");
  // Read as the program's connections read: mapped.
  sqlite3_exec(raw, fmt::format("PRAGMA mmap_size = {};", store::kMmapSizeBytes).c_str(), nullptr, nullptr, nullptr);
  fill(raw, rows, "/bench/docs");

  // The window's usual asks: a folder's newest page and its count.
  const files_service::FileFilters filters{std::string("/bench/docs/area-07"), std::nullopt, std::string("indexed")};
  const files_service::Page page{0, 50};
  // The paths below the folder are one range of the path index: from the
  // prefix up to the prefix with its last "/" raised to "0". The unary plus
  // keeps the planner off the has_embeddings index, which holds half the table.
  const std::string from = "/bench/docs/area-07/", to = "/bench/docs/area-070";
  const std::string conditions = " WHERE path >= ?1 AND path < ?2 AND +has_embeddings = 1 AND COALESCE(ignored, 0) = 0";
  const std::string list_sql = "SELECT * FROM files" + conditions + " ORDER BY modified_at DESC LIMIT ?3 OFFSET ?4";
  const std::string count_sql = "SELECT COUNT(*) FROM files" + conditions;
  expect_index_search(raw, list_sql);
  expect_index_search(raw, count_sql);
  sqlite3_stmt* list = prepare(raw, list_sql);
  sqlite3_stmt* count = prepare(raw, count_sql);
  for (sqlite3_stmt* st : {list, count}) {
    sqlite3_bind_text(st, 1, from.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, to.c_str(), -1, SQLITE_STATIC);
  }
  sqlite3_bind_int64(list, 3, page.limit);
  sqlite3_bind_int64(list, 4, page.offset);

  // Both sides answer the same page in the same order and the same count.
  {
    auto files = files_service::list_files(db, filters, page);
    if (!files.ok()) fail("page failed: " + files.error().full_message());
    std::vector<std::string> ours, anchor;
    for (const store::File& f : *files) ours.push_back(f.path);
    drain(list, &anchor, 1);  // the path
    if (ours.size() != 50 || ours != anchor) fail("the plain query answers another page");
    auto n = files_service::count_files(db, filters);
    if (!n.ok()) fail("count failed: " + n.error().full_message());
    std::vector<std::string> counted;
    drain(count, &counted);
    if (counted.size() != 1 || counted[0] != std::to_string(*n) || *n != rows / 20)
      fail(fmt::format("counts disagree: service {}, plain query {}", *n, counted.empty() ? "none" : counted[0]));
  }

  std::size_t sink = 0;
  const auto [service_page, raw_page] = p50_ms(
      [&] {
        auto files = files_service::list_files(db, filters, page);
        if (!files.ok() || files->size() != 50) fail("page failed");
        sink += files->size();
      },
      [&] { sink += drain(list); }, rounds);
  const auto [service_count, raw_count] = p50_ms(
      [&] {
        auto n = files_service::count_files(db, filters);
        if (!n.ok()) fail("count failed");
        sink += static_cast<std::size_t>(*n);
      },
      [&] { sink += drain(count); }, rounds);

  fmt::print("files listing over {} rows, {} rounds alternated (p50; ratio = service / plain indexed query time)\n",
             rows, rounds);
  fmt::print("  get_all_files page (50 rows):  service {:8.3f} ms   plain indexed {:8.3f} ms   ratio {:6.2f}\n",
             service_page, raw_page, service_page / raw_page);
  fmt::print("  get_files_count_filtered:      service {:8.3f} ms   plain indexed {:8.3f} ms   ratio {:6.2f}\n",
             service_count, raw_count, service_count / raw_count);
  fmt::print("  (checksum {})\n", sink);
  sqlite3_finalize(list);
  sqlite3_finalize(count);
  sqlite3_close(raw);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
