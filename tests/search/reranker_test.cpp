// The reranker stage through the real Chat Completions client against a
// fake model server: every answer the model may give and its fall-back.

#include "search/llm_reranker.h"
#include "search/stages.h"

#include "llm_client/api_client.h"
#include "llm_client/azure_client.h"
#include "store/store_test_support.h"
#include "support/fake_llm_servers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmor::search {
namespace {

using testing::FakeHttpResponse;
using testing::FakeOpenAiServer;

// Runs the rerank stage end to end: SetUp puts a client aimed at server_ into slot_, each test
// queues an answer with respond(), and LlmReranker sends its request through that slot. The
// context from fused() is rewritten in place by execute(), then rows() reduces it to what gets
// compared. A bad answer or a failed request must not fail the stage: execute() still returns ok,
// the fused order stays and the log tells why.
class RerankerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    llm_client::ApiClientSettings s;
    s.base_url = server_.base_url();
    slot_->install(std::make_shared<llm_client::AzureLlmClient>("m", std::make_shared<llm_client::ApiClient>(s)));
  }

  // The three rows come in falling score order, so an untouched context equals kFusedOrder. The
  // default limit of 10 is above three, so nothing is cut unless a test passes a smaller one.
  SearchContext fused(std::size_t limit = 10) {
    SearchContext c;
    c.query = "presupuesto";
    c.limit = limit;
    const float scores[] = {1.0f, 0.5f, 0.4f};
    const char* names[] = {"alpha", "beta", "gamma"};
    for (int i = 0; i < 3; ++i) {
      SearchResult r;
      r.content_id = names[i];
      r.content = std::string(names[i]) + " text";
      r.score = scores[i];
      c.results.push_back(r);
    }
    return c;
  }

  static std::vector<std::pair<std::string, float>> rows(const SearchContext& c) {
    std::vector<std::pair<std::string, float>> out;
    for (const SearchResult& r : c.results) out.emplace_back(r.content_id, r.score);
    return out;
  }

  // Declared before slot_, so destroyed after it: the slot lets go of its client while the server
  // still exists.
  FakeOpenAiServer server_;
  std::shared_ptr<llm_client::ActiveClientSlot> slot_ = std::make_shared<llm_client::ActiveClientSlot>();
};

using Rows = std::vector<std::pair<std::string, float>>;
// Characters, not bytes.
std::size_t char_count(const std::string& s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so each character counts once
  // at its lead byte: "é" is C3 A9 and adds 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Must match the ids and scores built in fused(); change the two together.
const Rows kFusedOrder = {{"alpha", 1.0f}, {"beta", 0.5f}, {"gamma", 0.4f}};

TEST_F(RerankerTest, AnswersAndFallBacks) {
  struct Case {
    const char* name;
    FakeHttpResponse answer;
    Rows expected;
    const char* log_line;  // a WARN or ERROR line the case must write, as a prefix
  };
  // An answer picks rows by index, drops those under 0.2 and sorts the rest by score. In the first
  // case beta, at 0.1, vanishes instead of moving to the end, and an index named twice yields its
  // row twice. Index 3 is the first past the last row, 2. The "all 3 results" in the log counts
  // the rows handed in, not the entries of the answer, which are two and one in those cases.
  const std::vector<Case> cases = {
      {"prose around the array",
       FakeOpenAiServer::completion(
           R"(Here you go: [{"index":2,"score":0.9},{"index":0,"score":0.5},{"index":1,"score":0.1}] Thanks)"),
       {{"gamma", 0.9f}, {"alpha", 0.5f}}, nullptr},
      {"code fence and unsorted",
       FakeOpenAiServer::completion("```json\n[{\"index\":1,\"score\":0.3},{\"index\":0,\"score\":0.8}]\n```"),
       {{"alpha", 0.8f}, {"beta", 0.3f}}, nullptr},
      {"index named twice", FakeOpenAiServer::completion(R"([{"index":1,"score":0.8},{"index":1,"score":0.7}])"),
       {{"beta", 0.8f}, {"beta", 0.7f}}, nullptr},
      {"empty array", FakeOpenAiServer::completion("[]"), kFusedOrder,
       "LLM reranker returned empty results, using RRF order"},
      {"only out of range", FakeOpenAiServer::completion(R"([{"index":3,"score":0.9},{"index":7,"score":0.8}])"),
       kFusedOrder, "Reranker filtered all 3 results (threshold 0.2), falling back to RRF order"},
      {"only below threshold", FakeOpenAiServer::completion(R"([{"index":0,"score":0.19}])"), kFusedOrder,
       "Reranker filtered all 3 results (threshold 0.2), falling back to RRF order"},
      {"invalid json", FakeOpenAiServer::completion("I cannot rank these."), kFusedOrder,
       "Failed to parse LLM rerank response, returning empty: Invalid JSON array in rerank response"},
      {"brackets reversed", FakeOpenAiServer::completion(R"(] {"index":0,"score":0.9} [)"), kFusedOrder,
       "Failed to parse LLM rerank response, returning empty: "},
      {"http 500", FakeHttpResponse::text(500, "boom"), kFusedOrder,
       "LLM reranking failed, using RRF order: LLM reranker chat_completion failed"},
  };
  for (const Case& c : cases) {
    server_.respond(c.answer);
    // A new capture for each case, since two cases expect the same line and the count must be
    // exactly one.
    testing::LogCapture log;
    SearchContext context = fused();
    RerankerStage stage(std::make_shared<LlmReranker>(slot_));
    ASSERT_TRUE(stage.execute(context).ok()) << c.name;
    EXPECT_EQ(rows(context), c.expected) << c.name;
    // A null log_line skips the check; it does not assert that nothing was logged.
    if (c.log_line) EXPECT_EQ(log.count_prefix(c.log_line), 1u) << c.name;
  }
}

TEST_F(RerankerTest, RequestCarriesPromptDocumentsAndSettings) {
  server_.respond(FakeOpenAiServer::completion(R"([{"index":0,"score":0.9}])"));
  SearchContext context = fused();
  // The expected prompt keeps 300 characters, which are 301 bytes here, so a plain cut at byte 300
  // would split the "é". "tail" gives way to "...".
  context.results[1].content = std::string(299, 'x') + "é" + "tail";  // "é" begins at byte 299
  // Exactly at the limit: the text goes in whole and without "...", which marks only a real cut.
  context.results[2].content = std::string(300, 'y');
  RerankerStage stage(std::make_shared<LlmReranker>(slot_));
  ASSERT_TRUE(stage.execute(context).ok());
  const nlohmann::json body = server_.last_body();
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], kRerankSystemPrompt);
  // The check above compares with the constant itself and so follows any edit of the prompt; this
  // one fails when its length changes.
  EXPECT_EQ(char_count(kRerankSystemPrompt), 414u);
  EXPECT_EQ(body["messages"][1]["role"], "user");
  EXPECT_EQ(body["messages"][1]["content"], "Query: presupuesto\n\nDocuments:\n[0] alpha text\n[1] " +
                                                std::string(299, 'x') + "é...\n[2] " + std::string(300, 'y') + "\n");
  EXPECT_EQ(body["temperature"], 0.0);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.value("stream", false));
}

TEST_F(RerankerTest, CutToTheLimit) {
  server_.respond(FakeOpenAiServer::completion(R"([{"index":2,"score":0.9},{"index":0,"score":0.5}])"));
  // Gamma starts last yet is the one row left, so the cut must come after the reordering; cutting
  // first would leave only alpha.
  SearchContext context = fused(1);
  RerankerStage stage(std::make_shared<LlmReranker>(slot_));
  ASSERT_TRUE(stage.execute(context).ok());
  EXPECT_EQ(rows(context), (Rows{{"gamma", 0.9f}}));

  SearchContext plain = fused(2);
  // With no reranker the stage still applies the limit, and it sends nothing: the one request
  // counted below is from the first half.
  RerankerStage without_model(nullptr);
  ASSERT_TRUE(without_model.execute(plain).ok());
  EXPECT_EQ(rows(plain), (Rows{{"alpha", 1.0f}, {"beta", 0.5f}}));
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(RerankerTest, EmptySlotKeepsTheFusedOrder) {
  // A slot of its own, because SetUp has already filled slot_.
  auto empty = std::make_shared<llm_client::ActiveClientSlot>();
  testing::LogCapture log;
  SearchContext context = fused();
  RerankerStage stage(std::make_shared<LlmReranker>(empty));
  ASSERT_TRUE(stage.execute(context).ok());
  EXPECT_EQ(rows(context), kFusedOrder);
  EXPECT_EQ(log.count("LLM client not available yet, skipping rerank"), 1u);
  // A missing client ends like an empty answer: the reranker logs its own line and hands back no
  // rows, then the stage logs the fall-back, so both lines appear.
  EXPECT_EQ(log.count("LLM reranker returned empty results, using RRF order"), 1u);
  EXPECT_TRUE(server_.requests().empty());
}

// The limit is in bytes and is never exceeded: 80 bytes would take only the first half of "ñ", so
// the whole character goes and 79 remain. Text shorter than the limit comes back unchanged.
TEST(CutToBoundary, StopsBeforeASplitCharacter) {
  const std::string q = std::string(79, 'a') + "ñb";  // "ñ" spans bytes 79 and 80
  EXPECT_EQ(cut_to_boundary(q, 80), std::string(79, 'a'));
  EXPECT_EQ(cut_to_boundary("short", 80), "short");
}

}  // namespace
}  // namespace velmor::search
