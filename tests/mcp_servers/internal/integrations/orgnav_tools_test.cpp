// The people tools: their token slot follows a real sign-in and sign-out
// against the fake identity platform, and their Graph requests and answers
// against a fake Graph.

#include "auth/sign_in_fixture.h"
#include "graph_client/token_slot.h"
#include "mcp_servers/internal/orgnav/orgnav_server.h"
#include "mcp_servers/internal/router.h"
#include "support/fake_graph.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmor::mcp_servers::orgnav {
namespace {

using nlohmann::json;
using testing::FakeGraph;
using testing::GraphRequest;

class OrgNavTest : public testing::SignInFixture {
 protected:
  OrgNavTest() : SignInFixture(static_cast<std::uint16_t>(testing::unused_loopback_port())) {}

  void SetUp() override {
    // The slot is registered before any test signs in. No test hands it a token directly, so
    // whatever slot_->token() holds later has come through this listener.
    slot_ = std::make_shared<graph_client::PeopleTokenSlot>(graph_.base());
    tokens_->add_listener(slot_);
    server_ = make_orgnav_server(slot_);
    router_ = std::make_shared<Router>();
    router_->set_server(server_);
    // This user has no mail but a principal name, and no business phone but a mobile. The profile
    // test therefore sees both fallbacks: email from userPrincipalName and phone from mobilePhone.
    graph_.set_json({"me"}, user("u-me", "Usuaria Uno", std::nullopt, "uno@brenlow.example", {}, "+34 600"));
    // The report has a business phone and no mobile, the reverse of the "me" user. The next link
    // claims a second page, so a count of 1 later shows that the link was not followed.
    graph_.set_json({"me", "directReports"},
                    json{{"value", json::array({user("u-r1", "Reporte", "r1@brenlow.example", std::nullopt, {"+34 1"},
                                                     std::nullopt)})},
                         {"@odata.nextLink", graph_.url({"me", "directReports"}) + "?$skip=1"}});
    graph_.set_json({"users", "boss@brenlow.example"}, user("u-boss", "Jefa", "boss@brenlow.example", std::nullopt, {}, std::nullopt));
    graph_.set_json({"users", "boss@brenlow.example", "directReports"}, json{{"value", json::array()}});
    graph_.set_json({"users", "u-r1"}, user("u-r1", "Reporte", "r1@brenlow.example", std::nullopt, {}, std::nullopt));
    graph_.set_json({"users", "u-r1", "manager"}, user("u-boss", "Jefa", "boss@brenlow.example", std::nullopt, {}, std::nullopt));
    graph_.set_json({"me", "people"},
                    json{{"value", json::array({{{"id", "p1"},
                                                 {"displayName", "Ana O'Brien"},
                                                 {"scoredEmailAddresses",
                                                  json::array({{{"address", "ana@brenlow.example"}, {"relevanceScore", 8}}})},
                                                 {"jobTitle", "Docente"}},
                                                {{"id", "p2"}}})}});
  }

  // Builds a Graph user. An absent mail, principal name or mobile leaves its key out altogether
  // instead of writing null, while id, name and the phone list are always present.
  static json user(const std::string& id, const std::string& name, std::optional<std::string> mail,
                   std::optional<std::string> upn, std::vector<std::string> phones,
                   std::optional<std::string> mobile) {
    json u = {{"id", id}, {"displayName", name}, {"businessPhones", phones}};
    if (mail) u["mail"] = *mail;
    if (upn) u["userPrincipalName"] = *upn;
    if (mobile) u["mobilePhone"] = *mobile;
    return u;
  }

  // Returns void because the ASSERT macros need it; a failed one ends this helper, not the calling
  // test. Every sign-in has to go through here, since the fake Graph is told to accept exactly the
  // token the slot holds at that moment.
  void sign_in_and_accept() {
    auto user = sign_in();
    ASSERT_TRUE(user.ok()) << user.error().full_message();
    ASSERT_TRUE(slot_->token().has_value());
    graph_.accept_token(*slot_->token());
  }

  // Goes through the router, as a tool call by name would. The raw text stays in last_ because
  // parsing into nlohmann::json sorts the keys and loses the written order. If the router gives no
  // value, the text is empty and json::parse throws, which fails the test.
  json call(const std::string& name, const json& args = json::object()) {
    auto text = router_->call_internal_tool(name, args, core::CancellationToken::none());
    EXPECT_TRUE(text.has_value());
    last_ = text.value_or("");
    return json::parse(last_);
  }

  // Copies the newest request the fake Graph has recorded, or gives nullopt when nothing was sent.
  std::optional<GraphRequest> last_request() {
    auto all = graph_.requests();
    if (all.empty()) return std::nullopt;
    return all.back();
  }

  FakeGraph graph_;
  std::shared_ptr<graph_client::PeopleTokenSlot> slot_;
  std::shared_ptr<ToolServer> server_;
  std::shared_ptr<Router> router_;
  std::string last_;
};

// Each tool with the fixed start of its failure message; ": " and the reason follow it.
const std::pair<const char*, const char*> kPrefixes[] = {
    {"search_people", "Failed to search people"},
    {"get_user_profile", "Failed to get user profile"},
    {"get_my_profile", "Failed to get profile"},
    {"get_my_manager", "Failed to get manager"},
    {"get_my_direct_reports", "Failed to get direct reports"},
};

TEST_F(OrgNavTest, TheSlotFollowsSignInAndSignOutWithoutARestart) {
  // One argument object serves all five tools. It satisfies the two that need query or user_id,
  // and the others still reach the token check with the extra keys present.
  auto expect_no_token = [&] {
    for (const auto& [tool, prefix] : kPrefixes) {
      SCOPED_TRACE(tool);
      EXPECT_EQ(call(tool, {{"query", "ana"}, {"user_id", "u-r1"}})["message"],
                std::string(prefix) + ": No access token available");
    }
  };
  expect_no_token();
  // The missing token is noticed before anything is sent, so five failed calls leave no request
  // behind.
  EXPECT_TRUE(graph_.requests().empty());

  sign_in_and_accept();
  // A copy, because the slot's own value is gone after the sign-out below and is still needed for
  // the comparison with the second token.
  const std::string first = *slot_->token();
  EXPECT_EQ(call("get_my_profile")["display_name"], "Usuaria Uno");
  EXPECT_EQ(last_request()->header("Authorization"), "Bearer " + first);

  service_->logout_microsoft();
  EXPECT_FALSE(slot_->token().has_value());
  expect_no_token();

  sign_in_and_accept();
  // The second sign-in must bring a different token; otherwise the header check below would also
  // pass with a stale one.
  EXPECT_NE(*slot_->token(), first);
  EXPECT_EQ(call("get_my_profile")["id"], "u-me");
  EXPECT_EQ(last_request()->header("Authorization"), "Bearer " + *slot_->token());
}

TEST_F(OrgNavTest, RequestsAndAnswers) {
  sign_in_and_accept();
  // The profile, written in declaration order, the address from the principal name and the mobile phone.
  call("get_my_profile");
  // Compares the raw text, since the key order is what matters here: "id" comes first, while a
  // parsed object would start with "department". Fields without a value are written as null, not
  // dropped.
  EXPECT_EQ(last_,
            "{\n  \"id\": \"u-me\",\n  \"display_name\": \"Usuaria Uno\",\n  \"email\": \"uno@brenlow.example\",\n"
            "  \"job_title\": null,\n  \"department\": null,\n  \"office_location\": null,\n  \"phone\": \"+34 600\",\n"
            "  \"manager\": null,\n  \"direct_reports\": null\n}");
  EXPECT_EQ(last_request()->query.at("$select"),
            "id,displayName,mail,userPrincipalName,jobTitle,department,officeLocation,businessPhones,mobilePhone,"
            "givenName,surname,companyName,city,country");

  struct Top {
    json args;
    std::string sent;
  };
  // The limit defaults to 10 and is capped at 100, so 250 is sent as "100". There is no lower
  // bound: 0 and -5 go to Graph unchanged.
  for (const Top& t : {Top{{{"query", "O'Brien Ana"}}, "10"}, Top{{{"query", "x"}, {"limit", 250}}, "100"},
                       Top{{{"query", "x"}, {"limit", 0}}, "0"}, Top{{{"query", "x"}, {"limit", -5}}, "-5"}}) {
    SCOPED_TRACE(t.args.dump());
    json r = call("search_people", t.args);
    ASSERT_FALSE(r.contains("error")) << last_;
    EXPECT_EQ(last_request()->query.at("$top"), t.sent);
    EXPECT_EQ(r["query"], t.args["query"]);
  }
  auto people = call("search_people", {{"query", "O'Brien Ana"}});
  // Checks the raw target because the encoding itself is under test. The apostrophe becomes %27
  // and the space %20, while the double quotes around the phrase go out as they are.
  EXPECT_NE(last_request()->target.find("$search=\"O%27Brien%20Ana\"&"), std::string::npos) << last_request()->target;
  EXPECT_EQ(people["type"], "people_search");
  EXPECT_EQ(people["count"], 2);
  // A person from this endpoint has no mail field; the address comes from scoredEmailAddresses.
  EXPECT_EQ(people["users"][0], (json{{"department", nullptr},
                                      {"display_name", "Ana O'Brien"},
                                      {"email", "ana@brenlow.example"},
                                      {"id", "p1"},
                                      {"job_title", "Docente"},
                                      {"office_location", nullptr}}));
  // The second person has only an id. It still counts as a result, with "" for name and address,
  // whereas a missing department above is null.
  EXPECT_EQ(people["users"][1]["email"], "");
  EXPECT_EQ(people["users"][1]["display_name"], "");

  // One page only; keys sorted inside the list.
  auto reports = call("get_my_direct_reports");
  EXPECT_EQ(reports["type"], "direct_reports");
  EXPECT_EQ(reports["count"], 1);
  EXPECT_EQ(reports["users"][0]["phone"], "+34 1");
  EXPECT_EQ(reports["users"][0].begin().key(), "department");

  // An address as the id: "@" encoded inside one segment; no manager; an empty report list.
  auto boss = call("get_user_profile", {{"user_id", "boss@brenlow.example"}, {"include_manager", true},
                                        {"include_direct_reports", true}});
  ASSERT_FALSE(boss.contains("error")) << last_;
  // No manager was set for this user, so that lookup fails with 404. The profile is still
  // answered, with a null manager instead of an error.
  EXPECT_EQ(boss["manager"], nullptr);
  // A list that was asked for and came back empty is [], while one that was not asked for is null,
  // as with_manager shows below.
  EXPECT_EQ(boss["direct_reports"], json::array());
  bool encoded = false;
  // Looks through all requests, because the manager and report lookups come on top of the profile
  // one. The "?" right after the address picks the profile request itself and not a longer path
  // under it.
  for (auto& r : graph_.requests())
    if (r.target.find("/users/boss%40brenlow.example?") != std::string::npos) encoded = true;
  EXPECT_TRUE(encoded);
  auto with_manager = call("get_user_profile", {{"user_id", "u-r1"}, {"include_manager", true}});
  EXPECT_EQ(with_manager["manager"]["id"], "u-boss");
  // Only one level is resolved: the manager's own manager stays null.
  EXPECT_EQ(with_manager["manager"]["manager"], nullptr);
  EXPECT_EQ(with_manager["direct_reports"], nullptr);

  // The manager: none on 404.
  EXPECT_EQ(call("get_my_manager"), (json{{"has_manager", false}, {"message", "No manager assigned"}}));
  graph_.set_json({"me", "manager"}, user("u-boss", "Jefa", "boss@brenlow.example", std::nullopt, {}, std::nullopt));
  EXPECT_EQ(call("get_my_manager")["display_name"], "Jefa");
  // For the user itself a 404 is an error, unlike the missing manager above. The rfind with
  // position 0 yields 0 only if the message starts with this text, so whatever follows the status
  // is left open.
  EXPECT_EQ(call("get_user_profile", {{"user_id", "nadie"}})["message"].get<std::string>().rfind(
                "Failed to get user profile: Graph API returned error: 404 Not Found", 0),
            0u);
}

TEST_F(OrgNavTest, ProtocolRouteChecksTheArguments) {
  // A missing field is answered as a protocol error with the JSON-RPC code for invalid parameters,
  // not as a tool result.
  json bad = protocol_call_tool(*server_, "search_people", json::object());
  EXPECT_EQ(bad["error"]["code"], -32602);
  EXPECT_EQ(bad["error"]["message"], "failed to deserialize parameters: missing field `query`");
  // Null arguments are accepted for a tool that needs none. Nobody has signed in here, and that
  // failure travels as an ordinary result: isError is false and the error JSON sits inside the
  // text content.
  json ok = protocol_call_tool(*server_, "get_my_profile", nullptr);
  EXPECT_EQ(ok["isError"], false);
  EXPECT_EQ(json::parse(ok["content"][0]["text"].get<std::string>())["message"],
            "Failed to get profile: No access token available");
}

}  // namespace
}  // namespace velmor::mcp_servers::orgnav
