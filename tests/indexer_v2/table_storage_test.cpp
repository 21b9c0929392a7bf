// The six item storages on one table-driven base: what each writes of an
// item, column by column, and the shared operations answering alike.

#include "indexer_v2/email/storage.h"
#include "indexer_v2/onedrive/onedrive_storage.h"
#include "indexer_v2/onenote/onenote_storage.h"
#include "indexer_v2/teams/chat_storage.h"
#include "indexer_v2/teams/storage.h"
#include "pipeline/embedding_columns.h"
#include "pipeline/file_storage.h"
#include "pipeline/synced_items.h"
#include "store/rows/columns.h"
#include "store/rows/mail_rows.h"
#include "store/rows/onedrive_files.h"
#include "store/rows/onenote_rows.h"
#include "store/rows/teams_rows.h"
#include "store/store_test_support.h"
#include "sync_v2/email/email_item.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace velmor::indexer_v2 {
namespace {

using pipeline::ItemStorage;
using pipeline::StorageError;
using pipeline::StoredItem;
using store::Value;

// The parsed value is used without a check, so pass only valid RFC 3339 text.
core::Instant at(const char* text) { return *core::parse_rfc3339(text); }

// Serves the failure messages alone. Text is put in quotes so that the string 'NULL' or '1' can be
// told from a null or an integer.
std::string shown(const Value& v) {
  switch (v.storage_class()) {
    case store::StorageClass::Null:
      return "NULL";
    case store::StorageClass::Integer:
      return std::to_string(v.integer());
    case store::StorageClass::Real:
      return std::to_string(v.real());
    case store::StorageClass::Text:
      return "'" + v.text() + "'";
    case store::StorageClass::Blob:
      return "blob";
  }
  return "?";
}

// Fails the test on an error but does not stop it: the caller goes on with an empty T. Where that
// value is then dereferenced, the tests assert on it first.
template <class T>
T value(core::Result<T> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : T{};
}

// ---- items ------------------------------------------------------------------

pipeline::EmailItemRecord mail(bool edited) {
  // The flag picks the first version of the mail or a changed one. Both have the key m-1, so the
  // second upsert meets the row the first one wrote. The other builders below work the same way.
  pipeline::EmailItemRecord r;
  r.message_id = r.common.key = "m-1";
  r.common.parent = r.folder_id = edited ? "f-archive" : "f-inbox";
  // The same in both versions, even when the mail moves to f-archive. The expected embedding text
  // keeps "Carpeta: Bandeja" after the move, although that folder's row is called Archivo, so the
  // name comes from the item and not from the folders table.
  r.folder_name = "Bandeja";
  // The changed mail claims a later date on purpose: the row must keep its first received_datetime
  // of 2026-03-02.
  r.common.created_at = at(edited ? "2026-04-01T08:00:00Z" : "2026-03-02T10:00:00Z");
  r.subject = edited ? "Presupuesto 2" : "Presupuesto";
  r.from_name = edited ? std::optional<std::string>() : "Lucia Prado";
  r.from_email = edited ? "otro@ejemplo.test" : "lucia@ejemplo.test";
  r.to_recipients = edited ? std::vector<std::string>{"c@ejemplo.test"}
                           : std::vector<std::string>{"a@ejemplo.test", "b@ejemplo.test"};
  // An empty list is stored as an empty string and not as NULL, unlike the optionals that have no
  // value.
  r.cc_recipients = edited ? std::vector<std::string>{} : std::vector<std::string>{"d@ejemplo.test"};
  r.body_content = edited ? "<p>Adios</p>" : "<p>Hola</p>";
  r.body_preview = edited ? "Adios" : "Hola";
  r.web_link = edited ? std::optional<std::string>() : "https://correo.ejemplo.test/m-1";
  // A mail without an importance is stored as "normal", so the update must replace "high" with
  // that default and not with NULL.
  r.importance = edited ? std::optional<std::string>() : "high";
  r.is_read = !edited;
  r.has_attachments = !edited;
  return r;
}

pipeline::TeamsMessageItem message(bool edited) {
  pipeline::TeamsMessageItem m;
  m.remote_id = m.common.key = "ch-1/m-1";
  // Decides the stored source_type: "channel" for the first version, "chat" for the changed one.
  // The changed message also drops its team, whose column must become NULL.
  m.from_channel = !edited;
  m.source_id = m.common.parent = edited ? "chat-2" : "ch-1";
  m.team_id = edited ? std::optional<std::string>() : "team-9";
  m.from_user_id = edited ? "u-2" : "u-1";
  m.from_user_name = edited ? "Berta Gil" : "Ana Ruiz";
  m.body_content = edited ? "<p>Hola otra vez</p>" : "<p>Hola equipo</p>";
  m.body_preview = edited ? "Hola otra vez" : "Hola equipo";
  m.web_url = edited ? std::optional<std::string>() : "https://equipo.ejemplo.test/m-1";
  m.importance = edited ? "urgent" : "normal";
  m.has_attachments = !edited;
  // The item carries the function that turns its body into text. The expected embedding text holds
  // the body without its tags, after a line with the sender: "From: Ana Ruiz", then "Hola equipo".
  m.extract_text = teams::message_text_extractor();
  // In the changed version the creation is later than the modification, so the two columns cannot
  // be mixed up unnoticed: the row must keep 2026-03-02T10:00 as created and take 2026-03-03T09:00
  // as modified.
  m.common.created_at = at(edited ? "2026-05-01T00:00:00Z" : "2026-03-02T10:00:00Z");
  m.common.modified_at = at(edited ? "2026-03-03T09:00:00Z" : "2026-03-02T11:00:00Z");
  return m;
}

pipeline::TeamsChatItemRecord chat(bool edited) {
  pipeline::TeamsChatItemRecord c;
  // A chat is its own parent: the shared cases expect "chat-1" both as the key and as the parent
  // of the stored item.
  c.chat_id = c.common.key = c.common.parent = "chat-1";
  c.chat_type = edited ? "meeting" : "group";
  c.topic = edited ? "Revision" : "Plan de obra";
  c.web_url = edited ? std::optional<std::string>() : "https://equipo.ejemplo.test/chat-1";
  // Differs between the versions only to show that an update leaves the stored creation time
  // alone.
  c.common.created_at = at(edited ? "2026-05-01T00:00:00Z" : "2026-03-01T10:00:00Z");
  c.common.modified_at = at(edited ? "2026-03-04T10:00:00Z" : "2026-03-02T10:00:00Z");
  return c;
}

pipeline::OneNotePageItem page(bool edited) {
  pipeline::OneNotePageItem p;
  p.page_id = p.common.key = "p-1";
  p.notebook_id = edited ? "nb-2" : "nb-1";
  p.section_id = p.common.parent = edited ? "s-2" : "s-1";
  p.page_title = edited ? "Plan 2" : "Plan";
  p.html = edited ? "<p>Adios</p>" : "<p>Hola</p>";
  // The preview goes from a value to none, so the update must clear the column instead of keeping
  // the old "Hola".
  p.content_preview = edited ? std::optional<std::string>() : "Hola";
  p.web_url = edited ? "https://notas.ejemplo.test/p-1b" : "https://notas.ejemplo.test/p-1";
  p.common.created_at = at(edited ? "2026-05-01T00:00:00Z" : "2026-03-01T10:00:00Z");
  p.common.modified_at = at(edited ? "2026-03-04T10:00:00Z" : "2026-03-02T10:00:00Z");
  return p;
}

pipeline::OneDriveFileItem drive_file(bool edited) {
  pipeline::OneDriveFileItem f;
  f.remote_id = f.common.key = "d-1";
  f.name = edited ? "informe-final.pdf" : "informe.pdf";
  f.remote_path = edited ? "/Archivo/informe-final.pdf" : "/Documentos/informe.pdf";
  f.size_bytes = edited ? 4096 : 2048;
  f.mime_type = edited ? std::optional<std::string>() : "application/pdf";
  f.web_url = edited ? "https://disco.ejemplo.test/d-1b" : "https://disco.ejemplo.test/d-1";
  // Both fields get the same words; the text_excerpt column is the one the write case checks.
  f.text = f.text_excerpt = edited ? "Resumen final" : "Resumen";
  f.excerpt_method = edited ? "ocr" : "pdf";
  // Reaches the row as parent_folder_id, but the stored item read back has an empty parent: see
  // the OneDriveFile line of the shared cases.
  f.parent_folder_id = f.common.parent = edited ? "fold-2" : "fold-1";
  f.common.created_at = at("2026-03-01T10:00:00Z");
  f.common.modified_at = at(edited ? "2026-03-04T10:00:00Z" : "2026-03-02T10:00:00Z");
  return f;
}

// A local file as its provider hands it: the columns in the metadata.
class LocalFile final : public pipeline::SyncItem {
 public:
  // The path is the key that the lookups in the files table use. The two times are small fixed
  // values that differ, so created and modified stay distinct.
  explicit LocalFile(std::string path) {
    header_.key = std::move(path);
    header_.parent = "/docs";
    header_.created_at = core::Instant::from_unix(100);
    header_.modified_at = core::Instant::from_unix(200);
  }
  std::string key() const override { return header_.key; }
  pipeline::SourceType source_type() const override { return pipeline::SourceType::LocalFile; }
  std::optional<std::string> content() const override { return "Texto del archivo"; }
  // Hands out a reference to the member, which is valid only while the item lives.
  const pipeline::ItemHeader& header() const override { return header_; }
  // The name given here is the title the shared case expects back from the store.
  nlohmann::json metadata() const override { return {{"name", "nota.txt"}, {"folder", "/docs"}}; }
  std::string title() const override { return "nota.txt"; }
  std::string content_id() const override { return "file:" + header_.key; }

 private:
  pipeline::ItemHeader header_;
};

// Each test gets its own database with the full schema, shared with the storages through store_.
// The tests run several sources one after another on that one store, which works because each
// source in a case table has a table of its own.
class TableStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = testing::open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    store_ = std::make_shared<store::Store>(std::move(opened).value());
    testing::create_full_schema(*store_);
    ASSERT_TRUE(pipeline::ensure_item_tables(*store_).ok());
    // The files table gets its embedding columns in a separate step. The LocalFile case needs
    // them, as it reads has_embeddings straight from that table.
    ASSERT_TRUE(pipeline::ensure_embedding_columns(*store_, pipeline::SourceType::LocalFile).ok());
    // The folders, team, notebooks and sections the items belong to.
    run("INSERT INTO teams_groups (id, display_name) VALUES ('team-9', 'Obras')");
    // Both folders exist from the start, so that the changed mail can move from one to the other.
    // The notebooks and sections come in pairs for the same reason.
    run("INSERT INTO email_folders (id, display_name) VALUES ('f-inbox', 'Bandeja'), ('f-archive', 'Archivo')");
    run("INSERT INTO onenote_notebooks (id, display_name, created_date_time, last_modified_date_time) "
        "VALUES ('nb-1', 'Trabajo', 'x', 'x'), ('nb-2', 'Casa', 'x', 'x')");
    run("INSERT INTO onenote_sections (id, notebook_id, display_name, created_date_time, last_modified_date_time) "
        "VALUES ('s-1', 'nb-1', 'Ideas', 'x', 'x'), ('s-2', 'nb-2', 'Compras', 'x', 'x')");
  }
  // A failed statement ends only this helper, not the test that called it; the SQL in the message
  // tells which one it was.
  void run(const std::string& sql) { ASSERT_TRUE(store_->execute(sql).ok()) << sql; }
  // Reads the first column of a row that must exist. Without a row it answers the text "(no row)",
  // so the caller's comparison fails with a readable value instead of reaching into an empty
  // result.
  Value column(const std::string& sql) {
    auto rows = store_->fetch_rows(sql, {}, 1);
    EXPECT_TRUE(rows.ok() && rows->size() == 1) << sql;
    return rows.ok() && !rows->empty() ? rows->front().value(0) : Value("(no row)");
  }

  // Must stay before store_: members are destroyed in reverse order, so the database closes before
  // its directory is removed.
  testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
};

// ---- every written column ---------------------------------------------------

// A column's value; none: the clock's time, any integer.
using Expected = std::map<std::string, std::optional<Value>>;

// One source's round trip: insert the first version, run the SQL in between, upsert the changed
// version, and compare the row after both writes. The expected maps are keyed by column name, and
// the storage and the items are made by functions because the store exists only once a test runs.
struct WriteCase {
  const char* source;
  const char* table;
  // A condition spliced into the SELECT of each column. It has to match after the update too,
  // which holds because the key is the same in both versions of the item.
  const char* key_where;
  // Taken from the column tables of the store and not typed again here, so a column added there
  // without an expected value makes the test fail.
  std::vector<std::string> record_columns;  // what the row's column table writes
  std::function<std::unique_ptr<ItemStorage>(std::shared_ptr<store::Store>)> storage;
  std::function<std::unique_ptr<pipeline::SyncItem>(bool edited)> item;
  // Run between the two upserts: marks the update must reset or keep.
  const char* between;
  Expected inserted;
  Expected updated;
};

// The SQL between the writes sets marks that the second upsert must treat differently. The update
// keeps include_in_rag at 0 for mails and chats, so a user's exclusion survives a sync, and puts
// "deleted_remote" back to "synced". It clears has_embeddings, except for a chat: there the 1
// stays, while needs_embedding goes back to 1. When changing an upsert, check these rows first.
std::vector<WriteCase> write_cases() {
  // Stands for an SQL NULL the column must hold. It is not the same as std::nullopt in these maps,
  // which means that a value is there but comes from the clock, as with last_sync.
  const Value null;
  return {
      {"email",
       "emails",
       "message_id = 'm-1'",
       store::email_record_columns().names(),
       [](auto db) { return std::make_unique<email::EmailStorage>(db); },
       [](bool edited) { return std::make_unique<sync_v2::email::EmailItem>(mail(edited)); },
       "UPDATE emails SET include_in_rag = 0, has_embeddings = 1, needs_embedding = 0, sync_state = 'deleted_remote'",
       {{"message_id", Value("m-1")},
        {"subject", Value("Presupuesto")},
        {"from_name", Value("Lucia Prado")},
        {"from_email", Value("lucia@ejemplo.test")},
        {"to_recipients", Value("a@ejemplo.test; b@ejemplo.test")},
        {"cc_recipients", Value("d@ejemplo.test")},
        {"body_content", Value("<p>Hola</p>")},
        {"body_preview", Value("Hola")},
        {"received_datetime", Value("2026-03-02T10:00:00+00:00")},
        {"web_link", Value("https://correo.ejemplo.test/m-1")},
        {"importance", Value("high")},
        {"is_read", Value(1)},
        {"has_attachments", Value(1)},
        {"folder_id", Value("f-inbox")},
        {"include_in_rag", Value(1)},
        {"embedding_content", Value("Asunto: Presupuesto\n\nDe: Lucia Prado\n\nPara: a@ejemplo.test, "
                                    "b@ejemplo.test\n\nCarpeta: Bandeja\n\nHola")},
        {"needs_embedding", Value(1)},
        {"has_embeddings", Value(0)},
        {"sync_state", Value("synced")},
        {"last_sync", std::nullopt}},
       {{"message_id", Value("m-1")},
        {"subject", Value("Presupuesto 2")},
        {"from_name", null},
        {"from_email", Value("otro@ejemplo.test")},
        {"to_recipients", Value("c@ejemplo.test")},
        {"cc_recipients", Value("")},
        {"body_content", Value("<p>Adios</p>")},
        {"body_preview", Value("Adios")},
        {"received_datetime", Value("2026-03-02T10:00:00+00:00")},
        {"web_link", null},
        {"importance", Value("normal")},
        {"is_read", Value(0)},
        {"has_attachments", Value(0)},
        {"folder_id", Value("f-archive")},
        {"include_in_rag", Value(0)},
        {"embedding_content",
         Value("Asunto: Presupuesto 2\n\nDe: otro@ejemplo.test\n\nPara: c@ejemplo.test\n\nCarpeta: Bandeja\n\nAdios")},
        {"needs_embedding", Value(1)},
        {"has_embeddings", Value(0)},
        {"sync_state", Value("synced")},
        {"last_sync", std::nullopt}}},
      {"teams message",
       "teams_messages",
       "id = 'ch-1/m-1'",
       store::teams_message_record_columns().names(),
       [](auto db) { return std::make_unique<teams::TeamsMessageStorage>(db); },
       [](bool edited) { return std::make_unique<pipeline::TeamsMessageItem>(message(edited)); },
       "UPDATE teams_messages SET has_embeddings = 1, needs_embedding = 0, sync_state = 'deleted_remote'",
       {{"id", Value("ch-1/m-1")},
        {"source_type", Value("channel")},
        {"source_id", Value("ch-1")},
        {"team_id", Value("team-9")},
        {"from_user_id", Value("u-1")},
        {"from_user_name", Value("Ana Ruiz")},
        {"body_content", Value("<p>Hola equipo</p>")},
        {"body_preview", Value("Hola equipo")},
        {"created_date_time", Value("2026-03-02T10:00:00+00:00")},
        {"last_modified_date_time", Value("2026-03-02T11:00:00+00:00")},
        {"web_url", Value("https://equipo.ejemplo.test/m-1")},
        {"has_attachments", Value(1)},
        {"importance", Value("normal")},
        {"embedding_content", Value("From: Ana Ruiz\n\nHola equipo")},
        {"needs_embedding", Value(1)},
        {"has_embeddings", Value(0)},
        {"sync_state", Value("synced")}},
       {{"id", Value("ch-1/m-1")},
        {"source_type", Value("chat")},
        {"source_id", Value("chat-2")},
        {"team_id", null},
        {"from_user_id", Value("u-2")},
        {"from_user_name", Value("Berta Gil")},
        {"body_content", Value("<p>Hola otra vez</p>")},
        {"body_preview", Value("Hola otra vez")},
        {"created_date_time", Value("2026-03-02T10:00:00+00:00")},
        {"last_modified_date_time", Value("2026-03-03T09:00:00+00:00")},
        {"web_url", null},
        {"has_attachments", Value(0)},
        {"importance", Value("urgent")},
        {"embedding_content", Value("From: Berta Gil\n\nHola otra vez")},
        {"needs_embedding", Value(1)},
        {"has_embeddings", Value(0)},
        {"sync_state", Value("synced")}}},
      {"teams chat",
       "teams_chats",
       "id = 'chat-1'",
       store::teams_chat_record_columns().names(),
       [](auto db) { return std::make_unique<teams::TeamsChatStorage>(db); },
       [](bool edited) { return std::make_unique<teams::TeamsChatItem>(chat(edited)); },
       "UPDATE teams_chats SET include_in_rag = 0, has_embeddings = 1, needs_embedding = 0, "
       "sync_state = 'deleted_remote'",
       {{"id", Value("chat-1")},
        {"chat_type", Value("group")},
        {"topic", Value("Plan de obra")},
        {"web_url", Value("https://equipo.ejemplo.test/chat-1")},
        {"created_date_time", Value("2026-03-01T10:00:00+00:00")},
        {"last_updated_date_time", Value("2026-03-02T10:00:00+00:00")},
        {"include_in_rag", Value(1)},
        {"embedding_content", Value("Chat: Plan de obra\nType: Group chat")},
        {"needs_embedding", Value(1)},
        {"has_embeddings", Value(0)},
        {"sync_state", Value("synced")}},
       {{"id", Value("chat-1")},
        {"chat_type", Value("meeting")},
        {"topic", Value("Revision")},
        {"web_url", null},
        {"created_date_time", Value("2026-03-01T10:00:00+00:00")},
        {"last_updated_date_time", Value("2026-03-04T10:00:00+00:00")},
        {"include_in_rag", Value(0)},
        {"embedding_content", Value("Chat: Revision\nType: Meeting chat")},
        {"needs_embedding", Value(1)},
        {"has_embeddings", Value(1)},
        {"sync_state", Value("synced")}}},
      {"onenote page",
       "onenote_pages",
       "id = 'p-1'",
       store::onenote_page_record_columns().names(),
       [](auto db) { return std::make_unique<onenote::OneNotePageStorage>(db); },
       [](bool edited) { return std::make_unique<pipeline::OneNotePageItem>(page(edited)); },
       "UPDATE onenote_pages SET has_embeddings = 1",
       {{"id", Value("p-1")},
        {"notebook_id", Value("nb-1")},
        {"section_id", Value("s-1")},
        {"title", Value("Plan")},
        {"content", Value("<p>Hola</p>")},
        {"content_preview", Value("Hola")},
        {"created_date_time", Value("2026-03-01T10:00:00+00:00")},
        {"last_modified_date_time", Value("2026-03-02T10:00:00+00:00")},
        {"web_url", Value("https://notas.ejemplo.test/p-1")},
        {"has_embeddings", Value(0)}},
       {{"id", Value("p-1")},
        {"notebook_id", Value("nb-2")},
        {"section_id", Value("s-2")},
        {"title", Value("Plan 2")},
        {"content", Value("<p>Adios</p>")},
        {"content_preview", null},
        {"created_date_time", Value("2026-03-01T10:00:00+00:00")},
        {"last_modified_date_time", Value("2026-03-04T10:00:00+00:00")},
        {"web_url", Value("https://notas.ejemplo.test/p-1b")},
        {"has_embeddings", Value(0)}}},
      {"onedrive file",
       "onedrive_files",
       "remote_id = 'd-1'",
       store::onedrive_file_write_columns().names(),
       [](auto db) { return std::make_unique<onedrive::OneDriveFileStorage>(db); },
       [](bool edited) { return std::make_unique<pipeline::OneDriveFileItem>(drive_file(edited)); },
       "UPDATE onedrive_files SET has_embeddings = 1",
       {{"remote_id", Value("d-1")},
        {"name", Value("informe.pdf")},
        {"remote_path", Value("/Documentos/informe.pdf")},
        {"size_bytes", Value(2048)},
        {"mime_type", Value("application/pdf")},
        {"parent_folder_id", Value("fold-1")},
        {"web_url", Value("https://disco.ejemplo.test/d-1")},
        {"modified_at", Value("2026-03-02T10:00:00+00:00")},
        {"text_excerpt", Value("Resumen")},
        {"excerpt_method", Value("pdf")},
        {"has_embeddings", Value(0)}},
       {{"remote_id", Value("d-1")},
        {"name", Value("informe-final.pdf")},
        {"remote_path", Value("/Archivo/informe-final.pdf")},
        {"size_bytes", Value(4096)},
        {"mime_type", null},
        {"parent_folder_id", Value("fold-2")},
        {"web_url", Value("https://disco.ejemplo.test/d-1b")},
        {"modified_at", Value("2026-03-04T10:00:00+00:00")},
        {"text_excerpt", Value("Resumen final")},
        {"excerpt_method", Value("ocr")},
        {"has_embeddings", Value(0)}}},
  };
}

// Goes through the write cases on one store. A source's columns are first checked for completeness
// and then for their values after each of the two writes.
TEST_F(TableStorageTest, EveryWrittenColumnHoldsTheItemsValueAfterInsertAndUpdate) {
  for (const WriteCase& c : write_cases()) {
    SCOPED_TRACE(c.source);
    // Every column the row's table writes has its expected value here.
    for (const std::string& name : c.record_columns) {
      // The check goes one way: the maps may name more columns than the table writes, but not
      // fewer. EXPECT lets one run list the whole set of missing names.
      EXPECT_TRUE(c.inserted.contains(name)) << name;
      EXPECT_TRUE(c.updated.contains(name)) << name;
    }
    auto storage = c.storage(store_);
    // Reads one column per query, so a failure names the exact column and the step, "insert" or
    // "update".
    const auto check = [&](const Expected& expected, const char* step) {
      for (const auto& [name, want] : expected) {
        const Value got = column(fmt::format("SELECT {} FROM {} WHERE {}", name, c.table, c.key_where));
        // Columns without a fixed value are only checked to hold an integer, since the time of the
        // write is not known in advance.
        if (want)
          EXPECT_EQ(got, *want) << step << " " << name << ": " << shown(got) << ", expected " << shown(*want);
        else
          EXPECT_EQ(got.storage_class(), store::StorageClass::Integer) << step << " " << name << ": " << shown(got);
      }
    };
    // The item is a temporary that lives until the end of this statement, so it is still there
    // while the upsert reads it.
    const auto first = value(storage->upsert(*c.item(false)));
    check(c.inserted, "insert");
    // These updates have no WHERE clause. They touch a single row, as the case has written only
    // one item to its table.
    run(c.between);
    const auto second = value(storage->upsert(*c.item(true)));
    // The same local id shows that the row was updated in place and not deleted and inserted
    // again, which would break whatever refers to it by id.
    EXPECT_EQ(second.local_id, first.local_id);
    check(c.updated, "update");
  }
}

// A typed storage must turn down an item of another source with an error, before anything is
// written.
TEST_F(TableStorageTest, ATypedStorageRefusesAnotherSourcesItem) {
  const LocalFile file("/docs/nota.txt");
  // Filled by a function called on the spot: a braced list would have to copy its elements, and a
  // unique_ptr cannot be copied.
  const std::vector<std::pair<std::unique_ptr<ItemStorage>, const char*>> storages = [&] {
    std::vector<std::pair<std::unique_ptr<ItemStorage>, const char*>> out;
    out.emplace_back(std::make_unique<email::EmailStorage>(store_), "Email");
    out.emplace_back(std::make_unique<teams::TeamsMessageStorage>(store_), "TeamsMessage");
    out.emplace_back(std::make_unique<teams::TeamsChatStorage>(store_), "TeamsChat");
    out.emplace_back(std::make_unique<onenote::OneNotePageStorage>(store_), "OneNotePage");
    out.emplace_back(std::make_unique<onedrive::OneDriveFileStorage>(store_), "OneDriveFile");
    return out;
  }();
  for (const auto& [storage, source] : storages) {
    auto r = storage->upsert(file);
    ASSERT_FALSE(r.ok()) << source;
    // The expected message is built by StorageError itself, so this checks the kind of error and
    // the source name and not a second copy of the wording.
    EXPECT_EQ(r.error().message(),
              StorageError::invalid_content(fmt::format("not a {} item", source)).message());
    // Deleted rows are counted as well, so a refused item may not leave even a tombstone behind.
    EXPECT_EQ(value(storage->count({.include_deleted = true})), 0) << source;
  }
}

// ---- the shared operations --------------------------------------------------

struct SharedCase {
  // Also shown as the trace of a failure, so it has to match the storage's own spelling exactly.
  const char* source;  // as the not-found errors name it
  const char* table;
  // Used with the key to read has_embeddings directly from the table, apart from the storage's own
  // lookups.
  const char* key_column;
  std::function<std::unique_ptr<ItemStorage>(std::shared_ptr<store::Store>)> storage;
  std::function<std::unique_ptr<pipeline::SyncItem>()> item;
  std::string key;
  std::string title;   // the stored item's
  // What the storage reads back, which can differ from the item's header: the OneDrive file has
  // the parent "fold-1" but is expected to come back with an empty one.
  std::string parent;  // the stored item's
  bool tombstones;     // deletes keep the row with a state; else they remove it
  // Whether deleting a missing row is an error. If not, the storage answers with the key or id it
  // was given, so repeating a delete does no harm.
  bool missing_is_error;
  // Not implied by tombstones: a local file marked as deleted remotely still counts as live, so
  // its value is 1, while the mail, message and chat tombstones give 0.
  std::int64_t live_after_remote_delete;  // what count({}) answers then
};

// Three groups come out of the flags. Mails, Teams messages, chats and local files keep a
// tombstone; OneNote pages are removed, and a missing one is an error; OneDrive files are removed
// too, but a missing one is answered without an error.
std::vector<SharedCase> shared_cases() {
  return {
      {"Email", "emails", "message_id", [](auto db) { return std::make_unique<email::EmailStorage>(db); },
       [] { return std::make_unique<sync_v2::email::EmailItem>(mail(false)); }, "m-1", "Presupuesto", "f-inbox", true,
       true, 0},
      {"TeamsMessage", "teams_messages", "id", [](auto db) { return std::make_unique<teams::TeamsMessageStorage>(db); },
       [] { return std::make_unique<pipeline::TeamsMessageItem>(message(false)); }, "ch-1/m-1", "Hola equipo", "ch-1",
       true, true, 0},
      {"TeamsChat", "teams_chats", "id", [](auto db) { return std::make_unique<teams::TeamsChatStorage>(db); },
       [] { return std::make_unique<teams::TeamsChatItem>(chat(false)); }, "chat-1", "Plan de obra", "chat-1", true,
       true, 0},
      {"OneNotePage", "onenote_pages", "id", [](auto db) { return std::make_unique<onenote::OneNotePageStorage>(db); },
       [] { return std::make_unique<pipeline::OneNotePageItem>(page(false)); }, "p-1", "Plan", "s-1", false, true, 0},
      {"OneDriveFile", "onedrive_files", "remote_id",
       [](auto db) { return std::make_unique<onedrive::OneDriveFileStorage>(db); },
       [] { return std::make_unique<pipeline::OneDriveFileItem>(drive_file(false)); }, "d-1", "informe.pdf", "", false,
       false, 0},
      {"LocalFile", "files", "path", [](auto db) { return std::make_unique<pipeline::FileStorage>(db); },
       [] { return std::make_unique<LocalFile>("/docs/nota.txt"); }, "/docs/nota.txt", "nota.txt", "/docs", true, true,
       1},
  };
}

// Compares with EXPECT, so one call reports each field that differs. The lines of a failure point
// here; the caller's trace names the source.
void expect_same(const StoredItem& got, const StoredItem& want) {
  EXPECT_EQ(got.local_id, want.local_id);
  EXPECT_EQ(got.key, want.key);
  EXPECT_EQ(got.parent, want.parent);
  EXPECT_EQ(got.title, want.title);
  EXPECT_EQ(got.content, want.content);
  EXPECT_EQ(got.needs_embedding, want.needs_embedding);
}

// Takes one item of each source through its life: written, looked up, marked, deleted remotely,
// removed, written again, deleted locally and restored. The steps build on each other, so an added
// step must leave the row as the next one expects it.
TEST_F(TableStorageTest, TheSharedOperationsAnswerAlikeForEverySource) {
  for (const SharedCase& c : shared_cases()) {
    SCOPED_TRACE(c.source);
    auto storage = c.storage(store_);
    const auto item = c.item();
    // Kept whole, because its local id is used in the lookups, marks and deletes by id further on.
    const auto written = value(storage->upsert(*item));
    EXPECT_GT(written.local_id, 0);
    EXPECT_EQ(written.key, c.key);
    EXPECT_TRUE(written.needs_embedding);

    // The lookups by key and by id find the same row; a missing one is none.
    const auto by_key = value(storage->get_by_key(c.key));
    // Must stop the test here, as the lines after it dereference the optional.
    ASSERT_TRUE(by_key.has_value());
    EXPECT_EQ(by_key->local_id, written.local_id);
    EXPECT_EQ(by_key->key, c.key);
    EXPECT_EQ(by_key->title, c.title);
    EXPECT_EQ(by_key->parent, c.parent);
    EXPECT_TRUE(by_key->content.has_value());
    EXPECT_TRUE(by_key->needs_embedding);
    const auto by_id = value(storage->get_by_id(written.local_id));
    ASSERT_TRUE(by_id.has_value());
    expect_same(*by_id, *by_key);
    EXPECT_FALSE(value(storage->get_by_key("absent")).has_value());
    // The source has a single row, so an id 100 higher belongs to none. The later delete by id
    // relies on the same number.
    EXPECT_FALSE(value(storage->get_by_id(written.local_id + 100)).has_value());
    EXPECT_TRUE(value(storage->exists(c.key)));
    EXPECT_FALSE(value(storage->exists("absent")));
    EXPECT_EQ(value(storage->count({})), 1);

    // Both embedded marks reach the row.
    EXPECT_TRUE(storage->mark_embedded(c.key).ok());
    // Read from the table itself, so that a mark that answers ok without changing the row is
    // noticed.
    EXPECT_EQ(column(fmt::format("SELECT has_embeddings FROM {} WHERE {} = '{}'", c.table, c.key_column, c.key)),
              Value(1));
    // An error recorded between the two marks must not stop the second one from leaving
    // has_embeddings at 1.
    ASSERT_TRUE(storage->mark_embedding_error(written.local_id, "fallo").ok());
    EXPECT_TRUE(storage->mark_embedded_by_id(written.local_id).ok());
    EXPECT_EQ(column(fmt::format("SELECT has_embeddings FROM {} WHERE {} = '{}'", c.table, c.key_column, c.key)),
              Value(1));

    // A delete of a missing row: not found, or the key it was asked for.
    const auto missing = storage->mark_deleted_remote("absent");
    const auto missing_id = storage->mark_deleted_remote_by_id(written.local_id + 100);
    const auto missing_hard = storage->hard_delete("absent");
    if (c.missing_is_error) {
      // Generic, so it accepts whatever result type the deletes answer with. The error is read
      // only from a failed result; a delete that succeeds gives "(answered)", which then differs
      // from the expected message.
      const auto text = [](const auto& r) {
        return !r.ok() ? r.error().message() : "(answered)";
      };
      EXPECT_EQ(text(missing), StorageError::content_not_found(c.source, "absent").message());
      EXPECT_EQ(text(missing_id),
                StorageError::content_not_found(c.source, std::to_string(written.local_id + 100)).message());
      EXPECT_EQ(text(missing_hard), StorageError::content_not_found(c.source, "absent").message());
    } else {
      EXPECT_EQ(value(missing).key, "absent");
      EXPECT_EQ(value(missing_id).local_id, written.local_id + 100);
      EXPECT_EQ(value(missing_hard).key, "absent");
    }

    // A remote delete answers the row as it was.
    const auto current = value(storage->get_by_key(c.key));
    ASSERT_TRUE(current.has_value());
    // The answer has the row's content even where the delete removes it, so a caller can still use
    // the local id afterwards.
    expect_same(value(storage->mark_deleted_remote(c.key)), *current);
    // A tombstone still counts as existing. For a mail, exists is true, the live count 0 and the
    // count with deleted rows 1; for a OneNote page they are false, 0 and 0.
    EXPECT_EQ(value(storage->exists(c.key)), c.tombstones);
    EXPECT_EQ(value(storage->count({})), c.live_after_remote_delete);
    EXPECT_EQ(value(storage->count({.include_deleted = true})), c.tombstones ? 1 : 0);
    // Only a tombstone leaves something to remove here. The hard delete still answers the same
    // item as before the remote delete, and after it the row is gone for these sources too.
    if (c.tombstones) {
      expect_same(value(storage->hard_delete(c.key)), *current);
      EXPECT_FALSE(value(storage->exists(c.key)));
    }

    // Local deletes and restores leave a tombstone's row, remove any other.
    value(storage->upsert(*item));
    // Works on the row the upsert has just written anew. Unlike the remote delete, a local one
    // takes a local file out of the live count as well, so 0 holds for the six sources.
    EXPECT_TRUE(storage->mark_deleted_locally(c.key).ok());
    EXPECT_EQ(value(storage->count({})), 0);
    // Succeeds even for pages and OneDrive files, whose row the local delete has already removed;
    // for them it brings nothing back.
    EXPECT_TRUE(storage->restore(c.key).ok());
    // Ignoring an item does not take it out of the live count: a restored row gives 1 after this
    // call, and a removed one stays at 0.
    EXPECT_TRUE(storage->set_ignored(c.key, true).ok());
    EXPECT_EQ(value(storage->count({})), c.tombstones ? 1 : 0);
  }
}

}  // namespace
}  // namespace velmor::indexer_v2
