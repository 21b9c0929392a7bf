// The Microsoft 365 sources' items built from rows stored in a real
// database: their common records, titles and the texts that get embedded.

#include "pipeline/embedding_columns.h"
#include "pipeline/synced_items.h"
#include "store/schema.h"
#include "core/text.h"
#include "store/store_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmor::pipeline {
namespace {

using ::testing::StartsWith;

// What the tests compare of any item or record.
struct Summary {
  std::string key;
  // Empty for OneNote pages, whose ids are text; the other sources fill it from an integer rowid
  // or id column.
  std::optional<std::int64_t> local_id;
  std::string parent;
  std::string qualified_parent;
  std::string created;
  std::string modified;
  bool deleted_locally = false;
  bool ignored = false;
  std::string title;                   // "-" for records without item operations
  std::optional<std::string> content;  // the embedded text

  // The defaulted comparison covers every field, so a field added above is compared without
  // further work.
  friend bool operator==(const Summary&, const Summary&) = default;
  // GoogleTest calls this to print both sides when a comparison fails. Unlike the comparison, it
  // has to be extended by hand when a field is added, or two unequal summaries could print alike.
  friend std::ostream& operator<<(std::ostream& os, const Summary& s) {
    return os << s.key << " id=" << (s.local_id ? std::to_string(*s.local_id) : "none") << " parent=" << s.parent
              << " qualified=" << s.qualified_parent << " created=" << s.created << " modified=" << s.modified
              << " deleted=" << s.deleted_locally << " ignored=" << s.ignored << " title=" << s.title
              << " content=" << (s.content ? "\"" + *s.content + "\"" : "none");
  }
};

// Turns the header's instants into RFC 3339 text, so expected values can be written as plain
// strings whatever form the database column had.
Summary summary(const ItemHeader& h, std::string title, std::optional<std::string> content) {
  return {h.key,
          h.local_id,
          h.parent,
          h.qualified_parent,
          core::format_rfc3339(h.created_at),
          core::format_rfc3339(h.modified_at),
          h.deleted_locally,
          h.ignored,
          std::move(title),
          std::move(content)};
}
// For items that offer title() and content(). Chat and mail records have neither, so the test
// passes "-" and no content to the overload above.
Summary summary(const SyncItem& item) { return summary(item.header(), item.title(), item.content()); }

// A stand-in for the Teams body reader: system events hold no text.
std::optional<std::string> body_text(std::string_view html) {
  // Only a body that begins with the tag counts as an event. The result is a missing text rather
  // than an empty one, which is how m3 ends up without content.
  if (html.starts_with("<systemEventMessage")) return std::nullopt;
  // Tags are dropped and runs of blanks folded: "<p>Solo  texto</p>" becomes "Solo texto".
  return onenote_plain_text(html);
}

// Gives each test its own database file, filled with SQL and read back through the rows' own
// decode(), so the tests cover the path from stored column to finished item.
class SyncedItemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(s.ok()) << s.error().full_message();
    store_ = std::make_shared<store::Store>(std::move(s).value());
    // The schema and the item tables must both be in place before the inserts below. A failed
    // ASSERT here is fatal in SetUp, so GoogleTest skips the test body.
    ASSERT_TRUE(store::create_schema(*store_).ok());
    auto tables = ensure_item_tables(*store_);
    ASSERT_TRUE(tables.ok()) << tables.error().full_message();
    // Parent rows that the tests' own rows refer to: team t1 by message m1, folder f1 by mail-b,
    // notebook nb1 and section s1 by all the pages.
    run("INSERT INTO teams_groups (id, display_name) VALUES ('t1', 'Equipo')");
    run("INSERT INTO email_folders (id, display_name) VALUES ('f1', 'Inbox')");
    run("INSERT INTO onenote_notebooks (id, display_name, created_date_time, last_modified_date_time) "
        "VALUES ('nb1', 'Libreta', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
    run("INSERT INTO onenote_sections (id, notebook_id, display_name, created_date_time, last_modified_date_time) "
        "VALUES ('s1', 'nb1', 'Seccion', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
  }

  // A failing ASSERT returns from this helper only. The calling test goes on, so the statement is
  // printed to tell its later failures apart from this cause.
  void run(const std::string& sql) {
    auto r = store_->execute(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().full_message();
  }

  // Runs a query and decodes each row. A row that fails to decode is reported and left out, so the
  // result can be shorter than the table.
  template <class Row>
  std::vector<Row> read(const std::string& sql) {
    std::vector<Row> out;
    auto rows = store_->fetch_rows(sql, {});
    EXPECT_TRUE(rows.ok()) << sql << ": " << (rows.ok() ? "" : rows.error().full_message());
    // ASSERT macros return without a value and cannot be used in a function that returns one,
    // hence the EXPECT followed by an explicit return.
    if (!rows.ok()) return out;
    for (const auto& row : *rows) {
      auto decoded = Row::decode(row);
      EXPECT_TRUE(decoded.ok()) << decoded.error().full_message();
      if (decoded.ok()) out.push_back(std::move(decoded).value());
    }
    return out;
  }

  // Ordering by rowid gives the messages in the order they were inserted, so index 0 is m1, and
  // the rowid is what the summaries show as the local id.
  std::vector<store::TeamsMessageSyncRow> messages() {
    return read<store::TeamsMessageSyncRow>(
        "SELECT rowid, id, source_type, source_id, team_id, from_user_id, from_user_name, body_content, "
        "body_preview, created_date_time, last_modified_date_time, web_url, has_attachments, importance, "
        "deleted_locally, ignored FROM teams_messages ORDER BY rowid");
  }
  std::vector<store::TeamsChatSyncRow> chats() {
    return read<store::TeamsChatSyncRow>(
        "SELECT rowid, id, chat_type, topic, web_url, created_date_time, last_updated_date_time, deleted_locally, "
        "ignored FROM teams_chats ORDER BY rowid");
  }
  std::vector<store::EmailSyncRow> mails() {
    return read<store::EmailSyncRow>(
        "SELECT id, message_id, subject, from_name, from_email, to_recipients, cc_recipients, body_content, "
        "body_preview, received_datetime, web_link, importance, is_read, has_attachments, folder_id, include_in_rag "
        "FROM emails ORDER BY id");
  }
  // Reads from the pages table alone, without joining notebooks or sections. The items therefore
  // get empty notebook and section names although SetUp stores both.
  std::vector<store::OneNotePageSyncRow> pages() {
    return read<store::OneNotePageSyncRow>(
        "SELECT id, notebook_id, section_id, title, content, content_preview, created_date_time, "
        "last_modified_date_time, web_url, has_embeddings FROM onenote_pages ORDER BY id");
  }
  // Uses the store's own sync query instead of SQL written here, so its handling of NULL columns
  // is part of what is tested.
  std::vector<store::OneDriveFile> drive_files() {
    auto rows = store::onedrive_files::sync_rows(*store_);
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().full_message());
    return rows.ok() ? std::move(rows).value() : std::vector<store::OneDriveFile>{};
  }

  // Declared before store_ because members are destroyed in reverse order: the fixture lets go of
  // the store before the folder holding its file.
  testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
};

// The same instants as the "Z" dates in the inserts, in the form format_rfc3339 writes them.
constexpr const char* kMay1 = "2024-05-01T10:00:00+00:00";
constexpr const char* kMay2 = "2024-05-02T08:30:00+00:00";

// Feeds several variants of each source through its builder and collects them in one list, in the
// order Teams messages, chats, mail, pages, drive files.
TEST_F(SyncedItemsTest, StoredRowsBecomeItems) {
  // m1 has no modified date and takes the created one. m2 comes from a meeting, yet its parent is
  // qualified as "Chat:", and with no preview it gets the fallback title. m3 has an empty preview,
  // which stays an empty title. A NULL ignored flag reads as false.
  run("INSERT INTO teams_messages (id, source_type, source_id, team_id, from_user_name, body_content, body_preview, "
      "created_date_time, last_modified_date_time, deleted_locally, ignored) VALUES "
      "('m1', 'channel', 'c1', 't1', 'Ana', '<p>Hola</p>', 'Hola', '2024-05-01T10:00:00Z', NULL, 0, NULL),"
      "('m2', 'meeting', 'x9', NULL, NULL, '<p>Solo  texto</p>', NULL, '2024-05-01T10:00:00Z', "
      "'2024-05-02T08:30:00Z', 0, 0),"
      "('m3', 'chat', 'x9', NULL, 'Ana', '<systemEventMessage/>', '', '2024-05-01T10:00:00Z', 'not a date', 1, 1)");
  // ch1 has no dates and no flags: both dates become the instant passed as now, and both flags
  // become false.
  run("INSERT INTO teams_chats (id, chat_type, created_date_time, last_updated_date_time, deleted_locally, ignored) "
      "VALUES ('ch1', 'group', NULL, NULL, NULL, NULL), ('ch2', 'oneOnOne', '2024-05-01T10:00:00Z', "
      "'2024-05-02T08:30:00Z', 1, 0)");
  // The first mail's 12:00 at +02:00 is 10:00 UTC, so it must equal kMay1. An include_in_rag of 0
  // marks the mail as ignored, while NULL leaves it included.
  run("INSERT INTO emails (id, message_id, to_recipients, cc_recipients, received_datetime, folder_id, "
      "include_in_rag) VALUES (7, 'mail-a', 'a@example.org; b@edu.example;', NULL, '2024-05-01T12:00:00+02:00', NULL, 0),"
      "(8, 'mail-b', NULL, ' c@example.org ', '2024-05-02T08:30:00Z', 'f1', NULL)");
  // p1's empty title gets a placeholder and no "Titulo" line. In p2, "&amp;lt;" must end as "<",
  // which takes two steps: first "&lt;", then "<". p3 has no body, so its text stops after the
  // section label.
  run("INSERT INTO onenote_pages (id, section_id, notebook_id, title, content, created_date_time, "
      "last_modified_date_time) VALUES "
      "('p1', 's1', 'nb1', '', '<p>uno</p><p>dos</p>', '2024-05-01T10:00:00Z', '2024-05-02T08:30:00Z'),"
      "('p2', 's1', 'nb1', 'Plan', '<div>a&amp;lt;b</div>&nbsp;<br/>c&quot;d&#39;e', '2024-05-01T10:00:00Z', "
      "'2024-05-01T10:00:00Z'),"
      "('p3', 's1', 'nb1', 'Vacia', NULL, '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z')");
  // d1 is a PDF without downloaded text and gets no content. The two pictures are described by
  // name and location instead; d3 has no MIME type, so it still counts as a picture but lacks the
  // "Tipo" line.
  run("INSERT INTO onedrive_files (remote_id, name, remote_path, size_bytes, mime_type, parent_folder_id, "
      "modified_at) VALUES ('d1', 'informe.pdf', NULL, NULL, 'application/pdf', NULL, '2024-05-01T10:00:00Z'),"
      "('d2', 'foto.PNG', '/Fotos/foto.PNG', 10, 'image/png', 'fold', '2024-05-02T08:30:00Z'),"
      "('d3', 'icono.svg', '/i.svg', 1, NULL, 'fold', '2024-05-02T08:30:00Z')");

  // A fixed instant in November 2023, different from every date in the rows, so a chat that falls
  // back to it cannot be mistaken for one with a stored date.
  const core::Instant now = core::Instant::from_unix(1700000000);
  const std::string now_text = core::format_rfc3339(now);
  std::vector<Summary> got;
  auto teams = teams_message_items(messages(), body_text);
  ASSERT_TRUE(teams.ok()) << teams.error().full_message();
  for (const auto& i : *teams) got.push_back(summary(*i));
  // Chats and mail come back as plain records without title or content functions, so only their
  // common part is compared.
  for (const auto& c : teams_chat_items(chats(), now)) got.push_back(summary(c.common, "-", std::nullopt));
  auto mail = email_items(mails());
  ASSERT_TRUE(mail.ok()) << mail.error().full_message();
  for (const auto& m : *mail) got.push_back(summary(m.common, "-", std::nullopt));
  auto notes = onenote_page_items(pages());
  ASSERT_TRUE(notes.ok()) << notes.error().full_message();
  for (const auto& p : *notes) got.push_back(summary(*p));
  auto drive = onedrive_file_items(drive_files());
  ASSERT_TRUE(drive.ok()) << drive.error().full_message();
  for (const auto& f : *drive) got.push_back(summary(*f));

  // One line per inserted row, in the order the loops above push them; the values follow the field
  // order of Summary.
  const std::vector<Summary> want = {
      {"m1", 1, "c1", "Channel:c1", kMay1, kMay1, false, false, "Hola", "From: Ana\n\nHola"},
      {"m2", 2, "x9", "Chat:x9", kMay1, kMay2, false, false, "Teams Message", "Solo texto"},
      // An unreadable optional date falls back to the created time.
      {"m3", 3, "x9", "Chat:x9", kMay1, kMay1, true, true, "", std::nullopt},
      {"ch1", 1, "ch1", "ChatMeta:ch1", now_text, now_text, false, false, "-", std::nullopt},
      {"ch2", 2, "ch2", "ChatMeta:ch2", kMay1, kMay2, true, false, "-", std::nullopt},
      {"mail-a", 7, "", "Email:", kMay1, kMay1, false, true, "-", std::nullopt},
      {"mail-b", 8, "f1", "Email:f1", kMay2, kMay2, false, false, "-", std::nullopt},
      {"p1", std::nullopt, "s1", "", kMay1, kMay2, false, false, "(Sin titulo)",
       "Libreta: \n\nSeccion: \n\nuno dos"},
      {"p2", std::nullopt, "s1", "", kMay1, kMay1, false, false, "Plan",
       "Titulo: Plan\n\nLibreta: \n\nSeccion: \n\na<b c\"d'e"},
      {"p3", std::nullopt, "s1", "", kMay1, kMay1, false, false, "Vacia", "Titulo: Vacia\n\nLibreta: \n\nSeccion: "},
      {"d1", 1, "", "OneDrive:", kMay1, kMay1, false, false, "informe.pdf", std::nullopt},
      {"d2", 2, "fold", "OneDrive:/Fotos/foto.PNG", kMay2, kMay2, false, false, "foto.PNG",
       "Archivo: foto.PNG\n\nUbicacion: OneDrive/Fotos/foto.PNG\n\nTipo: image/png"},
      {"d3", 3, "fold", "OneDrive:/i.svg", kMay2, kMay2, false, false, "icono.svg",
       "Archivo: icono.svg\n\nUbicacion: OneDrive/i.svg"},
  };
  // Must stop the test on a mismatch, because the loop indexes got by the size of want.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]);

  // The mail records' recipients: split at ";", trimmed, empty entries kept.
  EXPECT_EQ((*mail)[0].to_recipients, (std::vector<std::string>{"a@example.org", "b@edu.example", ""}));
  // A NULL column gives an empty list, unlike the trailing ";" above, which leaves one empty
  // string at the end.
  EXPECT_TRUE((*mail)[0].cc_recipients.empty());
  EXPECT_EQ((*mail)[1].cc_recipients, std::vector<std::string>{"c@example.org"});
  EXPECT_TRUE((*mail)[1].to_recipients.empty());

  // Metadata carries the row's fields, absent texts as null.
  const nlohmann::json m = (*teams)[0]->metadata();
  EXPECT_EQ(m["source_type"], "channel");
  EXPECT_EQ(m["team_id"], "t1");
  EXPECT_TRUE(m["from_user_id"].is_null());
  // The stored modified date is NULL; the metadata shows the created date that replaced it, not
  // null.
  EXPECT_EQ(m["last_modified_date_time"], kMay1);
  const nlohmann::json d = (*drive)[0]->metadata();
  // Drive files differ from messages here: a NULL path and size arrive as an empty string and
  // zero, not as null.
  EXPECT_EQ(d["remote_path"], "");
  EXPECT_EQ(d["size_bytes"], 0);
  EXPECT_EQ((*notes)[0]->metadata()["notebook_name"], "");

  // Qualified ids: the source's word and the remote id.
  EXPECT_EQ((*teams)[0]->content_id(), "teams_msg:m1");
  EXPECT_EQ((*notes)[1]->content_id(), "note:p2");
  EXPECT_EQ((*drive)[1]->content_id(), "drive:d2");
}

// With the second argument left out, a message has no content even though its row holds a readable
// body and a sender.
TEST_F(SyncedItemsTest, WithoutTheBodyReaderMessagesHaveNoContent) {
  run("INSERT INTO teams_messages (id, source_type, source_id, from_user_name, body_content, created_date_time) "
      "VALUES ('m1', 'chat', 'x', 'Ana', '<p>Hola</p>', '2024-05-01T10:00:00Z')");
  auto items = teams_message_items(messages());
  ASSERT_TRUE(items.ok());
  EXPECT_EQ((*items)[0]->content(), std::nullopt);
}

// The limit applies to the downloaded text alone: the heading lines come on top of it, and the
// "..." is added after the cut.
TEST_F(SyncedItemsTest, DownloadedTextIsCutAtThreeThousandCharacters) {
  run("INSERT INTO onedrive_files (remote_id, name, remote_path, modified_at) "
      "VALUES ('d1', 'notas.pdf', '/n.pdf', '2024-05-01T10:00:00Z')");
  auto files = onedrive_file_items(drive_files());
  ASSERT_TRUE(files.ok());
  // Refers into the item owned by files, so the result has to stay alive while the cases change
  // its text.
  OneDriveFileItem& file = *(*files)[0];
  const std::string head = "Archivo: notas.pdf\n\nUbicacion: OneDrive/n.pdf\n\n";
  struct Case {
    std::string text;
    std::optional<std::string> content;
  };
  std::string exact;
  // Each "é" takes two bytes in UTF-8, so this is 3000 characters in 6000 bytes. A limit counted
  // in bytes would cut it at half the length and fail the first case.
  for (int i = 0; i < 3000; ++i) exact += "é";
  // Exactly 3000 characters pass unchanged; with one more, the extra character gives way to "...".
  // The empty text also shows that a file with a name and a path, but no text, is not embedded.
  const Case cases[] = {
      {exact, head + exact},
      {exact + "x", head + exact + "..."},
      {"", std::nullopt},  // no text and no picture
  };
  for (const Case& c : cases) {
    // One item serves all the cases, so content() has to be worked out from the current text on
    // each call.
    file.text = c.text;
    // The failure message shows the character count rather than thousands of repeated letters.
    EXPECT_EQ(file.content(), c.content) << core::char_count(c.text);
  }
}

// Every source gets a good row and a bad one. The builders must return an error and not a
// shortened list, so a caller cannot take a partial batch for a full one.
TEST_F(SyncedItemsTest, AnUnreadableRequiredDateFailsTheWholeBatch) {
  run("INSERT INTO teams_messages (id, source_type, source_id, created_date_time) VALUES "
      "('ok', 'chat', 'x', '2024-05-01T10:00:00Z'), ('bad', 'chat', 'x', 'yesterday')");
  // An empty string is as unreadable as a wrong date. It does not count as a missing value.
  run("INSERT INTO emails (message_id, received_datetime) VALUES ('ok', '2024-05-01T10:00:00Z'), ('bad', '')");
  // Month 13 sits in the modified date. Pages require that field, while a Teams message with a bad
  // modified date falls back to its created date.
  run("INSERT INTO onenote_pages (id, section_id, notebook_id, title, created_date_time, last_modified_date_time) "
      "VALUES ('a', 's1', 'nb1', 't', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z'), "
      "('b', 's1', 'nb1', 't', '2024-05-01T10:00:00Z', '2024-13-01T10:00:00Z')");
  run("INSERT INTO onedrive_files (remote_id, name, modified_at) VALUES "
      "('a', 'a.txt', '2024-05-01T10:00:00Z'), ('b', 'b.txt', '1 May 2024')");

  struct Case {
    const char* source;
    core::Status outcome;
    const char* prefix;
  };
  // The four builders return results of different types; this reduces each to a plain status so
  // that they fit in one table.
  auto status = [](const auto& r) -> core::Status {
    if (!r.ok()) return r.error();
    return core::ok();
  };
  const Case cases[] = {
      {"teams", status(teams_message_items(messages())), "parse error: invalid created_date_time: "},
      {"mail", status(email_items(mails())), "parse error: invalid received_datetime: "},
      {"onenote", status(onenote_page_items(pages())), "parse error: invalid last_modified_date_time: "},
      {"onedrive", status(onedrive_file_items(drive_files())), "parse error: invalid modified_at: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // Fatal, because the lines below read the error, which exists only when the call failed.
    ASSERT_FALSE(c.outcome.ok());
    EXPECT_THAT(c.outcome.error().message(), StartsWith(c.prefix));
    EXPECT_GT(c.outcome.error().message().size(), std::string(c.prefix).size());  // the parser's reason follows
    EXPECT_EQ(c.outcome.error().kind(), core::ErrorKind::Parse);
  }
}

// Covers loosely typed input: an entry is skipped for lack of a text id, but a wrong type in
// another field costs only that field.
TEST(GraphMailMessages, ReadsTheMessagesThatHaveAnId) {
  const auto list = nlohmann::json::parse(R"([
    {"id": "1", "subject": "Hola", "from": {"emailAddress": {"name": "Ana", "address": "ana@example.org"}},
     "toRecipients": [{"emailAddress": {"address": "b@example.org"}}, {"emailAddress": {"name": "Sin"}}, 5],
     "bodyPreview": "vista", "receivedDateTime": "2024-05-01T10:00:00Z", "hasAttachments": true,
     "importance": "high", "isRead": false, "webLink": "https://l", "conversationId": "c"},
    {"subject": "sin id"},
    {"id": 3},
    {"id": "2", "subject": 7, "hasAttachments": "true", "from": "Ana"}
  ])");
  auto messages = read_graph_mail_messages(list);
  // Four entries go in and two come out: the one without an id and the one whose id is the number
  // 3 are dropped. The check guards the indexing below.
  ASSERT_EQ(messages.size(), 2u);
  const GraphMailMessage& a = messages[0];
  EXPECT_EQ(a.id, "1");
  EXPECT_EQ(a.subject, "Hola");
  EXPECT_EQ(a.from_name, "Ana");
  EXPECT_EQ(a.from_address, "ana@example.org");
  // Of the three recipients only the first has an address; the one with just a name and the bare
  // number 5 are passed over.
  EXPECT_EQ(a.to_addresses, std::vector<std::string>{"b@example.org"});
  EXPECT_EQ(a.body_preview, "vista");
  EXPECT_EQ(a.received_date_time, "2024-05-01T10:00:00Z");
  EXPECT_TRUE(a.has_attachments);
  EXPECT_EQ(a.importance, "high");
  EXPECT_EQ(a.is_read, false);
  EXPECT_EQ(a.web_link, "https://l");
  EXPECT_EQ(a.conversation_id, "c");
  const GraphMailMessage& b = messages[1];
  EXPECT_EQ(b.id, "2");
  // The number 7 is not converted to text; the subject counts as absent.
  EXPECT_EQ(b.subject, std::nullopt);
  // The string "true" is not a JSON boolean, so the flag keeps false. is_read is optional and can
  // show the missing value as such.
  EXPECT_FALSE(b.has_attachments);
  EXPECT_EQ(b.is_read, std::nullopt);
  EXPECT_EQ(b.from_name, std::nullopt);
  // Anything but an array has no messages to read; an object gives an empty list rather than an
  // exception.
  EXPECT_TRUE(read_graph_mail_messages(nlohmann::json::object()).empty());
}

}  // namespace
}  // namespace velmor::pipeline
