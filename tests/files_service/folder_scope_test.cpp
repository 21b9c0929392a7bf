// "Inside a folder" in SQL: whole segments only, case and wildcards taken
// literally, and a condition the path index answers.

#include "files_service/folder_scope.h"
#include "store/store_test_support.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

namespace files = velmor::files_service;

namespace {

// The rows are near neighbours of /data/docs. In byte order '.' comes just before '/' and '0' just
// after it, so /data/docs.d and /data/docs0 catch a range condition whose ends are off by one
// character.
class FolderScope : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.ok());
    velmor::testing::create_full_schema(*store_);
    std::int64_t id = 0;
    for (const char* path : {"/data/docs", "/data/docs/a.txt", "/data/docs/sub/b.txt", "/data/docs2/c.txt",
                             "/data/docs.d/d.txt", "/data/docs0/e.txt", "/data/Docs/f.txt", "/data/d%cs/g.txt",
                             "/data/docs/ñ/h.txt", "/other/i.txt"}) {
      // The same path goes into both columns, so a condition on either path or folder has rows to
      // match.
      ASSERT_TRUE(store_->execute("INSERT INTO files (id, path, name, folder) VALUES (?, ?, 'x', ?)",
                                  {++id, std::string(path), std::string(path)})
                      .ok());
    }
  }

  // The condition's SQL is joined into the statement while its values are bound as parameters. A
  // failed query is recorded as a test failure and yields an empty set; the set also makes the
  // comparison independent of row order.
  std::set<std::string> paths_where(const files::SqlCondition& c) {
    auto rows = store_->fetch_all<std::tuple<std::string>>("SELECT path FROM files WHERE " + c.sql, c.params);
    EXPECT_TRUE(rows.ok()) << rows.error().full_message();
    std::set<std::string> out;
    if (rows.ok())
      for (auto& [p] : *rows) out.insert(p);
    return out;
  }

  // Must stay declared before store_: members are built in this order and destroyed in reverse, so
  // the database closes before its directory is removed.
  velmor::testing::TempDir dir_;
  velmor::core::Result<velmor::store::Store> store_ = velmor::testing::open_store(dir_.path() / "velmor.db");
};

TEST_F(FolderScope, WholeSegmentsOnly) {
  struct Case {
    const char* folder;
    std::set<std::string> below;
    bool row_of_the_folder = false;  // "/data/docs" itself is a row
  };
  // Read as LIKE patterns, /data/d%cs would also match the docs folders and /data/d_cs would match
  // /data/d%cs; taken literally, the second finds nothing. Trailing slashes change nothing, and
  // the root covers all ten rows.
  const Case cases[] = {
      {"/data/docs", {"/data/docs/a.txt", "/data/docs/sub/b.txt", "/data/docs/ñ/h.txt"}, true},
      {"/data/docs///", {"/data/docs/a.txt", "/data/docs/sub/b.txt", "/data/docs/ñ/h.txt"}, true},
      {"/data/d%cs", {"/data/d%cs/g.txt"}},
      {"/data/d_cs", {}},
      {"/data/docs/ñ", {"/data/docs/ñ/h.txt"}},
      {"/", {"/data/docs", "/data/docs/a.txt", "/data/docs/sub/b.txt", "/data/docs2/c.txt", "/data/docs.d/d.txt",
             "/data/docs0/e.txt", "/data/Docs/f.txt", "/data/d%cs/g.txt", "/data/docs/ñ/h.txt", "/other/i.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(paths_where(files::below_folder("path", c.folder)), c.below);
    std::set<std::string> inside = c.below;
    // The two conditions differ only in the folder's own row: below_folder leaves it out and
    // inside_folder adds it.
    if (c.row_of_the_folder) inside.insert("/data/docs");
    EXPECT_EQ(paths_where(files::inside_folder("path", c.folder)), inside);
  }
}

TEST_F(FolderScope, TheFolderConditionSearchesAnIndex) {
  for (const auto& [column, c] : {std::pair{"path", files::below_folder("path", "/data/docs")},
                                  std::pair{"folder", files::inside_folder("folder", "/data/docs")}}) {
    SCOPED_TRACE(column);
    // SQLite returns four columns per plan step, and the last one holds the readable text that the
    // checks search.
    auto plan = store_->fetch_all<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::string>>(
        "EXPLAIN QUERY PLAN SELECT id FROM files WHERE " + c.sql, c.params);
    ASSERT_TRUE(plan.ok()) << plan.error().full_message();
    std::string steps;
    for (auto& row : *plan) steps += std::get<3>(row) + "\n";
    // A plan step "SCAN files" would mean that the condition is tested against row after row; an
    // index lookup shows up as a step containing "USING".
    EXPECT_EQ(steps.find("SCAN files"), std::string::npos) << steps;
    EXPECT_NE(steps.find("USING"), std::string::npos) << steps;
  }
}

}  // namespace
