// Teams against the fake Graph as the service answers: a deleted message is
// still listed, with deletedDateTime set and no text, and must leave the
// copy (its row and its index rows); a conversation that cannot be read is
// named in the run's result with its cause.

#include "mirror_fixture.h"
#include "sync_v2/teams/provider.h"

#include <fmt/format.h>

#include <map>
#include <optional>

namespace velmor::testing {
namespace {

using nlohmann::json;

struct Message {
  std::string text;
  std::string modified = "2027-03-01T10:00:00Z";
  std::optional<std::string> deleted;
};

// What the service holds: one chat and one channel of team "T", message
// ids as Graph gives them (unique only within their conversation).
struct TeamsService {
  std::map<std::string, Message> chat;     // in chat "c1"
  std::map<std::string, Message> channel;  // in channel "g1"

  static json message(const std::string& id, const Message& m) {
    return {{"id", id},
            {"createdDateTime", "2027-03-01T09:00:00Z"},
            {"lastModifiedDateTime", m.deleted.value_or(m.modified)},
            {"deletedDateTime", m.deleted ? json(*m.deleted) : json(nullptr)},
            // A deleted message keeps its place in the list without its text.
            {"body", {{"contentType", "html"}, {"content", m.deleted ? "" : "<p>" + m.text + "</p>"}}},
            {"from", {{"user", {{"id", "u1"}, {"displayName", "Ana Rivas"}}}}},
            {"webUrl", "https://teams.quellon.example/l/message/" + id}};
  }
  static std::vector<json> page(const std::map<std::string, Message>& messages) {
    std::vector<json> out;
    for (const auto& [id, m] : messages) out.push_back(message(id, m));
    return out;
  }
  void publish(FakeGraph& graph) const {
    graph.set_collection(graph_path("/me/chats"),
                         {{{"id", "c1"}, {"topic", "Tutoría"}, {"chatType", "group"},
                           {"lastUpdatedDateTime", "2027-03-01T09:00:00Z"}}});
    graph.set_collection(graph_path("/me/chats/c1/members"),
                         {{{"userId", "u1"}, {"displayName", "Ana Rivas"}, {"email", "ana@quellon.example"}}});
    graph.set_collection(graph_path("/me/chats/c1/messages"), page(chat));
    graph.set_collection(graph_path("/me/joinedTeams"), {{{"id", "T"}, {"displayName", "Ventas"}}});
    graph.set_collection(graph_path("/teams/T/channels"), {{{"id", "g1"}, {"displayName", "General"}}});
    graph.set_collection(graph_path("/teams/T/channels/g1/messages"), page(channel));
  }
  // "conversation/id|text" of every live message, as the copy should hold it.
  std::set<std::string> live() const {
    std::set<std::string> out;
    for (const auto& [id, m] : chat)
      if (!m.deleted) out.insert("c1/" + id + "|<p>" + m.text + "</p>");
    for (const auto& [id, m] : channel)
      if (!m.deleted) out.insert("g1/" + id + "|<p>" + m.text + "</p>");
    return out;
  }
  std::set<std::string> live_keys() const {
    std::set<std::string> out;
    for (const auto& line : live()) out.insert(line.substr(0, line.find('|')));
    return out;
  }
};

class TeamsMirrorTest : public MirrorTest {
 protected:
  std::shared_ptr<pipeline::SyncProvider> provider() {
    return std::make_shared<sync_v2::teams::TeamsProvider>(client(), store_, std::nullopt,
                                                           sync_v2::teams::TeamsSwitches{});
  }
  std::set<std::string> stored() { return strings("SELECT id, body_content FROM teams_messages"); }
  TeamsService service_;
};

TEST_F(TeamsMirrorTest, AChangeRoundLeavesTheCopyAsTheServiceHasIt) {
  service_.chat = {{"m1", {"hola"}}, {"m2", {"la clave es 1234"}}, {"m3", {"nos vemos"}}};
  // The same id in the channel is another message.
  service_.channel = {{"m1", {"bienvenidos"}}, {"m4", {"borrador del informe"}}};
  service_.publish(graph_);
  auto first = sync(provider());
  EXPECT_EQ(first.items_failed, 0u);
  ASSERT_EQ(stored(), service_.live());
  ASSERT_EQ(indexed("TeamsMessage"), service_.live_keys());

  service_.chat["m2"].deleted = "2027-03-02T08:00:00Z";
  service_.chat["m3"] = {"nos vemos mañana", "2027-03-02T08:30:00Z"};
  service_.chat["m5"] = {"nuevo", "2027-03-02T09:00:00Z"};
  service_.channel["m4"].deleted = "2027-03-02T08:00:00Z";
  service_.publish(graph_);
  auto second = sync(provider());

  EXPECT_EQ(stored(), service_.live());
  EXPECT_EQ(indexed("TeamsMessage"), service_.live_keys());
  EXPECT_EQ(second.items_deleted, 2u);
  EXPECT_EQ(second.items_failed, 0u);
  EXPECT_TRUE(second.failures.empty());

  // Still listed as deleted: nothing comes back, nothing more goes.
  auto third = sync(provider());
  EXPECT_EQ(stored(), service_.live());
  EXPECT_EQ(third.items_deleted, 0u);
}

TEST_F(TeamsMirrorTest, ConversationsThatCannotBeReadAreNamedAndKeepTheirMessages) {
  service_.chat = {{"m1", {"hola"}}};
  service_.channel = {{"m1", {"bienvenidos"}}};
  service_.publish(graph_);
  sync(provider());
  const auto before = stored();

  service_.chat["m1"].deleted = "2027-03-02T08:00:00Z";
  service_.channel["m1"].deleted = "2027-03-02T08:00:00Z";
  service_.publish(graph_);
  // The chat's page comes cut short; the channel's answer is a server error.
  graph_.set_response("GET", graph_path("/me/chats/c1/messages"),
                      FakeHttpResponse::json(200, R"({"value":[{"id":"m1","createdDateTime":)"));
  graph_.set_response("GET", graph_path("/teams/T/channels/g1/messages"), FakeGraph::server_error());
  auto result = sync(provider());

  EXPECT_EQ(result.failures, (std::vector<std::string>{"Chat «Tutoría»: respuesta dañada",
                                                       "Canal «General» del equipo «Ventas»: el servicio respondió 500"}));
  EXPECT_EQ(result.items_failed, 2u);
  EXPECT_EQ(result.items_deleted, 0u);
  EXPECT_EQ(stored(), before);
}

}  // namespace
}  // namespace velmor::testing
