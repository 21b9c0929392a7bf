/*
 * Checks how mail searches, folder listings and mailbox totals become Graph requests, and how the
 * JSON answers become results. The first two tests feed tables of arguments to free functions that
 * build a URL or a date and send nothing. The fixture tests put answers into a fake Graph, call a
 * client that points at it, then compare both the returned values and the recorded request targets
 * and headers. An answer has to be set before the call that needs it, and recorded requests pile
 * up until a test clears them.
 */
#include "microsoft_search/mail_client.h"

#include "support/fake_graph.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmor::microsoft_search {
namespace {

using nlohmann::json;
using testing::FakeGraph;
using testing::FakeHttpResponse;
using testing::graph_path;

constexpr const char* kBase = "https://graph.example/v1.0";
// Spliced into the expected URLs as it stands: its commas stay literal, while search and filter
// values are percent-encoded. It carries no ampersand at either end, so the expectations add their
// own.
constexpr const char* kSelect =
    "$select=id,subject,from,toRecipients,receivedDateTime,bodyPreview,hasAttachments,importance,isRead,webLink,"
    "conversationId";

// Search text and ordering exclude each other in these requests. A request with search text
// carries no $count and no $orderby; one without it carries both and asks for eventual
// consistency. When a query and a filter are both given, the filter goes into the URL and the
// search does not.
TEST(MailSearchRequestTest, UrlsFromArguments) {
  struct Case {
    const char* name;
    std::optional<std::string> query;
    std::optional<EmailSearchParams> filters;
    // Without a value the page size is 25; a larger wish is cut to 50, so 80 gives $top=50 while 5
    // stays 5.
    std::optional<std::uint32_t> max;
    // Zero is treated like no value here and leaves $skip out of the URL; 10 gives $skip=10.
    std::optional<std::uint32_t> skip;
    std::string url_after_base;  // after "{base}/me/messages?"
    // True in just those cases whose expected URL has $count=true.
    bool eventual;
    // Names both the search and the filter that were worked out, even when the URL uses one of
    // them: the case "acta" with unread_only shows Some for both. The search text carries its own
    // quotes, which is why they appear escaped inside Some.
    std::string description;
  };
  // The date case shows the rounding. received_after 2025-03-01T18:45:00Z loses its time and
  // becomes "ge" midnight of that day, while received_before 2025-03-31 becomes "lt" 2025-04-01,
  // so the whole of the last day is included. Importance is lowered from "High" to 'high', and a
  // word that is no known importance adds no condition. A value that cannot be used is dropped
  // without an error, so the request may end up as the plain listing of the first case.
  const Case cases[] = {
      {"no arguments", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::string(kSelect) + "&$top=25&$count=true&$orderby=receivedDateTime%20desc", true,
       "search=None, filter=None"},
      {"query alone, max capped, skip", std::string("  informe final "), std::nullopt, 80, 10,
       std::string("$search=%22informe%20final%22&") + kSelect + "&$top=50&$skip=10", false,
       R"(search=Some("\"informe final\""), filter=None)"},
      {"star is no query", std::string("*"), std::nullopt, 5, 0,
       std::string(kSelect) + "&$top=5&$count=true&$orderby=receivedDateTime%20desc", true,
       "search=None, filter=None"},
      {"quotes removed from the query", std::string(R"(el "acta" de 'junio')"), std::nullopt, std::nullopt,
       std::nullopt, std::string("$search=%22el%20acta%20de%20%27junio%27%22&") + kSelect + "&$top=25", false,
       R"(search=Some("\"el acta de 'junio'\""), filter=None)"},
      {"query and unread: filter wins", std::string("acta"), EmailSearchParams{.unread_only = true}, std::nullopt,
       std::nullopt,
       std::string("$filter=isRead%20eq%20false&") + kSelect + "&$top=25&$count=true&$orderby=receivedDateTime%20desc",
       true, R"(search=Some("\"acta\""), filter=Some("isRead eq false"))"},
      {"dates, attachments, importance",
       std::nullopt,
       EmailSearchParams{.received_after = "2025-03-01T18:45:00Z", .received_before = "2025-03-31",
                         .importance = "High", .has_attachments = true},
       std::nullopt, std::nullopt,
       std::string("$filter=receivedDateTime%20ge%202025-03-01T00%3A00%3A00Z%20and%20receivedDateTime%20lt%20"
                   "2025-04-01T00%3A00%3A00Z%20and%20hasAttachments%20eq%20true%20and%20importance%20eq%20%27high%27&") +
           kSelect + "&$top=25&$count=true&$orderby=receivedDateTime%20desc",
       true,
       R"(search=None, filter=Some("receivedDateTime ge 2025-03-01T00:00:00Z and receivedDateTime lt 2025-04-01T00:00:00Z and hasAttachments eq true and importance eq 'high'"))"},
      {"unknown importance and bad date dropped", std::nullopt,
       EmailSearchParams{.received_after = "31/03/2025", .importance = "urgent' or 1 eq 1 or '"}, std::nullopt,
       std::nullopt, std::string(kSelect) + "&$top=25&$count=true&$orderby=receivedDateTime%20desc", true,
       "search=None, filter=None"},
      {"two senders", std::nullopt, EmailSearchParams{.from = "ana@correo.edu.example, luis@correo.edu.example"}, std::nullopt, std::nullopt,
       std::string("$filter=%28from%2FemailAddress%2Faddress%20eq%20%27ana%40correo.edu.example%27%20or%20from%2FemailAddress%2F"
                   "address%20eq%20%27luis%40correo.edu.example%27%29&") +
           kSelect + "&$top=25&$count=true&$orderby=receivedDateTime%20desc",
       true,
       R"~(search=None, filter=Some("(from/emailAddress/address eq 'ana@correo.edu.example' or from/emailAddress/address eq 'luis@correo.edu.example')"))~"},
      {"an address and a name", std::nullopt, EmailSearchParams{.from = "ana@correo.edu.example, Luis"}, std::nullopt,
       std::nullopt,
       std::string("$filter=%28from%2FemailAddress%2Faddress%20eq%20%27ana%40correo.edu.example%27%29&") + kSelect +
           "&$top=25&$count=true&$orderby=receivedDateTime%20desc",
       true, R"~(search=None, filter=Some("(from/emailAddress/address eq 'ana@correo.edu.example')"))~"},
      {"a sender's name is a search term", std::nullopt, EmailSearchParams{.from = "Señor \"el jefe\" Dos"},
       std::nullopt, std::nullopt,
       std::string("$search=%22Se%C3%B1or%20el%20jefe%20Dos%22&") + kSelect + "&$top=25", false,
       R"(search=Some("\"Señor el jefe Dos\""), filter=None)"},
      {"addresses with quotes cannot reach the filter", std::nullopt,
       EmailSearchParams{.from = "x@y.z' or isRead eq true or 'a@b", .to = "o'neil@correo.edu.example"}, std::nullopt,
       std::nullopt, std::string(kSelect) + "&$top=25&$count=true&$orderby=receivedDateTime%20desc", true,
       "search=None, filter=None"},
      {"one recipient", std::nullopt, EmailSearchParams{.to = "ana@correo.edu.example"}, std::nullopt, std::nullopt,
       std::string("$filter=toRecipients%2Fany%28r%3Ar%2FemailAddress%2Faddress%20eq%20%27ana%40correo.edu.example%27%29&") +
           kSelect + "&$top=25&$count=true&$orderby=receivedDateTime%20desc",
       true, R"~(search=None, filter=Some("toRecipients/any(r:r/emailAddress/address eq 'ana@correo.edu.example')"))~"},
  };
  for (const Case& c : cases) {
    // Needs no client and no fake, since the request is only built here. The base is passed in
    // without a trailing slash.
    const MailSearchRequest r = build_search_request(kBase, c.query, c.filters, c.max, c.skip);
    std::string expected = std::string(kBase) + "/me/messages?" + c.url_after_base;
    // The whole URL is compared, so the order of parameters is fixed too: search or filter, then
    // $select, $top, $skip, $count and $orderby.
    EXPECT_EQ(r.url, expected) << c.name;
    EXPECT_EQ(r.consistency_eventual, c.eventual) << c.name;
    EXPECT_EQ(r.description, c.description) << c.name;
  }
}

// A date filter is cut to its day and written as midnight UTC. For an end date the day is moved on
// by one with real calendar rules: 2025-12-31 gives 2026-01-01, and 2024-02-28 gives the leap day
// 2024-02-29.
TEST(MailSearchRequestTest, DateFilterValues) {
  struct Case {
    const char* text;
    // Set for the upper bound. The result is then the first moment after the given day, which fits
    // the exclusive "lt" comparison in the search filter.
    bool end;
    // Empty for a text that does not begin with a date in year-month-day form or that names no
    // real day, such as 2025-02-30. The search then leaves the condition out.
    std::optional<std::string> out;
  } cases[] = {
      {"2025-03-31", true, "2025-04-01T00:00:00Z"},
      {"2025-12-31", true, "2026-01-01T00:00:00Z"},
      {"2024-02-28", true, "2024-02-29T00:00:00Z"},
      {"2025-03-31T18:45:00Z", false, "2025-03-31T00:00:00Z"},
      {"2025-03-01", false, "2025-03-01T00:00:00Z"},
      {"31/03/2025", false, std::nullopt},
      {"2025-02-30", false, std::nullopt},
      {"", false, std::nullopt},
      {"T10:00", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_date_filter(c.text, c.end), c.out) << c.text;
}

class MailClientTest : public ::testing::Test {
 protected:
  // The fake has to accept the same token that client() is built with, or the two no longer agree.
  MailClientTest() { graph.accept_token("t"); }
  // Makes a fresh client on each call, so a throttle policy set on one does not carry over to the
  // next. A test that needs the policy for two calls keeps the client in a variable.
  MicrosoftSearchClient client() { return MicrosoftSearchClient::from_token("t", graph.base()); }
  // Shared by the clients of one test. An answer set for a path serves repeated requests until
  // another replaces it.
  FakeGraph graph;
};

json folder(const char* id, const char* name, int total, int unread, bool hidden = false) {
  json f = {{"id", id}, {"displayName", name}, {"totalItemCount", total}, {"unreadItemCount", unread}};
  // The key is left out for visible folders, so the tests also show that a folder without it
  // counts as visible.
  if (hidden) f["isHidden"] = true;
  return f;
}

// Inbox, sent items and archive come first, recognised here by their Spanish names; by name alone
// "Alpha" would stand before "Archivo". The others follow by name without regard to case, which
// puts "beta" before "Custom". The hidden folder is missing from the list and from both totals.
TEST_F(MailClientTest, MailboxFoldersInOrderWithTotals) {
  graph.set_json(graph_path("/me"), {{"mail", nullptr}, {"userPrincipalName", "ana@correo.edu.example"}, {"displayName", "Ana"}});
  graph.set_json(graph_path("/me/mailFolders"),
                 {{"value",
                   {folder("1", "Custom", 1, 0), folder("2", "beta", 2, 1), folder("3", "Archivo", 3, 0),
                    folder("4", "Elementos enviados", 4, 0), folder("5", "Alpha", 5, 2),
                    folder("6", "Bandeja de entrada", 6, 3), folder("7", "Oculta", 100, 100, true),
                    folder("8", "Outbox", 0, 0)}}});
  auto info = client().get_mailbox_info();
  ASSERT_TRUE(info.ok()) << info.error().full_message();
  EXPECT_EQ(info->email, "Unknown") << "a null mail is taken, not the principal name";
  EXPECT_EQ(info->display_name, "Ana");
  std::vector<std::string> names;
  for (const auto& f : info->folders) names.push_back(f.display_name);
  EXPECT_EQ(names, (std::vector<std::string>{"Bandeja de entrada", "Elementos enviados", "Archivo", "Alpha", "beta",
                                             "Custom", "Outbox"}));
  // The folder JSON carries no type, so the type is worked out from the display name.
  EXPECT_EQ(info->folders[0].folder_type, "inbox");
  EXPECT_EQ(info->folders.back().folder_type, "outbox");
  // 1+2+3+4+5+6+0 over the visible folders. The hidden one would raise it by 100.
  EXPECT_EQ(info->total_messages, 21);
  EXPECT_EQ(info->unread_messages, 6);
  const auto requests = graph.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The user is asked for first, at index 0, and the folders second.
  EXPECT_EQ(requests[1].target,
            "/v1.0/me/mailFolders?$select=id,displayName,parentFolderId,childFolderCount,unreadItemCount,totalItemCount"
            ",isHidden&$top=50");
}

// A user answer that is refused or unreadable does not fail the call; address and name become
// "Unknown". A refused folder listing does fail it. With no mail key at all the principal name is
// used, unlike the null mail of the test above.
TEST_F(MailClientTest, UserAnswers) {
  // Set once, because each pass of the loop asks for the folders again.
  graph.set_json(graph_path("/me/mailFolders"), {{"value", json::array()}});
  struct Case {
    FakeHttpResponse me;
    std::string email;
    std::string name;
  } cases[] = {
      {FakeHttpResponse::json(200, R"({"userPrincipalName":"ana@correo.edu.example","displayName":"Ana"})"), "ana@correo.edu.example", "Ana"},
      {FakeHttpResponse::json(403, R"({"error":{}})"), "Unknown", "Unknown"},
      {FakeHttpResponse::text(200, "not json"), "Unknown", "Unknown"},
  };
  for (const auto& c : cases) {
    graph.set_response("GET", graph_path("/me"), c.me);
    auto info = client().get_mailbox_info();
    ASSERT_TRUE(info.ok()) << info.error().full_message();
    EXPECT_EQ(info->email, c.email);
    EXPECT_EQ(info->display_name, c.name);
  }
  // Only the folder answer changes; the last user answer stays in place and still gives "Unknown"
  // without an error.
  graph.set_response("GET", graph_path("/me/mailFolders"), FakeHttpResponse::json(503, "busy"));
  // No retry left: the refusal is the answer.
  auto failed = client().with_throttle(graph_client::ThrottlePolicy{.max_retries = 0}).get_mailbox_info();
  ASSERT_FALSE(failed.ok());
  // The text is put together from the status code, its reason phrase and the raw body, which need
  // not be valid JSON.
  EXPECT_EQ(failed.error().message(), "Failed to fetch mail folders: 503 Service Unavailable - busy");
}

// With a count in the answer, has_more compares skip plus page size with the total: 50+50 is below
// 120 but not below 100. The number of messages received plays no part, as these pages are empty.
// Without a count the total is 0 and the next link decides.
TEST_F(MailClientTest, FolderPages) {
  struct Case {
    std::uint32_t skip, max;
    json page;
    // Unlike the search, a folder page writes $skip even when it is 0.
    std::string top_skip;
    std::int32_t total;
    bool has_more;
  } cases[] = {
      {0, 80, {{"@odata.count", 120}, {"value", json::array()}}, "$top=50&$skip=0", 120, true},
      {50, 50, {{"@odata.count", 120}, {"value", json::array()}}, "$top=50&$skip=50", 120, true},
      {50, 50, {{"@odata.count", 100}, {"value", json::array()}}, "$top=50&$skip=50", 100, false},
      {0, 10, {{"value", json::array()}, {"@odata.nextLink", "x"}}, "$top=10&$skip=0", 0, true},
  };
  // The path is given in segments because the folder id holds a slash. It must travel as
  // AAM%2Fk%3D, or Graph would read it as two segments.
  const testing::GraphPath path = {"me", "mailFolders", "AAM/k=", "messages"};
  for (const auto& c : cases) {
    // Each pass expects exactly one request, so those of the pass before have to go.
    graph.clear_requests();
    graph.set_json(path, c.page);
    auto page = client().get_folder_messages("AAM/k=", c.skip, c.max);
    ASSERT_TRUE(page.ok()) << page.error().full_message();
    EXPECT_EQ(page->total, c.total);
    EXPECT_EQ(page->has_more, c.has_more);
    const auto requests = graph.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, std::string("/v1.0/me/mailFolders/AAM%2Fk%3D/messages?") + kSelect + "&" +
                                      c.top_skip + "&$count=true&$orderby=receivedDateTime%20desc");
    EXPECT_EQ(requests[0].header("ConsistencyLevel"), "eventual");
  }
}

// The first request meets the 429 and the second gets the page set for the path. Its next link is
// then followed by the same client.
TEST_F(MailClientTest, AThrottledFolderPageIsAskedAgainAfterItsWaitAndItsNextLinkIsFollowed) {
  const testing::GraphPath path = {"me", "mailFolders", "inbox", "messages"};
  graph.set_json(path, {{"@odata.count", 3},
                        {"value", {{{"id", "m1"}}, {{"id", "m2"}}}},
                        {"@odata.nextLink", graph.url(path) + "?%24top=50&%24skip=2"}});
  graph.fail_path("GET", path, FakeGraph::too_many_requests(9));
  std::vector<std::chrono::seconds> waits;
  graph_client::ThrottlePolicy policy;
  // Stands in for the real wait: it notes the nine seconds and returns success at once, which lets
  // the request be sent again. The list it refers to is declared before the client and so outlives
  // it.
  policy.pause = [&waits](std::chrono::seconds wait, const core::CancellationToken&) -> core::Status {
    waits.push_back(wait);
    return {};
  };
  auto c = client();
  // Changes the client in place, so the returned value is not needed here.
  c.with_throttle(policy);
  auto page = c.get_folder_messages("inbox", 0, 50);
  ASSERT_TRUE(page.ok()) << page.error().full_message();
  EXPECT_EQ(waits, std::vector<std::chrono::seconds>{std::chrono::seconds(9)});
  EXPECT_EQ(page->messages.size(), 2u);
  ASSERT_TRUE(page->next_link.has_value());
  graph.clear_requests();
  auto next = c.get_folder_messages_at(*page->next_link, 2, 50);
  ASSERT_TRUE(next.ok()) << next.error().full_message();
  ASSERT_EQ(graph.requests().size(), 1u);
  // The link spells the key as %24skip; the recorded query holds it decoded.
  EXPECT_EQ(graph.requests()[0].query.at("$skip"), "2");
  // A link off the Graph root is refused before anything is sent.
  graph.clear_requests();
  EXPECT_FALSE(c.get_folder_messages_at("http://elsewhere.example.org/v1.0/me/messages", 2, 50).ok());
  EXPECT_TRUE(graph.requests().empty());
}

// An item needs an id that is a string. The one without an id and the one with the number 5 are
// left out, and a recipient without an address is skipped, while the remaining fields may be
// missing or of a wrong type.
TEST_F(MailClientTest, MessagesBecomeSummaries) {
  graph.set_json(graph_path("/me/messages"),
                 {{"@odata.count", 3},
                  {"value",
                   {{{"id", "m1"},
                     {"subject", "Acta"},
                     {"from", {{"emailAddress", {{"name", "Ana"}, {"address", "ana@correo.edu.example"}}}}},
                     {"toRecipients", {{{"emailAddress", {{"address", "luis@correo.edu.example"}}}}, {{"emailAddress", json::object()}}}},
                     {"isRead", false},
                     {"hasAttachments", "yes"}},
                    {{"subject", "sin id"}},
                    {{"id", 5}}}}});
  auto found = client().search_messages(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(found.ok()) << found.error().full_message();
  ASSERT_EQ(found->messages.size(), 1u);
  const MailMessageSummary& m = found->messages[0];
  EXPECT_EQ(m.from_email, "ana@correo.edu.example");
  EXPECT_EQ(m.to_recipients, std::vector<std::string>{"luis@correo.edu.example"});
  EXPECT_EQ(m.is_read, false);
  EXPECT_FALSE(m.has_attachments) << "a value of the wrong type counts as absent";
  // Taken from @odata.count, so it still says 3 although one summary was kept.
  EXPECT_EQ(found->total, 3);

  // A search answer has no count. The total is then -1 for unknown, where a folder page gives 0,
  // and the next link alone says that more follows.
  graph.set_json(graph_path("/me/messages"), {{"value", {{{"id", "m1"}}}}, {"@odata.nextLink", "x"}});
  auto searched = client().search_messages(std::string("acta"), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(searched.ok());
  EXPECT_EQ(searched->total, -1);
  EXPECT_TRUE(searched->has_more);
  const auto requests = graph.requests();
  // The list still holds the first call's request, so the last entry is the one to look at. Search
  // text goes without the header that belongs to counted requests.
  EXPECT_FALSE(requests.back().header("ConsistencyLevel").has_value());
}

TEST_F(MailClientTest, ErrorTexts) {
  graph.set_response("GET", graph_path("/me/messages"), FakeHttpResponse::json(429, "slow down"));
  graph.set_response("GET", {"me", "messages", "m/1"}, FakeHttpResponse::json(404, "gone"));
  // With no retries allowed the 429 is returned at once instead of being waited out.
  auto search = client()
                    .with_throttle(graph_client::ThrottlePolicy{.max_retries = 0})
                    .search_messages(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(search.ok());
  EXPECT_EQ(search.error().message(), "Messages API error: 429 Too Many Requests - slow down");
  // The status is kept as a number beside the text, so callers need not parse the message.
  EXPECT_EQ(search.error().http_status(), 429);
  auto message = client().get_message("m/1");
  ASSERT_FALSE(message.ok());
  EXPECT_EQ(message.error().message(), "Failed to fetch message: 404 Not Found - gone");
  // The id "m/1" stays one path segment because its slash is encoded.
  EXPECT_EQ(graph.requests().back().target, "/v1.0/me/messages/m%2F1");
}

}  // namespace
}  // namespace velmor::microsoft_search
