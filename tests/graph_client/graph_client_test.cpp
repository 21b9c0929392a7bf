/*
 * Runs the Graph client against a local fake server and checks both sides of the exchange: the
 * requests that arrive there and the results or errors the caller gets. Tests first script
 * collections, single answers or failures on the fake, then call the client, then read back the
 * recorded requests. They cover paging, the token, throttling, search, drive deltas and downloads.
 * Waits are either recorded by a replaced pause function or run on a fake clock that the test
 * advances, so no test sleeps through a Retry-After. Log lines are counted from a position noted
 * before the call.
 */
#include "graph_client/graph_client.h"

#include "core/encoding.h"
#include "graph_client/drive_records.h"
#include "graph_client/graph_url.h"
#include "graph_client/token_slot.h"
#include "logger/logger.h"
#include "support/fake_clock.h"
#include "support/fake_graph.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

namespace velmor::graph_client {
namespace {

using nlohmann::json;
using testing::FakeGraph;
using testing::FakeHttpResponse;
using testing::FakeHttpServer;
using testing::graph_path;

// The fixture registers this value with the fake server, so requests carrying another token are
// refused with 401.
constexpr const char* kToken = "token-1";

// Counts what the client asks of its token source.
class CountingProvider final : public auth::TokenProvider {
 public:
  // The one answer serves both get_token and force_refresh. A forced refresh thus brings back the
  // same token, or the same error, which is how the tests show a renewal that does not help.
  explicit CountingProvider(auth::TokenResult answer) : answer_(std::move(answer)) {}
  auth::TokenResult get_token() override {
    ++gets;
    return answer_;
  }
  auth::TokenResult force_refresh() override {
    ++refreshes;
    return answer_;
  }
  // Atomic, so the counts can be read from the test thread even if the client asks from another
  // one.
  std::atomic<int> gets{0};
  std::atomic<int> refreshes{0};

 private:
  auth::TokenResult answer_;
};

json calendar(int n) { return {{"id", fmt::format("cal-{}", n)}, {"name", fmt::format("Calendario {}", n)}}; }
json event(int n) { return {{"id", fmt::format("ev-{}", n)}, {"subject", fmt::format("Clase {}", n)}}; }
// Also serves as a section in the tests below, since a section is read from the same fields.
json notebook(int n) {
  return {{"id", fmt::format("1-nb!{}", n)},
          {"displayName", fmt::format("Cuaderno {}", n)},
          {"createdDateTime", "2025-01-01T00:00:00Z"},
          {"lastModifiedDateTime", "2025-01-02T00:00:00Z"}};
}
// A page carries a title where a notebook has a displayName; the id and both dates are kept from
// the notebook.
json page_item(int n) {
  json p = notebook(n);
  p.erase("displayName");
  p["title"] = fmt::format("Página {}", n);
  return p;
}

// The messages logged under "graph_client" from construction on.
class GraphLog {
 public:
  // The logger has to be started first, so that there is a current log path to measure. The file
  // size at this moment is the starting offset, so the object must be built before the call whose
  // messages are counted. If the size can't be read, counting starts at 0.
  GraphLog() {
    logger::logger_ensure_init();
    std::error_code ec;
    start_ = std::filesystem::file_size(logger::current_log_path(), ec);
    if (ec) start_ = 0;
  }
  // Reads the file anew on each call, from the stored offset. Lines that are not JSON objects are
  // skipped, since parsing with exceptions off gives a discarded value, and the message is
  // compared by prefix so that changing details at its end don't matter.
  std::size_t count(std::string_view level, std::string_view prefix) const {
    std::ifstream in(logger::current_log_path());
    in.seekg(static_cast<std::streamoff>(start_));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      const json entry = json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("module", "") == "graph_client" && entry.value("level", "") == level &&
          entry.value("message", "").starts_with(prefix))
        ++n;
    }
    return n;
  }

 private:
  std::uintmax_t start_ = 0;
};

// Drops the value and keeps only the outcome, so that calls with different result types can share
// one case table.
template <class R>
core::Status status_of(core::Result<R> r) {
  if (r.ok()) return {};
  return std::move(r).error();
}

// Numbers run from 1 to count, so the first element is cal-1 or ev-1, and a count of 0 gives an
// empty list.
std::vector<json> numbered(int count, json (*make)(int)) {
  std::vector<json> out;
  for (int i = 1; i <= count; ++i) out.push_back(make(i));
  return out;
}

// Each test gets its own fake server, and client() builds a new client on each call, so settings
// such as a throttle policy do not carry over from one call to the next.
class GraphClientTest : public ::testing::Test {
 protected:
  GraphClientTest() { graph.accept_token(kToken); }
  GraphClient client() { return GraphClient::from_token(kToken, graph.base()); }

  FakeGraph graph;
};

TEST_F(GraphClientTest, CalendarListFollowsEveryNextLink) {
  // Seven calendars in pages of three are served as 3, 3 and 1. That makes three requests, of
  // which two follow a next link, and so two "Fetching next page" messages.
  graph.set_collection(graph_path("/me/calendars"), numbered(7, calendar), 3);
  const GraphLog log;
  auto calendars = client().list_calendars();
  ASSERT_TRUE(calendars.ok()) << calendars.error().full_message();
  ASSERT_EQ(calendars->size(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ((*calendars)[i].id, fmt::format("cal-{}", i + 1));

  const auto requests = graph.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The later pages are checked as well: a followed link must carry the same token and headers as
  // the first request.
  for (const auto& r : requests) {
    EXPECT_EQ(r.segments, graph_path("/me/calendars"));
    EXPECT_EQ(r.header("Authorization"), "Bearer token-1");
    EXPECT_EQ(r.header("Accept"), "application/json");
  }
  EXPECT_EQ(requests[0].target, "/v1.0/me/calendars");
  EXPECT_EQ(log.count("DEBUG", "Fetching next page of calendars..."), 2u);
  EXPECT_EQ(log.count("INFO", "Found 7 calendars total"), 1u);
}

TEST_F(GraphClientTest, CalendarViewRequestAndPages) {
  // Without an id the request goes to the user's own view. With one, the id is percent-encoded
  // into a single segment, so its '/' becomes %2F; here '+' stays as %2B and is not rewritten to
  // '_' as event ids are.
  struct Case {
    std::optional<std::string> calendar_id;
    testing::GraphPath path;
    std::string target_path;
  } cases[] = {
      {std::nullopt, graph_path("/me/calendarView"), "/v1.0/me/calendarView"},
      {"AQMk+x/y=", {"me", "calendars", "AQMk+x/y=", "calendarView"}, "/v1.0/me/calendars/AQMk%2Bx%2Fy%3D/calendarView"},
  };
  for (const auto& c : cases) {
    // Recorded requests add up on the shared server, so they are cleared before each case to keep
    // the count of three, for five events in pages of two, exact.
    graph.clear_requests();
    graph.set_collection(c.path, numbered(5, event), 2);
    auto events = client().get_calendar_view("2025-01-01T00:00:00+01:00", "2025-01-31T23:59:59Z", c.calendar_id);
    ASSERT_TRUE(events.ok()) << events.error().full_message();
    EXPECT_EQ(events->size(), 5u);
    const auto requests = graph.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The '+' of the time zone offset has to be sent as %2B, since a bare '+' in a query is
    // commonly read as a space. The option names keep their '$' unencoded.
    EXPECT_EQ(requests[0].target,
              c.target_path +
                  "?startDateTime=2025-01-01T00%3A00%3A00%2B01%3A00&endDateTime=2025-01-31T23%3A59%3A59Z&$top=100"
                  "&$orderby=start/dateTime&$select=" +
                  EVENT_SELECT_FIELDS);
    // The preference must be repeated on the followed pages too, or their times could arrive in
    // another zone than those of the first page.
    for (const auto& r : requests) EXPECT_EQ(r.header("Prefer"), "outlook.timezone=\"UTC\"");
  }
}

TEST_F(GraphClientTest, AFailingLaterPageDiscardsThePagesBefore) {
  graph.set_collection(graph_path("/me/calendarView"), numbered(9, event), 3);
  // Request 3 asks for the last of three pages. Six events have been read by then, yet the caller
  // gets an error and no partial list. The count of three also shows that a 500 answer is not sent
  // again.
  graph.fail_request(3, FakeGraph::server_error("{\"error\":\"boom\"}"));
  auto events = client().get_calendar_view("2025-01-01", "2025-02-01", std::nullopt);
  ASSERT_FALSE(events.ok());
  EXPECT_EQ(events.error().message(), "Graph API returned error: 500 Internal Server Error - {\"error\":\"boom\"}");
  EXPECT_EQ(events.error().http_status(), 500);
  EXPECT_EQ(graph.requests().size(), 3u);
}

TEST_F(GraphClientTest, StatusesAreOneRequestAndKeepTheirData) {
  // The fake accepts only token-1, so this provider's token is answered with 401, and its refresh
  // gives the same token back.
  auto provider = std::make_shared<CountingProvider>(std::string("stale-token"));
  const auto stale = GraphClient::with_token_provider(provider, graph.base());
  auto denied = stale.list_notebooks();
  ASSERT_FALSE(denied.ok());
  EXPECT_TRUE(denied.error().message().starts_with("Graph API returned error: 401 Unauthorized - "))
      << denied.error().message();
  EXPECT_EQ(denied.error().http_status(), 401);
  EXPECT_EQ(provider->gets, 2);  // the second: whether another request renewed it meanwhile
  // A 401 asks for a renewed token once; the same token again is not resent.
  EXPECT_EQ(provider->refreshes, 1);
  EXPECT_EQ(graph.requests().size(), 1u);

  // The recorded 401 request would otherwise count towards the throttled call below.
  graph.clear_requests();
  graph.set_collection(graph_path("/me/onenote/notebooks"), numbered(1, notebook));
  graph.fail_path("GET", graph_path("/me/onenote/notebooks"), FakeGraph::too_many_requests(7));
  // With no retry left, the throttled answer is the error.
  auto limited = client().with_throttle(ThrottlePolicy{.max_retries = 0}).list_notebooks();
  ASSERT_FALSE(limited.ok());
  EXPECT_TRUE(limited.error().message().starts_with("Graph API returned error: 429 Too Many Requests - {"))
      << limited.error().message();
  EXPECT_EQ(limited.error().message().find("Retry"), std::string::npos) << "the wait is data, not text";
  EXPECT_EQ(limited.error().http_status(), 429);
  // The 7 of the Retry-After header travels as a number on the error, so a caller can plan its own
  // wait without parsing the message.
  EXPECT_EQ(limited.error().retry_after_seconds(), 7);
  EXPECT_EQ(graph.requests().size(), 1u);
}

TEST_F(GraphClientTest, TokenFailureSendsNothing) {
  // The provider answers with an error instead of a token, so the call must end before anything is
  // sent; its message is joined to the client's own prefix.
  auto provider = std::make_shared<CountingProvider>(auth::TokenError(auth::TokenError::Kind::NotAuthenticated).to_error());
  auto result = GraphClient::with_token_provider(provider, graph.base()).list_calendars();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "Failed to get access token: User not authenticated. Please sign in with Microsoft.");
  EXPECT_TRUE(graph.requests().empty());
}

TEST_F(GraphClientTest, OneNoteListsFollowNextLinksAndIdsStayOneSegment) {
  graph.set_collection(graph_path("/me/onenote/notebooks"), numbered(5, notebook), 2);
  // The id contains a slash, dots, '?' and '#', each of which would change the path or cut it
  // short if it were put into the URL unencoded.
  const std::string notebook_id = "1-nb!1/../x?y#z";
  graph.set_collection({"me", "onenote", "notebooks", notebook_id, "sections"}, numbered(3, notebook), 1);
  graph.set_collection({"me", "onenote", "sections", "1-s!2", "pages"}, numbered(4, page_item), 3);

  auto notebooks = client().list_notebooks();
  ASSERT_TRUE(notebooks.ok()) << notebooks.error().full_message();
  EXPECT_EQ(notebooks->size(), 5u);
  auto sections = client().list_notebook_sections(notebook_id);
  ASSERT_TRUE(sections.ok()) << sections.error().full_message();
  EXPECT_EQ(sections->size(), 3u);
  auto pages = client().list_section_pages("1-s!2");
  ASSERT_TRUE(pages.ok()) << pages.error().full_message();
  EXPECT_EQ(pages->size(), 4u);
  EXPECT_EQ((*pages)[3].title, "Página 4");

  const auto requests = graph.requests();
  // Five notebooks by two take 3 requests, three sections by one take 3, and four pages by three
  // take 2. The section requests therefore start at index 3 and the page requests at index 6.
  ASSERT_EQ(requests.size(), 3u + 3u + 2u);
  EXPECT_EQ(requests[3].target, "/v1.0/me/onenote/notebooks/1-nb%211%2F..%2Fx%3Fy%23z/sections");
  EXPECT_EQ(requests[6].target, "/v1.0/me/onenote/sections/1-s%212/pages");
}

TEST_F(GraphClientTest, IdsThatWouldNameAnotherResourceAreRefused) {
  // An empty id leaves an empty segment, and "." and ".." are removed or climb a level when a URL
  // is normalised. Percent-encoding does not change dots, so these ids have to be refused rather
  // than encoded.
  for (const char* id : {"", ".", ".."}) {
    auto pages = client().list_section_pages(id);
    ASSERT_FALSE(pages.ok()) << id;
    EXPECT_EQ(pages.error().kind(), core::ErrorKind::InvalidInput);
    auto content = client().download_drive_item(id);
    EXPECT_FALSE(content.ok()) << id;
  }
  // The refusal comes before sending: neither the page list nor the download reaches the server.
  EXPECT_TRUE(graph.requests().empty());
}

TEST_F(GraphClientTest, SingleRequests) {
  const std::string event_id = "AAMk+a/b=";
  // The answer is registered under the rewritten id, so the lookup only succeeds if get_event
  // turns "AAMk+a/b=" into "AAMk_a-b=" first. The remaining '=' then appears as %3D in the request
  // target.
  graph.set_json({"me", "events", "AAMk_a-b="}, {{"id", event_id}, {"subject", "Tutoría"}});
  FakeHttpResponse html = FakeHttpResponse::text(200, "<html><p>Hola</p></html>");
  html.content_type = "text/html";
  graph.set_response("GET", {"me", "onenote", "pages", "0-p!1", "content"}, html);
  FakeHttpResponse image = FakeHttpResponse::text(200, std::string("\x89PNG", 4));
  // The bytes begin like a PNG while the header says JPEG. The client must report the header's
  // type and not guess from the content.
  image.content_type = "image/jpeg";
  graph.set_response("GET", graph_path("/teams/t1/channels/c1/messages/m1/hostedContents/h1/$value"), image);
  graph.set_response("GET", {"me", "drive", "items", "X1", "content"}, FakeHttpResponse::text(200, "docx bytes"));

  auto got = client().get_event(event_id);
  ASSERT_TRUE(got.ok()) << got.error().full_message();
  EXPECT_EQ(got->subject, "Tutoría");
  auto content = client().get_page_content("0-p!1");
  ASSERT_TRUE(content.ok()) << content.error().full_message();
  EXPECT_EQ(*content, "<html><p>Hola</p></html>");
  // Unlike the other calls this one takes a complete URL, which has to lie under the client's
  // Graph root to be accepted.
  auto hosted = client().download_hosted_content(graph.base() + "/teams/t1/channels/c1/messages/m1/hostedContents/h1/$value");
  ASSERT_TRUE(hosted.ok()) << hosted.error().full_message();
  EXPECT_EQ(hosted->content_type, "image/jpeg");
  EXPECT_EQ(hosted->bytes, std::string("\x89PNG", 4));
  auto bytes = client().download_drive_item("X1");
  ASSERT_TRUE(bytes.ok()) << bytes.error().full_message();
  EXPECT_EQ(*bytes, "docx bytes");

  const auto requests = graph.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/v1.0/me/events/AAMk_a-b%3D?$select=" + EVENT_SELECT_FIELDS);
  EXPECT_EQ(requests[0].header("Prefer"), "outlook.timezone=\"UTC\"");
  // Page content is HTML, so this request asks for text/html instead of the JSON that the list
  // requests accept.
  EXPECT_EQ(requests[1].header("Accept"), "text/html");
  EXPECT_EQ(requests[1].target, "/v1.0/me/onenote/pages/0-p%211/content");
  for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer token-1");
}

TEST_F(GraphClientTest, OperationTextsOfErrorStatuses) {
  const std::string body = R"({"error":{"code":"ErrorItemNotFound"}})";
  // One 404 body is registered for four different calls, so any difference in the messages comes
  // from the client's own prefix.
  for (const auto& path : {testing::GraphPath{"me", "events", "gone"}, testing::GraphPath{"me", "drive", "items", "gone", "content"},
                           graph_path("/me/onenote/pages/gone/content"), graph_path("/hosted/gone")})
    graph.set_response("GET", path, FakeHttpResponse::json(404, body));
  struct Case {
    const char* name;
    std::function<core::Status()> call;
    std::string prefix;
  } cases[] = {
      {"event", [&] { return status_of(client().get_event("gone")); }, "Graph API returned error"},
      {"drive item", [&] { return status_of(client().download_drive_item("gone")); }, "Failed to download drive item"},
      {"page content", [&] { return status_of(client().get_page_content("gone")); }, "Graph API returned error"},
      {"hosted content", [&] { return status_of(client().download_hosted_content(graph.base() + "/hosted/gone")); },
       "Failed to download hosted content"},
  };
  for (const auto& c : cases) {
    const core::Status st = c.call();
    ASSERT_FALSE(st.ok()) << c.name;
    // Prefix, status line and unchanged body are compared exactly, so a change to the common error
    // format shows in all four calls.
    EXPECT_EQ(st.error().message(), c.prefix + ": 404 Not Found - " + body) << c.name;
  }
}

TEST_F(GraphClientTest, AnEventThatDoesNotReadIsAParseError) {
  // The answer is a valid JSON object with status 200 but without the required id, so the failure
  // arises in reading the record and not in the request.
  graph.set_json({"me", "events", "e1"}, {{"subject", "sin id"}});
  auto got = client().get_event("e1");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Failed to parse event response");
  // The outer message stays general; the field at fault is named further down the chain and is
  // visible only in the full message.
  EXPECT_NE(got.error().full_message().find("missing field `id`"), std::string::npos);
}

TEST_F(GraphClientTest, LinksOffTheGraphRootNeverGetTheToken) {
  FakeHttpServer foreign;  // another port on loopback: another origin
  foreign.on_any([](const auto&) { return FakeHttpResponse::json(200, R"({"value":[]})"); });
  // Each link differs from the root in one respect: the port, user data in front of the host, the
  // host name, the scheme, or having no scheme at all. Even localhost, which reaches the same
  // server, is refused, so origins are compared as written and not by where they lead.
  const std::vector<std::string> links = {
      foreign.url("/v1.0/me/calendars?$skiptoken=2"),
      "http://user:pw@127.0.0.1:" + std::to_string(graph.server().port()) + "/v1.0/me/calendars",
      "http://localhost:" + std::to_string(graph.server().port()) + "/v1.0/me/calendars",
      "https://127.0.0.1:" + std::to_string(graph.server().port()) + "/v1.0/me/calendars",
      "//127.0.0.1/v1.0/me/calendars",
  };
  for (const auto& link : links) {
    graph.clear_requests();
    // The first page comes from the proper address and only its next link leads away, so exactly
    // one request is allowed before the list fails.
    graph.set_json(graph_path("/me/calendars"), {{"value", {calendar(1)}}, {"@odata.nextLink", link}});
    auto calendars = client().list_calendars();
    ASSERT_FALSE(calendars.ok()) << link;
    EXPECT_EQ(calendars.error().kind(), core::ErrorKind::InvalidInput) << link;
    EXPECT_EQ(graph.requests().size(), 1u) << link;
    // The same rule holds when the address comes straight from the caller and not from an answer.
    auto hosted = client().download_hosted_content(link);
    EXPECT_FALSE(hosted.ok()) << link;
  }
  // The foreign server would have answered 200 with an empty list, so a client that followed the
  // link would look successful; only its request count shows that the token was not sent there.
  EXPECT_EQ(foreign.request_count(), 0u);
}

TEST_F(GraphClientTest, SearchRequestBodyAndSize) {
  struct Case {
    // The page size is held between 1 and 500: 0 is sent as 1 and 1000 as 500, while 25 passes
    // unchanged.
    std::uint32_t size;
    std::uint32_t sent;
  } cases[] = {{0, 1}, {1, 1}, {25, 25}, {500, 500}, {1000, 500}};
  graph.set_response("POST", graph_path("/search/query"), FakeHttpResponse::json(200, "{}"));
  for (const auto& c : cases) {
    graph.clear_requests();
    auto found = client().search_events("claustro \"marzo\"", 40, c.size);
    ASSERT_TRUE(found.ok()) << found.error().full_message();
    const auto requests = graph.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Prefer"), "outlook.timezone=\"UTC\"");
    // The body is compared as text, which fixes the selected fields, the key order and the
    // escaping of the quotes inside the query. Double braces are how fmt writes a single one.
    EXPECT_EQ(requests[0].body,
              fmt::format(R"({{"requests":[{{"entityTypes":["event"],"fields":["id","subject","bodyPreview","start",)"
                          R"("end","location","isAllDay","isCancelled","isOnlineMeeting","onlineMeetingUrl",)"
                          R"("organizer","attendees","importance","webLink","seriesMasterId","type"],"from":40,)"
                          R"("query":{{"queryString":"claustro \"marzo\""}},"size":{}}}]}})",
                          c.sent));
  }
}

TEST_F(GraphClientTest, SearchHitsBecomeEvents) {
  // The first container holds five hits. The first lacks an id and takes its hitId, the second
  // keeps its own id, and the other three cannot become events: one has neither id nor hitId, one
  // is a string and one is null. The later containers have no hits to read, absent in one and null
  // in the other.
  const json answer = {
      {"value",
       {{{"hitsContainers",
          {{{"total", 3},
            {"moreResultsAvailable", false},
            {"hits",
             {{{"hitId", "AAMk+h/1="}, {"resource", {{"subject", "sin id"}}}},
              {{"hitId", "ignored"}, {"resource", {{"id", "own-id"}, {"subject", "con id"}}}},
              {{"resource", {{"subject", "sin id ni hitId"}}}},
              {{"hitId", "h4"}, {"resource", "texto"}},
              {{"hitId", "h5"}, {"resource", nullptr}}}}},
           {{"total", 4}, {"moreResultsAvailable", true}}}}},
        {{"hitsContainers", {{{"moreResultsAvailable", false}, {"hits", nullptr}}}}}}}};
  graph.set_response("POST", graph_path("/search/query"), FakeHttpResponse::json(200, answer.dump()));
  const GraphLog log;
  auto found = client().search_events("x", 0, 10);
  ASSERT_TRUE(found.ok()) << found.error().full_message();
  ASSERT_EQ(found->events.size(), 2u);
  // An id borrowed from hitId is rewritten like any event id, from "AAMk+h/1=" to "AAMk_h-1=".
  EXPECT_EQ(found->events[0].id, "AAMk_h-1=");
  EXPECT_EQ(found->events[1].id, "own-id");
  // Totals are added over the containers that state one, 3 + 4 = 7, and count what the service
  // found rather than the two events kept.
  EXPECT_EQ(found->total, 7u);
  // One container saying that there is more is enough, although both its neighbours say false.
  EXPECT_TRUE(found->more_results);
  EXPECT_EQ(log.count("WARN", "Skipping unparseable search hit: "), 3u);
  EXPECT_EQ(log.count("INFO", "Search API returned 2 events (total=Some(7), more=true)"), 1u);

  graph.set_response("POST", graph_path("/search/query"),
                     FakeHttpResponse::json(200, R"({"value":[{"hitsContainers":[{"hits":[]}]}]})"));
  // A second log object starts behind the lines of the first search, so only the message of the
  // empty search is counted.
  const GraphLog none_log;
  auto none = client().search_events("x", 0, 10);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none_log.count("INFO", "Search API returned 0 events (total=None, more=false)"), 1u);
  // A total that no container states stays empty rather than 0, so a caller can tell "unknown"
  // from "nothing found".
  EXPECT_FALSE(none->total.has_value());
  EXPECT_FALSE(none->more_results);
}

TEST_F(GraphClientTest, SendFailures) {
  graph.set_json({"me", "events", "e1"}, {{"id", "e1"}});
  // The first request loses its connection without an answer. This is a failure to send and not an
  // error status, so the message has no HTTP part.
  graph.fail_request(1, FakeGraph::dropped());
  auto got = client().get_event("e1");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Failed to send request to Graph API");
  EXPECT_EQ(graph.requests().size(), 1u) << "single requests are sent once";

  graph.clear_requests();
  graph.fail_request(1, FakeGraph::dropped());
  // Search has its own wording for the same failure, and like the event read it is sent just once;
  // only lists try again.
  auto search = client().search_events("x", 0, 1);
  ASSERT_FALSE(search.ok());
  EXPECT_EQ(search.error().message(), "Failed to send search request to Graph API");
  EXPECT_EQ(graph.requests().size(), 1u);
}

TEST_F(GraphClientTest, ListsRetryATransportFailure) {
  graph.set_collection(graph_path("/me/onenote/notebooks"), numbered(2, notebook));
  graph.fail_request(1, FakeGraph::dropped());
  testing::FakeClock clock;
  const auto c = GraphClient::from_token(kToken, graph.base(), clock);
  // The list call blocks in its retry wait, so it runs on another thread while this one moves the
  // clock. The lambda refers to c, which therefore has to live until pending.get() returns.
  auto pending = std::async(std::launch::async, [&c] { return c.list_notebooks(); });
  // The clock may be advanced only once the client is waiting on it; moved earlier, the 500 ms
  // would pass unnoticed and the wait might never end.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::milliseconds(500));
  auto notebooks = pending.get();
  ASSERT_TRUE(notebooks.ok()) << notebooks.error().full_message();
  EXPECT_EQ(notebooks->size(), 2u);
  EXPECT_EQ(graph.requests().size(), 2u);
}

TEST_F(GraphClientTest, DeltaRoundsEndInADeltaLinkThatCanExpire) {
  // Round one lists five files in pages of two, and round two holds a single change, the deletion
  // of i2.
  std::vector<json> first, second;
  for (int i = 1; i <= 5; ++i) first.push_back({{"id", fmt::format("i{}", i)}, {"name", fmt::format("f{}.docx", i)}});
  second.push_back({{"id", "i2"}, {"name", "f2.docx"}, {"deleted", {{"state", "deleted"}}}});
  graph.set_delta(graph_path("/me/drive/root/delta"), {first, second}, 2);

  const auto c = client();
  // Reads one delta round: it follows next links until a page has none, then hands back the items
  // together with the link for the following round. An error on any page leaves the lambda at once
  // and drops the items gathered so far. A final page without a delta link gives an empty string.
  const auto round = [&c](std::string url) -> core::Result<std::pair<std::vector<DriveItem>, std::string>> {
    std::vector<DriveItem> items;
    for (;;) {
      VELMOR_ASSIGN_OR_RETURN(auto page, c.get_json<DeltaResponse>(url));
      for (auto& item : page.value) items.push_back(std::move(item));
      if (page.next_link) {
        url = *page.next_link;
        continue;
      }
      return std::pair{std::move(items), page.delta_link.value_or("")};
    }
  };
  auto r0 = round(graph.base() + "/me/drive/root/delta?$top=200");
  ASSERT_TRUE(r0.ok()) << r0.error().full_message();
  EXPECT_EQ(r0->first.size(), 5u);
  ASSERT_FALSE(r0->second.empty());
  // Starting from the stored link must bring only what changed since then, one item marked as
  // deleted, and not the five files again.
  auto r1 = round(r0->second);
  ASSERT_TRUE(r1.ok()) << r1.error().full_message();
  ASSERT_EQ(r1->first.size(), 1u);
  EXPECT_TRUE(r1->first[0].deleted.has_value());

  // Links given out earlier are answered with 410 from here on, which tells the caller to list
  // everything from the start.
  graph.expire_delta_links();
  auto expired = round(r1->second);
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().http_status(), 410);
}

// Records the waits a throttled client asks for, without sleeping.
struct RecordedPauses {
  std::vector<std::chrono::seconds> waits;
  bool cancel = false;
  // The returned policy holds a pause function that points back to this object, so the object must
  // outlive the client that uses the policy and must not be moved in between.
  ThrottlePolicy policy(int max_retries = 3, std::chrono::seconds total = std::chrono::seconds(120)) {
    ThrottlePolicy p;
    p.max_retries = max_retries;
    p.max_total_wait = total;
    p.pause = [this](std::chrono::seconds wait, const core::CancellationToken&) -> core::Status {
      // The wait is noted before the cancel check, so a cancelled wait still appears in the list.
      waits.push_back(wait);
      if (cancel) return core::Error("cancelled", core::ErrorKind::Cancelled);
      return {};
    };
    return p;
  }
};

// With no value the header is left out altogether, and the client then has to fall back on its own
// default wait.
FakeHttpResponse unavailable(std::optional<int> retry_after) {
  FakeHttpResponse r = FakeHttpResponse::json(503, R"({"error":{"code":"serviceNotAvailable"}})");
  if (retry_after) r.headers.emplace_back("Retry-After", std::to_string(*retry_after));
  return r;
}

TEST_F(GraphClientTest, ThrottledRequestsWaitForTheServiceWithinTheirBounds) {
  using std::chrono::seconds;
  struct Case {
    std::string name;
    std::vector<FakeHttpResponse> failures;
    int max_retries;
    seconds total;
    bool cancel;
    std::vector<seconds> waits;
    // Below zero stands for a cancelled read, which has no HTTP status; other values are the
    // status the error must carry.
    int status;  // 0: the list is read
  } cases[] = {
      {"429 once", {FakeGraph::too_many_requests(7)}, 3, seconds(120), false, {seconds(7)}, 0},
      {"503 without Retry-After waits the default",
       {unavailable(std::nullopt), unavailable(2)}, 3, seconds(120), false, {seconds(5), seconds(2)}, 0},
      {"throttled past the tries",
       {FakeGraph::too_many_requests(1), FakeGraph::too_many_requests(1), FakeGraph::too_many_requests(1),
        FakeGraph::too_many_requests(1)},
       3, seconds(120), false, {seconds(1), seconds(1), seconds(1)}, 429},
      {"a wait past the total is not made",
       {FakeGraph::too_many_requests(50), FakeGraph::too_many_requests(80)}, 3, seconds(120), false, {seconds(50)}, 429},
      {"cancelled while waiting", {FakeGraph::too_many_requests(3)}, 3, seconds(120), true, {seconds(3)}, -1},
  };
  // Three tries after the first request allow four in all, so a fourth 429 is final. Waits are
  // also added up beforehand: after 50 seconds another 80 would make 130, above the total of 120,
  // so the second wait is not begun and the 429 is returned.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    graph.clear_requests();
    // Three notebooks in pages of two need two requests, the + 2 in the count below once the
    // throttled answers are used up.
    graph.set_collection(graph_path("/me/onenote/notebooks"), numbered(3, notebook), 2);
    // Failures queue up on the path and are used in this order, one for each request, before the
    // real collection is served.
    for (const auto& f : c.failures) graph.fail_path("GET", graph_path("/me/onenote/notebooks"), f);
    RecordedPauses pauses;
    pauses.cancel = c.cancel;
    const GraphLog log;
    auto notebooks = client().with_throttle(pauses.policy(c.max_retries, c.total)).list_notebooks();
    EXPECT_EQ(pauses.waits, c.waits);
    // One warning belongs to each wait that was begun; giving up is logged separately with its own
    // text.
    EXPECT_EQ(log.count("WARN", "Graph API throttled"), c.waits.size());
    if (c.status == 0) {
      ASSERT_TRUE(notebooks.ok()) << notebooks.error().full_message();
      EXPECT_EQ(notebooks->size(), 3u);
      EXPECT_EQ(graph.requests().size(), c.failures.size() + 2);
    } else if (c.status < 0) {
      ASSERT_FALSE(notebooks.ok());
      EXPECT_TRUE(notebooks.error().is(core::ErrorKind::Cancelled)) << notebooks.error().full_message();
      // After a cancelled wait the request must not be sent again, so the first one stays the only
      // one.
      EXPECT_EQ(graph.requests().size(), 1u);
    } else {
      ASSERT_FALSE(notebooks.ok());
      EXPECT_EQ(notebooks.error().http_status(), c.status);
      // Each wait is followed by one more request, on top of the first.
      EXPECT_EQ(graph.requests().size(), c.waits.size() + 1);
      EXPECT_EQ(log.count("WARN", "Graph API still throttled"), 1u);
    }
  }
}

TEST_F(GraphClientTest, AThrottledWaitRunsOnTheClientsClockAndEndsOnCancel) {
  graph.set_collection(graph_path("/me/onenote/notebooks"), numbered(2, notebook));
  // Two throttled answers are queued. Their waits of 30 seconds each come to 60, within the
  // default total of 120, so the second wait is really begun and can be cancelled.
  graph.fail_path("GET", graph_path("/me/onenote/notebooks"), FakeGraph::too_many_requests(30), 2);
  testing::FakeClock clock;
  auto c = GraphClient::from_token(kToken, graph.base(), clock);
  // The first wait is waited out on the clock; the second is cancelled.
  auto token = core::CancellationToken::none().child();
  // The client has to get the token before the call starts; cancelling it later from this thread
  // then reaches the wait on the other one.
  c.with_cancellation(token);
  auto pending = std::async(std::launch::async, [&c] { return c.list_notebooks(); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::seconds(30));
  // The second waiter appears only after the first wait has ended and the request was sent again,
  // so the cancel falls into the second wait.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  token.cancel();
  auto notebooks = pending.get();
  ASSERT_FALSE(notebooks.ok());
  EXPECT_TRUE(notebooks.error().is(core::ErrorKind::Cancelled)) << notebooks.error().full_message();
  // The first request and the one after the completed wait; the cancelled wait adds none.
  EXPECT_EQ(graph.requests().size(), 2u);
}

TEST(ThrottleSettingTest, TheTotalWaitIsASetting) {
  // Values that are negative, empty or not a number fall back to 120 seconds. Zero is a valid
  // setting, even with spaces around it, and allows no waiting time.
  struct Case {
    const char* value;  // null: unset
    std::chrono::seconds total;
  } cases[] = {{nullptr, std::chrono::seconds(120)}, {"30", std::chrono::seconds(30)}, {" 0 ", std::chrono::seconds(0)},
               {"-5", std::chrono::seconds(120)},  {"diez", std::chrono::seconds(120)}, {"", std::chrono::seconds(120)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    // The environment belongs to the whole process, so it is set anew for each case and cleared at
    // the end; a leftover value would change the default policy in other tests.
    if (c.value) ::setenv("VELMOR_GRAPH_MAX_THROTTLE_WAIT", c.value, 1);
    else ::unsetenv("VELMOR_GRAPH_MAX_THROTTLE_WAIT");
    // The variable must be set before this call, which has to read it each time rather than
    // remember an earlier value. The number of retries does not depend on it.
    const ThrottlePolicy policy = default_throttle_policy();
    EXPECT_EQ(policy.max_total_wait, c.total);
    EXPECT_EQ(policy.max_retries, 3);
  }
  ::unsetenv("VELMOR_GRAPH_MAX_THROTTLE_WAIT");
}

TEST_F(GraphClientTest, EveryRequestPathWaitsOutAThrottledAnswer) {
  // The delta read, a single read and a content download share the one send path.
  graph.set_delta(graph_path("/me/drive/root/delta"), {{{{"id", "i1"}, {"name", "a.txt"}}}});
  // Each of the three paths is throttled once with a wait of its own, 4, 6 and 2 seconds, so the
  // recorded list shows which call waited and in what order.
  graph.fail_path("GET", graph_path("/me/drive/root/delta"), FakeGraph::too_many_requests(4));
  graph.set_json({"me", "onenote", "pages", "p1"}, page_item(1));
  graph.fail_path("GET", {"me", "onenote", "pages", "p1"}, unavailable(6));
  FakeHttpResponse bytes;
  bytes.body = "contenido";
  graph.set_response("GET", {"me", "drive", "items", "i1", "content"}, bytes);
  graph.fail_path("GET", {"me", "drive", "items", "i1", "content"}, FakeGraph::too_many_requests(2));

  RecordedPauses pauses;
  auto c = client();
  // Changes c itself, so the policy applies to all three calls that follow; the return value is
  // not needed here.
  c.with_throttle(pauses.policy());
  auto delta = c.get_drive_delta(std::nullopt);
  ASSERT_TRUE(delta.ok()) << delta.error().full_message();
  EXPECT_EQ(delta->items.size(), 1u);
  auto page = c.get_page("p1");
  ASSERT_TRUE(page.ok()) << page.error().full_message();
  auto content = c.download_drive_item("i1");
  ASSERT_TRUE(content.ok()) << content.error().full_message();
  EXPECT_EQ(*content, "contenido");
  EXPECT_EQ(pauses.waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(4), std::chrono::seconds(6),
                                                             std::chrono::seconds(2)}));
}

TEST_F(GraphClientTest, ANextLinkThatPointsBackEndsTheReadNamingIt) {
  struct Case {
    std::string name;
    // Runs when its case is reached and not when the table is built, because the setup belongs to
    // the shared server.
    std::function<void()> serve;
    std::function<core::Status(const GraphClient&)> read;
    std::string request;
  } cases[] = {
      {"list",
       [&] { graph.set_collection(graph_path("/me/calendars"), numbered(5, calendar), 2); graph.loop_next_link(graph_path("/me/calendars")); },
       [](const GraphClient& c) { return status_of(c.list_calendars()); }, "calendar list"},
      {"calendar view",
       [&] { graph.set_collection(graph_path("/me/calendarView"), numbered(3, event), 2); graph.loop_next_link(graph_path("/me/calendarView")); },
       [](const GraphClient& c) { return status_of(c.get_calendar_view("2025-01-01", "2025-02-01", std::nullopt)); },
       "calendar view"},
      {"drive delta",
       [&] {
         graph.set_delta(graph_path("/me/drive/root/delta"),
                         {{{{"id", "i1"}, {"name", "a"}}, {{"id", "i2"}, {"name", "b"}}, {{"id", "i3"}, {"name", "c"}}}}, 2);
         graph.loop_next_link(graph_path("/me/drive/root/delta"));
       },
       [](const GraphClient& c) { return status_of(c.get_drive_delta(std::nullopt)); }, "drive delta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comes before clear_requests, so that only the requests of the read itself are counted.
    c.serve();
    graph.clear_requests();
    const core::Status st = c.read(client());
    ASSERT_FALSE(st.ok());
    // The message names the kind of list being read, so a paging failure can be traced without the
    // URL.
    EXPECT_NE(st.error().message().find("Paging of " + c.request + " stopped"), std::string::npos)
        << st.error().message();
    // Leaves room for a few pages before the repeat is noticed, but fails if the client keeps
    // going round.
    EXPECT_LT(graph.requests().size(), 10u);
  }

  // A read that never repeats a link still ends at the cap of pages.
  PageGuard guard("test read", 3);
  // The start counts as the first page. With a cap of 3, u1 and u2 are the second and third, and
  // u3 would be the fourth, so it is refused although it was never seen before.
  guard.start("u0");
  EXPECT_TRUE(guard.next("u1").ok());
  EXPECT_TRUE(guard.next("u2").ok());
  const core::Status capped = guard.next("u3");
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().message(), "Paging of test read stopped after 3 pages");
  // u0 was the starting link, so it is refused as well; the guard does not begin again after it
  // has stopped a read.
  EXPECT_FALSE(guard.next("u0").ok());
}

TEST_F(GraphClientTest, ARefusalOutsideTheSignInScopesNamesTheMissingPermission) {
  struct Case {
    std::string name;
    testing::GraphPath path;
    std::function<core::Status(const GraphClient&)> call;
    // Empty for a request that the normal sign-in already covers; its 403 must then come back
    // without a hint.
    std::optional<std::string> permission;
  } cases[] = {
      {"meetings", graph_path("/me/onlineMeetings"),
       [](const GraphClient& c) {
         // Calls without a method of their own go through get_json. The hint depends on the
         // address requested, so it has to appear here too, with a query string behind the path.
         return status_of(c.get_json<GraphResponse<json>>(c.base() + "/me/onlineMeetings?$filter=x"));
       },
       "OnlineMeetings.Read"},
      {"transcript list", graph_path("/me/onlineMeetings/mt-1/transcripts"),
       [](const GraphClient& c) {
         return status_of(c.get_json<GraphResponse<json>>(c.base() + "/me/onlineMeetings/mt-1/transcripts"));
       },
       "OnlineMeetingTranscript.Read.All"},
      {"transcript content", graph_path("/me/onlineMeetings/mt-1/transcripts/tr-1/content"),
       [](const GraphClient& c) { return status_of(c.get_transcript_content("mt-1", "tr-1")); },
       "OnlineMeetingTranscript.Read.All"},
      {"people", graph_path("/me/people"), [](const GraphClient& c) { return status_of(c.search_people("ana", 5)); },
       "People.Read"},
      {"another user", graph_path("/users/u-2"), [](const GraphClient& c) { return status_of(c.get_user("u-2")); },
       "User.ReadBasic.All"},
      {"photo", graph_path("/users/u-2/photo/$value"),
       [](const GraphClient& c) { return status_of(c.get_user_photo("u-2")); }, "User.ReadBasic.All"},
      {"inside the scopes", graph_path("/me/calendars"), [](const GraphClient& c) { return status_of(c.list_calendars()); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same body is used throughout and names no permission, so the name in the message can
    // only come from the client's knowledge of the path.
    graph.set_response("GET", c.path,
                       FakeHttpResponse::json(403, R"({"error":{"code":"Forbidden","message":"Missing scope"}})"));
    const core::Status st = c.call(client());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().http_status(), 403);
    if (c.permission) {
      // The closing semicolon is part of the search, so a longer permission name that merely
      // begins with the expected one does not pass.
      EXPECT_NE(st.error().message().find("missing permission: " + *c.permission + ";"), std::string::npos)
          << st.error().message();
    } else {
      EXPECT_EQ(st.error().message().find("missing permission"), std::string::npos) << st.error().message();
    }
  }
}

// What a caller decides on (sign in again, wait, list again, none there) is
// the answer's status as a kind, the same under whatever words the service
// puts in its body.
TEST_F(GraphClientTest, AnAnswersKindIsItsStatusWhateverItsWords) {
  using core::ErrorKind;
  struct Case {
    int status;
    ErrorKind kind;
  } cases[] = {
      {401, ErrorKind::Unauthenticated}, {403, ErrorKind::PermissionDenied}, {404, ErrorKind::NotFound},
      {429, ErrorKind::RateLimited},     {500, ErrorKind::Other},
  };
  // The second text mentions expiry, rate limits, a timeout and other status numbers on purpose: a
  // client that guessed from words would pick the wrong kind. The third is no JSON at all and must
  // not disturb the result either.
  const std::string wordings[] = {
      R"({"error":{"code":"InvalidAuthenticationToken","message":"Access token has expired."}})",
      R"({"error":{"code":"Unrecognised","message":"Delta link expired; rate limit; timeout; 429 401"}})",
      "plain words, no JSON",
  };
  for (const auto& c : cases) {
    for (const std::string& body : wordings) {
      SCOPED_TRACE(fmt::format("{} {}", c.status, body));
      graph.clear_requests();
      graph.set_collection(graph_path("/me/onenote/notebooks"), numbered(1, notebook));
      FakeHttpResponse answer = FakeHttpResponse::json(c.status, body);
      // Only the throttled answer carries a wait, and its 9 seconds must come through on the
      // error.
      if (c.status == 429) answer.headers.emplace_back("Retry-After", "9");
      graph.fail_path("GET", graph_path("/me/onenote/notebooks"), answer);
      // With no retries the first answer becomes the error, so the 429 cases return at once like
      // the others.
      auto read = client().with_throttle(ThrottlePolicy{.max_retries = 0}).list_notebooks();
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().kind(), c.kind) << read.error().full_message();
      EXPECT_EQ(read.error().http_status(), c.status);
      if (c.status == 429) {
        EXPECT_EQ(read.error().retry_after_seconds(), 9);
      }
    }
  }

  // An expired delta link, however the service words it, asks for a new
  // enumeration.
  graph.set_delta(graph_path("/me/drive/root/delta"), {{json{{"id", "i1"}, {"name", "f1.docx"}}}});
  // A read without a link starts a full enumeration and provides a genuine delta link, which the
  // expiry checks below reuse.
  auto first = client().get_drive_delta(std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error().full_message();
  ASSERT_TRUE(first->delta_link.has_value());
  graph.expire_delta_links();
  auto expired = client().get_drive_delta(first->delta_link);
  ASSERT_FALSE(expired.ok());
  EXPECT_TRUE(expired.error().is(ErrorKind::Expired)) << expired.error().full_message();
  EXPECT_EQ(expired.error().http_status(), 410);
  for (const std::string& body : wordings) {
    SCOPED_TRACE(body);
    // The scripted 410 is served in place of the fake's own answer, so each wording is tried
    // against the same link.
    graph.fail_request(1, FakeHttpResponse::json(410, body));
    auto gone = client().get_drive_delta(first->delta_link);
    ASSERT_FALSE(gone.ok());
    EXPECT_TRUE(gone.error().is(ErrorKind::Expired)) << gone.error().full_message();
  }

  // A token the identity side can no longer renew reads as unauthenticated.
  for (auto why : {auth::TokenError::Kind::SessionExpired, auth::TokenError::Kind::NotAuthenticated}) {
    // The provider fails before a request exists, so the kind must come from the token error and
    // survive the context that the client adds.
    auto provider = std::make_shared<CountingProvider>(auth::TokenError(why).to_error());
    auto refused = GraphClient::with_token_provider(provider, graph.base()).list_calendars();
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is(ErrorKind::Unauthenticated)) << refused.error().full_message();
  }
}

// The permission hint rewords only the outermost message: the inner
// messages, the kind, the HTTP data and the payload stay.
TEST(PermissionHintTest, KeepsTheRestOfTheError) {
  struct Detail {
    int code = 0;
  };
  // Builds three messages, with "root cause" innermost and the Graph text outermost. The second
  // argument of with_http_status is the retry wait of 4 seconds, which is checked after the hint
  // along with the payload.
  const core::Error refused = core::Error("root cause", core::ErrorKind::PermissionDenied)
                                  .with_http_status(403, 4)
                                  .with_payload(Detail{3})
                                  .context("middle")
                                  .context("Graph API returned error: 403 Forbidden - {}");
  // The permission is chosen from the path /me/people; the query after it plays no part.
  const core::Error hinted = with_permission_hint(refused, "https://graph.example/v1.0/me/people?$top=5");
  ASSERT_EQ(hinted.chain().size(), 3u);
  EXPECT_EQ(hinted.message(),
            "Graph API returned error: 403 Forbidden - {} (missing permission: People.Read; the Microsoft sign-in "
            "does not ask for it, so an administrator must grant it to the app)");
  EXPECT_EQ(hinted.chain()[1], "middle");
  EXPECT_EQ(hinted.root_message(), "root cause");
  EXPECT_TRUE(hinted.is(core::ErrorKind::PermissionDenied));
  EXPECT_EQ(hinted.http_status(), 403);
  EXPECT_EQ(hinted.retry_after_seconds(), 4);
  // The payload is found by its type, so a rebuilt error that lost or converted it would give null
  // here.
  ASSERT_NE(hinted.payload<Detail>(), nullptr);
  EXPECT_EQ(hinted.payload<Detail>()->code, 3);

  const core::Error single = with_permission_hint(
      core::Error("one", core::ErrorKind::PermissionDenied).with_http_status(403),
      "https://graph.example/v1.0/users/u-1");
  // With a single message there is no inner text to keep, and the hint must extend that one
  // message instead of adding a second.
  EXPECT_EQ(single.chain().size(), 1u);
  EXPECT_TRUE(single.message().starts_with("one (missing permission: User.ReadBasic.All;")) << single.message();
  EXPECT_TRUE(single.is(core::ErrorKind::PermissionDenied));
}

TEST(DownloadToTempTest, WritesTheItemUnderOnedriveTemp) {
  testing::TempHome home;
  FakeGraph graph;
  graph.accept_token(kToken);
  graph.set_response("GET", {"me", "drive", "items", "X1", "content"}, FakeHttpResponse::text(200, "uno"));
  graph.set_response("GET", {"me", "drive", "items", "../../x", "content"}, FakeHttpResponse::text(200, "dos"));
  StaticTokenProvider tokens(kToken);
  // Characters that cannot stand in a file name become '_': "a/b:c?.docx" turns into
  // "a_b_c_.docx". The id is treated likewise, so "../../x" with the name ".." gives the one file
  // ctx_.._.._x_.. inside onedrive_temp and does not climb out of it.
  struct Case {
    const char* id;
    const char* name;
    const char* file;
    const char* bytes;
  } cases[] = {{"X1", "a/b:c?.docx", "ctx_X1_a_b_c_.docx", "uno"},
               {"../../x", "..", "ctx_.._.._x_..", "dos"}};
  for (const auto& c : cases) {
    auto path = download_drive_item_to_temp(tokens, graph.base(), c.id, c.name, home.data_dir());
    ASSERT_TRUE(path.ok()) << path.error().full_message();
    EXPECT_EQ(*path, (home.data_dir() / "onedrive_temp" / c.file).string());
    EXPECT_EQ(testing::read_text_file(*path), c.bytes);
  }
  // Replaces an older file of the same name.
  graph.set_response("GET", {"me", "drive", "items", "X1", "content"}, FakeHttpResponse::text(200, "tres"));
  // The same id and name lead to the same path, so the second download has to replace the first
  // file's content, here "uno" with "tres".
  auto again = download_drive_item_to_temp(tokens, graph.base(), "X1", "a/b:c?.docx", home.data_dir());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(testing::read_text_file(*again), "tres");

  graph.set_response("GET", {"me", "drive", "items", "X2", "content"}, FakeHttpResponse::text(403, "no"));
  auto denied = download_drive_item_to_temp(tokens, graph.base(), "X2", "f.docx", home.data_dir());
  ASSERT_FALSE(denied.ok());
  // The helper puts its own prefix before the client's message, and the status and body stay
  // readable behind it.
  EXPECT_EQ(denied.error().message(), "Download failed: Failed to download drive item: 403 Forbidden - no");

  // A folder where the file goes: the rename fails, the partial file goes.
  graph.set_response("GET", {"me", "drive", "items", "X3", "content"}, FakeHttpResponse::text(200, "cuatro"));
  const std::filesystem::path in_the_way = home.data_dir() / "onedrive_temp" / "ctx_X3_f.docx";
  // The inner directory keeps the one in the way from being empty. A file cannot be renamed onto a
  // directory, so this step fails after the bytes have been written.
  std::filesystem::create_directories(in_the_way / "inside");
  auto blocked = download_drive_item_to_temp(tokens, graph.base(), "X3", "f.docx", home.data_dir());
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "Failed to write temp file: Is a directory");
  // The bytes are first written to a hidden .part file beside the target; when the rename fails it
  // must be removed, or failed downloads would pile up there.
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "onedrive_temp" / ".ctx_X3_f.docx.part"));
}

TEST(PeopleTokenSlotTest, FollowsTheAnnouncedToken) {
  PeopleTokenSlot slot("https://graph.example/v1.0");
  EXPECT_EQ(slot.name(), "DURIzeRar");
  // Before a token is announced there is no client at all, so callers have to check the optional
  // before using it.
  EXPECT_FALSE(slot.graph_client().has_value());
  slot.on_token_updated("t1");
  auto client = slot.graph_client();
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->bearer_header().value(), "Bearer t1");
  slot.on_token_updated("t2");
  // The slot is asked again here, since the new token is looked for in a newly fetched client and
  // not in the one taken earlier.
  EXPECT_EQ(slot.graph_client()->bearer_header().value(), "Bearer t2");
  slot.on_token_cleared();
  // Clearing brings the slot back to its first state, so a sign-out leaves no client with the old
  // token to hand out.
  EXPECT_FALSE(slot.graph_client().has_value());
}

}  // namespace
}  // namespace velmor::graph_client
