// The Teams tools over the stored messages: the rows of a search, one
// message with its conversation and citation, and their errors.

#include "mcp_servers/internal/integrations/integrations_server.h"
#include "mcp_servers/internal/integrations/tools.h"
#include "search/teams_search.h"
#include "store/store_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmor::mcp_servers::integrations {
namespace {

using nlohmann::json;

TEST(TeamsRows, ChannelNameLinkAndFixedFields) {
  search::TeamsMessageHit channel;
  channel.numeric_id = 7;
  channel.source_id = "19:canal@thread.tacv2";
  channel.source_name = "General";
  channel.source_type = "channel";
  channel.from_user_name = "Lucía Prado";
  channel.content_preview = "Claustro el jueves";
  channel.team_name = "Claustro 2025";
  channel.created_date_time = "2025-03-04T10:00:00Z";
  channel.web_url = "https://teams.example.test/stored";
  // Starts as a copy, so the chat keeps source_name "General" and the stored link. Only the type,
  // the id and the two cleared fields differ, which ties the differences in its row to them.
  search::TeamsMessageHit chat = channel;
  chat.source_type = "chat";
  chat.source_id = "19:chat";
  chat.team_name.reset();
  chat.created_date_time.reset();

  const json c = teams_message_row(channel, "https://teams.example.test");
  std::vector<std::string> keys;
  // Items come out in alphabetical order, so the comparison fixes the exact set of keys: an added
  // or dropped field fails here.
  for (auto& [k, v] : c.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"channel_name", "chat_title", "content", "has_attachments", "message_id",
                                            "reply_count", "sender", "sent_at", "team_name", "web_url"}));
  EXPECT_EQ(c["channel_name"], "General");
  EXPECT_EQ(c["web_url"], "https://teams.example.test/stored");
  // The test sets nothing for these two on the hit, yet both keys are in the row, one as false and
  // the other as null.
  EXPECT_EQ(c["has_attachments"], false);
  EXPECT_EQ(c["reply_count"], nullptr);
  EXPECT_EQ(c["message_id"], 7);
  const json d = teams_message_row(chat, "https://teams.example.test");
  // The source name is still set, but it counts as a channel name only when the source type is
  // "channel".
  EXPECT_EQ(d["channel_name"], nullptr);
  EXPECT_EQ(d["team_name"], nullptr);
  // A missing date becomes an empty string, while missing names become null.
  EXPECT_EQ(d["sent_at"], "");
  EXPECT_EQ(d["web_url"], "https://teams.example.test/stored");
}

// The link a citation opens is the message's stored address; only a chat
// message without one gets a built chat link (a channel id makes none).
TEST(TeamsRows, LinkIsTheStoredAddress) {
  struct Case {
    const char* source_type;
    std::optional<std::string> stored;
    json expected;
  };
  // An empty stored address counts as none, hence null for the fourth case. Only the last case
  // builds a link: the web base, then "/l/chat/", the source id "19:chat" and "/conversations".
  const Case cases[] = {
      {"channel", "https://teams.example.test/l/message/19:canal/1700", "https://teams.example.test/l/message/19:canal/1700"},
      {"chat", "https://teams.example.test/l/message/19:chat/1701", "https://teams.example.test/l/message/19:chat/1701"},
      {"channel", std::nullopt, nullptr},
      {"channel", "", nullptr},
      {"chat", std::nullopt, "https://teams.example.test/l/chat/19:chat/conversations"},
  };
  for (const Case& c : cases) {
    search::TeamsMessageHit hit;
    hit.numeric_id = 3;
    // The std::string on one side makes this compare text; two const char pointers would compare
    // addresses.
    hit.source_id = c.source_type == std::string("chat") ? "19:chat" : "19:canal@thread.tacv2";
    hit.source_type = c.source_type;
    hit.web_url = c.stored;
    EXPECT_EQ(teams_message_row(hit, "https://teams.example.test")["web_url"], c.expected)
        << c.source_type << " " << c.stored.value_or("(none)");
  }
}

class TeamsToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp also keeps the test body from running, so tests may use store_
    // without checking it.
    auto opened = testing::open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    store_ = std::make_shared<store::Store>(std::move(opened).value());
    testing::create_full_schema(*store_);
    // The schema has to exist before these rows go in. The chat's topic is what the tool later
    // reports as chat_title and puts in the citation; both messages belong to that chat through
    // source_id.
    for (const char* sql :
         {"INSERT INTO teams_chats (id, chat_type, topic) VALUES ('19:chat', 'group', 'Proyecto de ciencias')",
          "INSERT INTO teams_messages (id, source_type, source_id, from_user_name, body_content, created_date_time) "
          "VALUES ('g-1', 'chat', '19:chat', 'Lucía Prado', 'Traigo los materiales', '2025-03-04T10:00:00Z')",
          "INSERT INTO teams_messages (id, source_type, source_id, from_user_name, body_content, created_date_time) "
          "VALUES ('g-2', 'chat', '19:chat', 'Tomás Ibarra', 'Yo reservo el aula', '2025-03-04T10:20:00Z')"}) {
      auto done = store_->execute(sql);
      ASSERT_TRUE(done.ok()) << done.error().full_message();
    }
    // Only the store and the web base are set. The search at the end of the test depends on the
    // remaining state keeping its defaults.
    state_ = std::make_shared<IntegrationsServer>();
    state_->store = store_;
    state_->teams_web_base = "https://teams.example.test";
    server_ = make_integrations_server(state_);
  }
  // Calls the server directly, without a router in between. Errors come back as JSON too, so tests
  // look for an "error" key; text that is not JSON makes the parse throw.
  json call(const std::string& name, const json& args) {
    return json::parse(server_->call_tool(name, args, core::CancellationToken::none()));
  }
  // Declared first and so destroyed last: the server, the state and the store that has its
  // database in this directory are released before it.
  testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<IntegrationsServer> state_;
  std::shared_ptr<ToolServer> server_;
};

TEST_F(TeamsToolsTest, OneMessageWithItsConversationAndCitation) {
  // The tool's message id is the numeric rowid, not the text id 'g-1', so it is read back from the
  // table instead of being assumed.
  auto rowid = store_->fetch_rows("SELECT rowid FROM teams_messages WHERE id = 'g-1'", {});
  ASSERT_TRUE(rowid.ok());
  const std::int64_t id = rowid->front().value(0).integer();
  json m = call("get_message_content", {{"message_id", std::to_string(id)}, {"context_messages", 50}});
  ASSERT_FALSE(m.contains("error")) << m.dump();
  EXPECT_EQ(m["type"], "teams_message_content");
  EXPECT_EQ(m["message_id"], id);
  EXPECT_EQ(m["chat_title"], "Proyecto de ciencias");
  EXPECT_EQ(m["source_type"], "chat");
  EXPECT_EQ(m["from"], "Lucía Prado");
  EXPECT_EQ(m["team_name"], nullptr);
  // Fifty were asked for but the chat holds two messages, and the count includes the requested
  // one.
  EXPECT_EQ(m["context_messages_count"], 2);
  EXPECT_EQ(m["citation"], "[TEAMS:" + std::to_string(id) + "|Proyecto de ciencias]");
  const std::string content = m["content"];
  // The content opens with the citation on a line of its own. With rowid 1 that line would be
  // "[TEAMS:1|Proyecto de ciencias]". The other message of the chat follows somewhere after it.
  EXPECT_EQ(content.rfind("[TEAMS:" + std::to_string(id) + "|Proyecto de ciencias]\n", 0), 0u) << content;
  EXPECT_NE(content.find("Yo reservo el aula"), std::string::npos) << content;

  EXPECT_EQ(call("get_message_content", {{"message_id", "abc"}})["message"],
            "Invalid message ID. Use numeric ID from search_messages results.");
  // The whole string must be a number: a leading space is refused just like letters, not skipped.
  EXPECT_EQ(call("get_message_content", {{"message_id", " 1"}})["message"],
            "Invalid message ID. Use numeric ID from search_messages results.");
  // A well-formed id without a row has its own message. The fresh database holds just two
  // messages, so 42 matches nothing.
  EXPECT_EQ(call("get_message_content", {{"message_id", "42"}})["message"], "Message with ID 42 not found");
  // Without the embeddings store a search finds nothing, and is no error.
  EXPECT_EQ(call("search_messages", {{"query", "aula"}, {"limit", 80}}),
            (json{{"count", 0}, {"messages", json::array()}, {"type", "teams_messages"}}));
}

}  // namespace
}  // namespace velmor::mcp_servers::integrations
