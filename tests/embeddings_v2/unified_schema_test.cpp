// The unified tables: creation, the migrations of the full-text and vector
// tables, the vector backfill, and the shared deletes.

#include "embeddings_v2/embedding_error.h"
#include "embeddings_v2/source_type.h"
#include "embeddings_v2/unified_index.h"
#include "embeddings_v2/unified_schema.h"
#include "store/sqlite/start_checks.h"
#include "store/sqlite/store.h"
#include "store/store_test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <tuple>

namespace velmor::embeddings_v2 {
namespace {

using store::Bytes;
using testing::insert_chunk;
using testing::unified_counts;

// The tables as an earlier build made them: plain integer ids, another
// tokenizer, a vector table without the source type.
constexpr const char* kOldChunks =
    "CREATE TABLE unified_embeddings (id INTEGER PRIMARY KEY, content_id TEXT NOT NULL, source_type TEXT NOT NULL, "
    "local_id INTEGER NOT NULL, chunk_index INTEGER NOT NULL, chunk_text TEXT NOT NULL, start_token INTEGER, "
    "end_token INTEGER, section_title TEXT, page_number INTEGER, vector BLOB NOT NULL, created_at INTEGER NOT NULL "
    "DEFAULT (strftime('%s', 'now')), UNIQUE(content_id, source_type, chunk_index))";

// Gives each test its own database file in a temporary directory. SetUp only opens the store and
// creates no tables, so a test can first lay down tables in an old shape and then call ensure() to
// see them migrated.
class UnifiedSchemaTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so the tests can use store_
  // without checking that it holds a value.
  void SetUp() override {
    auto s = testing::open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(s.ok()) << s.error().full_message();
    store_.emplace(std::move(s).value());
  }

  // ASSERT_TRUE leaves only this helper. A failing statement marks the test as failed, but the
  // caller carries on with its next line.
  void run_sql(const std::string& sql, const store::Params& params = {}) {
    auto r = store_->execute(sql, params);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().full_message();
  }

  // Runs `work` in one transaction, one unit on the connection's worker.
  void in_one_unit(const std::function<void(const store::Executor&)>& work) {
    // The callback returns ok whatever happens in `work`, so a failed expectation in there does
    // not turn into a failed transaction. An ASSERT inside `work` likewise ends only `work`.
    core::Status s = store_->transaction(
        [&](const store::Executor& tx) {
          work(tx);
          return core::ok();
        },
        store::TransactionMode::Immediate);
    ASSERT_TRUE(s.ok()) << s.error().full_message();
  }

  void ensure() {
    core::Status s = ensure_unified_schema(*store_);
    ASSERT_TRUE(s.ok()) << s.error().full_message();
  }

  // Writes the chunk row alone, with an id chosen by the caller, and leaves the full-text and
  // vector tables untouched; that gap is what the rebuild and the backfill have to close. The
  // source type and chunk index are fixed, so under the UNIQUE rule of kOldChunks each call needs
  // a new content id.
  void add_old_chunk(std::int64_t id, const std::string& content_id, const std::string& text, Bytes vector) {
    run_sql("INSERT INTO unified_embeddings (id, content_id, source_type, local_id, chunk_index, chunk_text, vector) "
            "VALUES (?, ?, 'Email', ?, 0, ?, ?)",
            {id, content_id, id, text, std::move(vector)});
  }

  // Gives the CREATE text SQLite keeps for a table or an index. A name that is not there yields an
  // empty string, which is how the callers test for presence.
  std::string definition(const std::string& table) {
    return store_->fetch_scalar<std::string>("SELECT sql FROM sqlite_master WHERE name = ?", {table}).value_or("");
  }

  // Full-text rows whose rowid does not name their own chunk.
  std::int64_t misaligned_fts_rows() {
    // The LEFT JOIN keeps full-text rows that have no chunk at all. They need the IS NULL test,
    // since comparing a null content_id gives null and WHERE would drop them uncounted.
    return *store_->fetch_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM unified_chunks_fts f LEFT JOIN unified_embeddings e ON e.id = f.rowid "
        "WHERE e.id IS NULL OR e.content_id != f.content_id");
  }

  // Declared before store_, so it is destroyed after it: the database is closed before its
  // directory goes away.
  testing::TempDir dir_;
  std::optional<store::Store> store_;
};

TEST_F(UnifiedSchemaTest, AFreshDatabaseGetsTheThreeTablesQuietlyAndASecondRunChangesNothing) {
  testing::LogCapture log;
  ensure();
  for (const char* name : {"unified_embeddings", "unified_chunks_fts", "unified_vec_embeddings",
                           "idx_unified_embeddings_source", "idx_unified_embeddings_local_id"})
    EXPECT_FALSE(definition(name).empty()) << name;
  EXPECT_NE(definition("unified_chunks_fts").find("tokenize='porter unicode61 remove_diacritics 2'"),
            std::string::npos);
  EXPECT_TRUE(log.entries().empty());

  using Object = std::tuple<std::string, std::optional<std::string>>;
  // sqlite_master also lists the shadow tables behind the two virtual tables, so a change to those
  // would show up as well. The text is optional because SQLite stores null for the indexes it
  // makes itself, such as the one behind a UNIQUE constraint.
  const auto snapshot = store_->fetch_all<Object>("SELECT name, sql FROM sqlite_master ORDER BY name");
  ensure();
  EXPECT_EQ(*store_->fetch_all<Object>("SELECT name, sql FROM sqlite_master ORDER BY name"), *snapshot);
  EXPECT_TRUE(log.entries().empty());
}

// The old table already uses unicode61, so the missing porter stemmer and diacritics option are
// what set its definition apart from the wanted one.
TEST_F(UnifiedSchemaTest, AFullTextTableWithAnotherTokenizerIsRebuiltWithTheChunkIdsAsRowids) {
  run_sql(kOldChunks);
  run_sql("CREATE VIRTUAL TABLE unified_chunks_fts USING fts5(chunk_text, content_id UNINDEXED, source_type "
          "UNINDEXED, section_title, tokenize='unicode61')");
  // Ids 10 and 20 leave a gap on purpose: rowids numbered afresh by the full-text table would come
  // out as 1 and 2 and could not pass for chunk ids.
  add_old_chunk(10, "m1", "running meetings", testing::test_vector(1));
  add_old_chunk(20, "m2", "budget", testing::test_vector(2));
  // This row belongs to no chunk. It must be gone afterwards, which shows that the rebuild reads
  // from unified_embeddings and does not copy the old full-text rows.
  run_sql("INSERT INTO unified_chunks_fts (chunk_text, content_id, source_type) VALUES ('stale', 'm0', 'Email')");

  testing::LogCapture log;
  ensure();
  EXPECT_EQ(log.count("Migrating unified_chunks_fts tokenizer to unicode61"), 1u);
  EXPECT_EQ(log.count("unified_chunks_fts rebuilt with unicode61 tokenizer"), 1u);
  EXPECT_EQ(*store_->fetch_all<std::int64_t>("SELECT rowid FROM unified_chunks_fts ORDER BY rowid"),
            (std::vector<std::int64_t>{10, 20}));
  // Stemming now applies, and the hit joins to its own chunk.
  EXPECT_EQ(*store_->fetch_scalar<std::string>(
                "SELECT e.content_id FROM unified_chunks_fts JOIN unified_embeddings e ON e.id = unified_chunks_fts.rowid "
                "WHERE unified_chunks_fts MATCH 'run'"),
            "m1");
}

TEST_F(UnifiedSchemaTest, FullTextRowsThatDoNotNameTheirChunkAreRealigned) {
  ensure();
  const std::int64_t a = insert_chunk(*store_, "m1", "Email", 1, 0, "alpha");
  insert_chunk(*store_, "m2", "Email", 2, 0, "beta");
  // As earlier writers did: full-text rows with rowids of their own.
  run_sql("DELETE FROM unified_chunks_fts");
  // The two rows are swapped: beta sits on alpha's id and alpha on the next one. Both rowids do
  // exist as chunk ids, so a check for missing chunks alone would see nothing wrong; only the
  // content ids disagree.
  run_sql("INSERT INTO unified_chunks_fts (rowid, chunk_text, content_id, source_type) VALUES (?, 'beta', 'm2', "
          "'Email'), (?, 'alpha', 'm1', 'Email')",
          {a, a + 1});
  // Proves the setup before the repair runs. It also confirms that the second chunk really got the
  // id a + 1.
  ASSERT_EQ(misaligned_fts_rows(), 2);

  testing::LogCapture log;
  ensure();
  EXPECT_EQ(log.count("Realigning unified_chunks_fts row ids with unified_embeddings"), 1u);
  EXPECT_EQ(misaligned_fts_rows(), 0);
  // An empty full-text table would have no misaligned rows either, so the row count is checked
  // too.
  EXPECT_EQ(std::get<1>(unified_counts(*store_)), 2);

  // A second run stays silent, so the realignment depends on finding a mismatch and is not
  // repeated at each start.
  testing::LogCapture again;
  ensure();
  EXPECT_TRUE(again.entries().empty());
}

TEST_F(UnifiedSchemaTest, AVectorTableWithoutSourceTypeIsRecreatedAndRefilledWithEqualVectors) {
  run_sql(kOldChunks);
  run_sql("CREATE VIRTUAL TABLE unified_vec_embeddings USING vec0(embedding_id INTEGER PRIMARY KEY, embedding "
          "float[384])");
  add_old_chunk(1, "m1", "one", testing::test_vector(1));
  add_old_chunk(2, "m2", "two", testing::test_vector(2));
  // Only chunk 1 has a vector row, yet the log below must report two backfilled. That holds only
  // if the old table is dropped with its contents and both vectors are read again from the chunk
  // rows.
  run_sql("INSERT INTO unified_vec_embeddings (embedding_id, embedding) VALUES (1, ?)", {testing::test_vector(1)});

  testing::LogCapture log;
  ensure();
  EXPECT_EQ(log.count("Migrating unified_vec_embeddings to add source_type metadata column"), 1u);
  EXPECT_EQ(log.count("Backfilling 2 embeddings into vec0 table"), 1u);
  EXPECT_EQ(log.count("Backfill complete: 2 embeddings migrated to vec0"), 1u);
  EXPECT_NE(definition("unified_vec_embeddings").find("source_type"), std::string::npos);
  for (std::int64_t id : {1, 2}) {
    // The old vector table had no source type, so the "Email" expected here can only have come
    // from the chunk row. The vector is compared byte for byte, which rules out any rounding on
    // the way.
    auto row = store_->fetch_one<std::tuple<Bytes, std::string>>(
        "SELECT embedding, source_type FROM unified_vec_embeddings WHERE embedding_id = ?", {id});
    ASSERT_TRUE(row.ok()) << row.error().full_message();
    EXPECT_EQ(std::get<0>(*row), testing::test_vector(static_cast<float>(id)));
    EXPECT_EQ(std::get<1>(*row), "Email");
  }
  // Nearest-neighbour search works on the refilled table.
  EXPECT_EQ(*store_->fetch_scalar<std::int64_t>(
                "SELECT embedding_id FROM unified_vec_embeddings WHERE embedding MATCH ? AND k = 1",
                {testing::test_vector(2)}),
            2);
}

TEST_F(UnifiedSchemaTest, VectorsOfTheWrongSizeAreSkippedWithoutStoppingTheStart) {
  // The tables are already in their current shape here, so what triggers the backfill is chunk
  // rows without a vector row, not a migration.
  ensure();
  add_old_chunk(1, "good", "good", testing::test_vector(1));
  // A vector of 384 four-byte floats takes 1536 bytes. Six bytes do not even divide into floats,
  // while eight bytes make two whole floats, so the two rows are unfit in different ways.
  add_old_chunk(2, "odd", "six bytes", Bytes(6, 0));
  add_old_chunk(3, "short", "two floats", Bytes(8, 0));

  testing::LogCapture log;
  ensure();
  EXPECT_EQ(log.count("Backfilling 3 embeddings into vec0 table"), 1u);
  EXPECT_EQ(log.count("Skipped 1 embeddings whose vector is not 384 floats"), 1u);
  EXPECT_EQ(log.count("Backfill complete: 3 embeddings migrated to vec0"), 1u);
  // The third count is the vector table. Only the chunk "good" gets a row there, and the unfit
  // ones must not keep it out.
  EXPECT_EQ(std::get<2>(unified_counts(*store_)), 1);

  testing::LogCapture next_start;
  ensure();
  // Three chunks less the one stored leaves two without a vector row, so the next start counts
  // them as missing once more.
  EXPECT_EQ(next_start.count("Backfilling 2 embeddings into vec0 table"), 1u);  // tried again
}

// Full-text and vector rows refer to a chunk by its id alone, so a reused id could tie rows left
// from a deleted chunk to a new one.
TEST_F(UnifiedSchemaTest, ChunkIdsAreNeverGivenOutTwice) {
  ensure();
  insert_chunk(*store_, "m1", "Email", 1, 0, "one");
  // This is the highest id in the table when it is deleted. A plain integer primary key would hand
  // out the highest remaining id plus one, which is the same number again; hence the strict
  // "greater than" below.
  const std::int64_t last = insert_chunk(*store_, "m2", "Email", 2, 0, "two");
  ASSERT_TRUE(delete_content_index_rows(*store_, "m2", "Email").ok());
  EXPECT_GT(insert_chunk(*store_, "m3", "Email", 3, 0, "three"), last);
}

// Four chunks are written and two deleted, which leaves two rows in each table. The other m1 item
// has the same key under another source type, so a delete that matched on content_id alone would
// leave one.
TEST_F(UnifiedSchemaTest, DeletingOneContentItemRemovesItsRowsFromAllThreeTables) {
  ensure();
  insert_chunk(*store_, "m1", "Email", 1, 0, "first part");
  insert_chunk(*store_, "m1", "Email", 1, 1, "second part");
  insert_chunk(*store_, "m1", "TeamsMessage", 9, 0, "same key, other source");
  insert_chunk(*store_, "m2", "Email", 2, 0, "other mail");

  auto deleted = delete_content_index_rows(*store_, "m1", "Email");
  ASSERT_TRUE(deleted.ok()) << deleted.error().full_message();
  // The result counts chunks, not rows over the three tables: two chunks give 2, not 6. An item
  // that has no rows gives 0 and no error.
  EXPECT_EQ(*deleted, 2);
  EXPECT_EQ(unified_counts(*store_), std::make_tuple(2, 2, 2));
  EXPECT_EQ(*delete_content_index_rows(*store_, "nothing", "Email"), 0);
  // Only the two deleted chunks held the word "part", so no hits means their terms have left the
  // full-text index too.
  EXPECT_EQ(*store_->fetch_scalar<std::int64_t>(
                "SELECT COUNT(*) FROM unified_chunks_fts WHERE unified_chunks_fts MATCH 'part'"),
            0);
}

// Rows of one table whose partner row in another is missing.
std::int64_t orphans(const store::Store& db) {
  // Adds up three checks: full-text rows without their chunk, vector rows without theirs, and
  // chunks lacking either partner. The vector check compares id and source type only. A chunk that
  // lacks both partners counts once, and one whose vector was skipped counts as well, so zero can
  // be expected only where each chunk has a vector.
  std::int64_t total = 0;
  for (const char* sql :
       {"SELECT COUNT(*) FROM unified_chunks_fts f WHERE NOT EXISTS (SELECT 1 FROM unified_embeddings e WHERE "
        "e.id = f.rowid AND e.content_id = f.content_id AND e.source_type = f.source_type)",
        "SELECT COUNT(*) FROM unified_vec_embeddings v WHERE NOT EXISTS (SELECT 1 FROM unified_embeddings e WHERE "
        "e.id = v.embedding_id AND e.source_type = v.source_type)",
        "SELECT COUNT(*) FROM unified_embeddings e WHERE NOT EXISTS (SELECT 1 FROM unified_chunks_fts f WHERE "
        "f.rowid = e.id) OR NOT EXISTS (SELECT 1 FROM unified_vec_embeddings v WHERE v.embedding_id = e.id)"})
    total += *db.fetch_scalar<std::int64_t>(sql);
  return total;
}

// Each case starts from empty tables and runs its steps in order. Orphans are looked for after
// each step, and the row counts are compared once the case is through.
TEST_F(UnifiedSchemaTest, DeletesLeaveNoOrphanRowsAcrossWriteSequences) {
  // Each step: write `chunks` chunks of an item, or delete it (on the store,
  // inside a caller's transaction, or a whole source type).
  enum class Op { Write, DeleteOnStore, DeleteInTransaction, ClearType };
  // `chunks` is read for Write alone, and ClearType looks only at `type`, so the table below fills
  // the unused fields with 0 or an empty string.
  struct Step {
    Op op;
    const char* content_id;
    const char* type;
    int chunks;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Rows expected in the chunk, full-text and vector tables at the end of the case, in that
    // order.
    std::tuple<std::int64_t, std::int64_t, std::int64_t> left;
  };
  // In the last case two Email and two TeamsMessage chunks are written, clearing Email leaves two,
  // and one more Email chunk makes three. The third case deletes the same item twice in a row, so
  // a delete that finds nothing must still succeed.
  const std::vector<Case> cases = {
      {"write then delete",
       {{Op::Write, "a", "Email", 3}, {Op::Write, "b", "Email", 2}, {Op::DeleteOnStore, "a", "Email", 0}},
       {2, 2, 2}},
      {"same key in another source stays",
       {{Op::Write, "a", "Email", 2}, {Op::Write, "a", "LocalFile", 2}, {Op::DeleteInTransaction, "a", "Email", 0}},
       {2, 2, 2}},
      {"delete, write again, delete twice",
       {{Op::Write, "a", "Email", 4}, {Op::DeleteOnStore, "a", "Email", 0}, {Op::Write, "a", "Email", 1},
        {Op::DeleteOnStore, "a", "Email", 0}, {Op::DeleteOnStore, "a", "Email", 0}},
       {0, 0, 0}},
      {"hundreds of chunks go one by one",
       {{Op::Write, "big", "LocalFile", 300}, {Op::Write, "small", "LocalFile", 1},
        {Op::DeleteInTransaction, "big", "LocalFile", 0}},
       {1, 1, 1}},
      {"most of the table takes the one-scan delete",
       {{Op::Write, "big", "LocalFile", 1100}, {Op::Write, "small", "LocalFile", 1},
        {Op::DeleteOnStore, "big", "LocalFile", 0}, {Op::DeleteInTransaction, "small", "LocalFile", 0}},
       {0, 0, 0}},
      {"a source type cleared",
       {{Op::Write, "a", "Email", 2}, {Op::Write, "b", "TeamsMessage", 2}, {Op::ClearType, "", "Email", 0},
        {Op::Write, "c", "Email", 1}},
       {3, 3, 3}},
  };
  ensure();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the tables with plain SQL and not with the functions under test, so rows they left
    // behind in one case cannot spoil the counts of the next.
    run_sql("DELETE FROM unified_vec_embeddings");
    run_sql("DELETE FROM unified_chunks_fts");
    run_sql("DELETE FROM unified_embeddings");
    for (const Step& step : c.steps) {
      switch (step.op) {
        case Op::Write:
          // All chunks of a step go in under one transaction, which spares a commit for each of up
          // to 1100 inserts. They share local id 1 across items, so a delete that went by local id
          // would take too much.
          in_one_unit([&](const store::Executor& tx) {
            for (int i = 0; i < step.chunks; ++i)
              insert_chunk(tx, step.content_id, step.type, 1, i, fmt::format("{} part {}", step.content_id, i));
          });
          break;
        case Op::DeleteOnStore:
          ASSERT_TRUE(delete_content_index_rows(*store_, step.content_id, step.type).ok());
          break;
        case Op::DeleteInTransaction: {
          // Here the caller owns the transaction: the delete has to work inside one that is
          // already open, and its changes last only through the commit below.
          auto tx = store_->begin(store::TransactionMode::Immediate);
          ASSERT_TRUE(tx.ok());
          ASSERT_TRUE(delete_content_index_rows(*tx, step.content_id, step.type).ok());
          ASSERT_TRUE(tx->commit().ok());
          break;
        }
        case Op::ClearType:
          ASSERT_TRUE(clear_source_type_embeddings(*store_, step.type).ok());
          break;
      }
      // Checked after each step and not just at the end, since a later delete could sweep up
      // orphans that an earlier step left.
      EXPECT_EQ(orphans(*store_), 0);
    }
    EXPECT_EQ(unified_counts(*store_), c.left);
  }
}

// Fails every statement bound to one content id; passes the others through.
class FailingFor final : public store::Executor {
 public:
  // Keeps only a reference to the inner executor, which must outlive this object. The content id
  // is copied or moved in.
  FailingFor(const store::Executor& inner, std::string bad) : inner_(inner), bad_(std::move(bad)) {}
  core::Result<store::ExecResult> execute(std::string_view sql, const store::Params& params) const override {
    // Returns before the inner executor is reached, so a statement that fails here has changed
    // nothing in the database.
    if (hits(params)) return core::Error("boom");
    return inner_.execute(sql, params);
  }
  core::Result<std::vector<store::Row>> fetch_rows(std::string_view sql, const store::Params& params,
                                                   std::size_t limit) const override {
    if (hits(params)) return core::Error("boom");
    return inner_.fetch_rows(sql, params, limit);
  }
  // Streamed reads go straight through without a look at their parameters, so no failure can be
  // produced this way.
  core::Result<store::RowStream> stream_rows(std::string_view sql, const store::Params& params) const override {
    return inner_.stream_rows(sql, params);
  }

 private:
  // The storage class is tested first, so text() is asked only of text parameters and integers or
  // blobs are passed over. The whole value has to be equal: "bad" hits, "bad2" would not.
  bool hits(const store::Params& params) const {
    for (const auto& p : params)
      if (p.storage_class() == store::StorageClass::Text && p.text() == bad_) return true;
    return false;
  }
  const store::Executor& inner_;
  std::string bad_;
};

TEST_F(UnifiedSchemaTest, ClearingContentGoesOnPastAFailingItem) {
  ensure();
  // An empty list of items clears nothing and gives 0.
  EXPECT_EQ(clear_content_embeddings(*store_, {}, "Email"), 0);
  insert_chunk(*store_, "a", "Email", 1, 0, "a");
  // The failing item stands between two good ones in the list below, so the removal of "b" shows
  // that the loop went on after the error.
  insert_chunk(*store_, "bad", "Email", 2, 0, "bad");
  insert_chunk(*store_, "b", "Email", 3, 0, "b");
  insert_chunk(*store_, "b", "Email", 3, 1, "b2");

  testing::LogCapture log;
  // The sum counts chunks that were really removed: one for "a", none for "bad" and two for "b".
  // The temporary wrapper lives until the end of this statement, long enough for the call.
  EXPECT_EQ(clear_content_embeddings(FailingFor(*store_, "bad"), {"a", "bad", "b"}, "Email"), 3);
  const auto warned = log.find("Failed to clear embeddings for content_id=bad, source_type=Email: boom");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned.front()["level"], "WARN");
  EXPECT_EQ(warned.front()["module"], "embeddings");
  // The one row left in each table belongs to "bad".
  EXPECT_EQ(unified_counts(*store_), std::make_tuple(1, 1, 1));
}

// Fails every statement whose text contains `bad`.
class FailingStatement final : public store::Executor {
 public:
  FailingStatement(const store::Executor& inner, std::string bad) : inner_(inner), bad_(std::move(bad)) {}
  core::Result<store::ExecResult> execute(std::string_view sql, const store::Params& params) const override {
    // Any part of the statement's text is enough for a match, so a test can name just its
    // beginning and need not know the WHERE clause.
    if (sql.find(bad_) != std::string_view::npos) return core::Error("boom");
    return inner_.execute(sql, params);
  }
  core::Result<std::vector<store::Row>> fetch_rows(std::string_view sql, const store::Params& params,
                                                   std::size_t limit) const override {
    if (sql.find(bad_) != std::string_view::npos) return core::Error("boom");
    return inner_.fetch_rows(sql, params, limit);
  }
  core::Result<store::RowStream> stream_rows(std::string_view sql, const store::Params& params) const override {
    return inner_.stream_rows(sql, params);
  }

 private:
  const store::Executor& inner_;
  std::string bad_;
};

// Passes every statement through and keeps its text.
class RecordingStatements final : public store::Executor {
 public:
  explicit RecordingStatements(const store::Executor& inner) : inner_(inner) {}
  core::Result<store::ExecResult> execute(std::string_view sql, const store::Params& params) const override {
    // Recorded before the statement runs, so one that then fails is counted too.
    seen_.emplace_back(sql);
    return inner_.execute(sql, params);
  }
  core::Result<std::vector<store::Row>> fetch_rows(std::string_view sql, const store::Params& params,
                                                   std::size_t limit) const override {
    seen_.emplace_back(sql);
    return inner_.fetch_rows(sql, params, limit);
  }
  // Streamed reads are passed on without being recorded, so count() knows only what went through
  // execute and fetch_rows.
  core::Result<store::RowStream> stream_rows(std::string_view sql, const store::Params& params) const override {
    return inner_.stream_rows(sql, params);
  }
  // Counts statements that contain the text, not occurrences: a statement with two matches adds
  // one.
  std::size_t count(std::string_view part) const {
    return static_cast<std::size_t>(
        std::count_if(seen_.begin(), seen_.end(), [&](const std::string& s) { return s.find(part) != s.npos; }));
  }

 private:
  const store::Executor& inner_;
  // Mutable because the Executor interface declares its calls const, while recording has to
  // append.
  mutable std::vector<std::string> seen_;
};

// Checks which way a delete took by counting its statements. Both items make up nearly the whole
// table, 300 of 310 chunks and 1100 of 1110, yet the smaller one is expected to go row by row, so
// the share of the table alone does not decide.
TEST_F(UnifiedSchemaTest, AnItemsRowsGoOneByOneUnlessTheyAreMuchOfTheTable) {
  struct Case {
    int chunks;  // of the item deleted
    int others;  // chunks of other items
    bool scan;
  };
  ensure();
  for (const Case& c : {Case{300, 10, false}, Case{1100, 10, true}}) {
    SCOPED_TRACE(c.chunks);
    in_one_unit([&](const store::Executor& tx) {
      for (int i = 0; i < c.chunks; ++i) insert_chunk(tx, "big", "LocalFile", 1, i, fmt::format("big {}", i));
      for (int i = 0; i < c.others; ++i) insert_chunk(tx, fmt::format("o{}", i), "LocalFile", 2, 0, "other");
      // Wrapped around the transaction only after the inserts, so the counts below cover the
      // delete alone.
      RecordingStatements recorded(tx);
      auto deleted = delete_content_index_rows(recorded, "big", "LocalFile");
      ASSERT_TRUE(deleted.ok()) << deleted.error().full_message();
      EXPECT_EQ(*deleted, c.chunks);
      // Row by row, 300 chunks mean 300 statements on the vector table and 300 on the full-text
      // table, with no IN list. In the scan case both counts are 0 and two IN statements do the
      // work, one for each of those tables.
      const std::size_t point = c.scan ? 0 : static_cast<std::size_t>(c.chunks);
      EXPECT_EQ(recorded.count("WHERE embedding_id = ?"), point);
      EXPECT_EQ(recorded.count("WHERE rowid = ?"), point);
      EXPECT_EQ(recorded.count(" IN ("), c.scan ? 2u : 0u);
    });
    EXPECT_EQ(unified_counts(*store_), std::make_tuple(c.others, c.others, c.others));
    EXPECT_EQ(orphans(*store_), 0);
    // The second case expects exactly its own ten other chunks to remain, so those of the first
    // must go.
    run_sql("DELETE FROM unified_vec_embeddings");
    run_sql("DELETE FROM unified_chunks_fts");
    run_sql("DELETE FROM unified_embeddings");
  }
}

// A delete that fails partway can leave the three tables out of step, and the request for start
// checks is what lets a later start repair them. Failing at the first read has removed nothing
// yet, so that case must not ask.
TEST_F(UnifiedSchemaTest, ADeleteThatStopsBetweenTheTablesAsksForTheStartChecks) {
  ensure();
  ASSERT_TRUE(store::mark_start_checks_done(*store_).ok());
  insert_chunk(*store_, "m1", "Email", 1, 0, "one");
  insert_chunk(*store_, "m2", "Email", 2, 0, "two");
  struct Case {
    const char* failing;  // the statement that fails
    bool asks;
  };
  for (const Case& c : {Case{"DELETE FROM unified_chunks_fts", true}, Case{"DELETE FROM unified_embeddings", true},
                        Case{"SELECT id FROM unified_embeddings", false}}) {
    SCOPED_TRACE(c.failing);
    // Clears the request left by the case before. Without this the last case, which expects no
    // request, would still see the one from the second.
    ASSERT_TRUE(store::mark_start_checks_done(*store_).ok());
    EXPECT_FALSE(delete_content_index_rows(FailingStatement(*store_, c.failing), "m1", "Email").ok());
    EXPECT_EQ(store::start_checks_due(*store_), c.asks);
  }
  ASSERT_TRUE(store::mark_start_checks_done(*store_).ok());
  // A delete that runs to its end must not ask for the checks either.
  EXPECT_EQ(*delete_content_index_rows(*store_, "m2", "Email"), 1);
  EXPECT_FALSE(store::start_checks_due(*store_));
}

TEST_F(UnifiedSchemaTest, SkippedChecksStillRefillARebuiltVectorTable) {
  run_sql(kOldChunks);
  run_sql("CREATE VIRTUAL TABLE unified_vec_embeddings USING vec0(embedding_id INTEGER PRIMARY KEY, embedding "
          "float[384])");
  add_old_chunk(1, "m1", "one", testing::test_vector(1));
  testing::LogCapture log;
  // Recreating the vector table empties it, so the refill has to follow even when the start checks
  // are skipped. Otherwise vector search would miss the old chunks.
  ASSERT_TRUE(ensure_unified_schema(*store_, StartChecks::Skip).ok());
  EXPECT_EQ(log.count("Backfill complete: 1 embeddings migrated to vec0"), 1u);
  EXPECT_EQ(std::get<2>(unified_counts(*store_)), 1);
}

TEST_F(UnifiedSchemaTest, ClearingASourceTypeLeavesTheOthers) {
  ensure();
  // Enough rows that the vector and full-text rows go in one statement each
  // rather than one by one.
  in_one_unit([](const store::Executor& tx) {
    // Each page is an item of its own with a single chunk, so the rows have only their source type
    // in common.
    for (int page = 0; page < 1100; ++page) insert_chunk(tx, fmt::format("p{}", page), "OneNotePage", page, 0, "page");
  });
  insert_chunk(*store_, "m1", "Email", 1, 0, "mail");
  auto deleted = clear_source_type_embeddings(*store_, source_type_name(SourceType::OneNotePage));
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, 1100);
  EXPECT_EQ(unified_counts(*store_), std::make_tuple(1, 1, 1));
  // One row is left, so the query needs no WHERE clause to show whose it is.
  EXPECT_EQ(*store_->fetch_scalar<std::string>("SELECT source_type FROM unified_vec_embeddings"), "Email");
}

TEST(EmbeddingErrorTest, EachVariantHasItsText) {
  const std::vector<std::pair<EmbeddingError, std::string>> embedding = {
      {EmbeddingError::database("locked"), "Database error: locked"},
      {EmbeddingError::model("bad input"), "Model error: bad input"},
      {EmbeddingError::chunking("empty"), "Chunking error: empty"},
      {EmbeddingError::content_not_found("Email", "m1"), "Content not found: Email m1"},
      {EmbeddingError::empty_content(), "Empty content: cannot generate embeddings"},
      {EmbeddingError::cancelled(), "Processing cancelled"},
      {EmbeddingError::queue_full(12), "Queue full: 12 items pending"},
      {EmbeddingError::invalid_dimension(384, 12), "Invalid embedding dimension: expected 384, got 12"},
      {EmbeddingError::storage("disk"), "Storage error: disk"},
      {EmbeddingError::timeout("job 4"), "Timeout processing: job 4"},
  };
  for (const auto& [e, text] : embedding) EXPECT_EQ(e.message(), text);
  // The kind carries over into the project error, so callers can tell a cancelled or timed-out job
  // apart without reading the text.
  EXPECT_TRUE(EmbeddingError::cancelled().to_error().is(core::ErrorKind::Cancelled));
  EXPECT_TRUE(EmbeddingError::timeout("x").to_error().is(core::ErrorKind::Timeout));

  const std::vector<std::pair<StorageError, std::string>> storage = {
      {StorageError::database("locked"), "Database error: locked"},
      {StorageError::serialization("nan"), "Serialization error: nan"},
      {StorageError::content_not_found("Email", "m1"), "Content not found: Email m1"},
      {StorageError::duplicate_content("Email", "m1"), "Duplicate content: Email m1"},
      {StorageError::invalid_content("empty"), "Invalid content: empty"},
      {StorageError::backend_unavailable("Calendar"), "Storage backend not available for Calendar"},
      {StorageError::migration_required("vec0"), "Migration required: vec0"},
  };
  for (const auto& [e, text] : storage) EXPECT_EQ(e.message(), text);

  // Passed on as a project error, the exact case stays readable under contexts.
  const core::Error passed = EmbeddingError::queue_full(3).to_error().context("Failed to embed");
  // The payload is still found after context() has put a message in front. The null check has to
  // be fatal, as the next line dereferences the pointer.
  ASSERT_NE(passed.payload<EmbeddingError>(), nullptr);
  EXPECT_EQ(passed.payload<EmbeddingError>()->kind(), EmbeddingError::Kind::QueueFull);
  const core::Error stored = StorageError::migration_required("vec0").to_error().context("Failed to store");
  ASSERT_NE(stored.payload<StorageError>(), nullptr);
  EXPECT_EQ(stored.payload<StorageError>()->kind(), StorageError::Kind::MigrationRequired);
  EXPECT_EQ(stored.full_message(), "Failed to store: Migration required: vec0");
}

// The failure under a case stays whole, and a case without a kind of its
// own takes the cause's: an interrupted statement reads as cancelled, a full
// disk as one, under the same text.
TEST(EmbeddingErrorTest, TheCauseGivesItsKindToACaseWithoutOne) {
  using core::ErrorKind;
  // Holds the error already converted, so embedding and storage errors fit into one table.
  struct Case {
    const char* name;
    core::Error error;
    ErrorKind kind;
    std::string text;
  };
  // OwnKindFirst is the counterpart to the others: a missing item already has the kind NotFound,
  // so the Io of its cause does not replace it, and the cause's word "gone" stays out of the
  // message.
  const Case cases[] = {
      {"InterruptedStatement",
       EmbeddingError::database("interrupted").caused_by(core::Error("interrupted", ErrorKind::Cancelled)).to_error(),
       ErrorKind::Cancelled, "Database error: interrupted"},
      {"FullDisk",
       StorageError::database("database or disk is full")
           .caused_by(core::Error("database or disk is full", ErrorKind::NoSpace))
           .to_error(),
       ErrorKind::NoSpace, "Database error: database or disk is full"},
      {"ModelTimedOut", EmbeddingError::model("slow").caused_by(core::Error("slow", ErrorKind::Timeout)).to_error(),
       ErrorKind::Timeout, "Model error: slow"},
      {"OwnKindFirst",
       EmbeddingError::content_not_found("Email", "m1").caused_by(core::Error("gone", ErrorKind::Io)).to_error(),
       ErrorKind::NotFound, "Content not found: Email m1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Error passed = c.error.context("Failed to index");
    EXPECT_EQ(passed.kind(), c.kind);
    EXPECT_EQ(passed.full_message(), "Failed to index: " + c.text);
    // An error holds one of the two payload types, so the lookup of the other gives null and
    // leaves `cause` as it was. The pointer refers to data owned by `passed` and is used only
    // while that lives.
    const core::Error* cause = nullptr;
    if (const auto* e = passed.payload<EmbeddingError>()) cause = e->cause();
    if (const auto* e = passed.payload<StorageError>()) cause = e->cause();
    ASSERT_NE(cause, nullptr);
  }
}

// The names are compared as a whole list, so a source type added, renamed or moved in
// kAllSourceTypes fails here until the list is changed with it. Rows in the tables hold these
// names as text, so a rename would also part them from their type.
TEST(SourceTypeTest, TextFormsRoundTripInDeclaredOrder) {
  std::vector<std::string> names;
  for (SourceType t : kAllSourceTypes) {
    names.emplace_back(source_type_name(t));
    EXPECT_EQ(parse_source_type(source_type_name(t)), t);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"LocalFile", "Calendar", "Email", "TeamsMessage", "TeamsChat",
                                             "OneNotePage", "OneDriveFile"}));
  // Parsing is case-sensitive, and a name it does not know gives nullopt, not some default type.
  EXPECT_EQ(parse_source_type("localfile"), std::nullopt);
}

TEST(SourceTypeTest, KindTagsByKindNumber) {
  std::vector<std::string> tags;
  // Walks the types in the same order as the test above, so the tags line up with the names by
  // position: LocalFile is "file", Calendar is "cal".
  for (SourceType t : kAllSourceTypes) tags.emplace_back(source_kind_tag(t));
  EXPECT_EQ(tags, (std::vector<std::string>{"file", "cal", "email", "teams_msg", "teams_chat", "note", "drive"}));
}

}  // namespace
}  // namespace velmor::embeddings_v2
