// Retrieval, fusion and the whole pipeline over a small corpus written
// through the processor with chosen unit vectors, so every order is exact.

#include "search/hybrid_search.h"
#include "query_vectors.h"
#include "search/stages.h"

#include "embeddings/embedding_processor.h"
#include "embeddings_v2/unified_schema.h"
#include "llm_client/api_client.h"
#include "llm_client/azure_client.h"
#include "search/fts_match_query.h"
#include "search/llm_reranker.h"
#include "support/fake_llm_servers.h"
#include "store/sqlite/store.h"
#include "store/store_test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <map>
#include <tuple>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmor::search {
namespace {

// Checks hybrid search, first stage by stage and then as a full pipeline. The fixture fills a
// temporary store with four items whose vectors lie in the plane of the first two axes, as do the
// query vectors, so each cosine can be worked out by hand. retrieve runs the retrieval stage alone
// and leaves a keyword list and a vector list in the context. RrfStage merges them into results
// and empties both, so a test has to read the two lists first. The last tests go through
// HybridSearch and check order, stage counts and metadata, with a fake server answering for the
// model.
std::vector<float> direction(float x, float y) {
  std::vector<float> v(embeddings::kEmbeddingDimension, 0.0f);
  // Scaling to length 1 makes a dot product the cosine: (1, 2) against (1, 0) gives 1/sqrt(5),
  // about 0.447. x and y must not both be 0, or the division yields NaN.
  const float norm = std::sqrt(x * x + y * y);
  v[0] = x / norm;
  v[1] = y / norm;
  return v;
}

// Chosen vectors for known queries; any other query fails like a model
// that is not loaded.
std::shared_ptr<testing::QueryVectors> chosen_vectors(std::map<std::string, std::vector<float>> queries) {
  // The map moves into the callback, so the generator owns its vectors and outlives the caller's
  // argument. Lookup is by the exact query text, with no folding of case or accents.
  return std::make_shared<testing::QueryVectors>(
      [queries = std::move(queries)](const std::string& text) -> core::Result<std::vector<float>> {
        auto it = queries.find(text);
        if (it == queries.end()) return core::Error("Model error: model not loaded");
        return it->second;
      });
}

struct Doc {
  const char* content_id;
  SourceType source;
  std::int64_t local_id;
  const char* text;
  std::optional<std::string> section;
  std::vector<float> vector;
};

// Gives each test a freshly filled store. A fatal failure in SetUp keeps the test body from
// running, so tests may use store_ and generator_ without checking them.
class HybridSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(s.ok()) << s.error().full_message();
    store_.emplace(std::move(s).value());
    // The full schema comes before the unified one and both before any write: the chunks go to the
    // unified tables, the title rows below to files and emails.
    testing::create_full_schema(*store_);
    ASSERT_TRUE(embeddings_v2::ensure_unified_schema(*store_).ok());
    const std::vector<Doc> corpus = {
        {"doc-a", SourceType::LocalFile, 1, "presupuesto presupuesto anual del proyecto", "Introducción",
         direction(1, 0)},
        {"mail-b", SourceType::Email, 2, "el presupuesto de marketing y ventas", std::nullopt, direction(1, 1)},
        {"page-c", SourceType::OneNotePage, 3, "notas de la reunión semanal", std::nullopt, direction(1, 2)},
        {"chat-d", SourceType::TeamsMessage, 4, "almuerzo el viernes", std::nullopt, direction(0, 1)},
        // A second chunk of doc-a, near every query that doc-a is near: the
        // vector list still names doc-a once.
        {"doc-a", SourceType::LocalFile, 1, "anexo con las cifras", "Anexo", direction(1, 0.2f)},
    };
    // An item's chunks are written together, as the indexer does.
    std::vector<std::pair<const Doc*, std::vector<embeddings::EmbeddedChunk>>> items;
    for (const Doc& d : corpus) {
      embeddings::EmbeddedChunk chunk;
      chunk.text = d.text;
      chunk.section_title = d.section;
      chunk.vector = d.vector;
      // Chunks are grouped by content id in corpus order. The Doc pointers kept in items stay
      // valid because corpus is const and lives to the end of SetUp.
      auto it = std::find_if(items.begin(), items.end(),
                             [&](const auto& item) { return std::string(item.first->content_id) == d.content_id; });
      // The insertion may move the elements of items, so the iterator is taken anew from its
      // result before it is used.
      if (it == items.end()) it = items.insert(items.end(), {&d, {}});
      // The index is the number of chunks the item already has: "Introducción" becomes chunk 0 of
      // doc-a and "Anexo" chunk 1.
      chunk.chunk_index = it->second.size();
      it->second.push_back(std::move(chunk));
    }
    for (const auto& [d, chunks] : items) {
      auto w = embeddings::write_content_chunks(*store_, d->content_id, d->source, d->local_id, chunks);
      ASSERT_TRUE(w.ok()) << w.error().full_message();
    }
    // File id 1 is doc-a's local id, and the mail's message_id is its content id; the title checks
    // depend on these two matches. page-c gets no such row, and its title is expected to be plain
    // "OneNote".
    run("INSERT INTO files (id, path, name) VALUES (1, '/docs/Informe.pdf', 'Informe.pdf')");
    run("INSERT INTO emails (message_id, subject, received_datetime) VALUES ('mail-b', 'Presupuesto Q1', 'x')");
    // Words left out here, such as "viernes" or "cuota", make the embedding fail, so tests that
    // query them see the keyword side alone.
    generator_ = chosen_vectors({
        {"presupuesto", direction(1, 0)}, {"almuerzo", direction(0, 1)}, {"de la que", direction(1, 0)}});
  }

  void run(const std::string& sql) {
    auto r = store_->execute(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().full_message();
  }

  // Runs retrieval with a new stage and a vector storage that has no in-memory copy. For types,
  // nullopt means no filter, while an empty list lets nothing through. The stage has to succeed
  // even when the query has no vector. The check is an EXPECT because a function that returns a
  // value cannot use ASSERT.
  SearchContext retrieve(const std::string& query, std::optional<std::vector<SourceType>> types = std::nullopt,
                         std::size_t limit = 10) {
    SearchContext context;
    context.query = query;
    context.source_types = std::move(types);
    context.limit = limit;
    RetrievalStage stage(*store_, std::make_shared<UnifiedVectorStorage>(*store_), generator_, pool_);
    EXPECT_TRUE(stage.execute(context).ok());
    return context;
  }

  static std::vector<std::string> ids(const std::vector<SearchResult>& rows) {
    std::vector<std::string> out;
    for (const SearchResult& r : rows) out.push_back(r.content_id);
    return out;
  }

  // Members are destroyed in reverse order: the pool goes first, then the generator and the store,
  // and the directory that holds the database file last.
  testing::TempDir dir_;
  std::optional<store::Store> store_;
  std::shared_ptr<testing::QueryVectors> generator_;
  core::TaskPool pool_{core::TaskPoolOptions{2}};
};

using Ids = std::vector<std::string>;

TEST_F(HybridSearchTest, RetrievalAndFusionOrders) {
  struct Case {
    const char* query;
    std::optional<std::vector<SourceType>> types;
    // The expected orders of both lists and of their fusion. For "almuerzo" the cosines are 1 for
    // chat-d, 0.894 for page-c and 0.707 for mail-b; doc-a's chunks reach 0 and 0.196 and drop
    // out. In the fusion chat-d scores 1/61 twice, page-c 1/62 and mail-b 1/63, so the vector
    // order stays.
    Ids keyword, vector, fused;
  };
  const std::vector<Case> cases = {
      {"presupuesto", std::nullopt, {"doc-a", "mail-b"}, {"doc-a", "mail-b", "page-c"}, {"doc-a", "mail-b", "page-c"}},
      // chat-d is orthogonal to the query: below the floor.
      {"almuerzo", std::nullopt, {"chat-d"}, {"chat-d", "page-c", "mail-b"}, {"chat-d", "page-c", "mail-b"}},
      // Only stop words: no keyword query at all.
      {"de la que", std::nullopt, {}, {"doc-a", "mail-b", "page-c"}, {"doc-a", "mail-b", "page-c"}},
      {"presupuesto", std::vector<SourceType>{SourceType::Email}, {"mail-b"}, {"mail-b"}, {"mail-b"}},
      {"presupuesto", std::vector<SourceType>{SourceType::Email, SourceType::OneNotePage}, {"mail-b"},
       {"mail-b", "page-c"}, {"mail-b", "page-c"}},
      {"presupuesto", std::vector<SourceType>{}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SearchContext context = retrieve(c.query, c.types);
    EXPECT_EQ(ids(context.keyword_results), c.keyword) << c.query;
    EXPECT_EQ(ids(context.vector_results), c.vector) << c.query;
    RrfStage rrf;
    ASSERT_TRUE(rrf.execute(context).ok());
    EXPECT_TRUE(context.keyword_results.empty());
    EXPECT_TRUE(context.vector_results.empty());
    EXPECT_EQ(ids(context.results), c.fused) << c.query;
  }
}

TEST_F(HybridSearchTest, CandidateRowsCarryScoresTitlesAndKinds) {
  SearchContext context = retrieve("presupuesto");
  ASSERT_EQ(context.keyword_results.size(), 2u);
  // doc-a holds the word twice in five words, mail-b once in six, so doc-a ranks first. FTS5 gives
  // better matches lower bm25 values; after the change of sign a higher score is better.
  EXPECT_GT(context.keyword_results[0].score, context.keyword_results[1].score);
  EXPECT_GT(context.keyword_results[1].score, 0.0f);  // bm25 negated
  ASSERT_EQ(context.vector_results.size(), 3u);
  EXPECT_FLOAT_EQ(context.vector_results[0].score, 1.0f);
  // mail-b lies at (1, 1), so its cosine with (1, 0) is 1/sqrt(2), about 0.707.
  EXPECT_NEAR(context.vector_results[1].score, std::sqrt(0.5f), 1e-5);
  EXPECT_EQ(context.vector_results[0].title, "Informe.pdf > Introducción");
  EXPECT_EQ(context.keyword_results[1].title, "Presupuesto Q1");
  EXPECT_EQ(context.vector_results[2].title, "OneNote");

  RrfStage rrf;
  ASSERT_TRUE(rrf.execute(context).ok());
  ASSERT_EQ(context.results.size(), 3u);
  EXPECT_EQ(context.results[0].score, 1.0f);  // first in both lists
  // A list adds 1/(60 + rank), and the sum is divided by 2/61, the score of a row that is first in
  // both. mail-b is second in both: (2/62) / (2/61) = 61/62, about 0.984.
  EXPECT_FLOAT_EQ(context.results[1].score, 61.0f / 62.0f);
  // page-c is third in the vector list and absent from the keyword list, so it gets a single
  // share: 61/126, about 0.484.
  EXPECT_FLOAT_EQ(context.results[2].score, (1.0f / 63.0f) / (2.0f / 61.0f));
  EXPECT_EQ(context.results[0].match_kind, MatchKind::Both);
  EXPECT_EQ(context.results[2].match_kind, MatchKind::Vector);
  // The keyword row is kept for a key in both lists.
  EXPECT_EQ(context.results[0].content, "presupuesto presupuesto anual del proyecto");
}

TEST_F(HybridSearchTest, UnknownStoredTypeIsDropped) {
  // The text matches the query, so the row can be left out only for its stored type: "OneNote" is
  // not the name "OneNotePage" that other rows are stored under.
  testing::insert_chunk(*store_, "stray", "OneNote", 9, 0, "presupuesto perdido");
  SearchContext context = retrieve("presupuesto");
  for (const SearchResult& r : context.keyword_results) EXPECT_NE(r.content_id, "stray");
}

TEST_F(HybridSearchTest, KeywordPoolLeavesOutMatchesWithoutTheirChunkRow) {
  // The best match of each word has lost its chunk row; with a full pool the
  // next match takes its place.
  struct Case {
    const char* word;
    std::size_t others;
    std::optional<std::vector<SourceType>> types;
    std::size_t expected;
  };
  // With a full pool there are kCandidatePool + 2 matches, the best of them without a chunk row.
  // If that one took a place before being dropped, the list would be one short. "semestral" covers
  // a pool that does not fill up, "mensual" the same loss under a source filter. Each case has its
  // own word because all share one store.
  const std::vector<Case> cases = {
      {"trimestral", kCandidatePool + 1, std::nullopt, kCandidatePool},
      {"semestral", 3, std::nullopt, 3},
      {"mensual", kCandidatePool + 1, std::vector<SourceType>{SourceType::LocalFile}, kCandidatePool},
  };
  for (const Case& c : cases) {
    const std::string word = c.word;
    // Two words, both the search word, outrank the longer "informe ... número ..." texts, so the
    // row deleted next is the top match.
    const std::int64_t lost = testing::insert_chunk(*store_, "lost-" + word, "LocalFile", 90, 0, word + " " + word);
    run(fmt::format("DELETE FROM unified_embeddings WHERE id = {}", lost));
    for (std::size_t i = 0; i < c.others; ++i)
      testing::insert_chunk(*store_, fmt::format("{}-{}", word, i), "LocalFile", 100 + static_cast<std::int64_t>(i),
                            0, fmt::format("informe {} número {}", word, i));
    SearchContext context = retrieve(word, c.types);
    // The size goes up to the candidate pool, not to the context's limit of 10: retrieval does not
    // cut its lists to the limit.
    EXPECT_EQ(context.keyword_results.size(), c.expected) << word;
    for (const SearchResult& r : context.keyword_results) {
      EXPECT_NE(r.content_id, "lost-" + word);
      // rfind from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(r.content_id.rfind(word + "-", 0), 0u) << r.content_id;
    }
  }
}

TEST_F(HybridSearchTest, FilteredKeywordListIsTheJoinedStatementsAnswer) {
  // Rows of three types with many equal scores; the mail rows hold the word
  // once in a long text, so every best match is of another type and a filter
  // on mail must look past all of them (past the first 200 ranked) to fill
  // its list.
  for (int i = 0; i < 300; ++i) {
    // 43 of the 300 rows are mail (0, 7, ..., 294), 43 are OneNotePage and 214 LocalFile.
    const bool mail = i % 7 == 0;
    std::string text;
    // A mail row has the word once among 31 words. Another row has it one to four times with at
    // most four filler words: row 3 has it four times in seven words. So all 257 other rows rank
    // above the first mail.
    for (int r = 0; r <= (mail ? 0 : i % 4); ++r) text += "cuota ";
    for (int w = 0; w < (mail ? 30 : i % 5); ++w) text += fmt::format("relleno{} ", w);
    testing::insert_chunk(*store_, fmt::format("c-{}", i), mail ? "Email" : i % 7 == 1 ? "OneNotePage" : "LocalFile",
                          1000 + i, 0, text);
  }
  // The statement that ranks after joining every match to its chunk row.
  auto joined = [&](const std::vector<SourceType>& types) {
    // Works as the reference: the filter is applied before LIMIT, so no match of another type can
    // use up a place. The raw bm25 sorts ascending, best first, and is negated when compared
    // below.
    auto rows = store_->fetch_all<std::tuple<std::string, double>>(
        fmt::format("SELECT e.content_id, bm25(unified_chunks_fts) AS score FROM unified_chunks_fts f JOIN "
                    "unified_embeddings e ON f.rowid = e.id WHERE unified_chunks_fts MATCH ? {} ORDER BY score "
                    "LIMIT ?",
                    source_filter("e.source_type", types)),
        {build_fts_match_query("cuota"), static_cast<std::int64_t>(kCandidatePool)});
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<std::tuple<std::string, double>>{};
  };
  // The three-type filter admits every "cuota" row, TeamsMessage matches none of them, and the
  // empty list admits nothing.
  const std::vector<std::vector<SourceType>> filters = {
      {SourceType::Email},
      {SourceType::LocalFile},
      {SourceType::OneNotePage, SourceType::Email},
      {SourceType::LocalFile, SourceType::Email, SourceType::OneNotePage},
      {SourceType::TeamsMessage},
      {},
  };
  for (const auto& types : filters) {
    const auto expected = joined(types);
    const SearchContext context = retrieve("cuota", types);
    // Fatal on a mismatch, since the loop below indexes both lists by the expected size. Mail rows
    // all have the same score, so the id check also demands that ties come out in the joined
    // statement's order.
    ASSERT_EQ(context.keyword_results.size(), expected.size()) << source_filter("t", types);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(context.keyword_results[i].content_id, std::get<0>(expected[i])) << source_filter("t", types) << i;
      EXPECT_FLOAT_EQ(context.keyword_results[i].score, static_cast<float>(-std::get<1>(expected[i])));
    }
  }
  // Keeps the comparison from passing on empty lists: all 43 mails are found, and the 214
  // LocalFile rows are enough to fill the pool.
  EXPECT_EQ(joined({SourceType::Email}).size(), 43u);
  EXPECT_EQ(joined({SourceType::LocalFile}).size(), kCandidatePool);
}

TEST_F(HybridSearchTest, ModelNotReadyLeavesTheKeywordList) {
  // The capture has to exist before the search runs, or the failure message would be missed.
  testing::LogCapture log;
  SearchContext context = retrieve("viernes");
  EXPECT_TRUE(context.vector_results.empty());
  EXPECT_EQ(ids(context.keyword_results), Ids{"chat-d"});
  EXPECT_EQ(log.count_prefix("Vector search failed: "), 1u);
}

TEST(CutContent, SixHundredCharacters) {
  const std::string exact(600, 'x');
  EXPECT_EQ(cut_content(exact), exact);
  EXPECT_EQ(cut_content(exact + "y"), exact + "...");
  std::string accented;
  // Each "é" is two bytes in UTF-8, so 600 characters end at byte 1200. A cut counted in bytes
  // would keep only half of them.
  for (int i = 0; i < 601; ++i) accented += "é";
  EXPECT_EQ(cut_content(accented), accented.substr(0, 1200) + "...");
}

TEST(RrfStage, RanksAndCap) {
  auto row = [](const std::string& id) {
    SearchResult r;
    r.content_id = id;
    r.source_type = SourceType::Email;
    return r;
  };
  SearchContext context;
  // With "multi" there are 81 different keys, more than the 50 kept.
  for (int i = 0; i < 80; ++i) context.vector_results.push_back(row("m" + std::to_string(i)));
  // Three chunks of one message in the keyword list: one key, marked both.
  for (int i = 0; i < 3; ++i) context.keyword_results.push_back(row("multi"));
  RrfStage rrf;
  ASSERT_TRUE(rrf.execute(context).ok());
  ASSERT_EQ(context.results.size(), 50u);
  EXPECT_EQ(context.results[0].content_id, "multi");
  EXPECT_EQ(context.results[0].match_kind, MatchKind::Both);
  // Its three rows add 1/61 + 1/62 + 1/63, about 0.0484, which over 2/61 is about 1.48 and is cut
  // to 1.
  EXPECT_FLOAT_EQ(context.results[0].score, 1.0f);  // capped
  EXPECT_EQ(context.results[1].content_id, "m0");
  EXPECT_FLOAT_EQ(context.results[1].score, 0.5f);
  // m1 is second in one list: (1/62) / (2/61) = 61/124, about 0.492.
  EXPECT_NEAR(context.results[2].score, 61.0f / 124.0f, 1e-6);
}

TEST_F(HybridSearchTest, SearchReportsEveryStage) {
  HybridSearch search(*store_, generator_, nullptr, pool_);
  std::vector<SearchStageInfo> seen;
  std::mutex mu;
  // The callback refers to seen and mu on this stack frame, so both must outlive the search; the
  // lock lets it be called from another thread.
  auto observer = std::make_shared<std::function<void(const SearchStageInfo&)>>([&](const SearchStageInfo& s) {
    std::lock_guard g(mu);
    seen.push_back(s);
  });
  testing::LogCapture log;
  auto out = search.search("presupuesto", std::nullopt, 2, observer);
  ASSERT_TRUE(out.ok()) << out.error().full_message();
  EXPECT_EQ(ids(out->results), (Ids{"doc-a", "mail-b"}));
  const auto& stages = out->metadata.stages;
  ASSERT_EQ(stages.size(), 3u);
  ASSERT_EQ(seen.size(), 3u);
  // Retrieval's 5 is two keyword rows plus three vector rows. RRF reports 0 as its input although
  // it reads those lists. Without a reranker the last stage still cuts 3 rows to the limit of 2.
  const std::vector<std::tuple<std::string, std::size_t, std::size_t>> expected = {
      {"Retrieval", 0, 5}, {"RRF", 0, 3}, {"Reranker", 3, 2}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::tie(stages[i].name, stages[i].input_count, stages[i].output_count), expected[i]);
    EXPECT_EQ(seen[i].name, stages[i].name);
  }
  nlohmann::json j = to_json(out->metadata);
  EXPECT_TRUE(j["stages"][0]["details"].is_null());
  // Both counts describe the two rows returned; page-c, cut by the limit, is not counted.
  EXPECT_EQ(j["unique_files"], 2);
  EXPECT_EQ(j["source_counts"], (nlohmann::json{{"LocalFile", 1}, {"Email", 1}}));
  auto done = log.find("Search completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["data"]["query"], "presupuesto");
  EXPECT_EQ(done[0]["data"]["stages"].size(), 3u);
  EXPECT_TRUE(done[0]["data"].contains("total_ms"));
}

TEST_F(HybridSearchTest, NoCandidatesStillReports) {
  HybridSearch search(*store_, generator_, nullptr, pool_);
  auto out = search.search("presupuesto", std::vector<SourceType>{}, 5);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->results.empty());
  ASSERT_EQ(out->metadata.stages.size(), 3u);
  for (const auto& s : out->metadata.stages) EXPECT_EQ(s.output_count, 0u);
  nlohmann::json j = to_json(out->metadata);
  EXPECT_EQ(j["unique_files"], 0);
  // With no results the key is left out rather than written as an empty object.
  EXPECT_FALSE(j.contains("source_counts"));
}

// The services' entry reranks with the client it is given, in place of the
// search's own reranker, and keeps the source filter.
TEST_F(HybridSearchTest, ServicesEntryRerankWithTheGivenClient) {
  testing::FakeOpenAiServer server;
  llm_client::ApiClientSettings settings;
  settings.base_url = server.base_url();
  auto given = std::make_shared<llm_client::AzureLlmClient>("m", std::make_shared<llm_client::ApiClient>(settings));
  // The search's own reranker has no model: alone it keeps the fused order.
  HybridSearch search(*store_, generator_,
                      std::make_shared<LlmReranker>(std::make_shared<llm_client::ActiveClientSlot>()), pool_);
  const std::vector<SourceType> types = {SourceType::LocalFile, SourceType::Email};

  // A null client leaves the work to the search's own reranker; the empty request list below shows
  // that the fake server was not asked.
  auto own = search.search_for_services("presupuesto", types, 5, nullptr);
  ASSERT_TRUE(own.ok()) << own.error().full_message();
  EXPECT_EQ(ids(own->results), (Ids{"doc-a", "mail-b"}));
  EXPECT_TRUE(server.requests().empty());

  // The indexes refer to the fused order, 0 for doc-a and 1 for mail-b, so this answer turns the
  // order round. Its scores also replace the fused ones.
  server.respond(testing::FakeOpenAiServer::completion(R"([{"index":1,"score":0.9},{"index":0,"score":0.6}])"));
  auto reranked = search.search_for_services("presupuesto", types, 5, given);
  ASSERT_TRUE(reranked.ok()) << reranked.error().full_message();
  EXPECT_EQ(ids(reranked->results), (Ids{"mail-b", "doc-a"}));
  EXPECT_FLOAT_EQ(reranked->results[0].score, 0.9f);
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string asked = server.last_body()["messages"][1]["content"];
  EXPECT_NE(asked.find("[0] presupuesto presupuesto anual"), std::string::npos) << asked;
  // "reunión" occurs only in page-c's text, and the filter leaves that source out.
  EXPECT_EQ(asked.find("reunión"), std::string::npos) << "a filtered source reached the model";
  ASSERT_EQ(reranked->metadata.stages.size(), 3u);
  EXPECT_EQ(reranked->metadata.stages[2].output_count, 2u);

  // The limit applies after the given client's order.
  server.respond(testing::FakeOpenAiServer::completion(R"([{"index":1,"score":0.9},{"index":0,"score":0.6}])"));
  // A cut to one row before reranking would leave doc-a alone; mail-b can win only if both rows
  // reach the model.
  auto one = search.search_for_services("presupuesto", types, 1, given);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(ids(one->results), Ids{"mail-b"});
}

}  // namespace
}  // namespace velmor::search
