// The Teams Graph records as Graph lists them, and the Teams provider's
// discovery and download against the fake Graph on a real database.

#include "graph_client/graph_response.h"
#include "graph_client/teams_records.h"
#include "pipeline/embedding_columns.h"
#include "store/store_test_support.h"
#include "support/fake_graph.h"
#include "sync_v2/teams/provider.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

namespace gc = velmor::graph_client;
using nlohmann::json;
using velmor::pipeline::DiscoveredItem;
using velmor::testing::FakeGraph;
using velmor::testing::FakeHttpResponse;
using velmor::testing::graph_path;

// Puts one record into the list envelope that Graph answers with and reads the whole envelope, so
// a record that breaks a rule of T makes the whole read fail. It only says whether the reading
// worked, not why it failed.
template <class T>
bool reads(const std::string& item) {
  return velmor::core::json::from_text<gc::GraphResponse<T>>(R"({"value":[)" + item + "]}").ok();
}

// Sets which fields a record must have. Refusing one record refuses the page that holds it, so
// making a field required in a record type can cost every other record on the page.
TEST(TeamsRecords, ReadingRules) {
  EXPECT_FALSE(reads<gc::Chat>(R"({"id":"c"})"));
  // A chat type is required, but its value is open: one the reader does not know must not fail the
  // page.
  EXPECT_TRUE(reads<gc::Chat>(R"({"id":"c","chatType":"unknownFutureValue"})"));
  // The body must be there, and in the next case its content too; a content type alone is not
  // enough.
  EXPECT_FALSE(reads<gc::TeamsMessage>(R"({"id":"m","createdDateTime":"x"})"));
  EXPECT_FALSE(reads<gc::TeamsMessage>(R"({"id":"m","createdDateTime":"x","body":{"contentType":"html"}})"));
  // No field of a member is required, so even an empty object reads.
  EXPECT_TRUE(reads<gc::ChatMember>(R"({})"));
  EXPECT_FALSE(reads<gc::Team>(R"({"id":"t"})"));

  // Three senders and three attachment lists: null, present but hollow (a null user, an empty
  // list), and filled. Each must read without failing the page.
  auto page = velmor::core::json::from_text<gc::GraphResponse<gc::TeamsMessage>>(
      R"({"value":[
        {"id":"a","createdDateTime":"x","body":{"contentType":"html","content":""},"from":null,"attachments":null},
        {"id":"b","createdDateTime":"x","body":{"contentType":"html","content":""},"from":{"user":null},"attachments":[]},
        {"id":"c","createdDateTime":"x","body":{"contentType":"html","content":""},
         "from":{"user":{"id":"u","displayName":"Ana"}},"attachments":[{"id":"f","name":"plan.docx"}]}]})");
  ASSERT_TRUE(page.ok()) << page.error().message();
  const auto& v = page->value;
  EXPECT_FALSE(v[0].from);
  EXPECT_FALSE(v[0].attachments);
  // The sender object exists although its user is null, so code that wants a name has to check
  // both levels. In the same way an empty attachment list stays present and differs from null.
  ASSERT_TRUE(v[1].from);
  EXPECT_FALSE(v[1].from->user);
  ASSERT_TRUE(v[1].attachments);
  EXPECT_TRUE(v[1].attachments->empty());
  EXPECT_EQ(v[2].from->user->display_name, "Ana");
  EXPECT_EQ((*v[2].attachments)[0].name, "plan.docx");
}

// Builds a message as Graph lists it. The two times are separate arguments because the tests set
// them apart: discovery looks at the modified time, the download window at the created one.
json msg(const std::string& id, const std::string& created, const std::string& modified,
         const std::string& html = "<p>hola</p>") {
  return {{"id", id},
          {"body", {{"contentType", "html"}, {"content", html}}},
          {"createdDateTime", created},
          {"lastModifiedDateTime", modified},
          {"from", {{"user", {{"id", "u1"}, {"displayName", "Ana"}}}}}};
}

class TeamsProviderTest : public ::testing::Test {
 protected:
  // The store has to be open before the schema and the item tables are made in it. The accepted
  // token must be the same text that provider() gives its client.
  void SetUp() override {
    auto opened = velmor::testing::open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    store_ = std::make_shared<velmor::store::Store>(std::move(opened).value());
    velmor::testing::create_full_schema(*store_);
    ASSERT_TRUE(velmor::pipeline::ensure_item_tables(*store_).ok());
    graph_.accept_token("graph-token");
  }
  // Each call makes a new provider on the shared store, so it sees the rows a test inserted with
  // run(). With no cutoff there is no time window.
  velmor::sync_v2::teams::TeamsProvider provider(std::optional<velmor::core::Instant> cutoff = std::nullopt,
                                                 velmor::sync_v2::teams::TeamsSwitches s = {}) {
    return velmor::sync_v2::teams::TeamsProvider(gc::GraphClient::from_token("graph-token", graph_.base()), store_,
                                                 cutoff, s);
  }
  // A failed ASSERT returns only from this helper; the calling test goes on after it.
  void run(const std::string& sql) { ASSERT_TRUE(store_->execute(sql).ok()) << sql; }
  // Keeps the order of the items, so comparing with a vector checks the order as well.
  static std::vector<std::string> keys(const std::vector<DiscoveredItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.key);
    return out;
  }

  // Declared before the store: members are destroyed in reverse order, so the fixture lets go of
  // the database before the directory that holds its file.
  velmor::testing::TempDir dir_;
  std::shared_ptr<velmor::store::Store> store_;
  FakeGraph graph_;
};

TEST_F(TeamsProviderTest, DiscoveryClassifiesAgainstTheStoredRows) {
  graph_.set_collection(graph_path("/me/chats"),
                        {{{"id", "chat-without-topic"}, {"chatType", "group"},
                          {"lastUpdatedDateTime", "2026-03-01T10:00:00Z"}},
                         {{"id", "broken"}, {"chatType", "group"}}});
  graph_.set_collection(graph_path("/me/chats/chat-without-topic/members"), {});
  graph_.set_collection(graph_path("/me/chats/broken/members"), {});
  // One message for each outcome, matched with the rows inserted below. The system event is
  // expected in no list and is not counted as unchanged either.
  graph_.set_collection(graph_path("/me/chats/chat-without-topic/messages"),
                        {msg("new", "2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z"),
                         msg("same", "2026-03-01T09:00:00Z", "2026-03-01T09:00:00Z"),
                         msg("edited", "2026-03-01T09:00:00Z", "2026-03-01T11:00:00Z"),
                         msg("hidden", "2026-03-01T09:00:00Z", "2026-03-01T11:00:00Z"),
                         msg("bad-stored", "2026-03-01T09:00:00Z", "2026-03-01T11:00:00Z"),
                         msg("event", "2026-03-01T09:00:00Z", "2026-03-01T09:00:00Z", "<systemEventMessage/>")});
  // Only the messages of this chat fail; the chat itself is still listed.
  graph_.fail_path("GET", graph_path("/me/chats/broken/messages"), FakeGraph::server_error(), 5);
  graph_.set_collection(graph_path("/me/joinedTeams"), {{{"id", "T"}, {"displayName", "Ingenieria"}}});
  graph_.fail_path("GET", graph_path("/teams/T/channels"), FakeGraph::server_error(), 5);
  // A stored id is the conversation id, a slash and the message id. The "hidden" row differs from
  // "edited" only in deleted_locally, so that flag alone decides between their outcomes.
  run("INSERT INTO teams_messages (id, source_type, source_id, created_date_time, last_modified_date_time, "
      "deleted_locally) VALUES "
      "('chat-without-topic/same', 'chat', 'chat-without-topic', '2026-03-01T09:00:00Z', '2026-03-01T09:00:00Z', 0), "
      "('chat-without-topic/edited', 'chat', 'chat-without-topic', '2026-03-01T09:00:00Z', '2026-03-01T09:00:00Z', 0), "
      "('chat-without-topic/hidden', 'chat', 'chat-without-topic', '2026-03-01T09:00:00Z', '2026-03-01T09:00:00Z', 1), "
      "('chat-without-topic/bad-stored', 'chat', 'chat-without-topic', 'yesterday', NULL, 0), "
      // The same message id in another conversation is another message.
      "('other-chat/new', 'chat', 'other-chat', '2026-03-01T09:00:00Z', '2026-03-01T09:00:00Z', 0)");

  auto p = provider();
  auto found = p.discover({}, velmor::core::CancellationToken::none());
  ASSERT_TRUE(found.ok()) << found.error().message();
  // A chat's own item comes before its messages, and "broken" is still reported although its
  // messages could not be read.
  EXPECT_EQ(keys(found->new_items), (std::vector<std::string>{"chat-without-topic", "chat-without-topic/new", "broken"}));
  EXPECT_EQ(found->new_items[0].ref_text, "ChatMeta:chat-without-topic");
  EXPECT_EQ(found->new_items[1].ref_text, "Chat|chat-without-topic");
  // The chat has no topic, so its id serves as the label.
  EXPECT_EQ(found->new_items[1].label_text, "chat-without-topic");
  EXPECT_EQ(keys(found->modified_items), std::vector<std::string>{"chat-without-topic/edited"});
  ASSERT_EQ(found->modified_items.size(), 1u);
  EXPECT_TRUE(found->modified_items[0].local_id.has_value());
  // The service's time, 11:00, is later than the stored 09:00, as for "edited", but a message
  // deleted locally must not come back as modified.
  EXPECT_EQ(keys(found->kept_items), std::vector<std::string>{"chat-without-topic/hidden"});
  // "same", and "bad-stored" whose stored time cannot be compared.
  EXPECT_EQ(found->unchanged_count, 2u);
  // A conversation or team that cannot be read is named here, while discovery as a whole still
  // succeeds.
  ASSERT_EQ(found->skipped.size(), 2u);
  EXPECT_TRUE(found->skipped[0].starts_with("Chat:broken")) << found->skipped[0];
  EXPECT_TRUE(found->skipped[1].starts_with("Team:Ingenieria")) << found->skipped[1];
  // Without a window the chat request carries only $top.
  for (const auto& r : graph_.requests())
    if (r.segments.size() == 4 && r.segments[3] == "messages") {
      EXPECT_FALSE(r.query.contains("$filter"));
    }
}

TEST_F(TeamsProviderTest, DownloadConvertsWhatDiscoveryReportedAndCountsFailures) {
  graph_.set_collection(graph_path("/me/chats"), {{{"id", "0123456789abcdefghijKLMN"}, {"chatType", "group"}}});
  // "not-asked" is listed by the service but is not among the items below, so it must not come out
  // of the download.
  graph_.set_collection(graph_path("/me/chats/0123456789abcdefghijKLMN/messages"),
                        {msg("a", "2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z"),
                         msg("unparsable", "not a time", "2026-03-01T10:00:00Z"),
                         msg("b", "2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z", std::string(150, 'x') + " " + std::string(60, 'y')),
                         msg("not-asked", "2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z")});
  // "old" was created before the cutoff of 1 February and modified after it. It is left out, so
  // the window goes by the created time.
  graph_.set_collection(graph_path("/teams/T/channels/ch/messages"),
                        {msg("old", "2026-01-01T10:00:00Z", "2026-03-01T10:00:00Z"),
                         msg("c", "2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z")});
  const std::string chat = "0123456789abcdefghijKLMN";
  std::vector<DiscoveredItem> items;
  // Builds the items by hand in the form discovery reports, so download is tested without a
  // discovery run.
  auto add = [&](std::string key, std::string label, std::string ref) {
    DiscoveredItem d;
    d.key = std::move(key);
    d.label_text = std::move(label);
    d.ref_text = std::move(ref);
    items.push_back(std::move(d));
  };
  add(chat, chat, "ChatMeta:" + chat);
  for (const char* id : {"a", "unparsable", "b"}) add(chat + "/" + id, chat, "Chat|" + chat);
  // A channel reference also carries its team's id, since the request path needs both.
  for (const char* id : {"old", "c"}) add(std::string("ch/") + id, "ch", "Channel|ch|T");

  auto p = provider(*velmor::core::parse_rfc3339("2026-02-01T00:00:00Z"));
  velmor::pipeline::PipelineProgress progress;
  auto got = p.download(items, progress, velmor::core::CancellationToken::none());
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::vector<std::string> out;
  for (const auto& item : *got) out.push_back(item->key());
  EXPECT_EQ(out, (std::vector<std::string>{chat, chat + "/a", chat + "/b", "ch/c"}));
  ASSERT_EQ(got->size(), 4u);
  // Six items were asked for but the total is 3, so progress does not count requested items one by
  // one.
  EXPECT_EQ(progress.total.load(), 3u);
  EXPECT_EQ(progress.current.load(), 3u);
  // The message with the unreadable time counts as failed; the one outside the window does not.
  EXPECT_EQ(progress.failed.load(), 1u);
  EXPECT_EQ((*got)[0]->title(), "Teams Chat");
  // The text has 211 characters: 150 x, a space and 60 y. The title stops at the space and gets
  // three dots.
  EXPECT_EQ((*got)[2]->title(), std::string(150, 'x') + "...");
  const json channel_meta = (*got)[3]->metadata();
  EXPECT_EQ(channel_meta["source_type"], "channel");
  EXPECT_EQ(channel_meta["team_id"], "T");
  // The sender goes on a line of its own, then a blank line, then the text without its HTML tags.
  EXPECT_EQ((*got)[1]->content(), "From: Ana\n\nhola");
  EXPECT_EQ((*got)[1]->content_id(), "teams_msg:" + chat + "/a");
}

TEST_F(TeamsProviderTest, SwitchingChatsOffReportsTheirMessagesByIdAndEmptiesTheChatTables) {
  graph_.set_collection(graph_path("/me/joinedTeams"), {});
  run("INSERT INTO teams_chats (id, chat_type) VALUES ('k', 'group')");
  run("INSERT INTO teams_chat_members (chat_id, display_name) VALUES ('k', 'Ana')");
  run("INSERT INTO teams_messages (id, source_type, source_id, created_date_time) VALUES "
      "('m', 'chat', 'k', '2026-03-01T00:00:00Z'), ('n', 'channel', 'ch', '2026-03-01T00:00:00Z')");
  auto p = provider(std::nullopt, {.include_chats = false, .include_channels = true});
  auto found = p.discover({}, velmor::core::CancellationToken::none());
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_EQ(found->deleted_items.size(), 1u);
  // The key is the row's id as stored. The channel message "n" is not reported, although the
  // service lists no teams.
  EXPECT_EQ(found->deleted_items[0].key, "m");
  EXPECT_EQ(found->deleted_items[0].ref_text, "Chat:k");
  // Discovery itself empties the chat and member tables, whereas the messages are reported as
  // deleted items.
  EXPECT_EQ(*store_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM teams_chats"), 0);
  EXPECT_EQ(*store_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM teams_chat_members"), 0);
  // With chats off, no request may go to a path under /me/chats, whose second segment is "chats".
  for (const auto& r : graph_.requests()) EXPECT_NE(r.segments.at(1), "chats");
}

}  // namespace
