// The visible-files view: its query for each filter field, and rebuilds
// that keep the previous view when the database rejects a filter.

#include "store/store_test_support.h"
#include "store/view_manager.h"

#include <gtest/gtest.h>

using velmor::store::ViewFilter;
using velmor::store::ViewManager;

namespace {

constexpr std::string_view kHead = "SELECT * FROM files WHERE COALESCE(ignored, 0) = 0";
constexpr std::string_view kTail = " ORDER BY modified_at DESC";

// The whole SQL text is compared, so the order of conditions, the spacing and the quoting are all
// fixed here.
TEST(VisibleFilesQuery, EachFieldInItsPlace) {
  struct Case {
    std::string name;
    ViewFilter filter;
    std::string conditions;  // between the head and the order
  };
  // An unset field, a blank search or an empty extension list adds no condition, while a size of 0
  // does. The folder /x/100%_o'k shows the escaping: % and _ get a backslash, the quote is
  // doubled, and /% is added at the end so that only paths below the folder match.
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"blank search", {.search_query = "   "}, ""},
      {"quote doubled", {.search_query = "it's"},
       " AND id IN (SELECT rowid FROM files_fts WHERE files_fts MATCH 'it''s')"},
      {"extensions lowered", {.extensions = std::vector<std::string>{"PDF", "docx"}},
       " AND LOWER(ext) IN ('pdf','docx')"},
      {"no extensions", {.extensions = std::vector<std::string>{}}, ""},
      {"folders", {.folder_paths = std::vector<std::string>{"/a", "/b"}},
       " AND (path LIKE '/a/%' ESCAPE '\\' OR path LIKE '/b/%' ESCAPE '\\')"},
      {"folder wildcards are plain", {.folder_paths = std::vector<std::string>{"/x/100%_o'k"}},
       " AND (path LIKE '/x/100\\%\\_o''k/%' ESCAPE '\\')"},
      {"zero is a value", {.file_size_min = 0}, " AND size_bytes >= 0"},
      {"numbers in order",
       {.file_size_min = 1, .file_size_max = 2, .modified_after = -3, .modified_before = 4},
       " AND size_bytes >= 1 AND size_bytes <= 2 AND modified_at >= -3 AND modified_at <= 4"},
      {"all in order",
       {.search_query = "q", .extensions = std::vector<std::string>{"md"},
        .folder_paths = std::vector<std::string>{"/d"}, .modified_before = 9},
       " AND id IN (SELECT rowid FROM files_fts WHERE files_fts MATCH 'q') AND LOWER(ext) IN ('md') AND (path LIKE "
       "'/d/%' ESCAPE '\\') AND modified_at <= 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sql = velmor::store::visible_files_query(c.filter);
    ASSERT_TRUE(sql.ok());
    EXPECT_EQ(*sql, std::string(kHead) + c.conditions + std::string(kTail));
  }
  // The explicit lengths keep the zero byte in the string; built from the literal alone, it would
  // end before that byte. Each filter puts it in a different text field, and each must be refused.
  for (const ViewFilter& bad : {ViewFilter{.search_query = std::string("a\0b", 3)},
                                ViewFilter{.extensions = std::vector<std::string>{std::string("p\0", 2)}},
                                ViewFilter{.folder_paths = std::vector<std::string>{std::string("/\0", 2)}}})
    EXPECT_FALSE(velmor::store::visible_files_query(bad).ok());
}

TEST(ViewManager, RejectedFilterKeepsThePreviousViewAndFilter) {
  velmor::testing::TempDir dir;
  auto store = velmor::testing::open_store(dir.path() / "velmor.db");
  ASSERT_TRUE(store.ok());
  velmor::testing::create_full_schema(*store);
  // Row 1 stores its extension in capitals, and /a_b and /axb differ just where an unescaped _
  // would match any character.
  for (const auto& [id, path, ext] : std::vector<std::tuple<int, std::string, std::string>>{
           {1, "/a/x.pdf", "PDF"}, {2, "/a/y.md", "md"}, {3, "/a_b/z.md", "md"}, {4, "/axb/w.md", "md"}}) {
    ASSERT_TRUE(store->execute("INSERT INTO files (id, path, name, ext) VALUES (?, ?, 'n', ?)", {id, path, ext}).ok());
  }
  ViewManager views(*store);
  auto held = views.hold();
  // Reads the view through the store, so the checks see what the database holds and not what the
  // manager returns. The -1 used for a failed read below can equal no real count.
  auto count = [&] { return store->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM VisibleIndexedFiles"); };

  ViewFilter pdfs{.extensions = std::vector<std::string>{"pdf"}};
  // Only /a/x.pdf matches, since its PDF is lowered before the comparison.
  ASSERT_EQ(views.update_visible_files_view(pdfs).value_or(-1), 1);
  // An unbalanced quote is no full-text query: the count fails, nothing changes.
  auto bad = views.apply_search(std::string("\"open"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(views.current_filter(), pdfs);
  EXPECT_EQ(count().value_or(-1), 1);

  // "_" in a folder is no wildcard: /a_b holds one file, /axb is not in it.
  ASSERT_EQ(views.apply_folders(std::vector<std::string>{"/a_b"}).value_or(-1), 0);  // still pdf only
  // Clearing the extensions leaves the folder filter in force, so /a_b/z.md is the one match; with
  // _ as a wildcard, /axb/w.md would make it 2.
  ASSERT_EQ(views.apply_extensions(std::nullopt).value_or(-1), 1);
  EXPECT_EQ(views.current_filter().folder_paths, std::vector<std::string>{"/a_b"});

  // A view dropped from outside comes back over every visible file.
  ASSERT_TRUE(store->execute("DROP VIEW VisibleIndexedFiles").ok());
  // The view is rebuilt without the folder filter, so the count goes from 1 to 4, and the
  // remembered filter is emptied to agree with it.
  ASSERT_TRUE(views.ensure_view_exists().ok());
  EXPECT_EQ(count().value_or(-1), 4);
  EXPECT_EQ(views.current_filter(), ViewFilter{});
}

TEST(ViewFilterJson, ReadAndWritten) {
  // An unknown key is skipped and null reads as unset, while 0 stays a real lower limit.
  auto f = velmor::store::view_filter_from_json(
      nlohmann::json::parse(R"({"extensions":["md"],"file_size_min":0,"search_query":null,"other":1})"));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->extensions, std::vector<std::string>{"md"});
  EXPECT_EQ(f->file_size_min, 0);
  EXPECT_FALSE(f->search_query);
  // The dump is compared as text, which fixes the key order too; unset fields are written as null
  // and not left out.
  EXPECT_EQ(velmor::store::to_json(*f).dump(),
            R"({"search_query":null,"extensions":["md"],"folder_paths":null,"file_size_min":0,"file_size_max":null,)"
            R"("modified_after":null,"modified_before":null})");
  EXPECT_FALSE(velmor::store::view_filter_from_json(nlohmann::json::parse(R"({"file_size_min":"1"})")).ok());
}

}  // namespace
