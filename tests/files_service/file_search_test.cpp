// Hybrid hits turned into results: local files joined with their visible
// rows, other sources described by their own hits; and the picture sizes
// and aspect labels of the chat and the excerpts.

#include "files_service/chat_content.h"
#include "files_service/file_search.h"
#include "files_service/records.h"
#include "store/store_test_support.h"

#include <gtest/gtest.h>

namespace files = velmor::files_service;
using velmor::search::MatchKind;
using velmor::search::SearchResult;
using velmor::search::SourceType;

namespace {

// An e-mail hit with id 1 gets the content id "mail-1" and the title "Asunto", while a local file
// gets its bare number and an empty title. A file name seen in a result can therefore only have
// come from the files table, not from the hit.
SearchResult hit(SourceType type, std::int64_t id, MatchKind kind, std::string text, float score) {
  SearchResult r;
  r.source_type = type;
  r.local_id = id;
  r.match_kind = kind;
  r.content = std::move(text);
  r.score = score;
  r.content_id = type == SourceType::LocalFile ? std::to_string(id) : "mail-" + std::to_string(id);
  r.title = type == SourceType::LocalFile ? "" : "Asunto";
  return r;
}

// Of the six hits two drop out, and the other four must keep the order in which the search ranked
// them, because the checks below address them by position.
TEST(DescribeHits, EachSourceFromItsOwnRows) {
  velmor::testing::TempDir dir;
  auto store = velmor::testing::open_store(dir.path() / "velmor.db");
  ASSERT_TRUE(store.ok());
  velmor::testing::create_full_schema(*store);
  // The NULL extension must come out as an empty file_type, and 86400 seconds, one day after the
  // epoch, as 1970-01-02T00:00:00+00:00.
  ASSERT_TRUE(store->execute("INSERT INTO files (id, path, name, ext, modified_at) VALUES (1, '/d/a.txt', 'a.txt', "
                             "NULL, 86400), (2, '/d/hidden.txt', 'hidden.txt', 'txt', 1)")
                  .ok());
  ASSERT_TRUE(store->execute("UPDATE files SET ignored = 1 WHERE id = 2").ok());

  const std::vector<SearchResult> hits = {
      hit(SourceType::LocalFile, 1, MatchKind::Both, "first Query chunk", 0.9f),
      hit(SourceType::LocalFile, 2, MatchKind::Keyword, "hidden", 0.8f),   // ignored: left out
      hit(SourceType::LocalFile, 99, MatchKind::Vector, "gone", 0.7f),     // row deleted since: left out
      hit(SourceType::Email, 1, MatchKind::Vector, "mail body", 0.6f),     // id 1 of another table
      hit(SourceType::LocalFile, 1, MatchKind::Keyword, "second query chunk", 0.5f),
      // Two vector chunks of one file make a "both" row whose text lacks the word.
      hit(SourceType::LocalFile, 1, MatchKind::Both, "third chunk", 0.4f),
  };
  auto out = files::describe_hits(*store, "query", hits);
  ASSERT_TRUE(out.ok()) << out.error().full_message();
  ASSERT_EQ(out->size(), 4u);
  // The whole JSON text is compared, so key order and number form count too: 0.9f widened to a
  // double would print as 0.8999999761581421, yet 0.9 is expected. "Query" in the text still
  // matches the lower-case query word, and the vector half of a Both hit adds "semantic search".
  EXPECT_EQ(files::to_json((*out)[0]).dump(),
            R"({"id":"1","file_path":"/d/a.txt","file_name":"a.txt","content_preview":"first Query chunk",)"
            R"("relevance_score":0.9,"file_type":"","modified_at":"1970-01-02T00:00:00+00:00",)"
            R"("matched_keywords":["query","semantic search"],"page_number":null,"chunk_index":null})");
  // File row 1 exists as well, so a lookup by number alone would wrongly give this mail the path
  // /d/a.txt.
  EXPECT_EQ((*out)[1].file_path, "mail-1");
  EXPECT_EQ((*out)[1].file_name, "Asunto");
  EXPECT_EQ((*out)[1].matched_keywords, std::vector<std::string>{"semantic search"});
  EXPECT_EQ((*out)[2].content_preview, "second query chunk");
  EXPECT_EQ((*out)[2].matched_keywords, std::vector<std::string>{"query"});
  EXPECT_EQ((*out)[3].matched_keywords, std::vector<std::string>{"semantic search"});
  EXPECT_TRUE(files::describe_hits(*store, "q", {})->empty());
}

TEST(PictureSizes, ThumbnailsAndAspectLabels) {
  struct Thumb {
    int w, h, tw, th;
  };
  // The longer side is brought down to 100 and the other follows in proportion: 50x200 halves to
  // 25x100, and 150x101 gives 67.3, so 67. Smaller pictures are not enlarged, and 1000x1 would
  // shrink to 0.1, so a side is held at 1 or more.
  for (const Thumb& t : std::vector<Thumb>{{50, 200, 25, 100}, {64, 64, 64, 64}, {100, 100, 100, 100},
                                           {1000, 1, 100, 1}, {3, 1000, 1, 100}, {150, 101, 100, 67}}) {
    SCOPED_TRACE(std::to_string(t.w) + "x" + std::to_string(t.h));
    EXPECT_EQ(files::thumbnail_size(t.w, t.h), std::make_pair(t.tw, t.th));
  }
  struct Label {
    std::uint32_t w, h;
    std::string label;
  };
  // Sizes without a named ratio get width divided by height to two decimals: 1000/600 becomes
  // 1.67:1 and 1/3 becomes 0.33:1.
  for (const Label& l : std::vector<Label>{{1920, 1080, "16:9"}, {1024, 768, "4:3"}, {500, 500, "1:1"},
                                           {1080, 1920, "9:16 (portrait)"}, {1000, 600, "1.67:1"}, {1, 3, "0.33:1"}})
    EXPECT_EQ(files::aspect_label(l.w, l.h), l.label) << l.w << "x" << l.h;
}

}  // namespace
