// The shared store queries: recent threads, storing a message, removing file
// rows outside the configured folders, removing the index rows of files.

#include "store/queries.h"
#include "store/schema.h"
#include "store_test_support.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace velmor::store {
namespace {

using testing::insert_chunk;
using testing::unified_counts;

// Fixture over a real database file in a temporary directory, with the full schema in place and a
// fake clock behind it. Tests put rows in through the helpers or plain SQL, call one of the shared
// queries, then read the tables back with SQL, so that what a query reports is checked against
// what it left stored.
class QueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::open_store(dir_.path() / "velmor.db", clock_);
    ASSERT_TRUE(s.ok()) << s.error().full_message();
    // Reached only with an open store: a failed ASSERT_TRUE returns from SetUp, and gtest then
    // skips the test body.
    store_.emplace(std::move(s).value());
    testing::create_full_schema(*store_);
  }

  // Leaves source and scheduled_task_id out of the INSERT, so those two come from the column
  // defaults. It has to return void, because a failing ASSERT_* returns from the function it
  // stands in; the calling test itself carries on.
  void add_thread(std::int64_t id, std::int64_t updated_at) {
    ASSERT_TRUE(store_->execute("INSERT INTO chat_threads (id, title, created_at, updated_at) VALUES (?, ?, 1, ?)",
                                {id, "thread " + std::to_string(id), updated_at})
                    .ok());
  }

  // Stores a file the way the queries expect to find it, as a files row plus a full-text row, and
  // returns the id the two share. The checks are EXPECT_* because ASSERT_* cannot be used in a
  // function that returns a value.
  std::int64_t add_file(const std::string& path, const std::string& folder) {
    // For "/docs/keep.txt" this is "keep.txt". Without any slash, rfind gives npos, adding 1 wraps
    // to 0, and the whole path becomes the name.
    const std::string name = path.substr(path.rfind('/') + 1);
    auto r = store_->execute("INSERT INTO files (path, name, folder, text_excerpt) VALUES (?, ?, ?, ?)",
                             {path, name, folder, "excerpt of " + name});
    EXPECT_TRUE(r.ok());
    // The rowid ties the index entry to its files row, and both get the same name and excerpt.
    // FTS5 tables that keep no text of their own need the originally indexed text to remove an
    // entry, so the two inserts must not drift apart.
    EXPECT_TRUE(store_->execute("INSERT INTO files_fts (rowid, name, text_excerpt) VALUES (?, ?, ?)",
                                {r->last_insert_rowid, name, "excerpt of " + name})
                    .ok());
    return r->last_insert_rowid;
  }

  std::vector<std::string> remaining_paths() {
    return *store_->fetch_all<std::string>("SELECT path FROM files ORDER BY path");
  }

  // Declaration order matters: members are destroyed in reverse, so the store closes before its
  // directory and its clock go away.
  testing::FakeClock clock_;
  testing::TempDir dir_;
  std::optional<Store> store_;
};

TEST_F(QueriesTest, RecentThreadsAreTheFiftyLastUpdatedNewestFirst) {
  // 37 and 60 share no factor, so (i * 37) % 60 takes each value from 0 to 59 once. The threads
  // get the distinct times 1000 to 1059 in an order unrelated to their ids, so sorting by id or by
  // insertion cannot pass.
  for (int i = 1; i <= 60; ++i) add_thread(i, 1000 + (i * 37) % 60);
  auto threads = list_recent_chat_threads(*store_);
  ASSERT_TRUE(threads.ok());
  ASSERT_EQ(threads->size(), 50u);
  EXPECT_EQ(threads->front().updated_at, 1059);
  // Fifty threads counted down from 1059 end at 1010; 1000 to 1009 are the ten cut off.
  EXPECT_EQ(threads->back().updated_at, 1010);
  EXPECT_TRUE(std::is_sorted(threads->begin(), threads->end(),
                             [](const ChatThread& a, const ChatThread& b) { return a.updated_at > b.updated_at; }));
  EXPECT_EQ(threads->front().source, "user");
  EXPECT_EQ(threads->front().scheduled_task_id, std::nullopt);
}

TEST_F(QueriesTest, StoringAMessageMovesItsThreadToTheTop) {
  // Thread 1 starts behind thread 2, so it can lead the list only if storing the message updates
  // it.
  add_thread(1, 100);
  add_thread(2, 200);
  auto id = insert_chat_message(*store_, 1, "user", "hola", 5, std::nullopt);
  ASSERT_TRUE(id.ok()) << id.error().full_message();

  auto threads = list_recent_chat_threads(*store_);
  ASSERT_EQ(threads->front().id, 1);
  EXPECT_EQ(threads->front().updated_at, 1704067200);  // the store's clock, not the message's time

  auto messages = store_->fetch_all<ChatMessage>("SELECT * FROM chat_messages WHERE thread_id = ? ORDER BY "
                                                 "created_at ASC, id ASC",
                                                 {std::int64_t{1}});
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ(messages->front(), (ChatMessage{*id, 1, "user", "hola", 5, std::nullopt}));

  // Created at 5 like the first message, so only the id in the ORDER BY decides which comes last.
  ASSERT_TRUE(insert_chat_message(*store_, 1, "assistant", "¿qué tal?", 5, "{\"model\":\"m\"}").ok());
  messages = store_->fetch_all<ChatMessage>("SELECT * FROM chat_messages WHERE thread_id = 1 ORDER BY "
                                            "created_at ASC, id ASC");
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ(messages->back().metadata, "{\"model\":\"m\"}");
  EXPECT_LT(messages->front().id, messages->back().id);
}

TEST_F(QueriesTest, AMessageForAMissingThreadStoresNothing) {
  auto id = insert_chat_message(*store_, 99, "user", "hola", 5, std::nullopt);
  ASSERT_FALSE(id.ok());
  // SQLite enforces foreign keys only on connections that switch them on, so this also shows that
  // the store does.
  EXPECT_NE(id.error().message().find("FOREIGN KEY"), std::string::npos);
  EXPECT_EQ(*store_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM chat_messages"), 0);
}

struct CleanupCase {
  const char* name;
  // The folders and files are the configured roots to keep; deleted lists the expected removals in
  // any order, as both sides are sorted before they are compared.
  std::vector<std::string> folders;
  std::vector<std::string> files;
  std::vector<std::string> deleted;
};

// Guards against matching by bare text prefix or by LIKE pattern. "/Users/u/Docs" must not keep
// "/Users/u/Docs2/y.pdf", and "/u/a_b" must not keep "/u/axb/f.txt", although "_" matches any
// character in LIKE.
TEST_F(QueriesTest, FileRowsOutsideTheFoldersAreDeletedByWholePathSegments) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/Users/u/Docs/x.pdf", "/Users/u/Docs"}, {"/Users/u/Docs/sub/y.pdf", "/Users/u/Docs"},
      {"/Users/u/Docs2/y.pdf", "/Users/u/Docs2"}, {"/Users/u/Other/x.pdf", "/Users/u/Other"},
      {"/u/a_b/f.txt", "/u/a_b"},               {"/u/axb/f.txt", "/u/axb"},
      {"/u/100%/f.txt", "/u/100%"},             {"/u/1000/f.txt", "/u/1000"},
  };
  // The last case is the special one: with neither folders nor files configured nothing is
  // deleted, instead of every row counting as outside.
  const std::vector<CleanupCase> cases = {
      {"one folder", {"/Users/u/Docs"}, {},
       {"/Users/u/Docs2/y.pdf", "/Users/u/Other/x.pdf", "/u/1000/f.txt", "/u/100%/f.txt", "/u/a_b/f.txt",
        "/u/axb/f.txt"}},
      {"trailing separator", {"/Users/u/Docs/", "/u"}, {}, {"/Users/u/Docs2/y.pdf", "/Users/u/Other/x.pdf"}},
      {"wildcards are plain characters", {"/u/a_b", "/u/100%"}, {},
       {"/Users/u/Docs/sub/y.pdf", "/Users/u/Docs/x.pdf", "/Users/u/Docs2/y.pdf", "/Users/u/Other/x.pdf",
        "/u/1000/f.txt", "/u/axb/f.txt"}},
      {"letter case counts", {"/users/u/docs", "/u"}, {},
       {"/Users/u/Docs/sub/y.pdf", "/Users/u/Docs/x.pdf", "/Users/u/Docs2/y.pdf", "/Users/u/Other/x.pdf"}},
      {"single files", {"/u"}, {"/Users/u/Other/x.pdf"},
       {"/Users/u/Docs/sub/y.pdf", "/Users/u/Docs/x.pdf", "/Users/u/Docs2/y.pdf"}},
      {"nothing configured", {}, {}, {}},
  };
  for (const CleanupCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->execute("DELETE FROM files").ok());
    // FTS5 accepts 'delete-all' only for tables that keep no text of their own. Index entries left
    // from the previous case could otherwise clash with reused row ids.
    ASSERT_TRUE(store_->execute("INSERT INTO files_fts(files_fts) VALUES('delete-all')").ok());
    for (const auto& [path, folder] : rows) add_file(path, folder);

    auto deleted = cleanup_files_outside_folders(*store_, c.folders, c.files);
    ASSERT_TRUE(deleted.ok()) << deleted.error().full_message();
    std::vector<std::string> expected = c.deleted;
    std::sort(expected.begin(), expected.end());
    std::sort(deleted->begin(), deleted->end());
    EXPECT_EQ(*deleted, expected);
    // Catches rows that were deleted but not reported, or the reverse. In the first case six of
    // the eight rows go, so two must remain.
    EXPECT_EQ(remaining_paths().size(), rows.size() - c.deleted.size());
  }
}

TEST_F(QueriesTest, CleanupAlsoRemovesTheFullTextAndIndexRowsOfDeletedFiles) {
  const std::int64_t kept = add_file("/docs/keep.txt", "/docs");
  const std::int64_t gone = add_file("/old/gone.txt", "/old");
  insert_chunk(*store_, "/docs/keep.txt", "LocalFile", kept, 0, "kept text");
  insert_chunk(*store_, "/old/gone.txt", "LocalFile", gone, 0, "gone text");
  insert_chunk(*store_, "/old/gone.txt", "LocalFile", gone, 1, "more gone text");
  // Shares its local_id with the deleted file but has another source type, so a delete that
  // matched on local_id alone would take it too.
  insert_chunk(*store_, "m1", "Email", gone, 0, "mail with the same local id");

  auto deleted = cleanup_files_outside_folders(*store_, {"/docs"}, {});
  ASSERT_TRUE(deleted.ok()) << deleted.error().full_message();
  EXPECT_EQ(*deleted, std::vector<std::string>{"/old/gone.txt"});
  // Four chunks went in and the two of gone.txt leave, so each count must be 2. Unequal counts
  // would mean a chunk was removed from one table and left in another.
  EXPECT_EQ(unified_counts(*store_), std::make_tuple(2, 2, 2));
  EXPECT_EQ(*store_->fetch_scalar<std::int64_t>(
                "SELECT COUNT(*) FROM unified_embeddings WHERE source_type = 'Email' AND local_id = ?", {gone}),
            1);
  EXPECT_EQ(*store_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM files_fts WHERE files_fts MATCH 'gone'"), 0);
  EXPECT_EQ(*store_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM files_fts WHERE files_fts MATCH 'keep'"), 1);
  // This command makes FTS5 verify its own index and fail if the structure is damaged, which the
  // MATCH counts above might not reveal.
  EXPECT_TRUE(store_->execute("INSERT INTO files_fts(files_fts) VALUES('integrity-check')").ok());
}

TEST_F(QueriesTest, DeletingTheIndexRowsOfFilesTouchesOnlyTheirLocalFileChunks) {
  // An empty id list is a valid call that deletes nothing, not an error.
  EXPECT_EQ(*delete_file_rows_by_ids(*store_, {}), 0);

  const std::int64_t a = add_file("/d/a.txt", "/d");
  const std::int64_t b = add_file("/d/b.txt", "/d");
  insert_chunk(*store_, "/d/a.txt", "LocalFile", a, 0, "alpha");
  insert_chunk(*store_, "/d/a.txt", "LocalFile", a, 1, "alpha two");
  insert_chunk(*store_, "/d/b.txt", "LocalFile", b, 0, "beta");
  insert_chunk(*store_, "drive-item", "OneDriveFile", a, 0, "drive file with the same local id");

  auto deleted = delete_file_rows_by_ids(*store_, {a});
  ASSERT_TRUE(deleted.ok()) << deleted.error().full_message();
  // The result counts chunks, not files: one id was passed, and its two chunks were removed.
  EXPECT_EQ(*deleted, 2);
  EXPECT_EQ(unified_counts(*store_), std::make_tuple(2, 2, 2));
  EXPECT_EQ(*store_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM files"), 2);  // the caller's to delete
  EXPECT_EQ(*store_->fetch_scalar<std::int64_t>(
                "SELECT COUNT(*) FROM unified_chunks_fts WHERE unified_chunks_fts MATCH 'alpha'"),
            0);
}

}  // namespace
}  // namespace velmor::store
