// The Teams search's merge of chunk hits into message hits, and the
// query's keywords.

#include "search/teams_search.h"
#include "store/store_test_support.h"

#include <gtest/gtest.h>

namespace velmor::search {
namespace {

// Builds one index hit. Calls with the same id stand for several chunks of one message, and the
// title and local_id are what the merge falls back on when no metadata is found for that id.
SearchResult chunk(std::string id, float score, std::string text, std::int64_t local_id = 0) {
  SearchResult r;
  r.content_id = std::move(id);
  r.source_type = SourceType::TeamsMessage;
  r.score = score;
  r.content = std::move(text);
  r.title = "Titulo del indice";
  r.local_id = local_id;
  return r;
}

TEST(TeamsSearchMerge, ChunksOfAMessageKeepTheBestScoreAndItsText) {
  // The hits for "m" are spread through the list and unsorted: 0.4, 0.9, 0.9 and 0.7 must fold
  // into one message with 4 chunks and score 0.9. On the tie the earlier chunk wins, so the
  // preview is "mejor" and not "empate".
  const std::vector<SearchResult> hits = {chunk("m", 0.4f, "primero"), chunk("x", 0.5f, "otro"),
                                          chunk("m", 0.9f, "mejor"),   chunk("m", 0.9f, "empate"),
                                          chunk("m", 0.7f, "medio"),   chunk("gone", 0.6f, "huerfano", 42),
                                          chunk("other-chat", 1.0f, "fuera")};
  TeamsMessageMeta meta;
  meta.numeric_id = 7;
  meta.source_type = "chat";
  meta.source_id = "c1";
  meta.chat_title = "Proyecto";
  meta.from_user_name = "Ana";
  const std::unordered_map<std::string, TeamsMessageMeta> metas = {{"m", meta}, {"x", meta}};
  // "other-chat" has the highest score, 1.0, but is not admitted, so it must not appear. "gone" is
  // admitted without an entry in metas, which is the fallback case.
  const std::unordered_set<std::string> admitted = {"m", "x", "gone"};

  auto out = merge_message_hits(hits, admitted, metas, {"plan"}, 20);
  // Messages come out by descending best score: m 0.9, gone 0.6, x 0.5.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].message_id, "m");
  EXPECT_EQ(out[0].chunk_count, 4u);
  EXPECT_FLOAT_EQ(out[0].score, 0.9f);
  EXPECT_EQ(out[0].content_preview, "mejor");
  EXPECT_EQ(out[0].numeric_id, 7);
  EXPECT_EQ(out[0].source_name, "Proyecto");
  EXPECT_EQ(out[0].matched_keywords, std::vector<std::string>{"plan"});
  // Index rows whose message is gone keep the index's title and local id.
  EXPECT_EQ(out[1].message_id, "gone");
  EXPECT_EQ(out[1].source_name, "Titulo del indice");
  EXPECT_EQ(out[1].numeric_id, 42);
  EXPECT_EQ(out[1].from_user_name, "");
  EXPECT_FALSE(out[1].created_date_time);
  EXPECT_EQ(out[2].message_id, "x");

  // The last argument caps messages after merging, so 1 keeps one of the three.
  EXPECT_EQ(merge_message_hits(hits, admitted, metas, {}, 1).size(), 1u);
  // An empty admitted set admits nothing; it does not mean "no filter".
  EXPECT_TRUE(merge_message_hits(hits, {}, metas, {}, 20).empty());
}

TEST(TeamsSearchMerge, KeywordsAreTheWordsOfTwoBytesOrMore) {
  EXPECT_EQ(teams_query_keywords("a plan b2"), (std::vector<std::string>{"plan", "b2"}));
  EXPECT_EQ(teams_query_keywords("a b c"), std::vector<std::string>{});
  // The ideographic space U+3000 separates words just as a blank or tab does, and the case of the
  // words is kept.
  EXPECT_EQ(teams_query_keywords(" Ñu\u3000Faro\t"), (std::vector<std::string>{"Ñu", "Faro"}));
}

TEST(TeamsSearchMerge, NoHybridSearchAnswersNothing) {
  testing::TempDir dir;
  auto opened = testing::open_store(dir.path() / "velmor.db");
  ASSERT_TRUE(opened.ok()) << opened.error().full_message();
  TeamsSearchService service(std::nullopt, 20, *opened, nullptr);
  auto out = service.search("faro");
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->empty());
  // The blocking entry point takes an empty query as "*".
  auto blocking = run_search_messages(service, std::string());
  ASSERT_TRUE(blocking.ok());
  EXPECT_TRUE(blocking->empty());
}

}  // namespace
}  // namespace velmor::search
