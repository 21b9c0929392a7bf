// The mail service over rows in `emails` and `email_folders`, with the local
// zone fixed for the date windows.

#include "search/email_search.h"
#include "query_vectors.h"

#include "embeddings/embedding_processor.h"
#include "llm_client/api_client.h"
#include "llm_client/azure_client.h"
#include "search/llm_reranker.h"
#include "support/fake_llm_servers.h"
#include "embeddings_v2/unified_schema.h"
#include "store/sqlite/store.h"
#include "store/store_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmor::search {
namespace {

// A unit vector in the plane of the first two dimensions. Against a query of (1, 0) its cosine is
// x / norm: 1 for (1, 0), about 0.71 for (1, 1), about 0.45 for (1, 2). x and y must not both be
// 0, or the division has no usable result.
std::vector<float> direction(float x, float y) {
  std::vector<float> v(embeddings::kEmbeddingDimension, 0.0f);
  const float norm = std::sqrt(x * x + y * y);
  v[0] = x / norm;
  v[1] = y / norm;
  return v;
}

// Gives the same vector for any query text, so closeness depends on the stored chunks alone.
std::shared_ptr<testing::QueryVectors> fixed_query() {
  return std::make_shared<testing::QueryVectors>(
      [](const std::string&) -> core::Result<std::vector<float>> { return direction(1, 0); });
}

// Holds four mails set around one local day, 10 March at UTC-6: m1 comes one second before it, m2
// at its first second, m3 at its last, and m4 at the first second after it.
class EmailSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TZ belongs to the whole process, so the old value is copied before setenv replaces it, and
    // TearDown puts it back. The sign in "Etc/GMT+6" is the POSIX one, where plus means behind
    // UTC.
    if (const char* old = std::getenv("TZ")) saved_tz_ = old;
    ::setenv("TZ", "Etc/GMT+6", 1);  // UTC-6 all year
    ::tzset();
    auto s = testing::open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(s.ok()) << s.error().full_message();
    store_.emplace(std::move(s).value());
    testing::create_full_schema(*store_);
    ASSERT_TRUE(embeddings_v2::ensure_unified_schema(*store_).ok());
    run("INSERT INTO email_folders (id, display_name) VALUES ('inbox', 'Bandeja de entrada')");
    run("INSERT INTO emails (id, message_id, subject, from_name, from_email, to_recipients, cc_recipients, "
        "body_content, body_preview, received_datetime, web_link, folder_id) VALUES "
        "(1, 'm1', 'Oferta', '100%_real', 'p@edu.example', NULL, NULL, NULL, 'oferta', '2024-03-10T05:59:59Z', NULL, NULL),"
        "(2, 'm2', 'Presupuesto marzo', 'Usuaria Uno', 'usuaria.uno@correo.example.org', 'usuario.dos@uno.example.org', NULL, 'Cuerpo del presupuesto', "
        "NULL, '2024-03-10T06:00:00Z', 'https://mail/m2', 'inbox'),"
        "(3, 'm3', 'Reunión', 'Usuario Dos', 'usuario.dos@uno.example.org', 'usuaria.uno@correo.example.org', 'usuario.tres@edu.example', 'Nos vemos', 'Nos vemos', "
        "'2024-03-11T05:59:59Z', NULL, 'inbox'),"
        "(4, 'm4', 'Fuera', 'Usuario Tres', 'usuario.tres@edu.example', NULL, NULL, NULL, NULL, '2024-03-11T06:00:00Z', NULL, NULL)");
  }
  void TearDown() override {
    // A TZ that wasn't set before is removed, since an empty value wouldn't be the same as none.
    if (saved_tz_) ::setenv("TZ", saved_tz_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

  void run(const std::string& sql) {
    auto r = store_->execute(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().full_message();
  }

  static std::vector<std::string> ids(const std::vector<EmailHit>& hits) {
    std::vector<std::string> out;
    for (const EmailHit& h : hits) out.push_back(h.message_id);
    return out;
  }

  testing::TempDir dir_;
  std::optional<store::Store> store_;
  std::optional<std::string> saved_tz_;
};

using Ids = std::vector<std::string>;

// The end bound is the start of the next local day, across a leap day too. A text that isn't a
// real date in the expected form, such as 30 February, is kept as it stands with a plain time
// added and no shift of zone.
TEST_F(EmailSearchTest, DayBoundsInTheLocalZone) {
  EXPECT_EQ(local_day_start_utc("2024-03-10"), "2024-03-10T06:00:00");
  EXPECT_EQ(local_day_end_utc("2024-03-10"), "2024-03-11T06:00:00");
  EXPECT_EQ(local_day_end_utc("2024-02-29"), "2024-03-01T06:00:00");
  EXPECT_EQ(local_day_start_utc("10/03/2024"), "10/03/2024T00:00:00");
  EXPECT_EQ(local_day_end_utc("2024-02-30"), "2024-02-30T23:59:59");
}

// The request's fields are the query, the first day, the last day and the sender. Hits come newest
// first.
TEST_F(EmailSearchTest, SqlWays) {
  struct Case {
    const char* name;
    EmailSearchRequest request;
    Ids expected;
  };
  const std::string day = "2024-03-10";
  // "UNO" finds m2 by its name and m3 by the domain of its address. "dos" finds only m3, though m2
  // has it in a recipient, so recipients don't count. As a wildcard, "%" would match all four
  // mails; taken literally, it matches only "100%_real".
  const std::vector<Case> cases = {
      {"one local day", {std::nullopt, day, day, std::nullopt}, {"m3", "m2"}},
      {"window and sender in name or address", {std::nullopt, day, day, "UNO"}, {"m3", "m2"}},
      {"window and sender", {std::nullopt, day, day, "dos"}, {"m3"}},
      {"window and subject text", {"presupuesto", day, day, std::nullopt}, {"m2"}},
      // Only an end day: all mail up to that day.
      {"end day alone", {std::nullopt, std::nullopt, day, std::nullopt}, {"m3", "m2", "m1"}},
      {"sender alone", {std::nullopt, std::nullopt, std::nullopt, "uno"}, {"m3", "m2"}},
      {"sender percent is literal", {std::nullopt, std::nullopt, std::nullopt, "%"}, {"m1"}},
      {"sender underscore is literal", {std::nullopt, std::nullopt, std::nullopt, "%_"}, {"m1"}},
      {"empty query counts as absent", {"", std::nullopt, std::nullopt, "tres"}, {"m4"}},
  };
  // No hybrid search is given: dates and sender are answered from the tables alone, even along
  // with a query text.
  EmailSearchService service(*store_, nullptr, 20);
  for (const Case& c : cases) {
    auto hits = service.search_emails(c.request);
    ASSERT_TRUE(hits.ok()) << c.name << ": " << hits.error().full_message();
    EXPECT_EQ(ids(*hits), c.expected) << c.name;
    // These ways filter and don't rank, so every hit has the same full score.
    for (const EmailHit& h : *hits) EXPECT_EQ(h.score, 1.0f) << c.name;
  }
}

TEST_F(EmailSearchTest, HitFieldsAndTheLimit) {
  // Five more than the service's limit of 20.
  for (int i = 0; i < 25; ++i)
    run("INSERT INTO emails (message_id, subject, from_name, received_datetime) VALUES ('bulk" + std::to_string(i) +
        "', 's', 'Bulk', '2023-01-01T00:00:00Z')");
  EmailSearchService service(*store_, nullptr, 20);
  auto bulk = service.search_emails({std::nullopt, std::nullopt, std::nullopt, "bulk"});
  ASSERT_TRUE(bulk.ok());
  EXPECT_EQ(bulk->size(), 20u);

  // m3 has this address only as a recipient, so m2 is the one hit.
  auto hits = service.search_emails({std::nullopt, std::nullopt, std::nullopt, "usuaria.uno@"});
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  const EmailHit& h = (*hits)[0];
  EXPECT_EQ(h.email_id, 2);
  EXPECT_EQ(h.content_preview, "Cuerpo del presupuesto");  // no preview: the body's start
  EXPECT_EQ(h.folder_name, "Bandeja de entrada");
  EXPECT_EQ(h.web_link, "https://mail/m2");
  // The hit comes from the mail's row and not from chunks, so it has no chunk count and no
  // snippet.
  EXPECT_EQ(h.chunk_count, 0u);
  EXPECT_FALSE(h.snippet);
}

TEST_F(EmailSearchTest, WithoutHybridSearchTheMeaningWayIsEmpty) {
  testing::LogCapture log;
  EmailSearchService service(*store_, nullptr, 20);
  // With neither a day nor a sender the request falls to the search by meaning, which needs the
  // hybrid search. Its absence is logged and gives an empty result, not an error.
  auto hits = service.search_emails({});
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(hits->empty());
  EXPECT_EQ(log.count("HybridSearch not available, returning empty results"), 1u);
}

// The three messages have one chunk each, at growing angles from the query vector, so the expected
// order is m2, m3, "gone". The last has no row in emails.
TEST_F(EmailSearchTest, MeaningWayGroupsPerMessage) {
  auto chunk = [](const char* text, std::optional<std::string> section, std::vector<float> v, std::size_t index) {
    embeddings::EmbeddedChunk c;
    c.text = text;
    c.section_title = std::move(section);
    c.vector = std::move(v);
    c.chunk_index = index;
    return c;
  };
  ASSERT_TRUE(embeddings::write_content_chunks(*store_, "m2", SourceType::Email, 2,
                                               {chunk("ventas ventas marzo", "Email Body", direction(1, 0), 0)})
                  .ok());
  ASSERT_TRUE(embeddings::write_content_chunks(*store_, "m3", SourceType::Email, 3,
                                               {chunk("reunión de ventas", "Email Body", direction(1, 1), 0)})
                  .ok());
  ASSERT_TRUE(embeddings::write_content_chunks(*store_, "gone", SourceType::Email, 77,
                                               {chunk("pedidos antiguos", "Email Body", direction(1, 2), 0)})
                  .ok());
  // Declared before the search that uses it, so it is destroyed after it.
  core::TaskPool pool(core::TaskPoolOptions{2});
  auto hybrid = std::make_shared<HybridSearch>(*store_, fixed_query(), nullptr, pool);
  EmailSearchService service(*store_, hybrid, 20);

  auto found = service.search("Ventas de marzo");
  ASSERT_TRUE(found.ok()) << found.error().full_message();
  ASSERT_TRUE(found->metadata);
  EXPECT_EQ(ids(found->hits), (Ids{"m2", "m3", "gone"}));
  const EmailHit& first = found->hits[0];
  EXPECT_EQ(first.subject, "Presupuesto marzo");
  EXPECT_EQ(first.chunk_count, 1u);
  EXPECT_EQ(first.snippet, "ventas ventas marzo");
  // The terms are the query's words in lower case, short ones such as "de" included.
  EXPECT_EQ(first.query_terms, (std::vector<std::string>{"ventas", "de", "marzo"}));
  // Its message is gone: the hit stands on the chunk alone.
  EXPECT_EQ(found->hits[2].email_id, 77);
  // With no mail to take a subject from, the chunk's section title stands in, and the id is the
  // one written with the chunk.
  EXPECT_EQ(found->hits[2].subject, "Email Body");

  // m2 fits the query better, but its sender doesn't contain "DOS"; the sender is compared without
  // regard to case here too.
  auto by_sender = service.search_emails({"ventas", std::nullopt, std::nullopt, "DOS"});
  ASSERT_TRUE(by_sender.ok());
  EXPECT_EQ(ids(*by_sender), Ids{"m3"});
}

// Fusion keeps one row per message, so a message comes back more than once
// only when the reranker names its row twice; the hit counts both rows and
// keeps the better one. A message stored in two chunks is still one hit.
TEST_F(EmailSearchTest, MeaningWayCountsEveryRowOfAMessage) {
  auto chunk = [](const char* text, std::vector<float> v, std::size_t index) {
    embeddings::EmbeddedChunk c;
    c.text = text;
    c.section_title = "Email Body";
    c.vector = std::move(v);
    c.chunk_index = index;
    return c;
  };
  ASSERT_TRUE(embeddings::write_content_chunks(*store_, "m2", SourceType::Email, 2,
                                               {chunk("ventas de marzo", direction(1, 0), 0),
                                                chunk("cierre de ventas", direction(1, 0.1f), 1)})
                  .ok());
  ASSERT_TRUE(embeddings::write_content_chunks(*store_, "m3", SourceType::Email, 3,
                                               {chunk("reunión de ventas", direction(1, 1), 0)})
                  .ok());
  testing::FakeOpenAiServer server;
  llm_client::ApiClientSettings settings;
  settings.base_url = server.base_url();
  auto slot = std::make_shared<llm_client::ActiveClientSlot>();
  slot->install(std::make_shared<llm_client::AzureLlmClient>("m", std::make_shared<llm_client::ApiClient>(settings)));
  core::TaskPool pool(core::TaskPoolOptions{2});

  // Without a reranker, m2's two chunks have already been fused into one row, so the count is 1.
  auto plain = std::make_shared<HybridSearch>(*store_, fixed_query(), nullptr, pool);
  auto fused = EmailSearchService(*store_, plain, 20).search("ventas");
  ASSERT_TRUE(fused.ok()) << fused.error().full_message();
  EXPECT_EQ(ids(fused->hits), (Ids{"m2", "m3"}));
  EXPECT_EQ(fused->hits[0].chunk_count, 1u);

  // Names row 0, which is m2, twice and leaves out m3. The two rows become one hit with a count of
  // 2 and the higher score, 0.9, although the lower one comes first; m3 drops out of the result.
  server.respond(testing::FakeOpenAiServer::completion(
      R"([{"index":0,"score":0.5},{"index":0,"score":0.9}])"));
  auto reranked_search =
      std::make_shared<HybridSearch>(*store_, fixed_query(), std::make_shared<LlmReranker>(slot), pool);
  auto reranked = EmailSearchService(*store_, reranked_search, 20).search("ventas");
  ASSERT_TRUE(reranked.ok()) << reranked.error().full_message();
  ASSERT_EQ(ids(reranked->hits), Ids{"m2"});
  EXPECT_EQ(reranked->hits[0].chunk_count, 2u);
  EXPECT_FLOAT_EQ(reranked->hits[0].score, 0.9f);
  EXPECT_EQ(reranked->hits[0].snippet, "ventas de marzo");
}

// The texts follow the order of the ids asked for, and an unknown id is logged and passed over. A
// missing recipient becomes "Unknown", while a missing CC or link leaves its line empty. m1 has no
// body, so its preview is used.
TEST_F(EmailSearchTest, ContentText) {
  testing::LogCapture log;
  EmailSearchService service(*store_, nullptr, 20);
  auto contents = service.get_email_content({2, 999, 3, 1});
  ASSERT_EQ(contents.size(), 3u);
  EXPECT_EQ(contents[0].text,
            "[EMAIL:2|Presupuesto marzo]\nFrom: Usuaria Uno <usuaria.uno@correo.example.org>\nTo: usuario.dos@uno.example.org\n\n"
            "Date: 2024-03-10T06:00:00Z\nhttps://mail/m2\n---\n\nCuerpo del presupuesto");
  EXPECT_EQ(contents[1].text,
            "[EMAIL:3|Reunión]\nFrom: Usuario Dos <usuario.dos@uno.example.org>\nTo: usuaria.uno@correo.example.org\nCC: usuario.tres@edu.example\n"
            "Date: 2024-03-11T05:59:59Z\n\n---\n\nNos vemos");
  EXPECT_EQ(contents[2].text,
            "[EMAIL:1|Oferta]\nFrom: 100%_real <p@edu.example>\nTo: Unknown\n\nDate: 2024-03-10T05:59:59Z\n\n---\n\noferta");
  EXPECT_EQ(log.count("Email not found: 999"), 1u);
}

}  // namespace
}  // namespace velmor::search
