// Row records over real tables: what NULLs and odd stored values become in
// the records that the subsystems read.

#include "store/rows/chat_rows.h"
#include "store/schema.h"
#include "store/rows/file_rows.h"
#include "store/rows/mail_rows.h"
#include "store/rows/onedrive_files.h"
#include "store/rows/unified_rows.h"
#include "store_test_support.h"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace velmor::store {
namespace {

// Drops the value and keeps only success or the error, so that reads of different row types fit
// the one std::function signature used in the 32-bit cases.
template <class T>
core::Status status_of(const core::Result<T>& r) {
  if (r.ok()) return core::ok();
  return r.error();
}

// Fixture for reading rows through the record types. Tests write values with SQL, including ones
// the application would not normally store, then fetch them as a record and check which become
// defaults, which stay absent and which make the read fail.
class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(s.ok()) << s.error().full_message();
    store_.emplace(std::move(s).value());
    testing::create_full_schema(*store_);
  }

  // The SQL text goes into the failure message because many tests run several statements through
  // here. A failure ends only this helper and marks the test as failed.
  void run_sql(const std::string& sql, const Params& params = {}) {
    auto r = store_->execute(sql, params);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().full_message();
  }

  // Declared before the store so that it is destroyed after it; the database is closed by the time
  // its directory is removed.
  testing::TempDir dir_;
  std::optional<Store> store_;
};

TEST_F(RowsTest, AFileReadsFromTheTableAndTheViewAndSerialisesEveryKey) {
  // The 2 is deliberate: a reader that compared the stored flag with 1 would return false here.
  run_sql("INSERT INTO files (id, path, name, has_embeddings, needs_embedding) VALUES (1, '/d/a.txt', 'a.txt', 2, 1)");
  for (const char* sql : {"SELECT * FROM files", "SELECT * FROM VisibleIndexedFiles"}) {
    auto files = store_->fetch_all<File>(sql);
    ASSERT_TRUE(files.ok()) << sql << ": " << files.error().full_message();
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ(files->front().folder, std::nullopt);
    EXPECT_EQ(files->front().has_embeddings, true);  // any non-zero integer
    EXPECT_EQ(files->front().indexing_time_ms, 0);    // the column default
  }
  const nlohmann::ordered_json j = to_json(*store_->fetch_one<File>("SELECT * FROM files"));
  std::vector<std::string> keys;
  // ordered_json iterates in insertion order, so the comparison below fixes the order of the keys
  // as well as their names. A field added to File has to be added to this list at the same place.
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "name", "ext", "size_bytes", "mime", "folder",
                                            "onedrive_root", "modified_at", "created_at", "hash", "text_excerpt",
                                            "excerpt_method", "has_embeddings", "needs_embedding",
                                            "embedding_error", "indexing_time_ms", "embedding_time_ms"}));
  // An absent value is written as an explicit null and its key is kept, so consumers see the same
  // keys for every file.
  EXPECT_TRUE(j["folder"].is_null());
}

// The damaged row is the second of three, so one good row comes before it and one after. The fetch
// has to return an error, not the good rows with the bad one skipped.
TEST_F(RowsTest, OneBadFileRowFailsTheWholeListing) {
  struct Case {
    const char* name;
    const char* update;
    const char* error;
  };
  // SQLite converts a value to the column's affinity only when nothing is lost. 'true' is not a
  // number and stays TEXT, and 1024.5 has a fraction and stays REAL, so the wrong types really
  // reach the reader. The index in the message counts from zero: size_bytes, the fifth column, is
  // 4.
  const std::vector<Case> cases = {
      {"boolean stored as text", "UPDATE files SET has_embeddings = 'true' WHERE id = 2",
       "column \"has_embeddings\" (index 13): expected BOOLEAN, found TEXT"},
      {"size kept as a real", "UPDATE files SET size_bytes = 1024.5 WHERE id = 2",
       "column \"size_bytes\" (index 4): expected INTEGER, found REAL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case inserts ids 1 to 3 again, so the rows of the previous case have to go first.
    run_sql("DELETE FROM files");
    run_sql("INSERT INTO files (id, path, name) VALUES (1, '/d/a', 'a'), (2, '/d/b', 'b'), (3, '/d/c', 'c')");
    run_sql(c.update);
    auto files = store_->fetch_all<File>("SELECT * FROM files ORDER BY id");
    ASSERT_FALSE(files.ok());
    EXPECT_NE(files.error().message().find(c.error), std::string::npos) << files.error().message();
  }
}

// Opens its own database because the fixture's already has the pipeline columns. With
// create_schema alone, files lacks needs_embedding, and the error must name that column instead of
// the field quietly taking a default.
TEST_F(RowsTest, AViewWithoutThePipelineColumnsFailsOnTheFirstMissingOne) {
  testing::TempDir dir;
  auto bare = testing::open_store(dir.path() / "velmor.db");
  ASSERT_TRUE(bare.ok());
  ASSERT_TRUE(create_schema(*bare).ok());
  ASSERT_TRUE(bare->execute("INSERT INTO files (path, name) VALUES ('/d/a', 'a')").ok());
  auto files = bare->fetch_all<File>("SELECT * FROM VisibleIndexedFiles");
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().message(), "no column named \"needs_embedding\" in the result");
}

TEST_F(RowsTest, TheLaterComputedFlagOverridesTheStoredOne) {
  run_sql("INSERT INTO files (id, path, name, has_embeddings) VALUES (5, '/d/a', 'a', 1)");
  // f.* already contains has_embeddings, so the result holds two columns of that name: the stored
  // 1, then the computed value. No unified_embeddings row exists for file 5, so the computed one
  // is 0, and the record must take this later column.
  const char* by_id =
      "SELECT f.*, CASE WHEN EXISTS (SELECT 1 FROM unified_embeddings u WHERE u.source_type = 'LocalFile' "
      "AND u.local_id = f.id) THEN 1 ELSE 0 END AS has_embeddings FROM files f WHERE f.id = ?";
  EXPECT_EQ(store_->fetch_one<File>(by_id, {std::int64_t{5}})->has_embeddings, false);
  // Without the computed column the stored 1 is read, which shows that the false above came from
  // the query and not from the table.
  EXPECT_EQ(store_->fetch_one<File>("SELECT * FROM files WHERE path = ?", {"/d/a"})->has_embeddings, true);
}

TEST_F(RowsTest, RequiredFieldsReadNullAsEmptyWhileOptionalOnesStayAbsent) {
  run_sql("INSERT INTO files (id, path, name, folder) VALUES (1, '/d/a', 'a', NULL)");
  // Neither embedding_content nor text_excerpt was set, so COALESCE yields NULL. The same row then
  // shows both rules: folder is a plain string and becomes "", while content is optional and stays
  // absent.
  auto pending = store_->fetch_one<PendingFileEmbeddingRow>(
      "SELECT id, path, folder, name, COALESCE(embedding_content, text_excerpt) as content FROM files");
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(pending->folder, "");
  EXPECT_EQ(pending->content, std::nullopt);

  run_sql("INSERT INTO emails (id, message_id, received_datetime, importance, is_read) "
          "VALUES (1, 'm1', '2024-01-01T00:00:00Z', NULL, NULL)");
  auto ui = store_->fetch_one<LocalEmailForFrontend>(
      "SELECT e.*, COALESCE(e.has_embeddings, 0) as has_embeddings FROM emails e");
  ASSERT_TRUE(ui.ok()) << ui.error().full_message();
  EXPECT_EQ(ui->importance, "");
  EXPECT_FALSE(ui->is_read);
  // Reads the same NULLs as the frontend record above, but this record keeps them, so its reader
  // can still tell "not set" from "empty" or "unread".
  auto sync = store_->fetch_one<EmailSyncRow>("SELECT * FROM emails");
  ASSERT_TRUE(sync.ok());
  EXPECT_EQ(sync->importance, std::nullopt);
  EXPECT_EQ(sync->is_read, std::nullopt);

  run_sql("UPDATE files SET embedding_time_ms = NULL");
  // AVG skips NULLs and returns NULL when nothing is left, so the embedding average is absent. The
  // indexing time has the column default 0, so its average is a real 0.0. The file has no ext, and
  // GROUP BY puts NULLs together in one group, which COALESCE then labels.
  auto metrics = store_->fetch_all<ExtensionMetricRow>(
      "SELECT COALESCE(ext, 'sin extensión'), COUNT(*), AVG(indexing_time_ms), AVG(embedding_time_ms), "
      "SUM(CASE WHEN has_embeddings = 1 THEN 1 ELSE 0 END), COUNT(*) FROM files GROUP BY ext");
  ASSERT_EQ(metrics->size(), 1u);
  EXPECT_EQ(metrics->front().extension, "sin extensión");
  EXPECT_EQ(metrics->front().avg_embedding_time_ms, std::nullopt);
  EXPECT_EQ(metrics->front().avg_indexing_time_ms, 0.0);
}

TEST_F(RowsTest, ThirtyTwoBitFieldsRejectLargerValues) {
  struct Case {
    const char* name;
    std::function<core::Status()> read;
  };
  // SQLite integers have 64 bits, so 3000000000 is stored without complaint. It exceeds
  // 2147483647, the largest 32-bit value, and a plain narrowing cast would typically turn it into
  // -1294967296 instead of failing.
  run_sql("INSERT INTO files (id, path, name, deleted_locally) VALUES (1, '/d/a', 'a', 3000000000)");
  run_sql("INSERT INTO email_folders (id, display_name, total_count) VALUES ('f', 'Inbox', 3000000000)");
  run_sql("INSERT INTO scheduled_tasks (id, schedule_expr, prompt, next_run, consecutive_errors, created_at) "
          "VALUES ('t', '* * * * *', 'p', 'x', 3000000000, 'c')");
  // The reads are wrapped in lambdas so that each runs inside the loop, where a failure is
  // reported under the name of its field. The last one needs no table, since it selects literals
  // in the order the record expects.
  const std::vector<Case> cases = {
      {"FileSyncRow.deleted_locally", [&] { return status_of(store_->fetch_one<FileSyncRow>("SELECT * FROM files")); }},
      {"EmailFolderConfig.total_count",
       [&] {
         return status_of(store_->fetch_one<EmailFolderConfig>(
             "SELECT id, display_name, folder_type, COALESCE(sync_enabled, 0) as sync_enabled, "
             "COALESCE(include_in_rag, 0) as include_in_rag, COALESCE(total_count, 0) as total_count, "
             "0 as local_count FROM email_folders"));
       }},
      {"ScheduledTaskRow.consecutive_errors",
       [&] {
         return status_of(store_->fetch_one<ScheduledTaskRow>(std::string("SELECT ") + kScheduledTaskColumns +
                                                              " FROM scheduled_tasks"));
       }},
      {"VectorHitRow.page_number",
       [&] {
         return status_of(store_->fetch_one<VectorHitRow>(
             "SELECT 1, 'c', 'LocalFile', 1, 0, 'text', NULL, 3000000000, 0.5"));
       }},
  };
  for (const Case& c : cases) {
    core::Status s = c.read();
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_NE(s.error().message().find("does not fit in a 32-bit integer"), std::string::npos) << c.name;
  }
}

TEST_F(RowsTest, PositionalRowsKeepTheKindsOfTheirShape) {
  // The literals carry no column names the record could use, so each value is found by its
  // position alone. Changing the column order of a record breaks its queries even when the types
  // still happen to fit.
  auto task = store_->fetch_one<ScheduledTaskRow>(
      "SELECT 't', NULL, 0, '0 9 * * 1', 'UTC', 'p', NULL, NULL, 'n', NULL, NULL, NULL, 'c'");
  ASSERT_TRUE(task.ok()) << task.error().full_message();
  EXPECT_EQ(task->name, std::nullopt);
  EXPECT_FALSE(task->enabled);
  EXPECT_EQ(task->thread_id, std::nullopt);
  // Also NULL in the query, but this field is a plain integer and reads as 0, whereas thread_id
  // stays absent.
  EXPECT_EQ(task->consecutive_errors, 0);

  auto drive = store_->fetch_one<OneDriveFile>("SELECT 1, 'r', 'n', NULL, NULL, NULL, NULL, NULL, 'm', NULL, NULL, 2");
  ASSERT_TRUE(drive.ok());
  EXPECT_EQ(drive->has_embeddings, 2);  // an integer, not a flag

  auto hit = store_->fetch_one<FtsChunkHitRow>("SELECT 'c', 'LocalFile', 3, 'text', NULL, NULL, -1.25");
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(hit->section_title, std::nullopt);
  EXPECT_EQ(hit->page_number, std::nullopt);
  // The score keeps its sign. FTS5's bm25() gives better matches lower, usually negative values,
  // so dropping the sign would reverse the ranking. -1.25 is exact in binary, which makes plain
  // equality sound.
  EXPECT_EQ(hit->score, -1.25);
}

}  // namespace
}  // namespace velmor::store
