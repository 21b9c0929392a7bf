// The mail item's renderings, the mail store over a real database, and the
// scoring rules of the local vector search with a fixed query vector.

#include "embeddings/embeddings_manager.h"
#include "graph_client/graph_client.h"
#include "embeddings/embedding_processor.h"
#include "core/task_pool.h"
#include "embeddings_v2/unified_schema.h"
#include "indexer_v2/email/storage.h"
#include "search/in_memory_vectors.h"
#include "store/rows/mail_rows.h"
#include "store/store_test_support.h"
#include "sync_v2/email/email_item.h"
#include "sync_v2/email/mail_service.h"
#include "sync_v2/email/provider.h"
#include "support/fake_clock.h"
#include "support/fake_graph.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace {

using velmor::indexer_v2::email::EmailStorage;
using velmor::pipeline::EmailItemRecord;
using velmor::pipeline::StorageError;
using velmor::sync_v2::email::EmailItem;
namespace store = velmor::store;

// A mail with nothing but its ids, folder and time, so each test sets just the fields it is about.
// The message id doubles as the common key. 1700000000 is 2023-11-14T22:13:20Z, which the metadata
// check below expects to read back.
EmailItemRecord record(std::string id) {
  EmailItemRecord r;
  r.message_id = id;
  r.common.key = id;
  r.common.parent = "f-inbox";
  r.folder_id = "f-inbox";
  r.folder_name = "Bandeja de entrada";
  r.common.created_at = velmor::core::Instant::from_unix(1700000000);
  return r;
}

TEST(EmailItem, RendersTitleTextAndMetadata) {
  struct Case {
    const char* name;
    std::optional<std::string> subject, from_name, from_email;
    std::vector<std::string> to;
    std::string body;
    std::string title;
    std::optional<std::string> text;
  };
  // Parts without a value leave no label behind, and the rest are joined by blank lines. A name
  // wins over the address, but an empty name drops the sender line altogether, while a missing
  // name falls back to the address. The body loses its tags and is unescaped twice: "&amp;lt;"
  // becomes "&lt;" and then "<". A line break and a run of spaces with "&nbsp;" each end up as one
  // space.
  const std::vector<Case> cases = {
      {"bare", std::nullopt, std::nullopt, std::nullopt, {}, "", "(Sin asunto)", "Carpeta: Bandeja de entrada"},
      {"name over address", "Hola", "Usuaria Dos", "dos@edu.example", {"uno@edu.example", "tres@example.org"},
       "<p>uno<br>dos</p>", "Hola",
       "Asunto: Hola\n\nDe: Usuaria Dos\n\nPara: uno@edu.example, tres@example.org\n\nCarpeta: Bandeja de entrada"
       "\n\nuno dos"},
      {"empty name gives no sender", "", "", "dos@edu.example", {}, "a &amp;lt; b &nbsp;c", "(Sin asunto)",
       "Carpeta: Bandeja de entrada\n\na < b c"},
      {"address without name", "Re: x", std::nullopt, "dos@edu.example", {}, "", "Re: x",
       "Asunto: Re: x\n\nDe: dos@edu.example\n\nCarpeta: Bandeja de entrada"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmailItemRecord r = record("m-1");
    r.subject = c.subject;
    r.from_name = c.from_name;
    r.from_email = c.from_email;
    r.to_recipients = c.to;
    r.body_content = c.body;
    EmailItem item(r);
    EXPECT_EQ(item.title(), c.title);
    EXPECT_EQ(item.content(), c.text);
  }
  EmailItemRecord r = record("m-2");
  r.to_recipients = {"uno@edu.example", "Usuario Tres <tres@example.org>"};
  const nlohmann::json m = EmailItem(r).metadata();
  // The metadata joins recipients with "; ", while the text above joins them with ", ".
  EXPECT_EQ(m["to_recipients"], "uno@edu.example; Usuario Tres <tres@example.org>");
  // Comes from common.created_at, the one time record() sets, written with a numeric offset and
  // not with "Z".
  EXPECT_EQ(m["received_datetime"], "2023-11-14T22:13:20+00:00");
  EXPECT_TRUE(m["from_name"].is_null());
}

TEST(EmailProvider, ReadsOnlyTheSwitchedOnWellKnownFoldersInsideItsWindow) {
  velmor::config::EmailSyncConfig switches;  // inbox and sent on, drafts and archive off
  // Names are compared with their case, so "Inbox" passes and "inbox" does not. English and
  // Spanish names both count, and a folder outside the well-known set stays off.
  const std::vector<std::pair<const char*, bool>> folders = {
      {"Inbox", true},      {"Bandeja de entrada", true}, {"inbox", false},       {"Sent Items", true},
      {"Borradores", false}, {"Archivo", false},          {"Deleted Items", false}, {"Carpeta 1", false}};
  for (const auto& [name, enabled] : folders)
    EXPECT_EQ(velmor::sync_v2::email::folder_enabled(name, switches), enabled) << name;
  // Turning on this one switch is enough for the folder that was refused above.
  switches.include_archive = true;
  EXPECT_TRUE(velmor::sync_v2::email::folder_enabled("Archivo", switches));
  EXPECT_EQ(velmor::sync_v2::email::folder_key("f-1", "Inbox"), "Email|f-1|Inbox");

  const auto from = velmor::core::parse_rfc3339("2025-03-01T00:00:00Z");
  ASSERT_TRUE(from.ok());
  // The first two arguments can be null because in_window is the one method called here, and it
  // has just the date to judge.
  velmor::sync_v2::email::EmailProvider windowed(nullptr, nullptr, "", *from, switches);
  // The start itself belongs to the window; one second earlier is outside.
  EXPECT_TRUE(windowed.in_window("2025-03-01T00:00:00Z"));
  EXPECT_FALSE(windowed.in_window("2025-02-28T23:59:59Z"));
  // A date that cannot be parsed counts as inside, so such a mail is not dropped for its date.
  EXPECT_TRUE(windowed.in_window("not a date"));
  // Without a start there is no lower bound, and even a mail from 1999 is inside.
  velmor::sync_v2::email::EmailProvider open(nullptr, nullptr, "", std::nullopt, switches);
  EXPECT_TRUE(open.in_window("1999-01-01T00:00:00Z"));
}

TEST(FolderSync, WindowStartsAtHistoryDaysAndClampsWhatDatesCannotHold) {
  const auto now = velmor::core::Instant::from_unix(1735689600);  // 2025-01-01T00:00:00Z
  // Thirty days back from 1 January is 2 December.
  EXPECT_EQ(velmor::sync_v2::email::folder_window_start(30, now), "2024-12-02T00:00:00Z");
  // A negative count is not clamped: minus one day back is one day ahead of now.
  EXPECT_EQ(velmor::sync_v2::email::folder_window_start(-1, now), "2025-01-02T00:00:00Z");
  // The largest 32-bit count is cut to 3650 days, ten years of 365 days. The three leap days in
  // between (2016, 2020 and 2024) are why the result is 4 January and not 1 January.
  EXPECT_EQ(velmor::sync_v2::email::folder_window_start(2147483647, now), "2015-01-04T00:00:00Z");
}

// The folder sync takes "now" from the clock it is given: the window's start
// and the sync time written to the rows. Its mails lie in the clock's past,
// far from the real date.
TEST(FolderSync, ReadsItsWindowAndTimeFromTheGivenClock) {
  velmor::testing::TempDir dir;
  auto opened = velmor::testing::open_store(dir.path() / "velmor.db");
  ASSERT_TRUE(opened.ok()) << opened.error().full_message();
  auto db = std::make_shared<store::Store>(std::move(opened).value());
  velmor::testing::create_full_schema(*db);
  // The folder needs its row beforehand: the last check reads the sync time from it.
  ASSERT_TRUE(db->execute("INSERT INTO email_folders (id, display_name) VALUES ('f-inbox', 'Inbox')").ok());

  velmor::testing::FakeGraph graph;
  graph.accept_token("graph-token");
  const auto message = [](const std::string& id, const std::string& received) {
    return nlohmann::json{{"id", id},
                          {"subject", "Acta " + id},
                          {"from", {{"emailAddress", {{"name", "Usuaria Dos"}, {"address", "dos@edu.example"}}}}},
                          {"receivedDateTime", received},
                          {"body", {{"contentType", "text"}, {"content", "Texto " + id}}}};
  };
  // Newest first; the window of 30 days before 2024-01-01 holds only the first.
  const std::vector<nlohmann::json> mails = {message("m-inside", "2023-12-20T09:00:00Z"),
                                             message("m-before", "2023-11-20T09:00:00Z")};
  // The canned list names both mails, and each can also be fetched by its id. A mail that got past
  // the window by mistake would therefore be stored and counted, and the checks below would see
  // it.
  graph.set_json({"me", "mailFolders", "f-inbox", "messages"}, {{"@odata.count", 2}, {"value", mails}});
  for (const auto& m : mails) graph.set_json({"me", "messages", m["id"].get<std::string>()}, m);

  velmor::testing::FakeClock clock;  // 2024-01-01T00:00:00Z
  velmor::graph_client::StaticTokenProvider tokens("graph-token");
  auto synced = velmor::sync_v2::email::sync_mail_folder(db, tokens, graph.base(), "f-inbox", std::nullopt, clock);
  ASSERT_TRUE(synced.ok()) << synced.error().full_message();
  // The window opens on 2023-12-02, thirty days before the clock's time, so the mail of 20
  // December is in and the one of 20 November is out.
  EXPECT_EQ(*synced, 1u);

  // The fake clock's 2024-01-01T00:00:00Z in Unix seconds. The mail row and the folder row must
  // both carry exactly this, which a sync time read from the system clock would not match.
  constexpr std::int64_t kClockNow = 1704067200;
  auto rows = db->fetch_rows("SELECT message_id, last_sync FROM emails", {});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].value(0).text(), "m-inside");
  EXPECT_EQ((*rows)[0].value(1).integer(), kClockNow);
  auto folder = db->fetch_scalar<std::int64_t>("SELECT last_sync FROM email_folders WHERE id = 'f-inbox'", {});
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(*folder, kClockNow);
}

TEST(FolderSync, TellsAFailureByItsKindInTheUsersWords) {
  using velmor::core::Error;
  using velmor::core::ErrorKind;
  // The words follow the error's kind, origin or HTTP status, not its message: two cases share the
  // message "Failed to fetch messages" and differ by status alone. 401 has words of its own, while
  // 404 is shown by its number. The parse case shows that added context does not hide the kind,
  // and an error with none of these marks gets the general words.
  const std::vector<std::pair<Error, std::string>> cases = {
      {Error("transfer ended", ErrorKind::Timeout), "tiempo agotado"},
      {Error("refused", ErrorKind::Connect), "sin conexión"},
      {Error("reset").from_http_client(), "sin conexión"},
      {Error("Failed to fetch messages").with_http_status(401), "sesión caducada"},
      {Error("expected value", ErrorKind::Parse).context("Failed to parse messages response"), "respuesta dañada"},
      {Error("Failed to fetch messages").with_http_status(404), "el servicio respondió 404"},
      {Error("something else"), "error inesperado"},
  };
  for (const auto& [error, words] : cases) EXPECT_EQ(velmor::sync_v2::email::failure_in_words(error), words) << error.full_message();
}

// Gives each test a database file of its own with the full schema, and a mail storage that shares
// the store with the test. Tests can therefore change rows by SQL behind the storage's back and
// read what it wrote.
class MailStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = velmor::testing::open_store(dir_.path() / "velmor.db");
    // A failure here leaves db_ and storage_ null; GoogleTest then skips the test body, so no test
    // runs into them.
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    db_ = std::make_shared<store::Store>(std::move(opened).value());
    velmor::testing::create_full_schema(*db_);
    storage_ = std::make_unique<EmailStorage>(db_);
  }

  std::int64_t scalar(const std::string& sql) {
    auto n = db_->fetch_scalar<std::int64_t>(sql, {});
    EXPECT_TRUE(n.ok()) << sql;
    // -1 stands for a failed query, a value that none of the flags and row ids compared below can
    // have.
    return n.ok() ? *n : -1;
  }

  // Declared first and so destroyed last: the storage and the store are gone before the folder
  // goes.
  velmor::testing::TempDir dir_;
  std::shared_ptr<store::Store> db_;
  std::unique_ptr<EmailStorage> storage_;
};

TEST_F(MailStoreTest, UpsertKeepsTheRowsOwnColumnsAndReembedsOnlyChangedText) {
  ASSERT_TRUE(db_->execute("INSERT INTO email_folders (id, display_name) VALUES ('f-inbox', 'Inbox')").ok());
  EmailItemRecord r = record("m-1");
  r.subject = "Claustro";
  r.body_content = "Orden del día";
  ASSERT_TRUE(storage_->upsert(EmailItem(r)).ok());
  // Sets by hand what the record does not say. An upsert that rewrote the whole row would lose
  // these values, so they show which columns it leaves alone.
  ASSERT_TRUE(db_->execute("UPDATE emails SET include_in_rag = 0, has_embeddings = 1, received_datetime = 'kept'").ok());
  // The same text keeps the rows; a new text is embedded again.
  ASSERT_TRUE(storage_->upsert(EmailItem(r)).ok());
  EXPECT_EQ(scalar("SELECT has_embeddings FROM emails"), 1);
  // A new body is enough to clear has_embeddings, while the user's include_in_rag = 0 and the
  // received time stay as they were set above.
  r.body_content = "Orden del día cambiado";
  auto outcome = storage_->upsert(EmailItem(r));
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome.value().needs_embedding);
  EXPECT_EQ(scalar("SELECT has_embeddings FROM emails"), 0);
  EXPECT_EQ(scalar("SELECT include_in_rag FROM emails"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM emails WHERE received_datetime = 'kept'"), 1);

  // Not found answers name the source and key; the quiet operations succeed.
  auto missing = storage_->mark_deleted_remote("m-none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), StorageError::content_not_found("Email", "m-none").message());
  // Unlike mark_deleted_remote, these two report success for a key that has no row.
  EXPECT_TRUE(storage_->set_ignored("m-none", true).ok());
  EXPECT_TRUE(storage_->restore("m-none").ok());

  // The row is marked and not removed: the count with false no longer sees it, the count with true
  // still does.
  ASSERT_TRUE(storage_->mark_deleted_remote("m-1").ok());
  EXPECT_EQ(storage_->count({false}).value(), 0);
  EXPECT_EQ(storage_->count({true}).value(), 1);
}

TEST_F(MailStoreTest, PendingListBuildsTextsAndLeavesOutWhatRetrievalMayNotUse) {
  ASSERT_TRUE(db_->execute("INSERT INTO email_folders (id, display_name, include_in_rag) VALUES ('f-on', 'Inbox', 1), "
                           "('f-off', 'Archivo', 0)")
                  .ok());
  // One character over the 3000 that a body may contribute; the row "exact" sits right on the
  // limit.
  const std::string long_body(3001, 'x');
  struct Row {
    const char* id;
    std::optional<std::string> folder;
    std::optional<std::string> subject;
    std::optional<std::string> body;
    int include_in_rag;
  };
  // One row for each rule. "empty" has neither folder, subject nor body, so there is no text to
  // embed. "mail-off" is switched off itself, and "folder-off" is on but lies in a folder that is
  // off; both stay out. The other three are expected in the list.
  const std::vector<Row> rows = {
      {"empty", std::nullopt, "", "", 1},
      {"long", "f-on", std::nullopt, long_body, 1},
      {"exact", "f-on", std::nullopt, std::string(3000, 'y'), 1},
      {"mail-off", "f-on", "Apagado", "texto", 0},
      {"folder-off", "f-off", "Carpeta apagada", "texto", 1},
      {"lines", "f-on", "Aviso", "<p>  uno </p><p></p><p>dos</p>", 1},
  };
  for (const Row& r : rows)
    ASSERT_TRUE(db_->execute("INSERT INTO emails (message_id, folder_id, subject, body_content, received_datetime, "
                             "include_in_rag) VALUES (?, ?, ?, ?, '2025-01-01T00:00:00Z', ?)",
                             {r.id, r.folder, r.subject, r.body, r.include_in_rag})
                    .ok());
  // The limit is above the number of rows, so whatever is missing was left out by a rule.
  auto pending = storage_->list_pending_embeddings(10);
  ASSERT_TRUE(pending.ok());
  std::map<std::string, std::string> texts;
  for (const auto& p : pending.value())
    texts[p.key] = p.content.value_or("");
  EXPECT_EQ(texts.size(), 3u);
  // The cut applies to the body alone: the folder line comes on top of the 3000 characters, and
  // the dots mark that something was cut.
  EXPECT_EQ(texts["long"], "Carpeta: Inbox\n\n" + std::string(3000, 'x') + "...");
  // A body of exactly 3000 characters is kept whole and gets no dots.
  EXPECT_EQ(texts["exact"], "Carpeta: Inbox\n\n" + std::string(3000, 'y'));
  // Paragraphs become lines here, trimmed and with the empty one dropped, whereas EmailItem's text
  // puts the parts of a body on one line.
  EXPECT_EQ(texts["lines"], "Asunto: Aviso\n\nCarpeta: Inbox\n\nuno\ndos");

  // An embedding error leaves a mail with a subject and no text pending.
  const std::int64_t id = scalar("SELECT id FROM emails WHERE message_id = 'lines'");
  // Both marks take the row's numeric id, not the message id.
  EXPECT_TRUE(storage_->mark_embedding_error(id, "model failed").ok());
  auto again = storage_->list_pending_embeddings(10).value();
  EXPECT_EQ(again.size(), 3u);
  // Success takes the mail off the list, leaving "long" and "exact".
  EXPECT_TRUE(storage_->mark_embedded_by_id(id).ok());
  EXPECT_EQ(storage_->list_pending_embeddings(10).value().size(), 2u);
}

// A model that answers one fixed vector for every text.
class FixedModel final : public velmor::embeddings::EmbeddingModel {
 public:
  explicit FixedModel(std::vector<float> v) : v_(std::move(v)) {}
  velmor::core::Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts,
                                                              std::size_t) override {
    // One copy per text, as callers expect the vectors to match the texts in number.
    return std::vector<std::vector<float>>(texts.size(), v_);
  }

 private:
  std::vector<float> v_;
};

TEST_F(MailStoreTest, VectorSearchScoresOverTheCommonLengthWithOneHitPerMail) {
  std::vector<std::unique_ptr<velmor::embeddings::EmbeddingModel>> models;
  // With the query (1, 0) a chunk's score is simply its first number, since the score is a plain
  // dot product.
  models.push_back(std::make_unique<FixedModel>(std::vector<float>{1.0f, 0.0f}));
  velmor::embeddings::EmbeddingsManager manager(std::move(models));
  struct Chunk {
    const char* mail;
    int index;
    std::vector<float> v;
  };
  // "a" scores 0.3 and "b" 0.29999. A cosine would lift "b" to about 0.95, so the case also tells
  // the two measures apart. The first chunk of "c" has a third number beyond the query's length,
  // which is ignored and leaves 0.5; its second chunk has a single number and scores 0.8.
  const std::vector<Chunk> chunks = {{"a", 0, {0.3f, 0.9f}},        {"b", 0, {0.29999f, 0.1f}},
                                     {"c", 0, {0.5f, 0.1f, 7.0f}},   {"c", 1, {0.8f}},
                                     {"d", 0, {0.95f, 0.0f}}};
  for (const char* m : {"a", "b", "c"})
    ASSERT_TRUE(db_->execute("INSERT INTO emails (message_id, subject, received_datetime) VALUES (?, 'S', 'r')", {m}).ok());
  for (const Chunk& c : chunks) {
    // The vector column holds the raw floats, four bytes each. Every chunk gets local_id 1, so a
    // hit can find its mail only through content_id.
    store::Bytes blob(c.v.size() * 4);
    std::memcpy(blob.data(), c.v.data(), blob.size());
    ASSERT_TRUE(db_->execute("INSERT INTO unified_embeddings (content_id, source_type, local_id, chunk_index, "
                             "chunk_text, vector) VALUES (?, 'Email', 1, ?, ?, ?)",
                             {c.mail, c.index, std::string(c.mail) + std::to_string(c.index), blob})
                    .ok());
  }
  const auto ids = [&](std::optional<std::int32_t> limit) {
    std::vector<std::string> out;
    auto hits = velmor::sync_v2::email::email_rag_search(*db_, &manager, "q", limit);
    EXPECT_TRUE(hits.ok());
    if (hits.ok())
      for (const auto& h : *hits) out.push_back(h.message_id + ":" + h.content_preview);
    return out;
  };
  // "d" has no mail row; "b" is below 0.3; exactly 0.3 passes; "c" once, its best chunk.
  EXPECT_EQ(ids(std::nullopt), (std::vector<std::string>{"c:c1", "a:a0"}));
  // A limit of 0 still gives one hit, and a negative limit acts like none.
  EXPECT_EQ(ids(0), (std::vector<std::string>{"c:c1"}));
  EXPECT_EQ(ids(-1), (std::vector<std::string>{"c:c1", "a:a0"}));
  // Without a manager the query cannot be embedded, and the search answers an error instead of an
  // empty list.
  EXPECT_EQ(velmor::sync_v2::email::email_rag_search(*db_, nullptr, "q", 5).error().message(),
            "Embeddings manager not available");
}

// A unit vector at `cosine` to the unit query, away from it along a
// direction of its own (a fixed seed per direction).
std::vector<float> at_cosine(const std::vector<float>& query, float cosine, std::uint32_t direction) {
  // Seeding with the direction makes the vector repeatable: the same query, cosine and direction
  // give the same numbers, which the twins below rely on.
  std::mt19937 rng(direction);
  std::normal_distribution<float> d;
  std::vector<float> u(query.size());
  for (float& f : u) f = d(rng);
  float along = 0, norm = 0;
  for (std::size_t i = 0; i < u.size(); ++i) along += u[i] * query[i];
  for (std::size_t i = 0; i < u.size(); ++i) norm += (u[i] -= along * query[i]) * u[i];
  const float side = std::sqrt(1.0f - cosine * cosine) / std::sqrt(norm);
  std::vector<float> v(query.size());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = cosine * query[i] + side * u[i];
  return v;
}

TEST_F(MailStoreTest, VectorSearchRanksBestChunkPerMailAboveTheFloorTheSameFromStoreAndMemory) {
  using velmor::sync_v2::email::VectorScan;
  ASSERT_TRUE(velmor::embeddings_v2::ensure_unified_schema(*db_).ok());
  // With a zero query and cosine 0 there is nothing to project away, and what remains is the
  // random direction scaled to length 1.
  const std::vector<float> query = at_cosine(std::vector<float>(384, 0.0f), 0.0f, 1) /* any unit vector */;
  struct Chunk {
    const char* mail;
    float cosine;
    std::uint32_t direction;
  };
  // "twin-b" and "twin-a" hold the same vector: equal scores keep the order of the mails' rows.
  // "lost" has no mail row; "below" stays under 0.3; "many" is found by its best chunk.
  const std::vector<std::vector<Chunk>> mails = {
      {{"many", 0.41f, 10}, {"many", 0.82f, 11}, {"many", 0.05f, 12}},
      {{"twin-b", 0.6f, 20}},
      {{"twin-a", 0.6f, 20}},
      {{"lost", 0.95f, 30}},
      {{"below", 0.29f, 40}, {"below", -0.2f, 41}},
      {{"near", 0.31f, 50}},
      {{"top", 0.9f, 60}, {"top", 0.35f, 61}},
  };
  std::int64_t local_id = 1000;
  for (const auto& chunks : mails) {
    const std::string mail = chunks.front().mail;
    // "lost" inserts no row and so carries the local_id left by "twin-a" before it. Its 0.95 would
    // rank first if a matching local_id were enough to make a hit.
    if (mail != "lost") {
      auto row = db_->execute("INSERT INTO emails (message_id, subject, received_datetime, web_link) VALUES "
                              "(?, ?, '2026-01-02T00:00:00Z', ?)",
                              {mail, "Asunto " + mail, "https://mail.example.test/" + mail});
      ASSERT_TRUE(row.ok());
      local_id = row->last_insert_rowid;
    }
    std::vector<velmor::embeddings::EmbeddedChunk> rows;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      velmor::embeddings::EmbeddedChunk c;
      c.chunk_index = i;
      // The number in the text is the chunk's index, so the preview of a hit tells which chunk
      // won.
      c.text = mail + " fragmento " + std::to_string(i);
      c.vector = at_cosine(query, chunks[i].cosine, chunks[i].direction);
      rows.push_back(std::move(c));
    }
    ASSERT_TRUE(
        velmor::embeddings::write_content_chunks(*db_, mail, velmor::embeddings_v2::SourceType::Email, local_id, rows)
            .ok());
  }
  // A filler of other mail far from the query, so the copy is asked for fewer rows than it holds.
  for (int m = 0; m < 40; ++m) {
    std::vector<velmor::embeddings::EmbeddedChunk> rows(3);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      rows[i].chunk_index = i;
      rows[i].text = "relleno";
      // The cosines run from -0.1 to 0.095, all below the 0.3 floor, and each chunk has a
      // direction number of its own (100 to 219). These 120 chunks also have no mail rows, so none
      // of them can become a hit.
      rows[i].vector = at_cosine(query, -0.1f + 0.005f * static_cast<float>(m), 100 + m * 3 + static_cast<std::uint32_t>(i));
    }
    ASSERT_TRUE(velmor::embeddings::write_content_chunks(*db_, "filler-" + std::to_string(m),
                                                         velmor::embeddings_v2::SourceType::Email, 1, rows)
                    .ok());
  }
  // Declared before the copy that is started on it, so it is destroyed after the copy.
  velmor::core::TaskPool pool{velmor::core::TaskPoolOptions{2}};
  auto memory = velmor::search::InMemoryVectors::start(*db_, pool);
  // The runs below expect the copy to answer, so it has to be full before the first of them.
  ASSERT_TRUE(memory->wait_until_filled());

  // Runs the same search with or without the copy and renders each hit as id, preview and score.
  // Three decimals hide the tiny rounding differences two ways of adding up floats may have. The
  // result holds an optional, so both layers are checked before the hits are read.
  const auto run = [&](std::optional<std::int32_t> limit, velmor::search::InMemoryVectors* copy, VectorScan* scan) {
    std::vector<std::string> out;
    auto hits = velmor::sync_v2::email::email_vector_search(*db_, query, limit, copy, scan);
    EXPECT_TRUE(hits.ok() && *hits);
    if (hits.ok() && *hits)
      for (const auto& h : **hits) {
        // Subject and link are built from the id, so a hit joined to another mail's row would show
        // here.
        EXPECT_EQ(h.subject, "Asunto " + h.message_id);
        EXPECT_EQ(h.web_link, "https://mail.example.test/" + h.message_id);
        out.push_back(fmt::format("{}:{}:{:.3f}", h.message_id, h.content_preview, h.score));
      }
    return out;
  };
  // "many" appears once, with chunk 1 at 0.82 and not chunk 0 at 0.41. "twin-b" precedes "twin-a"
  // because its row was inserted first; sorting by name would swap them.
  const std::vector<std::string> all = {"top:top fragmento 0:0.900",       "many:many fragmento 1:0.820",
                                        "twin-b:twin-b fragmento 0:0.600", "twin-a:twin-a fragmento 0:0.600",
                                        "near:near fragmento 0:0.310"};
  // Without a limit or with a negative one all five mails come back, 0 is raised to one, and 500
  // cannot give more than there are.
  const struct {
    std::optional<std::int32_t> limit;
    std::size_t hits;
  } limits[] = {{std::nullopt, 5}, {2, 2}, {0, 1}, {-1, 5}, {3, 3}, {500, 5}};
  for (const auto& l : limits) {
    // 999 marks the case without a limit in the failure trace.
    SCOPED_TRACE(l.limit ? *l.limit : 999);
    // A limit must cut the ranked list from its end, so the expected hits are the first ones of
    // the full list.
    const std::vector<std::string> expected(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(l.hits));
    // Starts as the opposite of what is expected, so a search that did not report its scan would
    // fail the check. The second run starts from Store for the same reason.
    VectorScan scan = VectorScan::Memory;
    EXPECT_EQ(run(l.limit, nullptr, &scan), expected);
    EXPECT_EQ(scan, VectorScan::Store);
    EXPECT_EQ(run(l.limit, memory.get(), &scan), expected);
    EXPECT_EQ(scan, VectorScan::Memory);
  }

  // A mail chunk the copy does not hold (no vector row): the store answers, with it.
  store::Bytes blob(384 * 4);
  const std::vector<float> best = at_cosine(query, 0.99f, 70);
  std::memcpy(blob.data(), best.data(), blob.size());
  ASSERT_TRUE(db_->execute("INSERT INTO emails (message_id, subject, received_datetime, web_link) VALUES "
                           "('solo', 'Asunto solo', 'r', 'https://mail.example.test/solo')")
                  .ok());
  // Written straight into the table and not through write_content_chunks, which is how the chunk
  // comes to be missing from the copy.
  ASSERT_TRUE(db_->execute("INSERT INTO unified_embeddings (content_id, source_type, local_id, chunk_index, chunk_text, "
                           "vector) VALUES ('solo', 'Email', 1, 0, 'solo fragmento 0', ?)",
                           {blob})
                  .ok());
  VectorScan scan = VectorScan::Memory;
  // At 0.99 "solo" beats "top" at 0.9, so an answer from the copy would name the wrong mail for a
  // limit of 1.
  EXPECT_EQ(run(1, memory.get(), &scan), (std::vector<std::string>{"solo:solo fragmento 0:0.990"}));
  EXPECT_EQ(scan, VectorScan::Store);
}

TEST_F(MailStoreTest, ListedMessagesCarryWhetherTheyHaveChunks) {
  ASSERT_TRUE(velmor::embeddings_v2::ensure_unified_schema(*db_).ok());
  velmor::embeddings::EmbeddedChunk c;
  c.text = "texto";
  // The numbers do not matter here: the flag asks whether chunks exist, not how they score.
  c.vector = std::vector<float>(384, 0.05f);
  ASSERT_TRUE(velmor::embeddings::write_content_chunks(*db_, "m-2", velmor::embeddings_v2::SourceType::Email, 1, {c}).ok());
  ASSERT_TRUE(velmor::embeddings::write_content_chunks(*db_, "m-3", velmor::embeddings_v2::SourceType::TeamsMessage, 1, {c}).ok());
  // "m-1" has no chunks, and "m-2" is listed twice to show that a repeated id gets its flag both
  // times.
  std::vector<velmor::microsoft_search::MailMessageSummary> listed(4);
  listed[0].id = "m-1";
  listed[1].id = "m-2";
  listed[2].id = "m-3";  // a Teams message's chunks are not the mail's
  listed[3].id = "m-2";
  std::vector<bool> flags;
  // The summaries keep the order of the list, so the flags can be compared by position.
  for (const auto& j : velmor::sync_v2::email::build_email_summaries(*db_, listed)) flags.push_back(j["has_embeddings"]);
  EXPECT_EQ(flags, (std::vector<bool>{false, true, false, true}));
  // An empty list gives an empty JSON array, not null.
  EXPECT_EQ(velmor::sync_v2::email::build_email_summaries(*db_, {}), velmor::sync_v2::email::ordered_json::array());
}

}  // namespace
