// The storage clearings on tables the pipeline has not finished: a step
// whose table lacks a column it sets is skipped, any other failure is told,
// whatever the database's words.

#include "store/maintenance.h"
#include "store/store_test_support.h"

#include <gtest/gtest.h>

namespace velmor::store {
namespace {

TEST(ClearAllEmbeddings, SkipsAMissingColumnAndReportsEveryOtherFailure) {
  struct Case {
    const char* name;
    std::vector<const char*> schema;
    bool cleared;
  };
  const Case cases[] = {
      {"AllColumns",
       {"CREATE TABLE emails (id TEXT PRIMARY KEY, has_embeddings INTEGER, needs_embedding INTEGER)"}, true},
      {"ColumnNotAddedYet", {"CREATE TABLE emails (id TEXT PRIMARY KEY, has_embeddings INTEGER)"}, true},
      // A refusal worded like a missing column is still a refusal.
      {"RefusalSayingNoSuchColumn",
       {"CREATE TABLE emails (id TEXT PRIMARY KEY, has_embeddings INTEGER, needs_embedding INTEGER)",
        "CREATE TRIGGER refuse BEFORE UPDATE ON emails BEGIN SELECT RAISE(ABORT, 'no such column: "
        "needs_embedding'); END"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto store = testing::open_store(dir.path() / "velmor.db");
    ASSERT_TRUE(store.ok()) << store.error().full_message();
    for (const char* sql : c.schema) ASSERT_TRUE(store->execute(sql).ok()) << sql;
    ASSERT_TRUE(store->execute("INSERT INTO emails (id, has_embeddings) VALUES ('m1', 1)").ok());
    auto cleared = clear_all_embeddings(*store);
    EXPECT_EQ(cleared.ok(), c.cleared) << (cleared.ok() ? "" : cleared.error().full_message());
    if (c.cleared) {
      EXPECT_EQ(*store->fetch_scalar<std::int64_t>("SELECT has_embeddings FROM emails"),
                std::string_view(c.name) == "AllColumns" ? 0 : 1);
    }
  }
}

}  // namespace
}  // namespace velmor::store
