// The Teams message and chat stores on a real database: what an upsert
// writes and keeps, the pending texts, deletes and counts, and the chat
// item's description and metadata.

#include "indexer_v2/teams/chat_storage.h"
#include "indexer_v2/teams/storage.h"
#include "pipeline/embedding_columns.h"
#include "pipeline/synced_items.h"
#include "store/store_test_support.h"

#include <gtest/gtest.h>

namespace velmor::indexer_v2::teams {
namespace {

using pipeline::PendingEmbedding;
using pipeline::StorageError;

// Each test gets its own database file with the full schema, and then the item tables on top, so
// rows written by one test are never seen by another. The asserts in SetUp stop a test before its
// body when the store cannot be opened or prepared.
class TeamsStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = testing::open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    store_ = std::make_shared<store::Store>(std::move(opened).value());
    testing::create_full_schema(*store_);
    ASSERT_TRUE(pipeline::ensure_item_tables(*store_).ok());
  }
  // ASSERT_TRUE returns from this helper only. A failing statement marks the test as failed, but
  // the test body goes on to its next line.
  void run(const std::string& sql) { ASSERT_TRUE(store_->execute(sql).ok()) << sql; }
  // A failed query answers -1, a value that none of the tests expect, so it cannot pass for a real
  // 0 or 1.
  std::int64_t scalar(const std::string& sql) {
    auto n = store_->fetch_scalar<std::int64_t>(sql);
    return n.ok() ? *n : -1;
  }
  // A failed query, an empty result and a value that is not TEXT, NULL included, all answer
  // nullopt, which never equals the expected string.
  std::optional<std::string> text(const std::string& sql) {
    auto rows = store_->fetch_rows(sql, {}, 1);
    if (!rows.ok() || rows->empty() || rows->front().value(0).storage_class() != store::StorageClass::Text)
      return std::nullopt;
    return rows->front().value(0).text();
  }
  // Unwraps a result without ending the test: a failure is recorded and a default T is returned,
  // so T must be default constructible. The error is read only when there is one.
  template <class T>
  static T value(core::Result<T> r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : T{};
  }

  // Builds a chat message whose id serves as both remote id and key, and whose chat is both source
  // and parent. Passing nullopt as the sender gives a message without a name, while leaving it out
  // gives "Ana Ruiz".
  pipeline::TeamsMessageItem message(const std::string& id, const std::string& body,
                                     std::optional<std::string> sender = std::string("Ana Ruiz")) {
    pipeline::TeamsMessageItem m;
    m.remote_id = id;
    m.source_id = "chat-1";
    m.from_user_id = "u-1";
    m.from_user_name = std::move(sender);
    m.body_content = body;
    m.body_preview = "vista";
    m.extract_text = message_text_extractor();
    m.common.key = id;
    m.common.parent = "chat-1";
    m.common.created_at = *core::parse_rfc3339("2026-03-02T10:00:00Z");
    m.common.modified_at = m.common.created_at;
    return m;
  }

  testing::TempDir dir_;
  // Members are destroyed in reverse order, so this reference to the store is released before dir_
  // goes.
  std::shared_ptr<store::Store> store_;
};

TEST_F(TeamsStorageTest, UpsertWritesThenKeepsWhatTheSyncDoesNotOwn) {
  TeamsMessageStorage messages(store_);
  auto first = value(messages.upsert(message("m1", "<p>Hola equipo</p>")));
  EXPECT_TRUE(first.needs_embedding);
  // The text to embed is a sender line, a blank line and the body without its HTML tags.
  EXPECT_EQ(first.content, "From: Ana Ruiz\n\nHola equipo");
  // The timestamp went in with a "Z" suffix and is stored with the offset written out as +00:00.
  EXPECT_EQ(text("SELECT created_date_time FROM teams_messages WHERE id = 'm1'"), "2026-03-02T10:00:00+00:00");
  EXPECT_EQ(scalar("SELECT has_attachments FROM teams_messages WHERE id = 'm1'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM teams_messages WHERE id = 'm1' AND team_id IS NULL"), 1);

  // Plants values that differ from what an upsert of the same message would carry. After the next
  // upsert, each column shows whether it was kept or written: the January date must survive the
  // March one in the item, while needs_embedding must go from 0 back to 1.
  run("UPDATE teams_messages SET has_embeddings = 1, deleted_locally = 1, needs_embedding = 0, "
      "created_date_time = '2026-01-01T00:00:00+00:00' WHERE id = 'm1'");
  // Same text: the embedded mark stays.
  auto again = value(messages.upsert(message("m1", "<p>Hola equipo</p>")));
  EXPECT_EQ(again.local_id, first.local_id);
  EXPECT_EQ(scalar("SELECT has_embeddings FROM teams_messages WHERE id = 'm1'"), 1);
  EXPECT_EQ(scalar("SELECT deleted_locally FROM teams_messages WHERE id = 'm1'"), 1);
  // needs_embedding is set again even though the text did not change and has_embeddings is still
  // 1, so the two columns must not be read as opposites.
  EXPECT_EQ(scalar("SELECT needs_embedding FROM teams_messages WHERE id = 'm1'"), 1);
  EXPECT_EQ(text("SELECT created_date_time FROM teams_messages WHERE id = 'm1'"), "2026-01-01T00:00:00+00:00");
  // An edited text must be embedded again.
  value(messages.upsert(message("m1", "<p>Hola equipo, cambio de sala</p>")));
  EXPECT_EQ(scalar("SELECT has_embeddings FROM teams_messages WHERE id = 'm1'"), 0);
}

TEST_F(TeamsStorageTest, PendingTextsAndWhatStaysOut) {
  TeamsMessageStorage messages(store_);
  // Each row covers one case: "a" has a sender, "b" has none, "c" is a system event, "d" is blank,
  // "e" has a stored text and "f" is already embedded. Only "a" and "b" are expected in the list.
  run("INSERT INTO teams_messages (id, source_type, source_id, created_date_time, body_content, from_user_name, "
      "embedding_content, has_embeddings) VALUES "
      "('a', 'chat', 'c1', '2026-03-01T00:00:00Z', '<p>uno</p>', 'Luis', NULL, 0), "
      "('b', 'chat', 'c1', '2026-03-01T00:00:00Z', '<p>dos</p>', NULL, NULL, 0), "
      "('c', 'chat', 'c1', '2026-03-01T00:00:00Z', '<systemEventMessage/>', 'Luis', NULL, 0), "
      "('d', 'chat', 'c1', '2026-03-01T00:00:00Z', '   ', 'Luis', NULL, 0), "
      "('e', 'chat', 'c1', '2026-03-01T00:00:00Z', '<p>x</p>', 'Luis', 'guardado', 0), "
      "('f', 'chat', 'c1', '2026-03-01T00:00:00Z', '<p>y</p>', 'Luis', 'hecho', 1)");
  // Row "e" would have a text ready to embed, so its absence from the list comes from the local
  // delete.
  run("UPDATE teams_messages SET deleted_locally = 1 WHERE id = 'e'");
  auto pending = value(messages.list_pending_embeddings(10));
  // Keyed by message, so a row listed twice would collapse into one entry here. The size check at
  // the end of the test catches that. A pending row without content would show up as an empty
  // string and break the comparison.
  std::map<std::string, std::string> texts;
  for (const PendingEmbedding& p : pending) texts[p.key] = p.content.value_or("");
  EXPECT_EQ(texts, (std::map<std::string, std::string>{{"a", "From: Luis\n\nuno"}, {"b", "dos"}}));
  // The system event and the blank body stay pending.
  EXPECT_EQ(value(messages.list_pending_embeddings(10)).size(), 2u);
}

TEST_F(TeamsStorageTest, DeletesStatesAndCounts) {
  TeamsMessageStorage messages(store_);
  value(messages.upsert(message("m1", "<p>uno</p>")));
  value(messages.upsert(message("m2", "<p>dos</p>", std::nullopt)));
  value(messages.upsert(message("m3", "<p>tres</p>")));
  // With no sender and no preview left, the title has to fall back to the fixed "Teams Message".
  run("UPDATE teams_messages SET body_preview = NULL WHERE id = 'm2'");
  auto m2 = value(messages.get_by_key("m2"));
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->title, "Teams Message");

  EXPECT_EQ(value(messages.mark_deleted_remote("m1")).key, "m1");
  EXPECT_TRUE(messages.mark_deleted_locally("m3").ok());
  // Of three messages, m1 is marked deleted remotely and m3 locally, which leaves 1. Both rows
  // still exist, so counting with deleted ones gives 3.
  EXPECT_EQ(value(messages.count({})), 1);
  EXPECT_EQ(value(messages.count({.include_deleted = true})), 3);
  // This call has to answer with the entry it marked, so an unknown key is an error, unlike the
  // calls below that return only a status.
  auto missing = messages.mark_deleted_remote("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Content not found: TeamsMessage nope");
  // Operations on a missing key that answer nothing succeed.
  EXPECT_TRUE(messages.set_ignored("nope", true).ok());
  EXPECT_TRUE(messages.restore("nope").ok());
  EXPECT_TRUE(messages.mark_embedded("nope").ok());
  EXPECT_EQ(value(messages.hard_delete("m2")).key, "m2");
  EXPECT_FALSE(value(messages.exists("m2")));
}

TEST_F(TeamsStorageTest, ChatDescriptionAndMetadata) {
  pipeline::TeamsChatItemRecord r;
  r.chat_id = "c1";
  r.chat_type = "oneOnOne";
  r.topic = "Chat con Ana";
  r.member_count = 2;
  r.members_json = R"(["Ana","Luis"])";
  // The topic of a one-on-one chat is left out of the description, although the record has one.
  EXPECT_EQ(chat_description(r), "Type: One-on-one conversation\nMembers: 2\nParticipants: Ana, Luis");
  r.chat_type = "group";
  r.topic = "Proyecto";
  r.member_count = 0;
  r.members_json = "[]";
  // A group chat does show its topic. A member count of 0 and an empty list drop their lines
  // instead of printing empty ones.
  EXPECT_EQ(chat_description(r), "Chat: Proyecto\nType: Group chat");
  // Numbers in the array, an object, and text after the array each lose the participants line,
  // without an error and without touching the other lines.
  for (const char* bad : {"[1,2]", "{\"a\":1}", "[\"Ana\"] extra"}) {
    r.members_json = bad;
    EXPECT_EQ(chat_description(r), "Chat: Proyecto\nType: Group chat") << bad;
  }
  r.chat_type = "unknownKind";
  r.topic = std::nullopt;
  // A type without a friendly name is printed as it stands, and a chat without a topic gets no
  // "Chat:" line.
  EXPECT_EQ(chat_description(r), "Type: unknownKind");

  r.members_json = R"(["Ana"])";
  r.common.created_at = *core::parse_rfc3339("2026-03-02T10:00:00.5Z");
  r.common.modified_at = r.common.created_at;
  TeamsChatItem item(r);
  EXPECT_EQ(item.title(), "Teams Chat");
  const auto meta = item.metadata();
  // The metadata is const, and reading a const JSON object by key requires that key to exist.
  // Absent values must therefore be present as null, not left out.
  EXPECT_TRUE(meta["topic"].is_null());
  EXPECT_TRUE(meta["web_url"].is_null());
  EXPECT_EQ(meta["members_json"], R"(["Ana"])");
  // Half a second is written with three digits, .500, while the whole second in the message test
  // has no fraction at all.
  EXPECT_EQ(meta["created_at"], "2026-03-02T10:00:00.500+00:00");
  EXPECT_EQ(meta.begin().key(), "chat_id");
}

TEST_F(TeamsStorageTest, ChatStoreKeepsTheUsersChoiceAndListsPendingChats) {
  TeamsChatStorage chats(store_);
  // The stored choice 0 and the sync mark 77 are not set on the item below, so both must outlive
  // the upsert while the topic is overwritten.
  run("INSERT INTO teams_chats (id, chat_type, topic, include_in_rag, last_sync) VALUES ('c1', 'group', 'Viejo', 0, 77)");
  pipeline::TeamsChatItemRecord r;
  r.chat_id = "c1";
  r.chat_type = "group";
  r.topic = "Nuevo";
  r.common.key = "c1";
  r.common.parent = "c1";
  value(chats.upsert(TeamsChatItem(r)));
  EXPECT_EQ(scalar("SELECT include_in_rag FROM teams_chats WHERE id = 'c1'"), 0);
  EXPECT_EQ(scalar("SELECT last_sync FROM teams_chats WHERE id = 'c1'"), 77);
  EXPECT_EQ(text("SELECT topic FROM teams_chats WHERE id = 'c1'"), "Nuevo");
  r.chat_id = "c2";
  r.common.key = "c2";
  value(chats.upsert(TeamsChatItem(r)));
  // A chat that was not stored before starts out included, in contrast to c1, which keeps its 0.
  EXPECT_EQ(scalar("SELECT include_in_rag FROM teams_chats WHERE id = 'c2'"), 1);

  // As the sync adds them: no RAG choice yet.
  run("INSERT INTO teams_chats (id, chat_type, topic, embedding_content, include_in_rag) VALUES "
      "('c3', 'group', 'Solo tema', NULL, NULL), ('c4', 'group', NULL, NULL, NULL)");
  std::map<std::string, std::string> texts;
  for (const auto& p : value(chats.list_pending_embeddings(10))) texts[p.key] = p.content.value_or("");
  // c3 has no stored text and a NULL choice, yet it is listed with a short text built from its
  // topic. Only an explicit 0 keeps a chat out for its choice; c4 is absent because it has neither
  // a text nor a topic.
  EXPECT_EQ(texts["c3"], "Teams Chat: Solo tema");
  EXPECT_EQ(texts["c2"], "Chat: Nuevo\nType: Group chat");
  // Indexing a map with [] inserts a missing key, so c4 and c1 are checked with contains() and
  // never indexed before.
  EXPECT_FALSE(texts.contains("c4"));
  // The user switched c1 out of retrieval.
  EXPECT_FALSE(texts.contains("c1"));
}

}  // namespace
}  // namespace velmor::indexer_v2::teams
