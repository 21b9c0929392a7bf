/*
 * Checks FileStorage and the batch upsert functions against a real store in a temporary directory.
 * Most tests build LocalFile items, pass them through an upsert, and then read single columns of
 * the `files` table back by SQL, so they check the stored row as well as the returned outcome.
 * States that an upsert does not produce are set by direct UPDATE statements. The transaction
 * tests pass their own statements to upsert_in_transactions to make an item fail at a chosen
 * point. The last tests cover ensure_embedding_columns, on which the fixture itself depends.
 */
#include "pipeline/embedding_columns.h"
#include "pipeline/file_storage.h"
#include "store/schema.h"
#include "store/store_test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace velmor::pipeline {
namespace {

// An in-memory item with fixed default times. The header is public so that a test can change the
// times or set a local id after construction; content and metadata are fixed by the constructor.
class LocalFile final : public SyncItem {
 public:
  LocalFile(std::string path, std::optional<std::string> content, nlohmann::json meta = nlohmann::json::object())
      : content_(std::move(content)), meta_(std::move(meta)) {
    header_.key = std::move(path);
    // The parent is the same whatever the path is, so a file at "/d/ok-new" also reports "/docs".
    header_.parent = "/docs";
    header_.qualified_parent = "/docs";
    header_.created_at = core::Instant::from_unix(100);
    header_.modified_at = core::Instant::from_unix(200);
    // Defaults are filled in only where the test gave no value, so a deliberately wrong one such
    // as a numeric name reaches the storage unchanged. For "/docs/a.txt" the last slash is at
    // index 5, and substr(6) gives "a.txt".
    if (!meta_.contains("name")) meta_["name"] = header_.key.substr(header_.key.rfind('/') + 1);
    if (!meta_.contains("folder")) meta_["folder"] = "/docs";
  }
  std::string key() const override { return header_.key; }
  SourceType source_type() const override { return SourceType::LocalFile; }
  std::optional<std::string> content() const override { return content_; }
  const ItemHeader& header() const override { return header_; }
  nlohmann::json metadata() const override { return meta_; }
  std::string title() const override { return meta_.value("name", ""); }
  std::string content_id() const override { return "file:" + header_.key; }

  ItemHeader header_;

 private:
  std::optional<std::string> content_;
  nlohmann::json meta_;
};

// Unwraps a result inside an expression. A failure is recorded without stopping the test, and the
// caller goes on with a default-constructed T, so T needs a default constructor.
template <class T>
T ok(core::Result<T> r) {
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message();
    return T{};
  }
  return std::move(r).value();
}

// Gives each test its own database file. `store_` is shared with the FileStorage under test, so a
// test can read and change the same rows behind its back.
class FileStorageTest : public ::testing::Test {
 protected:
  // The order matters: the embedding columns are added to tables that create_schema makes, and the
  // storage comes last, when both are in place. A failed assertion here keeps the test body from
  // running.
  void SetUp() override {
    auto s = testing::open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::make_shared<store::Store>(std::move(s).value());
    ASSERT_TRUE(store::create_schema(*store_).ok());
    ASSERT_TRUE(ensure_embedding_columns(*store_, SourceType::LocalFile).ok());
    storage_ = std::make_unique<FileStorage>(store_);
  }

  // One column of the row at `path`.
  store::Value column(const std::string& path, const std::string& name) {
    // A column name cannot be a bound parameter, so it is joined into the text; callers pass
    // literals. The path is bound.
    auto rows = store_->fetch_rows("SELECT " + name + " FROM files WHERE path = ?", {path});
    // A missing row fails the test here, so the null value returned below cannot pass unnoticed
    // for a column that is expected to be null.
    EXPECT_TRUE(rows.ok() && !rows->empty()) << path << " " << name;
    return rows.ok() && !rows->empty() ? rows->front().value(0) : store::Value();
  }
  // The assertion returns from this helper only. After a failed statement the test is marked as
  // failed but its body continues.
  void exec(const std::string& sql, store::Params p = {}) {
    auto r = store_->execute(sql, p);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  // Members are destroyed in reverse order, so the storage and the fixture's hold on the store go
  // before the directory that contains the database file.
  testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<FileStorage> storage_;
};

TEST(FileStorageErrors, EmbeddingErrorByExtractionMethod) {
  // The bare "error" and "error:" followed by a detail give the same text, while "errors" gives
  // none, so a plain prefix comparison would be too wide. An empty file and an absent method are
  // not errors.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"pdf-extract-panic", "Extraction failed: PDF caused a crash"},
      {"pdf-extract-error", "Extraction failed: PDF could not be read"},
      {"pdf-image-only", "PDF contains only images (no extractable text)"},
      {"vision_error", "Image processing failed"},
      {"error", "Extraction failed"},
      {"error: bad zip", "Extraction failed"},
      {"errors", std::nullopt},
      {"empty-file", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [method, want] : cases) EXPECT_EQ(embedding_error_for(method), want) << method.value_or("-");
}

// Upserts the same path twice with equal content but different metadata and times, to separate the
// columns an update keeps from those it rewrites.
TEST_F(FileStorageTest, InsertThenUpdateKeepsIdentityColumns) {
  LocalFile first("/docs/a.txt", "hello", {{"ext", "txt"}, {"size_bytes", 5}, {"onedrive_root", "root"},
                                            {"indexing_time_ms", 7}, {"excerpt_method", "text"}});
  UpsertOutcome inserted = ok(storage_->upsert(first));
  EXPECT_TRUE(inserted.needs_embedding);
  EXPECT_EQ(inserted.parent, "/docs");
  EXPECT_EQ(inserted.title, "a.txt");
  EXPECT_EQ(column("/docs/a.txt", "created_at"), store::Value(100));
  EXPECT_EQ(column("/docs/a.txt", "indexing_time_ms"), store::Value(7));
  EXPECT_EQ(column("/docs/a.txt", "sync_state"), store::Value("synced"));

  // Gives the columns values that differ from those of a fresh insert. Otherwise a column that was
  // kept could not be told from one that was set again.
  exec("UPDATE files SET has_embeddings = 1, ignored = 1, deleted_locally = 1, embedding_error = 'old' WHERE id = ?",
       {inserted.local_id});
  // Content stays "hello", so the existing embeddings remain valid. The size has the wrong type,
  // and the excerpt method and indexing time are left out, to show what an update does with each.
  LocalFile again("/docs/a.txt", "hello", {{"ext", "md"}, {"size_bytes", "wrong type"}, {"onedrive_root", "other"}});
  again.header_.created_at = core::Instant::from_unix(999);
  again.header_.modified_at = core::Instant::from_unix(300);
  UpsertOutcome updated = ok(storage_->upsert(again));

  EXPECT_EQ(updated.local_id, inserted.local_id);
  struct Want {
    const char* column;
    store::Value value;
  };
  // Kept from the first row: created_at, onedrive_root, indexing_time_ms, has_embeddings and
  // deleted_locally. The others follow the second item: the mistyped size becomes 0, the absent
  // excerpt method becomes null, and the ignored flag and the old error are cleared.
  const Want wants[] = {
      {"created_at", 100},        {"onedrive_root", "root"}, {"indexing_time_ms", 7},     {"has_embeddings", 1},
      {"deleted_locally", 1},     {"ignored", 0},            {"ext", "md"},               {"size_bytes", 0},
      {"modified_at", 300},       {"embedding_error", {}},   {"needs_embedding", 1},      {"excerpt_method", {}},
  };
  for (const Want& w : wants) EXPECT_EQ(column("/docs/a.txt", w.column), w.value) << w.column;
}

// Embeddings survive an upsert of equal content and are dropped when the content differs.
TEST_F(FileStorageTest, ChangedContentIsEmbeddedAgain) {
  UpsertOutcome first = ok(storage_->upsert(LocalFile("/docs/a.txt", "v1")));
  ASSERT_TRUE(storage_->mark_embedded_by_id(first.local_id).ok());
  ok(storage_->upsert(LocalFile("/docs/a.txt", "v1")));
  EXPECT_EQ(column("/docs/a.txt", "has_embeddings"), store::Value(1));
  // The upsert of unchanged content may leave needs_embedding at 1, as the test above shows;
  // has_embeddings = 1 is what keeps the row off the list.
  EXPECT_TRUE(ok(storage_->list_pending_embeddings(10)).empty());

  ok(storage_->upsert(LocalFile("/docs/a.txt", "v2")));
  // With "v2" in place of "v1" the old embeddings no longer match the text, so the flag falls back
  // to 0 and the row is pending again.
  EXPECT_EQ(column("/docs/a.txt", "has_embeddings"), store::Value(0));
  auto pending = ok(storage_->list_pending_embeddings(10));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].content, "v2");
}

TEST_F(FileStorageTest, ContentlessItemsStoreTheirError) {
  struct Case {
    const char* path;
    const char* method;
    store::Value error;
  };
  // An item without content is never queued, whatever its method. The error text follows
  // embedding_error_for: "error:zip" maps to the general message and "empty-file" to null.
  const Case cases[] = {
      {"/docs/scan.pdf", "pdf-image-only", "PDF contains only images (no extractable text)"},
      {"/docs/bad.docx", "error:zip", "Extraction failed"},
      {"/docs/empty.txt", "empty-file", {}},
  };
  for (const Case& c : cases) {
    UpsertOutcome o = ok(storage_->upsert(LocalFile(c.path, std::nullopt, {{"excerpt_method", c.method}})));
    EXPECT_FALSE(o.needs_embedding);
    EXPECT_EQ(column(c.path, "needs_embedding"), store::Value(0)) << c.path;
    EXPECT_EQ(column(c.path, "embedding_error"), c.error) << c.path;
  }
  // Content over a row with an error clears it.
  ok(storage_->upsert(LocalFile("/docs/scan.pdf", "now text")));
  EXPECT_EQ(column("/docs/scan.pdf", "embedding_error"), store::Value());
  EXPECT_EQ(column("/docs/scan.pdf", "needs_embedding"), store::Value(1));
}

TEST_F(FileStorageTest, PendingListLeavesOutRowsThatMustNotBeEmbedded) {
  struct Row {
    const char* path;
    std::int64_t modified;
    const char* extra;  // applied after the upsert
  };
  // Each row after the first two breaks one condition for being listed. Those rows are also the
  // most recently modified, so one that slipped through would appear ahead of the valid ones.
  const Row rows[] = {
      {"/d/ok-old", 10, nullptr},
      {"/d/ok-new", 20, nullptr},
      {"/d/error", 30, "embedding_error = 'x'"},
      {"/d/embedded", 40, "has_embeddings = 1"},
      {"/d/local", 50, "deleted_locally = 1"},
      {"/d/remote", 60, "sync_state = 'deleted_remote'"},
      {"/d/no-content", 70, "embedding_content = NULL"},
  };
  for (const Row& r : rows) {
    LocalFile f(r.path, "text");
    f.header_.modified_at = core::Instant::from_unix(r.modified);
    ok(storage_->upsert(f));
    // The upsert always writes a pending, synced row with content here, so the excluded state has
    // to be written over it afterwards.
    if (r.extra) exec(std::string("UPDATE files SET ") + r.extra + " WHERE path = ?", {r.path});
  }
  // Seven rows are stored and two qualify. They come newest first: modified at 20 before modified
  // at 10.
  auto pending = ok(storage_->list_pending_embeddings(10));
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].key, "/d/ok-new");
  EXPECT_EQ(pending[1].key, "/d/ok-old");
  EXPECT_EQ(pending[0].parent, "/docs");
  // The direct update removed only the content and did not touch this flag, which the upsert had
  // set to 1. By now it is 0, so a row with nothing to embed does not stay marked as waiting.
  EXPECT_EQ(column("/d/no-content", "needs_embedding"), store::Value(0));
  EXPECT_EQ(ok(storage_->list_pending_embeddings(1)).size(), 1u);

  // Counting: locally deleted rows only with the flag, remote deletions always.
  EXPECT_EQ(ok(storage_->count({false})), 6);
  // All seven rows count with the flag. Without it only "/d/local" drops out, which gives 6;
  // "/d/remote" is in both numbers.
  EXPECT_EQ(ok(storage_->count({true})), 7);
}

// Takes two rows through the deletion and flag calls, then checks that calls on missing rows
// report an error and leave the remaining row alone.
TEST_F(FileStorageTest, DeletesAndFlags) {
  UpsertOutcome a = ok(storage_->upsert(LocalFile("/docs/a.txt", "a")));
  ok(storage_->upsert(LocalFile("/docs/b.txt", "b")));

  // The returned item describes the row as it was before the deletion, with its content and
  // pending flag, so a caller can still act on what was removed.
  StoredItem before = ok(storage_->mark_deleted_remote("/docs/a.txt"));
  EXPECT_EQ(before.local_id, a.local_id);
  EXPECT_EQ(before.content, "a");
  EXPECT_TRUE(before.needs_embedding);
  EXPECT_EQ(column("/docs/a.txt", "sync_state"), store::Value("deleted_remote"));
  EXPECT_FALSE(column("/docs/a.txt", "deleted_at").is_null());
  // Restoring has to undo both halves of the remote deletion, the state and the deletion time.
  ASSERT_TRUE(storage_->restore("/docs/a.txt").ok());
  EXPECT_EQ(column("/docs/a.txt", "sync_state"), store::Value("synced"));
  EXPECT_TRUE(column("/docs/a.txt", "deleted_at").is_null());

  ASSERT_TRUE(storage_->mark_deleted_locally("/docs/b.txt").ok());
  EXPECT_EQ(column("/docs/b.txt", "sync_state"), store::Value("deleted_local"));
  ASSERT_TRUE(storage_->set_ignored("/docs/b.txt", true).ok());
  EXPECT_EQ(column("/docs/b.txt", "ignored"), store::Value(1));
  ASSERT_TRUE(storage_->mark_embedding_error(a.local_id, "Model error: x").ok());
  EXPECT_EQ(column("/docs/a.txt", "embedding_error"), store::Value("Model error: x"));
  // Success clears an earlier error, so a row does not show as embedded and failed at once.
  ASSERT_TRUE(storage_->mark_embedded_by_id(a.local_id).ok());
  EXPECT_TRUE(column("/docs/a.txt", "embedding_error").is_null());

  ok(storage_->hard_delete("/docs/a.txt"));
  EXPECT_FALSE(ok(storage_->exists("/docs/a.txt")));
  EXPECT_TRUE(ok(storage_->exists("/docs/b.txt")));
  // Looking up a missing id is a successful result holding an empty optional. The deleting calls
  // below treat a missing row as an error instead.
  EXPECT_FALSE(ok(storage_->get_by_id(a.local_id)).has_value());

  // Missing rows: not found, nothing changed.
  const std::function<core::Result<StoredItem>()> missing[] = {
      [&] { return storage_->hard_delete("/docs/a.txt"); },
      [&] { return storage_->mark_deleted_remote("/nope"); },
      [&] { return storage_->mark_deleted_remote_by_id(a.local_id); },
  };
  // The first and third calls aim at the row just removed, by path and by its former id; the
  // second uses a path that never existed.
  for (const auto& call : missing) {
    auto r = call();
    ASSERT_FALSE(r.ok());
    // Stops the test before the next line dereferences the payload.
    ASSERT_NE(r.error().payload<StorageError>(), nullptr);
    EXPECT_EQ(r.error().payload<StorageError>()->kind(), StorageError::Kind::ContentNotFound);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
    // rest of the message is left open.
    EXPECT_EQ(r.error().message().rfind("Content not found: LocalFile ", 0), 0u);
  }
  // The row left is b.txt. It was marked as deleted locally above, so it is counted only because
  // the flag is set.
  EXPECT_EQ(ok(storage_->count({true})), 1);
}

// Four items cover the ways through a batch: stored with content, failed, stored without content,
// and stored with a local id already in its header.
TEST_F(FileStorageTest, BatchGoesOnPastAFailedItem) {
  std::vector<std::unique_ptr<SyncItem>> items;
  items.push_back(std::make_unique<LocalFile>("/docs/1.txt", "one"));
  // `name` is NOT NULL: a name of the wrong type is bound as NULL and the insert fails.
  items.push_back(std::make_unique<LocalFile>("/docs/2.txt", "two", nlohmann::json{{"name", 5}}));
  items.push_back(std::make_unique<LocalFile>("/docs/3.txt", std::nullopt));
  auto known = std::make_unique<LocalFile>("/docs/4.txt", "four");
  // An id set in the header before the upsert puts the outcome into `with_local_id`; the other
  // stored items go to `without_local_id`.
  known->header_.local_id = 42;
  items.push_back(std::move(known));

  BatchUpsertResult r = storage_->upsert_batch(items);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].key, "/docs/2.txt");
  EXPECT_EQ(r.failures[0].message.rfind("Database error: ", 0), 0u) << r.failures[0].message;
  ASSERT_EQ(r.without_local_id.size(), 2u);
  EXPECT_EQ(r.without_local_id[0].key, "/docs/1.txt");
  EXPECT_EQ(r.without_local_id[1].key, "/docs/3.txt");
  ASSERT_EQ(r.with_local_id.size(), 1u);
  // Item 2 failed and item 3 has no content, so only items 1 and 4 give embedding jobs. Each job
  // carries the text itself.
  ASSERT_EQ(r.embedding_jobs.size(), 2u);
  EXPECT_EQ(r.embedding_jobs[0].key, "/docs/1.txt");
  EXPECT_EQ(r.embedding_jobs[1].key, "/docs/4.txt");
  EXPECT_EQ(r.embedding_jobs[1].content, "four");
  EXPECT_EQ(ok(storage_->count({true})), 3);
}

TEST_F(FileStorageTest, BatchSeesItsOwnEarlierItems) {
  // The second item of a path updates the row the first one inserted.
  std::vector<std::unique_ptr<SyncItem>> items;
  items.push_back(std::make_unique<LocalFile>("/docs/1.txt", "one"));
  items.push_back(std::make_unique<LocalFile>("/docs/1.txt", "one, edited"));
  BatchUpsertResult r = storage_->upsert_batch(items);
  ASSERT_TRUE(r.failures.empty());
  // Both items are reported although they share one row, so the outcomes can outnumber the rows
  // written.
  ASSERT_EQ(r.without_local_id.size(), 2u);
  EXPECT_EQ(r.without_local_id[0].local_id, r.without_local_id[1].local_id);
  EXPECT_EQ(ok(storage_->count({true})), 1);
  EXPECT_EQ(column("/docs/1.txt", "embedding_content"), store::Value("one, edited"));
}

TEST_F(FileStorageTest, BatchesLongerThanATransactionKeepTheirOrderAndFailures) {
  // Two full transactions and a third that holds a single item.
  const std::size_t n = 2 * kUpsertsPerTransaction + 1;
  // The failures sit on the edges: first and last of the first transaction, first of the second,
  // and the only item of the third. With 4 items per transaction, n would be 9 and the failing
  // indexes 0, 3, 4 and 8.
  const std::set<std::size_t> bad = {0, kUpsertsPerTransaction - 1, kUpsertsPerTransaction, n - 1};
  std::vector<std::unique_ptr<SyncItem>> items;
  for (std::size_t i = 0; i < n; ++i)
    items.push_back(std::make_unique<LocalFile>(fmt::format("/docs/{}.txt", i), "text",
                                                bad.count(i) ? nlohmann::json{{"name", 5}} : nlohmann::json::object()));
  BatchUpsertResult r = storage_->upsert_batch(items);
  ASSERT_EQ(r.failures.size(), bad.size());
  std::size_t f = 0;
  // The set iterates in ascending order, so this also requires the failures to be in item order
  // across transactions.
  for (std::size_t i : bad) EXPECT_EQ(r.failures[f++].key, fmt::format("/docs/{}.txt", i));
  ASSERT_EQ(r.without_local_id.size(), n - bad.size());
  ASSERT_EQ(r.embedding_jobs.size(), n - bad.size());
  auto rows = store_->fetch_rows("SELECT path, id FROM files", {});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), n - bad.size());
  std::map<std::string, std::int64_t> ids;
  // Ids are read from the table by path, independent of the batch result, so an outcome paired
  // with another item's id is noticed.
  for (const store::Row& row : *rows) ids[row.value(0).text()] = row.value(1).integer();
  // `i` runs over all items and `k` over the stored ones only. With 4 per transaction, item 5 is
  // the third stored item, so k is 2 there.
  for (std::size_t i = 0, k = 0; i < n; ++i) {
    if (bad.count(i)) continue;
    const std::string key = fmt::format("/docs/{}.txt", i);
    EXPECT_EQ(r.without_local_id[k].key, key);
    EXPECT_EQ(r.embedding_jobs[k++].local_id, ids[key]);
  }
}

TEST_F(FileStorageTest, ATransactionThatEndsEarlyStoresNoneOfItsItems) {
  // An error that ends the transaction (as a full disk does) takes every
  // item of that transaction along; the next transaction goes on.
  exec("CREATE TABLE kept (k TEXT NOT NULL)");
  // Fills one transaction and puts two items into the next. The item that ends the transaction,
  // number 3, has to lie in the first one.
  const std::size_t n = kUpsertsPerTransaction + 2;
  std::vector<std::unique_ptr<SyncItem>> items;
  for (std::size_t i = 0; i < n; ++i) items.push_back(std::make_unique<LocalFile>(fmt::format("/d/{}", i), "x"));
  const std::string ender = "/d/3";
  // Takes the place of the storage's own statements. At the chosen item it rolls back the open
  // transaction on the same connection and then reports an error.
  UpsertOn upsert_on = [&](const store::Executor& db, const SyncItem& item) -> core::Result<UpsertOutcome> {
    if (item.key() == ender) {
      (void)db.execute("ROLLBACK");
      return StorageError::database("disk is full").to_error();
    }
    auto r = db.execute("INSERT INTO kept (k) VALUES (?)", {item.key()});
    if (!r.ok()) return StorageError::database(r.error().message()).to_error();
    return UpsertOutcome{item.key(), "", "", std::nullopt, r->last_insert_rowid, false, SourceType::LocalFile};
  };
  BatchUpsertResult r = upsert_in_transactions(*store_, items, upsert_on);
  // Items 0 to 2 had succeeded, but their rows went with the rollback, so they must be reported as
  // failed too, as must the items after number 3.
  ASSERT_EQ(r.failures.size(), kUpsertsPerTransaction);
  for (std::size_t i = 0; i < kUpsertsPerTransaction; ++i) {
    EXPECT_EQ(r.failures[i].key, fmt::format("/d/{}", i));
    EXPECT_EQ(r.failures[i].message.rfind("Database error: ", 0), 0u) << r.failures[i].message;
  }
  ASSERT_EQ(r.without_local_id.size(), 2u);
  // n - 2 equals kUpsertsPerTransaction, the index of the first item in the second transaction.
  EXPECT_EQ(r.without_local_id[0].key, fmt::format("/d/{}", n - 2));
  auto kept = store_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM kept", {});
  ASSERT_TRUE(kept.ok());
  // Only the second transaction's rows exist. A larger number would mean that items of the first
  // were written after its rollback.
  EXPECT_EQ(*kept, 2);
}

// An item whose statements fail after some of them ran leaves none of its
// rows; every other item of its transaction, before and after it, is
// stored exactly once, with the outcome of its own statements.
TEST_F(FileStorageTest, AFailedItemLeavesNothingAndTheOthersAreStoredOnce) {
  exec("CREATE TABLE parts (k TEXT NOT NULL, n INTEGER NOT NULL)");
  const std::size_t n = kUpsertsPerTransaction + 10;
  // Two failures share the first transaction, with good items before, between and after them; the
  // third lies in the second transaction.
  const std::set<std::size_t> bad = {2, 7, kUpsertsPerTransaction + 4};
  std::vector<std::unique_ptr<SyncItem>> items;
  for (std::size_t i = 0; i < n; ++i) items.push_back(std::make_unique<LocalFile>(fmt::format("/p/{}", i), "x"));
  // Writes two rows per item, with n = 1 and then n = 2. A bad item binds null to the NOT NULL
  // column in its second statement, when its first row is already in the table and has to be
  // undone.
  UpsertOn upsert_on = [&](const store::Executor& db, const SyncItem& item) -> core::Result<UpsertOutcome> {
    auto first = db.execute("INSERT INTO parts (k, n) VALUES (?, 1)", {item.key()});
    if (!first.ok()) return StorageError::database(first.error().message()).to_error();
    // Skips the three characters of "/p/", so "/p/12" gives 12.
    const std::size_t i = std::stoul(item.key().substr(3));
    // The second statement of a bad item breaks a constraint.
    auto second = db.execute("INSERT INTO parts (k, n) VALUES (?, ?)",
                             {item.key(), bad.count(i) ? store::Value() : store::Value(std::int64_t{2})});
    if (!second.ok()) return StorageError::database(second.error().message()).to_error();
    // The outcome carries the rowid of the item's first row, which is compared with the table
    // below.
    return UpsertOutcome{item.key(), "", "", std::nullopt, first->last_insert_rowid, false, SourceType::LocalFile};
  };
  BatchUpsertResult r = upsert_in_transactions(*store_, items, upsert_on);
  ASSERT_EQ(r.failures.size(), bad.size());
  std::size_t f = 0;
  for (std::size_t i : bad) EXPECT_EQ(r.failures[f++].key, fmt::format("/p/{}", i));
  ASSERT_EQ(r.without_local_id.size(), n - bad.size());

  // Sums up each item as "rows:sum of n" plus its lowest rowid. An item stored once gives "2:3",
  // from two rows and 1 + 2; one stored twice would give "4:6".
  auto rows = store_->fetch_rows("SELECT k, count(*) || ':' || sum(n), min(rowid) FROM parts GROUP BY k", {});
  ASSERT_TRUE(rows.ok());
  std::map<std::string, std::pair<std::string, std::int64_t>> stored;
  for (const store::Row& row : *rows) stored[row.value(0).text()] = {row.value(1).text(), row.value(2).integer()};
  ASSERT_EQ(stored.size(), n - bad.size());
  for (std::size_t i = 0, k = 0; i < n; ++i) {
    const std::string key = fmt::format("/p/{}", i);
    if (bad.count(i)) {
      EXPECT_FALSE(stored.count(key)) << key;
      continue;
    }
    EXPECT_EQ(stored[key].first, "2:3") << key;
    EXPECT_EQ(r.without_local_id[k].key, key);
    // The reported id has to belong to the rows that stayed. An id from a run of the statements
    // that was rolled back would be stale.
    EXPECT_EQ(r.without_local_id[k++].local_id, stored[key].second) << key;
  }
}

// Rows that exist before the column set-up runs are settled by it: those that cannot be embedded
// lose their pending flag and, where the method names a failure, gain the error text.
TEST_F(FileStorageTest, ColumnSetUpSettlesRowsThatCannotBeEmbedded) {
  struct Case {
    const char* path;
    const char* ext;
    const char* excerpt;
    const char* method;
    store::Value needs;
    store::Value error;
  };
  // The extension is compared without regard to case. An unsupported or absent one clears the flag
  // without an error, even though text is present; a missing excerpt clears it with the error its
  // method maps to.
  const Case cases[] = {
      {"/d/a.txt", "txt", "text", "text", 1, {}},
      {"/d/a.TXT", "TXT", "text", "text", 1, {}},
      {"/d/a.bin", "bin", "text", "text", 0, {}},
      {"/d/none", nullptr, "text", "text", 0, {}},
      {"/d/empty.txt", "txt", nullptr, "empty-file", 0, {}},
      {"/d/scan.pdf", "pdf", nullptr, "pdf-image-only", 0, "PDF contains only images (no extractable text)"},
      {"/d/crash.pdf", "pdf", nullptr, "pdf-extract-panic", 0, "Extraction failed: PDF caused a crash"},
  };
  // Inserts directly, since an upsert would settle the flags itself. Every row starts with
  // needs_embedding = 1, so a 0 found later comes from the set-up.
  for (const Case& c : cases)
    exec("INSERT INTO files (path, name, ext, text_excerpt, excerpt_method, needs_embedding) VALUES (?, 'n', ?, ?, ?, 1)",
         {c.path, c.ext ? store::Value(c.ext) : store::Value(), c.excerpt ? store::Value(c.excerpt) : store::Value(),
          c.method});
  // A second run finds every column in place.
  ASSERT_TRUE(ensure_embedding_columns(*store_, SourceType::LocalFile).ok());
  for (const Case& c : cases) {
    EXPECT_EQ(column(c.path, "needs_embedding"), c.needs) << c.path;
    EXPECT_EQ(column(c.path, "embedding_error"), c.error) << c.path;
  }
}

TEST_F(FileStorageTest, ColumnSetUpOfOtherTables) {
  for (SourceType s : {SourceType::Email, SourceType::TeamsMessage, SourceType::OneNotePage}) {
    ASSERT_TRUE(ensure_embedding_columns(*store_, s).ok()) << item_table(s);
    // Each name is looked up in the table's own column list; a count of 1 means that the column
    // exists.
    for (const char* c : {"needs_embedding", "has_embeddings", "embedding_content", "deleted_locally", "ignored",
                          "sync_state"}) {
      auto rows = store_->fetch_rows(
          "SELECT COUNT(*) FROM pragma_table_info('" + std::string(item_table(s)) + "') WHERE name = ?", {c});
      ASSERT_TRUE(rows.ok());
      EXPECT_EQ(rows->front().value(0).integer(), 1) << item_table(s) << "." << c;
    }
  }
}

}  // namespace
}  // namespace velmor::pipeline
