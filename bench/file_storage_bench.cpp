// Benchmark (not a test): FileStorage::upsert_batch of 10,000 local-file
// items into a fresh database, beside raw prepared statements writing the
// same rows (the lookup by path, then the INSERT) in one transaction into
// another fresh database, as a writer of a batch would, and beside one
// INSERT ... ON CONFLICT per row in one transaction; items per second of
// each, the sides alternated, and the databases must hold the same rows.
//
//   file_storage_bench [items] [rounds]

#include "logger/log_state.h"
#include "bench_support.h"
#include "pipeline/embedding_columns.h"
#include "pipeline/file_storage.h"
#include "store/schema.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using velmor::bench::median;
using velmor::bench::fail;

using namespace velmor;
using Clock = std::chrono::steady_clock;

// A local file made up from its number alone, with nothing read from disk. The three sides are
// given the same items, so their rows can be compared byte for byte.
class BenchFile final : public pipeline::SyncItem {
 public:
  explicit BenchFile(std::size_t i) {
    // The padding to five digits makes path order follow number order up to item 99,999.
    header_.key = fmt::format("/bench/docs/file-{:05}.txt", i);
    header_.parent = "/bench/docs";
    header_.modified_at = core::Instant::from_unix(1'700'000'000 + static_cast<std::int64_t>(i));
    content_ = fmt::format("Report number {} about the quarterly figures of the northern region.", i);
  }
  std::string key() const override { return header_.key; }
  pipeline::SourceType source_type() const override { return pipeline::SourceType::LocalFile; }
  std::optional<std::string> content() const override { return content_; }
  const pipeline::ItemHeader& header() const override { return header_; }
  nlohmann::json metadata() const override {
    // The 12 is the length of "/bench/docs/", which leaves "file-00007.txt" for item 7. A change
    // to the folder has to change this number too, here and in title().
    return {{"name", header_.key.substr(12)}, {"ext", "txt"}, {"size_bytes", content_.size()},
            {"folder", header_.parent}, {"text_excerpt", content_}, {"excerpt_method", "text"}};
  }
  std::string title() const override { return header_.key.substr(12); }
  std::string content_id() const override { return "file:" + header_.key; }

 private:
  pipeline::ItemHeader header_;
  std::string content_;
};

// Deletes the database together with its -wal and -shm files, since a log left from the round
// before must not sit beside a new database. The empty suffix stands for the database file itself.
// The code after a fail() call counts on it not returning.
std::shared_ptr<store::Store> fresh_store(const std::filesystem::path& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  auto s = store::Store::open(file);
  if (!s.ok()) fail("open failed: " + s.error().message());
  auto store = std::make_shared<store::Store>(std::move(s).value());
  if (!store::create_schema(*store).ok() ||
      !pipeline::ensure_embedding_columns(*store, pipeline::SourceType::LocalFile).ok())
    fail("schema failed");
  return store;
}

// Creating the database and the storage object stays outside the clock, so the time is that of
// upsert_batch alone.
double storage_side(const std::filesystem::path& file, const std::vector<std::unique_ptr<pipeline::SyncItem>>& items) {
  auto db = fresh_store(file);
  pipeline::FileStorage storage(db);
  const auto t0 = Clock::now();
  const pipeline::BatchUpsertResult r = storage.upsert_batch(items);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r.failures.empty()) fail(fmt::format("{} items failed, first: {}", r.failures.size(), r.failures[0].message));
  // In an empty database none of the paths is known, so all items must come back both without a
  // local id and with an embedding job. Another count means that the batch did different work from
  // the one being compared.
  if (r.without_local_id.size() != items.size() || r.embedding_jobs.size() != items.size())
    fail("upsert_batch answered another number of items");
  return s;
}

// The same rows by raw prepared statements on a connection set up as the
// program's, all in one transaction: the lookup the storage makes, then the
// INSERT; or (`upsert`) what a careful hand-written writer would do, one
// INSERT that updates the row its path already names, with no lookup.
double anchor_side(const std::filesystem::path& file, const std::vector<std::unique_ptr<pipeline::SyncItem>>& items,
                   bool upsert) {
  // Creates the tables, then drops the returned pointer at once, so the store lets go of the file
  // before the raw connection opens it.
  fresh_store(file).reset();
  sqlite3* raw = nullptr;
  if (sqlite3_open(file.c_str(), &raw) != SQLITE_OK) fail("raw open failed");
  // Kept in a named string because the list below holds a bare pointer into it.
  const std::string mmap = fmt::format("PRAGMA mmap_size = {}", store::kMmapSizeBytes);
  // The synchronous and mmap_size settings belong to a connection and not to the file, so this one
  // has to set them for itself.
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", mmap.c_str()})
    if (sqlite3_exec(raw, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(raw));
  sqlite3_stmt* find = nullptr;
  sqlite3_stmt* insert = nullptr;
  // Ten values are bound and the rest are literals. Those literals have to equal what FileStorage
  // writes for a new item, because main compares the stored columns of both. The paths of a batch
  // are all different and the table starts empty, so the ON CONFLICT branch does not fire: the
  // upsert side measures an insert that carries the clause, without the lookup.
  const std::string insert_sql = std::string(
      "INSERT INTO files (path, name, ext, size_bytes, mime, folder, onedrive_root, modified_at, "
      "created_at, hash, text_excerpt, excerpt_method, embedding_content, needs_embedding, "
      "has_embeddings, embedding_error, sync_state, indexing_time_ms) VALUES (?, ?, ?, ?, NULL, ?, "
      "NULL, ?, ?, NULL, ?, ?, ?, 1, 0, NULL, 'synced', 0)") +
      (upsert ? " ON CONFLICT(path) DO UPDATE SET name = excluded.name, ext = excluded.ext, size_bytes = "
                "excluded.size_bytes, folder = excluded.folder, modified_at = excluded.modified_at, created_at = "
                "excluded.created_at, text_excerpt = excluded.text_excerpt, excerpt_method = excluded.excerpt_method, "
                "embedding_content = excluded.embedding_content, needs_embedding = 1, sync_state = 'synced'"
              : "");
  // Both statements are compiled once, before the clock starts, and reused for all the rows.
  if (sqlite3_prepare_v2(raw, "SELECT id FROM files WHERE path = ?", -1, &find, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(raw, insert_sql.c_str(), -1, &insert, nullptr) != SQLITE_OK)
    fail(sqlite3_errmsg(raw));
  const auto t0 = Clock::now();
  // IMMEDIATE takes the write lock now and not at the first INSERT.
  if (sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(raw));
  for (const auto& item : items) {
    // SQLITE_STATIC tells SQLite not to copy the text, so the strings bound below must stay alive
    // until the statement has been stepped. Holding them in locals of the loop body ensures that;
    // binding the result of item->key() directly would leave a dangling pointer.
    const std::string key = item->key();
    const nlohmann::json m = item->metadata();
    const std::optional<std::string> content = item->content();
    const std::string name = m["name"], ext = m["ext"], folder = m["folder"], excerpt = m["text_excerpt"],
                      method = m["excerpt_method"];
    if (!upsert) {
      sqlite3_bind_text(find, 1, key.c_str(), -1, SQLITE_STATIC);
      // SQLITE_DONE means that no row has this path, the expected answer in a fresh database. A
      // found row would make the INSERT a different case, so it ends the run.
      if (sqlite3_step(find) != SQLITE_DONE) fail("the path is already stored: " + key);
      // A statement has to be reset before new values can be bound to it for the next item.
      sqlite3_reset(find);
    }
    sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, ext.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 4, m["size_bytes"].get<std::int64_t>());
    sqlite3_bind_text(insert, 5, folder.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 6, item->header().modified_at.unix_seconds());
    // BenchFile does not set created_at, so this writes the default of the header, which the
    // storage side gets from the same item.
    sqlite3_bind_int64(insert, 7, item->header().created_at.unix_seconds());
    sqlite3_bind_text(insert, 8, excerpt.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 9, method.c_str(), -1, SQLITE_STATIC);
    // The content is optional in the interface, but BenchFile always has one, so it is read
    // without a test.
    sqlite3_bind_text(insert, 10, content->c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) fail(std::string("insert failed: ") + sqlite3_errmsg(raw));
    sqlite3_reset(insert);
  }
  // The commit is inside the clock because it is part of what writing the batch costs.
  if (sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(raw));
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  // The statements go first: sqlite3_close refuses to close a connection that still has
  // unfinalized ones.
  sqlite3_finalize(find);
  sqlite3_finalize(insert);
  sqlite3_close(raw);
  return s;
}

// Every stored column of every row, in path order, to compare the sides.
std::string stored_rows(const std::filesystem::path& file) {
  auto db = store::Store::open(file);
  if (!db.ok()) fail("reopen failed: " + db.error().message());
  // quote() keeps values apart that plain joining would blur: NULL differs from an empty text, and
  // the number 1 from the text '1'. The count in front gives, for example, "10000:" before the
  // first row. The id column is not part of the text.
  auto rows = db->fetch_scalar<std::string>(
      "SELECT COUNT(*) || ':' || group_concat(r, '|') FROM (SELECT "
      "quote(path) || ',' || quote(name) || ',' || quote(ext) || ',' || quote(size_bytes) || ','"
      " || quote(mime) || ',' || quote(folder) || ',' || quote(onedrive_root) || ','"
      " || quote(modified_at) || ',' || quote(created_at) || ',' || quote(hash) || ','"
      " || quote(text_excerpt) || ',' || quote(excerpt_method) || ',' || quote(embedding_content) || ','"
      " || quote(needs_embedding) || ',' || quote(has_embeddings) || ','"
      " || quote(embedding_error) || ',' || quote(sync_state) || ',' || quote(indexing_time_ms)"
      " AS r FROM files ORDER BY path)");
  if (!rows.ok()) fail("read back failed: " + rows.error().message());
  return *rows;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10'000;
  // At least one round is run, even for 0 or a word that is not a number, so the medians have a
  // value to work on.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const velmor::bench::ScratchDir cleanup{velmor::bench::make_scratch_dir("velmor-file-storage-bench-")};
  // A reference into cleanup, which therefore has to live as long as dir is used.
  const std::filesystem::path& dir = cleanup.dir;
  logger::reset_for_tests();

  std::vector<std::unique_ptr<pipeline::SyncItem>> items;
  // Built once before the rounds, so making the items is not timed. The anchor's calls to key(),
  // metadata() and content() are inside its clock.
  for (std::size_t i = 0; i < n; ++i) items.push_back(std::make_unique<BenchFile>(i));

  // Each round runs the three sides in another order, so a change in the
  // machine's load reaches them alike.
  std::vector<double> storage_s, anchor_s, upsert_s;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 3; ++k) {
      // The sum turns the order by one place a round: round 0 runs storage, plain, upsert; round 1
      // plain, upsert, storage; round 2 upsert, storage, plain.
      switch ((r + k) % 3) {
        case 0:
          storage_s.push_back(storage_side(dir / "storage.db", items));
          break;
        case 1:
          anchor_s.push_back(anchor_side(dir / "plain.db", items, false));
          break;
        default:
          upsert_s.push_back(anchor_side(dir / "upsert.db", items, true));
          break;
      }
    }
    // Checked in every round, because the next one deletes and rebuilds the three databases.
    const std::string ours = stored_rows(dir / "storage.db");
    // The count is compared as well as the text, since three databases lacking the same rows would
    // agree with each other. The colon keeps 1000 from matching a count of 10000.
    if (!ours.starts_with(std::to_string(n) + ":") || ours != stored_rows(dir / "plain.db") ||
        ours != stored_rows(dir / "upsert.db"))
      fail("the databases hold other rows");
  }
  // Items divided by the median seconds: 10,000 items in 0.5 s are 20,000 items/s. The median
  // keeps one disturbed round from shifting the result.
  const auto rate = [&](const std::vector<double>& s) { return static_cast<double>(n) / median(s); };
  const double ours = rate(storage_s), anchor = rate(anchor_s), upsert = rate(upsert_s);
  fmt::print("{} local-file items into a fresh database, {} rounds alternated (median; ratio = ours / anchor rate)\n",
             n, rounds);
  // A ratio above 1 means that FileStorage was the faster side.
  fmt::print("  FileStorage::upsert_batch {:9.0f} items/s   prepared statements, one transaction {:9.0f} items/s   "
             "ratio {:5.3f}\n",
             ours, anchor, ours / anchor);
  fmt::print("  FileStorage::upsert_batch {:9.0f} items/s   one INSERT ... ON CONFLICT a row, one transaction {:9.0f} "
             "items/s   ratio {:5.3f}\n",
             ours, upsert, ours / upsert);
  return 0;
}
