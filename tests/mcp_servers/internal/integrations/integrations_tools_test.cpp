// The integration tools through the router: argument records, the calendar
// over a fake Graph across time zones, meeting transcripts with their caches
// on a fake clock, mail and OneNote from a real store, and the sync tool.

#include "auth/token_manager.h"
#include "calendar/account_guard.h"
#include "calendar/graph_cache.h"
#include "core/time.h"
#include "llm_client/token_provider.h"
#include "mcp_servers/internal/catalog_services.h"
#include "mcp_servers/internal/integrations/calendar_window.h"
#include "mcp_servers/internal/integrations/integrations_server.h"
#include "mcp_servers/internal/integrations/meetings.h"
#include "mcp_servers/internal/integrations/tools.h"
#include "mcp_servers/internal/router.h"
#include "search/onenote_search.h"
#include "store/store_test_support.h"
#include "support/fake_clock.h"
#include "support/fake_graph.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>

namespace velmor::mcp_servers::integrations {
namespace {

using nlohmann::json;
using testing::FakeGraph;
using testing::FakeHttpResponse;
using testing::GraphRequest;

// TZ for one scope; the previous value comes back at its end.
class ScopedTz {
 public:
  // The old value is copied into a string first, because the pointer from getenv may not survive
  // setenv. tzset makes the C library read the new zone. The variable belongs to the whole
  // process, so tests that use this must not run in parallel threads of one process.
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A variable that was not set is removed again and not set to "", since an empty TZ is a setting
  // of its own and would not bring back the system's zone.
  ~ScopedTz() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Gives out the token that the fixture's fake Graph accepts, or, with fail set, a sign-in error.
// Tests use that error to show that a call got past its argument checks and as far as asking for a
// token.
class FixedTokens final : public llm_client::TokenProvider {
 public:
  core::Result<std::string> get_access_token(const core::CancellationToken&) override {
    ++calls;
    if (fail) return core::Error("User not authenticated. Please sign in with Microsoft.");
    return std::string("graph-token");
  }
  std::atomic<int> calls{0};
  bool fail = false;
};

// A token source that can renew, as the token manager does: the first token
// until a renewal, then the next.
class RenewingTokens final : public llm_client::TokenProvider, public auth::TokenProvider {
 public:
  core::Result<std::string> get_access_token(const core::CancellationToken&) override { return current(); }
  auth::TokenResult get_token() override { return current(); }
  // The switch happens under the lock that current() takes. Both token interfaces read through
  // current(), so after one renewal either of them hands out the second token, and refreshes tells
  // how often it was asked for.
  auth::TokenResult force_refresh() override {
    std::lock_guard lock(mu_);
    ++refreshes;
    token_ = "graph-token-2";
    return token_;
  }
  std::string current() {
    std::lock_guard lock(mu_);
    return token_;
  }
  std::atomic<int> refreshes{0};

 private:
  std::mutex mu_;
  std::string token_ = "graph-token";
};

// Serves as a probe: calls shows whether a handler ran at all and last which argument reached it.
// A successful result has fixed values and names "email" whatever was asked for, so last is the
// field to check for the name passed in.
class CountingSync final : public SyncCallback {
 public:
  core::Result<SyncResult> sync(const std::string& integration) override {
    ++calls;
    last = integration;
    if (error) return core::Error(*error);
    SyncResult r;
    r.integration = "email";
    r.items_synced = 3;
    r.duration_secs = 1.5;
    r.errors = {"one item failed"};
    return r;
  }
  std::atomic<int> calls{0};
  std::string last;
  std::optional<std::string> error;
};

// Turns a timestamp into a system_clock time by way of its distance from the Unix epoch, so that a
// test can start its fake clock at a readable moment.
std::chrono::system_clock::time_point wall(const char* rfc3339) {
  auto parsed = core::parse_rfc3339(rfc3339);
  EXPECT_TRUE(parsed.ok()) << rfc3339;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(parsed->since(core::Instant::from_unix(0))));
}

// The end equals the start, so the event has no length; tests that need one overwrite the end. The
// time carries seven fractional digits, which the fake handlers cut off at 19 characters before
// comparing. Of the two attendees one has a name and the other only an address, so the fallback to
// the address gets exercised too.
json event(const std::string& id, const std::string& start_utc, const std::string& subject = "Reunión") {
  return {{"id", id},
          {"subject", subject},
          {"start", {{"dateTime", start_utc + ".0000000"}, {"timeZone", "UTC"}}},
          {"end", {{"dateTime", start_utc + ".0000000"}, {"timeZone", "UTC"}}},
          {"attendees", json::array({{{"emailAddress", {{"name", "Mariana Ruiz"}, {"address", "mruiz@example.test"}}}},
                                     {{"emailAddress", {{"address", "ana.solis@example.test"}}}}})}};
}

// Each test drives the tools by name through a real router, with a real database in a temporary
// directory behind them and a fake Graph and clock at the edges. Handlers read the shared state_
// when called, so a test can replace a member such as tokens after the server has been built.
class IntegrationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = testing::open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    store_ = std::make_shared<store::Store>(std::move(opened).value());
    testing::create_full_schema(*store_);
    // Must be the string FixedTokens returns, so that the fake Graph accepts the tools' requests.
    graph_.accept_token("graph-token");
    sync_slot_ = std::make_shared<SyncSlot>();
    rebuild();
  }

  // Makes a fresh state and router around the same store, fake Graph, clock and sync slot. A new
  // state also starts without a calendar_account, so event details are not cached until a test
  // sets one.
  void rebuild() {
    state_ = std::make_shared<IntegrationsServer>();
    state_->store = store_;
    state_->tokens = tokens_;
    state_->graph_base = graph_.base();
    state_->teams_web_base = "https://teams.example.test";
    state_->sync = sync_slot_;
    state_->clock = &clock_;
    router_ = std::make_shared<Router>(EnabledFeatures{true, true, true, true, true, true});
    router_->set_server(make_integrations_server(state_));
  }

  // Keeps the raw text in last_text_ next to the parsed value. Parsing into json sorts the keys,
  // so tests that care about field order or layout must look at the text. A name that gives no
  // answer leaves an empty text, and parsing it throws, which ends the test.
  json call(const std::string& name, const json& args) {
    auto text = router_->call_internal_tool(name, args, core::CancellationToken::none());
    EXPECT_TRUE(text.has_value()) << name;
    last_text_ = text.value_or("");
    return json::parse(last_text_);
  }

  // The calendar view: events whose start lies in [startDateTime, endDateTime).
  void serve_calendar(std::vector<json> events) {
    events_ = std::move(events);
    graph_.set_handler("GET", {"me", "calendarView"}, [this](const GraphRequest& r) {
      json page = json::array();
      // The bounds and the event times share the fixed-width form YYYY-MM-DDTHH:MM:SS once the
      // fraction is cut off, so comparing strings orders them as times. The handler reads events_
      // on each request and is bound to the fixture by this.
      const std::string from = r.query.at("startDateTime"), to = r.query.at("endDateTime");
      for (const auto& e : events_) {
        const std::string at = e["start"]["dateTime"].get<std::string>().substr(0, 19);
        if (at >= from && at < to) page.push_back(e);
      }
      FakeHttpResponse out;
      out.content_type = "application/json";
      out.body = json{{"value", page}}.dump();
      return out;
    });
  }

  // Matches the first two path segments only, so ("me", "events") covers a read of any event id.
  // The log grows over the whole test; compare counts before and after a call to see what that
  // call did.
  std::vector<GraphRequest> requests_to(const std::string& first, const std::string& second) {
    std::vector<GraphRequest> out;
    for (auto& r : graph_.requests())
      if (r.segments.size() >= 2 && r.segments[0] == first && r.segments[1] == second) out.push_back(r);
    return out;
  }

  testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  FakeGraph graph_;
  std::shared_ptr<FixedTokens> tokens_ = std::make_shared<FixedTokens>();
  std::shared_ptr<SyncSlot> sync_slot_;
  // Noon UTC on 10 March 2025 is the "now" of each test until it advances the clock. In Madrid and
  // Mexico City it is 10 March as well.
  testing::FakeClock clock_{wall("2025-03-10T12:00:00Z")};
  std::shared_ptr<IntegrationsServer> state_;
  std::shared_ptr<Router> router_;
  std::vector<json> events_;
  std::string last_text_;
};

// ---- Frame ---------------------------------------------------------------

TEST_F(IntegrationsTest, ArgumentRecordsThroughTheRouter) {
  auto sync = std::make_shared<CountingSync>();
  sync_slot_->install(sync);
  struct Case {
    const char* tool;
    json args;
    std::string message;  // exact; empty: the call reached its handler
    bool prefix = false;  // `message` is the start of the text only
  };
  // A record may come as an object or as an array in field order. "source" is a second name for
  // "integration", so giving both is a duplicate, while an unknown field like "page" is ignored.
  // The wording tells two failures apart: 3.5 is the wrong type for a whole number, but 3000000000
  // and a start minute of -1 are whole numbers outside the field's range.
  const Case cases[] = {
      {"sync_integration", {{"source", "email"}}, ""},
      {"sync_integration", json::array({"email"}), ""},
      {"sync_integration", {{"integration", "email"}, {"page", 2}}, ""},
      {"sync_integration", {{"integration", "a"}, {"source", "b"}}, "duplicate field `integration`"},
      {"sync_integration", json::array({"a", "b"}), "invalid length 2, expected fewer elements in array"},
      {"sync_integration", json::array(), "invalid length 0", true},
      {"sync_integration", "email", "invalid type", true},
      {"get_email_content", json::object(), "missing field `email_ids`"},
      {"get_email_content", {{"email_ids", "12"}}, "invalid type", true},
      {"search_emails", {{"limit", 3.5}}, "invalid type", true},
      {"search_emails", {{"limit", 3000000000LL}}, "invalid value", true},
      {"get_meeting_transcript_segment", {{"event_id", "e"}, {"start_minute", -1}}, "invalid value", true},
      {"get_event_details", json::object(), "missing field `event_id`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    // The counter runs on through all cases, so each one compares with its value just before the
    // call.
    const int before = sync->calls;
    const json answer = call(c.tool, c.args);
    if (c.message.empty()) {
      EXPECT_EQ(sync->calls, before + 1);
      EXPECT_EQ(sync->last, "email");
      continue;
    }
    EXPECT_EQ(sync->calls, before);  // no handler ran
    ASSERT_EQ(answer["error"], true);
    const std::string message = answer["message"];
    if (c.prefix)
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    else
      EXPECT_EQ(message, c.message);
  }
  // A struct name in the invalid-type text.
  EXPECT_NE(call("sync_integration", 5)["message"].get<std::string>().find("struct SyncIntegrationRequest"),
            std::string::npos);
  // A name of the server's lists that no handler serves.
  EXPECT_EQ(call("get_email_thread", json::object())["message"], "Unknown tool: get_email_thread");
  // A short array may leave out the trailing optional fields of a record.
  tokens_->fail = true;
  // With only event_id given, the call fails at the token and not at its arguments, which shows
  // that the one-element array was accepted.
  EXPECT_EQ(call("get_meeting_transcript_segment", json::array({"ev"}))["message"],
            "Failed to fetch transcript segment: Failed to acquire access token: User not authenticated. Please "
            "sign in with Microsoft.");
}

TEST(IntegrationsFrame, ErrorDocumentAndLimitRule) {
  EXPECT_EQ(integrations_error_json("a \"b\"\nc"), "{\n  \"error\": true,\n  \"message\": \"a \\\"b\\\"\\nc\"\n}");
  // No limit means 20 rows and anything above 50 is cut to 50. A negative value is not raised to a
  // minimum: it becomes the largest size_t, in effect no limit.
  EXPECT_EQ(search_row_limit(std::nullopt), 20u);
  EXPECT_EQ(search_row_limit(5), 5u);
  EXPECT_EQ(search_row_limit(50), 50u);
  EXPECT_EQ(search_row_limit(100), 50u);
  EXPECT_EQ(search_row_limit(-1), std::numeric_limits<std::size_t>::max());
}

// ---- Sync ----------------------------------------------------------------

TEST_F(IntegrationsTest, SyncToolAnswersTheCallbacksResultOrItsText) {
  // The slot is still empty here. The server got the slot itself at SetUp, so a callback installed
  // later is found without building the server again.
  EXPECT_EQ(call("sync_integration", {{"integration", "email"}})["message"], "Sync not available in this context");
  auto sync = std::make_shared<CountingSync>();
  sync_slot_->install(sync);
  call("sync_integration", {{"integration", "EMAIL"}});
  EXPECT_EQ(sync->last, "EMAIL");  // handed on unchanged
  // The text pins the order of the fields and shows that counts the callback left alone are
  // written as 0 and not left out.
  EXPECT_EQ(last_text_,
            "{\n  \"integration\": \"email\",\n  \"items_synced\": 3,\n  \"items_deleted\": 0,\n  \"items_indexed\": 0,\n"
            "  \"items_embedded\": 0,\n  \"duration_secs\": 1.5,\n  \"errors\": [\n    \"one item failed\"\n  ]\n}");
  sync->error = "Sync for 'email' is already running";
  EXPECT_EQ(call("sync_integration", {{"source", "email"}})["message"], "Sync for 'email' is already running");
}

// ---- Calendar ------------------------------------------------------------

TEST(CalendarWindow, ResolvesDaysToUtcBoundsInTheLocalZone) {
  struct Case {
    const char* tz;
    std::optional<std::string> start, end;
    const char* start_day;
    const char* end_day;
    const char* start_bound;
    const char* end_bound;
    bool capped;
  };
  // Bounds run from local midnight of the first day to local midnight after the last, written in
  // UTC. A single day given as start is its own end; a single end starts today. Only "now" without
  // an end is capped: 10 March plus 90 days is 8 June. That window starts at 23:00 the day before,
  // as Madrid is at UTC+1, and ends at 22:00, since summer time has made it UTC+2 by June.
  const Case cases[] = {
      {"UTC", std::nullopt, std::nullopt, "2025-03-10", "2025-03-10", "2025-03-10T00:00:00", "2025-03-11T00:00:00",
       false},
      {"America/Mexico_City", "2025-03-12", std::nullopt, "2025-03-12", "2025-03-12", "2025-03-12T06:00:00",
       "2025-03-13T06:00:00", false},
      {"Europe/Madrid", std::nullopt, "2025-03-12", "2025-03-10", "2025-03-12", "2025-03-09T23:00:00",
       "2025-03-12T23:00:00", false},
      {"Europe/Madrid", "now", std::nullopt, "2025-03-10", "2025-06-08", "2025-03-09T23:00:00", "2025-06-08T22:00:00",
       true},
      {"Asia/Tokyo", "NoW", "2025-03-11", "2025-03-10", "2025-03-11", "2025-03-09T15:00:00", "2025-03-11T15:00:00",
       false},
      // A midnight that daylight saving skips: the first instant after the gap.
      {"America/Santiago", "2024-09-08", std::nullopt, "2024-09-08", "2024-09-08", "2024-09-08T04:00:00",
       "2024-09-09T03:00:00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.start.value_or("-") + " " + c.end.value_or("-"));
    ScopedTz tz(c.tz);
    // With neither date the window is today's. today_window returns a plain value, so it is
    // wrapped in a Result to give both branches of the conditional one type.
    auto w = c.start || c.end ? resolve_window(c.start, c.end, "2025-03-10") : core::Result(today_window("2025-03-10"));
    ASSERT_TRUE(w.ok()) << w.error().message();
    EXPECT_EQ(w->start_day, c.start_day);
    EXPECT_EQ(w->end_day, c.end_day);
    EXPECT_EQ(w->start_bound, c.start_bound);
    EXPECT_EQ(w->end_bound, c.end_bound);
    EXPECT_EQ(w->capped_to_90_days, c.capped);
  }
  // February has no 30th, so the text must name the date as it was given. What follows the colon
  // is not pinned.
  auto bad = resolve_window(std::string("2025-02-30"), std::nullopt, "2025-03-10");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("Invalid date 2025-02-30: ", 0), 0u) << bad.error().message();
  // "Today" follows the clock and the zone.
  testing::FakeClock late(wall("2025-03-10T23:30:00Z"));
  ScopedTz madrid("Europe/Madrid");
  // 23:30 UTC is already 00:30 on the 11th in Madrid, an hour ahead in March.
  EXPECT_EQ(local_today(late), "2025-03-11");
}

TEST_F(IntegrationsTest, SearchCalendarModesAndWindows) {
  ScopedTz tz("America/Mexico_City");  // UTC-6 in March 2025
  std::vector<json> month;
  // Gives 62 events. The second of each pair falls on the previous local day although its UTC date
  // is the later one, so a window built from UTC dates would pick the wrong evening events.
  for (int day = 1; day <= 31; ++day) {
    const std::string d = fmt::format("2025-03-{:02}", day);
    month.push_back(event("m" + d, d + "T14:00:00", "Mañana " + d));  // 08:00 local
    month.push_back(event("e" + d, d + "T01:30:00", "Noche " + d));   // 19:30 local the day before
  }
  serve_calendar(month);

  // No arguments: today's local day as UTC bounds, up to 20 events.
  json a = call("search_calendar", json::object());
  ASSERT_FALSE(a.contains("error")) << last_text_;
  auto view = requests_to("me", "calendarView");
  ASSERT_EQ(view.size(), 1u);
  // The local day starts at 06:00 UTC, and the end bound is exclusive. That lets the 01:30 UTC
  // event of the 11th in and keeps the one of the 10th out.
  EXPECT_EQ(view[0].query["startDateTime"], "2025-03-10T06:00:00");
  EXPECT_EQ(view[0].query["endDateTime"], "2025-03-11T06:00:00");
  EXPECT_EQ(a["searched_window"], (json{{"capped_to_90_days", false}, {"end", "2025-03-10"}, {"start", "2025-03-10"}}));
  EXPECT_EQ(a["type"], "calendar_events");
  ASSERT_EQ(a["count"], 2);  // 08:00 on the 10th and 19:30 on the 10th (01:30Z on the 11th)
  EXPECT_EQ(a["events"][0]["start_datetime"], "2025-03-10T08:00:00-06:00");
  EXPECT_EQ(a["events"][1]["start_datetime"], "2025-03-10T19:30:00-06:00");
  EXPECT_EQ(a["has_more"], false);
  EXPECT_FALSE(a.contains("hint"));

  struct Case {
    json args;
    std::size_t count;
    bool has_more;
    std::string hint_start;  // empty: no hint
  };
  // March holds 61 events inside its local bounds, cut to 50 at most. "Morning" leaves 31, cut to
  // the default of 20. Evenings from the 1st to the 5th give 5, while "night" is not a known time
  // of day and filters nothing, so all 10 remain. Limits of 0 and -3 both become 1. The blank
  // query counts as none and stays with the calendar view. When both hints apply, the one about
  // the 90-day cap comes first.
  const Case cases[] = {
      {{{"start_date", "2025-03-01"}, {"end_date", "2025-03-31"}, {"limit", 500}}, 50, true,
       "Results were trimmed to fit `limit`."},
      {{{"start_date", "2025-03-01"}, {"end_date", "2025-03-31"}, {"time_of_day", "Morning"}}, 20, true,
       "Results were trimmed"},
      {{{"start_date", "2025-03-01"}, {"end_date", "2025-03-05"}, {"time_of_day", "evening"}}, 5, false, ""},
      {{{"start_date", "2025-03-01"}, {"end_date", "2025-03-05"}, {"time_of_day", "night"}}, 10, false, ""},
      {{{"start_date", "2025-03-01"}, {"limit", 0}}, 1, true, "Results were trimmed"},
      {{{"start_date", "now"}, {"limit", -3}}, 1, true, "Searched only 2025-03-10 → 2025-06-08 (90-day cap on 'NOW')."},
      {{{"start_date", "2025-03-03"}, {"attendee", "ANA"}, {"query", "   "}}, 2, false, ""},
      {{{"start_date", "2025-03-03"}, {"attendee", "zoe"}}, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    json r = call("search_calendar", c.args);
    ASSERT_FALSE(r.contains("error")) << last_text_;
    EXPECT_EQ(r["count"], c.count);
    EXPECT_EQ(r["events"].size(), c.count);
    EXPECT_EQ(r["has_more"], c.has_more);
    // The calendar view answers without an offset to continue from, even when rows were trimmed;
    // only the search path gives next_offset.
    EXPECT_FALSE(r.contains("next_offset"));
    if (c.hint_start.empty())
      EXPECT_FALSE(r.contains("hint"));
    else
      EXPECT_EQ(r["hint"].get<std::string>().rfind(c.hint_start, 0), 0u) << r["hint"];
  }
  // Keys of every row in byte order, with the mapped values.
  json one = call("search_calendar", {{"start_date", "2025-03-03"}, {"limit", 1}})["events"][0];
  std::vector<std::string> keys;
  for (auto& [k, v] : one.items()) keys.push_back(k);
  // json keeps its keys sorted once parsed, so this list pins which fields a row has and not the
  // order they had in the text.
  EXPECT_EQ(keys, (std::vector<std::string>{"attendee_count", "content_preview", "end_datetime", "event_id",
                                            "is_all_day", "is_online_meeting", "location", "organizer_name",
                                            "start_datetime", "subject", "web_link"}));
  EXPECT_EQ(one["attendee_count"], 2);
  EXPECT_EQ(one["content_preview"], "Mañana 2025-03-03");  // no preview: the subject
  EXPECT_EQ(one["location"], nullptr);

  json bad = call("search_calendar", {{"start_date", "2025-02-30"}});
  EXPECT_EQ(bad["message"].get<std::string>().rfind("Calendar search failed: Invalid date 2025-02-30: ", 0), 0u);
}

TEST_F(IntegrationsTest, SearchCalendarThroughTheSearchApi) {
  ScopedTz tz("UTC");
  std::vector<json> found;
  // Event s0 starts on 1 March and each next one a day later, so the id is one behind the day: s1
  // is 2 March. 25 hits are enough to overrun the default limit of 20.
  for (int i = 0; i < 25; ++i) found.push_back(event(fmt::format("s{}", i), fmt::format("2025-03-{:02}T10:00:00", i + 1)));
  json last_body;
  bool more = true;
  std::optional<int> total = 90;
  // The handler holds its variables by reference, so changing more or total between calls changes
  // the next answer, and last_body shows what the tool sent last.
  graph_.set_handler("POST", {"search", "query"}, [&](const GraphRequest& r) {
    last_body = json::parse(r.body);
    json hits = json::array();
    for (const auto& e : found) hits.push_back({{"resource", e}});
    json container = {{"hits", hits}, {"moreResultsAvailable", more}};
    if (total) container["total"] = *total;
    FakeHttpResponse out;
    out.content_type = "application/json";
    out.body = json{{"value", json::array({{{"hitsContainers", json::array({container})}}})}}.dump();
    return out;
  });
  json r = call("search_calendar", {{"query", "presupuesto"}, {"limit", 20}, {"offset", 40}});
  ASSERT_FALSE(r.contains("error")) << last_text_;
  EXPECT_EQ(last_body["requests"][0]["from"], 40);
  // More hits are asked for than the 20 rows wanted, so later filtering has something left to
  // choose from. The next offset still moves on by the limit: 40 plus 20 is 60, and the 5 surplus
  // hits are not counted.
  EXPECT_EQ(last_body["requests"][0]["size"], 60);
  EXPECT_EQ(r["count"], 20);
  EXPECT_EQ(r["next_offset"], 60);
  EXPECT_EQ(r["total_estimated"], 90);
  EXPECT_FALSE(r.contains("searched_window"));
  EXPECT_EQ(r["hint"], "More results available (90 estimated). Call again with offset=60 to continue, or narrow "
                       "with attendee/time_of_day/dates.");

  // Without a total from the service the estimate drops out of the hint. A negative offset is
  // raised to 0, and the default limit of 20 then gives 20 as the next offset.
  total.reset();
  r = call("search_calendar", {{"query", "presupuesto"}, {"offset", -5}});
  EXPECT_EQ(last_body["requests"][0]["from"], 0);
  EXPECT_EQ(r["next_offset"], 20);
  EXPECT_EQ(r["hint"], "More results available. Call again with offset=20 to continue, or narrow with "
                       "attendee/time_of_day/dates.");

  // Dates narrow the hits by their UTC start; no more results: no has_more, even when cut.
  more = false;
  r = call("search_calendar", {{"query", "presupuesto"}, {"start_date", "2025-03-02"}, {"end_date", "2025-03-04"},
                               {"limit", 2}});
  // The dates let s1, s2 and s3 through and the limit cuts them to two. has_more repeats the
  // service's own flag, which is off, so it stays false although s3 was dropped.
  EXPECT_EQ(r["count"], 2);
  EXPECT_EQ(r["events"][0]["event_id"], "s1");
  EXPECT_EQ(r["has_more"], false);
  EXPECT_FALSE(r.contains("hint"));
  EXPECT_EQ(r["searched_window"]["start"], "2025-03-02");

  // The 500 answer replaces the working handler, and its status and body text must both reach the
  // message behind the tool's own prefix.
  graph_.fail_path("POST", {"search", "query"}, FakeGraph::server_error("boom"));
  r = call("search_calendar", {{"query", "x"}});
  EXPECT_EQ(r["message"], "Calendar search failed: Search failed: Graph API returned error: 500 Internal Server "
                          "Error - boom");
}

// An all-day event is a run of dates: the service gives it its first date and
// the day after its last, at midnight without a zone, whatever zone is asked
// for. The answers show those dates, unshifted by the local offset.
TEST_F(IntegrationsTest, AllDayEventsAreDatesInEveryAnswer) {
  ScopedTz tz("America/Santiago");  // UTC-3 in January
  // Covers 1, 2 and 3 January: the end is exclusive, so midnight on the 4th is the day after the
  // last. Read as a UTC time it would start at 21:00 on 31 December in Santiago, which is the
  // shift the cases below look for.
  json fair = event("fair", "2027-01-01T00:00:00", "Feria de ciencias");
  fair["end"]["dateTime"] = "2027-01-04T00:00:00.0000000";
  fair["isAllDay"] = true;
  json talk = event("talk", "2027-01-02T13:30:00", "Charla");  // 10:30 local
  // The calendar view answers the events that overlap the window.
  graph_.set_handler("GET", {"me", "calendarView"}, [&](const GraphRequest& r) {
    const std::string from = r.query.at("startDateTime"), to = r.query.at("endDateTime");
    json page = json::array();
    for (const json& e : {fair, talk}) {
      const std::string start = e["start"]["dateTime"].get<std::string>().substr(0, 19);
      const std::string end = e["end"]["dateTime"].get<std::string>().substr(0, 19);
      // The second half of the test is for events without length, such as talk: their end is not
      // later than their start, so one that starts right on the lower bound would fail the plain
      // overlap test.
      if (start < to && (end > from || (end == start && start >= from))) page.push_back(e);
    }
    FakeHttpResponse out;
    out.content_type = "application/json";
    out.body = json{{"value", page}}.dump();
    return out;
  });
  graph_.set_handler("POST", {"search", "query"}, [&](const GraphRequest&) {
    // The search answers both events whatever was asked, so in the query cases the date filter of
    // the tool alone decides what is left.
    const json hits = json::array({{{"resource", fair}}, {{"resource", talk}}});
    FakeHttpResponse out;
    out.content_type = "application/json";
    out.body = json{{"value", json::array({{{"hitsContainers", json::array({{{"hits", hits}}})}}})}}.dump();
    return out;
  });
  graph_.set_json({"me", "events", "fair"}, fair);

  struct Case {
    json args;
    std::vector<std::string> ids;
  };
  // The last two cases sit just outside the event. 31 December would match if midnight were
  // shifted by the local offset, and 4 January would match if the exclusive end were taken for a
  // day of the event. On 2 January both events match, in order of start.
  const Case cases[] = {
      {{{"start_date", "2027-01-01"}, {"end_date", "2027-01-01"}}, {"fair"}},
      {{{"start_date", "2027-01-02"}, {"end_date", "2027-01-02"}}, {"fair", "talk"}},
      {{{"start_date", "2027-01-03"}, {"end_date", "2027-01-03"}}, {"fair"}},
      {{{"query", "feria"}, {"start_date", "2027-01-03"}, {"end_date", "2027-01-05"}}, {"fair"}},
      {{{"query", "feria"}, {"start_date", "2026-12-31"}, {"end_date", "2026-12-31"}}, {}},
      {{{"query", "feria"}, {"start_date", "2027-01-04"}, {"end_date", "2027-01-04"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    json r = call("search_calendar", c.args);
    ASSERT_FALSE(r.contains("error")) << last_text_;
    std::vector<std::string> ids;
    for (const json& e : r["events"]) {
      ids.push_back(e["event_id"]);
      if (e["event_id"] == "fair") {
        EXPECT_EQ(e["start_datetime"], "2027-01-01");
        // The answer shows the last day of the event, one before the exclusive end of 4 January.
        // The timed event in the other branch keeps its hour and local offset.
        EXPECT_EQ(e["end_datetime"], "2027-01-03");
        EXPECT_EQ(e["is_all_day"], true);
      } else {
        EXPECT_EQ(e["start_datetime"], "2027-01-02T10:30:00-03:00");
      }
    }
    EXPECT_EQ(ids, c.ids);
  }
  json d = call("get_event_details", {{"event_id", "fair"}});
  ASSERT_FALSE(d.contains("error")) << last_text_;
  EXPECT_EQ(d["start_datetime"], "2027-01-01");
  EXPECT_EQ(d["end_datetime"], "2027-01-03");
}

// A token Graph refuses before its expiry is renewed once through the tools'
// token source, and the tool's read goes on.
TEST_F(IntegrationsTest, ARevokedTokenIsRenewedForTheTools) {
  ScopedTz tz("UTC");
  auto renewing = std::make_shared<RenewingTokens>();
  state_->tokens = renewing;
  // The second token must be accepted and the first refused before the call. The first read then
  // fails, one renewal fetches the second token, and the repeated read succeeds. Exactly one
  // refresh shows that the refusal is not answered by renewing in a loop.
  graph_.accept_token("graph-token-2");
  graph_.revoke_token("graph-token");
  graph_.set_json({"me", "events", "ev-1"}, event("ev-1", "2025-03-10T09:00:00"));
  json d = call("get_event_details", {{"event_id", "ev-1"}});
  ASSERT_FALSE(d.contains("error")) << last_text_;
  EXPECT_EQ(d["event_id"], "ev-1");
  EXPECT_EQ(renewing->refreshes, 1);
}

TEST_F(IntegrationsTest, EventDetailsWithTheMeetingHintAndTheCache) {
  ScopedTz tz("UTC");
  json online = event("ev-1", "2025-03-10T09:00:00");
  online["isOnlineMeeting"] = true;
  online["onlineMeeting"] = {{"joinUrl", "https://teams.example.test/join/1"}};
  online["organizer"] = {{"emailAddress", {{"name", "Lucía Prado"}, {"address", "lprado@example.test"}}}};
  online["body"] = {{"contentType", "html"}, {"content", "<p>Agenda</p>"}};
  graph_.set_json({"me", "events", "ev-1"}, online);
  graph_.set_json({"me", "events", "ev-2"}, event("ev-2", "2025-03-10T11:00:00"));

  json d = call("get_event_details", {{"event_id", "ev-1"}});
  ASSERT_FALSE(d.contains("error")) << last_text_;
  // The text is checked here because the parsed value has lost the order of the fields. The record
  // starts with event_id and is not sorted by key, unlike the rows of a calendar search.
  EXPECT_EQ(last_text_.substr(0, 23), "{\n  \"event_id\": \"ev-1\",");
  EXPECT_EQ(last_text_.find("\"hint\"") > last_text_.find("\"is_shared_calendar\""), true);  // declaration order
  // The second attendee has no name, so the address stands in for it.
  EXPECT_EQ(d["attendees"], (json{"Mariana Ruiz", "ana.solis@example.test"}));
  EXPECT_EQ(d["attendee_count"], 2);
  EXPECT_EQ(d["online_meeting_url"], "https://teams.example.test/join/1");
  EXPECT_EQ(d["organizer_email"], "lprado@example.test");
  EXPECT_EQ(d["calendar_name"], nullptr);
  EXPECT_EQ(d["is_shared_calendar"], false);
  EXPECT_EQ(d["hint"].get<std::string>().rfind("Reunión de Teams", 0), 0u);
  json plain = call("get_event_details", {{"event_id", "ev-2"}});
  EXPECT_FALSE(plain.contains("hint"));

  // With the response cache, a second read does not reach Graph.
  state_->calendar_account = std::make_shared<calendar::CacheAccountGuard>(
      std::make_shared<calendar::GraphCache>(*store_, clock_), [] { return std::optional<std::string>("uno@edu.example"); });
  // This read fills the new cache, as the earlier one of ev-2 took place before there was any. The
  // count is taken after it, so an equal count means the third read was answered from the store.
  call("get_event_details", {{"event_id", "ev-2"}});
  const auto before = requests_to("me", "events").size();
  call("get_event_details", {{"event_id", "ev-2"}});
  EXPECT_EQ(requests_to("me", "events").size(), before);

  json missing = call("get_event_details", {{"event_id", "nope"}});
  EXPECT_EQ(missing["message"].get<std::string>().rfind(
                "Failed to get event details: Failed to fetch event: Graph API returned error: 404", 0),
            0u)
      << missing["message"];
  state_->tokens = nullptr;
  EXPECT_EQ(call("get_event_details", {{"event_id", "ev-1"}})["message"],
            "Failed to get event details: Calendar tools require a token manager");
}

TEST_F(IntegrationsTest, EventDetailsAreNeverServedFromAnotherAccountsCache) {
  ScopedTz tz("UTC");
  // The guard's callback refers to this variable and is asked again on later reads, so assigning
  // to it plays the part of a different account signing in.
  std::optional<std::string> address = "uno@edu.example";
  state_->calendar_account = std::make_shared<calendar::CacheAccountGuard>(
      std::make_shared<calendar::GraphCache>(*store_, clock_), [&] { return address; });
  graph_.set_json({"me", "events", "ev-1"}, event("ev-1", "2025-03-10T09:00:00", "Tutoría de Uno"));
  EXPECT_EQ(call("get_event_details", {{"event_id", "ev-1"}})["subject"], "Tutoría de Uno");
  EXPECT_EQ(call("get_event_details", {{"event_id", "ev-1"}})["subject"], "Tutoría de Uno");
  EXPECT_EQ(requests_to("me", "events").size(), 1u);

  // Another address signs in with no sign-out between; a tool reads first.
  address = "dos@edu.example";
  graph_.set_json({"me", "events", "ev-1"}, event("ev-1", "2025-03-10T09:00:00", "Tutoría de Dos"));
  // Same event id, different account: the stored copy must not be used, so the count of reads
  // rises to 2.
  EXPECT_EQ(call("get_event_details", {{"event_id", "ev-1"}})["subject"], "Tutoría de Dos");
  EXPECT_EQ(requests_to("me", "events").size(), 2u);

  // Without a known address nothing is read from or written to the cache.
  address.reset();
  graph_.set_json({"me", "events", "ev-1"}, event("ev-1", "2025-03-10T09:00:00", "Sin cuenta"));
  EXPECT_EQ(call("get_event_details", {{"event_id", "ev-1"}})["subject"], "Sin cuenta");
  address = "dos@edu.example";
  // Graph now holds "Sin cuenta", so the older subject can only come from the cache. That shows
  // two things: the read without an address stored nothing, and it left the entry of the current
  // account in place.
  EXPECT_EQ(call("get_event_details", {{"event_id", "ev-1"}})["subject"], "Tutoría de Dos");
}

// ---- Meeting transcripts -------------------------------------------------

TEST(WebVtt, CuesFromBlocks) {
  using Cue = TranscriptCue;
  struct Case {
    const char* name;
    std::string vtt;
    std::vector<Cue> cues;
  };
  // Times are cut to whole seconds: 00:01:02.500 is 62 and 01:04.999 is 64. Blank lines separate
  // the blocks, whether lines end in LF, CRLF or CR. Within a block the first timing line opens
  // the cue and what follows is text, even a second timing line; text lines are joined by a space.
  // A block whose text is blank, with or without a voice tag, gives no cue.
  const Case cases[] = {
      {"voice and cue id", "WEBVTT\n\n1\n00:01:02.500 --> 00:01:05.000\n<v Usuaria Uno>Hola a todos</v>\n",
       {{"Hola a todos", "Usuaria Uno", 62, 65}}},
      {"no voice", "WEBVTT\n\n00:01:02.500 --> 00:01:05.000\nHola a todos\n", {{"Hola a todos", std::nullopt, 62, 65}}},
      {"missing hours", "WEBVTT\n\n01:02.000 --> 01:04.999\nBuenos días", {{"Buenos días", std::nullopt, 62, 64}}},
      {"note and header", "WEBVTT\nKind: captions\n\nNOTE nada\nque ver\n\n00:00:01.000 --> 00:00:02.000\nSí", {{"Sí", std::nullopt, 1, 2}}},
      {"timing without text", "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n\n00:00:03.000 --> 00:00:04.000\n  \n", {}},
      {"two lines joined", "00:00:01.000 --> 00:00:02.000\nprimera\nsegunda", {{"primera segunda", std::nullopt, 1, 2}}},
      {"two timing lines", "00:00:01.000 --> 00:00:02.000\n00:00:03.000 --> 00:00:04.000\ntexto",
       {{"00:00:03.000 --> 00:00:04.000 texto", std::nullopt, 1, 2}}},
      {"CRLF", "WEBVTT\r\n\r\n00:00:01.000 --> 00:00:02.000\r\n<v Ana>uno</v>\r\n\r\n00:00:03.000 --> 00:00:04.000\r\ndos\r\n",
       {{"uno", "Ana", 1, 2}, {"dos", std::nullopt, 3, 4}}},
      {"CR only", "00:00:01.000 --> 00:00:02.000\runo\r\r00:00:03.000 --> 00:00:04.000\rdos",
       {{"uno", std::nullopt, 1, 2}, {"dos", std::nullopt, 3, 4}}},
      {"empty voice text", "00:00:01.000 --> 00:00:02.000\n<v Ana>  </v>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_vtt(c.vtt), c.cues);
  }
  struct Duration {
    std::uint32_t end;
    std::uint32_t minutes;
  };
  // The length comes from where the cue ends and is rounded up to the next full minute: 3600
  // seconds are 60, one second more makes 61, and 59 count as 1. No cues give 0.
  for (const Duration d : {Duration{3600, 60}, Duration{3601, 61}, Duration{59, 1}}) {
    EXPECT_EQ(transcript_duration_minutes({{"x", std::nullopt, 0, d.end}}), d.minutes) << d.end;
  }
  EXPECT_EQ(transcript_duration_minutes({}), 0u);
}

// Writes one cue block with a voice tag. 1190 seconds become 00:19:50.000: hours are s / 3600,
// minutes s / 60 % 60. The empty line at the end closes the block, so calls can simply be appended
// to each other.
std::string cue_at(std::uint32_t start, std::uint32_t end, const std::string& speaker, const std::string& text) {
  auto t = [](std::uint32_t s) { return fmt::format("{:02}:{:02}:{:02}.000", s / 3600, s / 60 % 60, s % 60); };
  return fmt::format("{} --> {}\n<v {}>{}</v>\n\n", t(start), t(end), speaker, text);
}

// Lays out the chain a transcript is reached by: the event gives a join link, the link finds the
// meeting MSo1, the meeting lists its transcripts, and each transcript has its content. ev-2 is an
// ordinary event that breaks the chain at its first step.
class MeetingsTest : public IntegrationsTest {
 protected:
  void SetUp() override {
    IntegrationsTest::SetUp();
    json ev = event("ev-1", "2025-03-10T09:00:00");
    ev["isOnlineMeeting"] = true;
    ev["onlineMeeting"] = {{"joinUrl", join_url_}};
    graph_.set_json({"me", "events", "ev-1"}, ev);
    graph_.set_json({"me", "events", "ev-2"}, event("ev-2", "2025-03-10T11:00:00"));
    graph_.set_handler("GET", {"me", "onlineMeetings"}, [this](const GraphRequest& r) {
      // Each lookup of a meeting leaves one entry, so the length of this list also serves as the
      // number of lookups in the cache test.
      filters_.push_back(r.query.count("$filter") ? r.query.at("$filter") : "<none>");
      FakeHttpResponse out;
      out.content_type = "application/json";
      out.body = json{{"value", json::array({{{"id", "MSo1"}}})}}.dump();
      return out;
    });
    set_transcripts({{{"id", "t-old"}, {"createdDateTime", "2025-03-10T09:00:00Z"}},
                     {{"id", "t-new"}, {"createdDateTime", "2025-03-10T10:00:00Z"}}});
    // 45 minutes, one cue a minute; "presupuesto" on every cue from minute 10 on.
    std::string vtt = "WEBVTT\n\n";
    // Cue m runs from m:00 to m:50, so the last ends at 44:50 and the length rounds up to 45
    // minutes. Even minutes belong to Luis and odd ones to Ana.
    for (std::uint32_t m = 0; m < 45; ++m)
      vtt += cue_at(m * 60, m * 60 + 50, m % 2 ? "Ana" : "Luis",
                    m >= 10 ? fmt::format("El Presupuesto {}", m) : fmt::format("tema {}", m));
    // Runs from 19:50 to 20:10, across the edge at minute 20, so it belongs to the segment on
    // either side. It is the 46th cue and stands last in the file although its time lies in the
    // middle.
    vtt += cue_at(1190, 1210, "Ana", "en el borde");
    serve_content("t-new", vtt);
    // A single cue of 1500 seconds makes a 25-minute transcript, shorter than the other and with
    // an older creation time.
    serve_content("t-old", "WEBVTT\n\n" + cue_at(0, 1500, "Luis", "corta"));
  }
  void set_transcripts(std::vector<json> list) { graph_.set_json({"me", "onlineMeetings", "MSo1", "transcripts"}, json{{"value", list}}); }
  void serve_content(const std::string& id, const std::string& vtt) {
    FakeHttpResponse r;
    r.content_type = "text/vtt";
    r.body = vtt;
    graph_.set_response("GET", {"me", "onlineMeetings", "MSo1", "transcripts", id, "content"}, r);
  }
  // Counts downloads of transcript text, whichever transcript they were for. An unchanged number
  // after a call means its cues came from the cache.
  std::size_t content_downloads() {
    std::size_t n = 0;
    for (auto& r : graph_.requests())
      if (!r.segments.empty() && r.segments.back() == "content") ++n;
    return n;
  }
  // Carries braces, double quotes, &, #, % and single quotes, each of which would break the query
  // if left unencoded or would end the quoted filter value early.
  const std::string join_url_ = "https://teams.example.test/l/meetup-join/19:abc?context={\"Tid\":\"x\"}&o='q'#f%20";
  std::vector<std::string> filters_;
};

TEST_F(MeetingsTest, ListSegmentAndSearch) {
  json list = call("list_meeting_transcripts", {{"event_id", "ev-1"}});
  ASSERT_FALSE(list.contains("error")) << last_text_;
  // The link arrives whole as one query value, its quote doubled.
  ASSERT_EQ(filters_.size(), 1u);
  EXPECT_EQ(filters_[0], "JoinWebUrl eq 'https://teams.example.test/l/meetup-join/19:abc?context={\"Tid\":\"x\"}&o=''q''#f%20'");
  EXPECT_EQ(list["type"], "meeting_transcripts");
  EXPECT_EQ(list["count"], 2);
  EXPECT_EQ(list["transcripts"][1]["transcript_id"], "t-new");
  EXPECT_EQ(list["transcripts"][1]["duration_minutes"], 45);
  EXPECT_EQ(list["transcripts"][1]["turn_count"], 46);
  // Speakers are listed in the order they first speak, each once, and not alphabetically.
  EXPECT_EQ(list["transcripts"][1]["speakers"], (json{"Luis", "Ana"}));
  EXPECT_EQ(list["transcripts"][1]["preview_first_cues"].size(), 3u);
  EXPECT_EQ(list["transcripts"][0]["duration_minutes"], 25);
  EXPECT_EQ(content_downloads(), 2u);

  struct Case {
    json args;
    std::uint32_t start, end;
    bool has_more;
    std::size_t cues;
  };
  // Without a transcript id the newer one is used. Without a range the 45-minute transcript stops
  // at minute 20, but the 25-minute one comes whole. A start of 40 is cut off at the real end of
  // 45. A start of 50 lies past the end, so the range is empty, has no cues and nothing more to
  // fetch. The segment from 20 to 40 has its own 20 cues plus the one that crosses into it.
  const Case cases[] = {
      {{{"event_id", "ev-1"}}, 0, 20, true, 21},  // 20 cues and the one across minute 20
      {{{"event_id", "ev-1"}, {"transcript_id", "t-old"}}, 0, 25, false, 1},
      {{{"event_id", "ev-1"}, {"start_minute", 40}}, 40, 45, false, 5},
      {{{"event_id", "ev-1"}, {"start_minute", 50}}, 50, 45, false, 0},
      {{{"event_id", "ev-1"}, {"start_minute", 20}, {"end_minute", 40}}, 20, 40, true, 21},
      {{{"event_id", "ev-1"}, {"end_minute", 10}}, 0, 10, true, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    json s = call("get_meeting_transcript_segment", c.args);
    ASSERT_FALSE(s.contains("error")) << last_text_;
    EXPECT_EQ(s["segment_start_minute"], c.start);
    EXPECT_EQ(s["segment_end_minute"], c.end);
    EXPECT_EQ(s["has_more"], c.has_more);
    EXPECT_EQ(s["cues"].size(), c.cues);
  }
  EXPECT_EQ(last_text_.substr(0, 30), "{\n  \"transcript_id\": \"t-new\",\n");
  EXPECT_EQ(content_downloads(), 2u);  // all from the cue cache

  json found = call("search_meeting_transcript", {{"event_id", "ev-1"}, {"query", "presupuesto"}});
  // Minutes 10 to 44 match, which is 35 cues, and at most 30 are returned while the total still
  // tells the full number. Case is ignored, as the cues say "Presupuesto", but accents are not:
  // "presupuésto" finds nothing.
  EXPECT_EQ(found["total_matches"], 35);
  EXPECT_EQ(found["returned_matches"], 30);
  EXPECT_EQ(found["matches"][0]["matched_cue"]["text"], "El Presupuesto 10");
  EXPECT_EQ(found["matches"][0]["context_before"]["text"], "tema 9");
  EXPECT_EQ(call("search_meeting_transcript", {{"event_id", "ev-1"}, {"query", "presupuésto"}})["total_matches"], 0);
  // The match is the first cue, so there is none before it and the context is null, not an empty
  // object.
  EXPECT_EQ(call("search_meeting_transcript", {{"event_id", "ev-1"}, {"query", "tema 0"}})["matches"][0]["context_before"],
            nullptr);
  EXPECT_EQ(call("search_meeting_transcript", {{"event_id", "ev-1"}, {"query", "  "}})["message"],
            "Failed to search transcript: Query cannot be empty");
}

TEST_F(MeetingsTest, ErrorsInsideEachToolsMessage) {
  // Each tool puts its own prefix before the shared reason, so the same fault reads differently
  // depending on the tool. ev-2 fails before any meeting is looked up.
  EXPECT_EQ(call("list_meeting_transcripts", {{"event_id", "ev-2"}})["message"],
            "Failed to list meeting transcripts: Event is not a Teams online meeting (is_online_meeting=false).");
  set_transcripts({});
  // A meeting without transcripts is a normal, empty list for this tool, but an error for the
  // segment tool, which has nothing to read from.
  EXPECT_EQ(call("list_meeting_transcripts", {{"event_id", "ev-1"}})["count"], 0);
  EXPECT_EQ(call("get_meeting_transcript_segment", {{"event_id", "ev-1"}})["message"],
            "Failed to fetch transcript segment: This meeting has no transcripts available. Likely the transcription "
            "wasn't enabled during the meeting, or it has not been processed yet.");
  graph_.set_handler("GET", {"me", "onlineMeetings"}, [](const GraphRequest&) {
    FakeHttpResponse out;
    out.content_type = "application/json";
    out.body = R"({"value":[]})";
    return out;
  });
  // A new event is needed because the meeting found for ev-1 is remembered and would not be looked
  // up again. Its link sits in the flat onlineMeetingUrl field; getting as far as the failed
  // lookup shows that the link is taken from there too.
  json ev = event("ev-3", "2025-03-10T09:00:00");
  ev["isOnlineMeeting"] = true;
  ev["onlineMeetingUrl"] = "https://teams.example.test/join/3";
  graph_.set_json({"me", "events", "ev-3"}, ev);
  EXPECT_EQ(call("search_meeting_transcript", {{"event_id", "ev-3"}, {"query", "x"}})["message"],
            "Failed to search transcript: No onlineMeeting found for this event (likely organized by another user; "
            "`/me/onlineMeetings` only lists meetings you organized).");
  // Marked as an online meeting but with a link in neither place, so it fails one step earlier
  // than ev-3.
  json no_link = event("ev-4", "2025-03-10T09:00:00");
  no_link["isOnlineMeeting"] = true;
  graph_.set_json({"me", "events", "ev-4"}, no_link);
  EXPECT_EQ(call("list_meeting_transcripts", {{"event_id", "ev-4"}})["message"],
            "Failed to list meeting transcripts: Event has no Teams join URL.");
  state_->tokens = nullptr;
  EXPECT_EQ(call("list_meeting_transcripts", {{"event_id", "ev-1"}})["message"],
            "Failed to list meeting transcripts: Meeting transcript tools require a token manager");
}

TEST_F(MeetingsTest, CacheAgesOnTheClock) {
  auto event_reads = [&] { return requests_to("me", "events").size(); };
  auto lookups = [&] { return filters_.size(); };
  // The transcript is named outright, so the segment is asked for by id and each step repeats
  // exactly the same call.
  const json args = {{"event_id", "ev-1"}, {"transcript_id", "t-new"}};
  call("get_meeting_transcript_segment", args);
  EXPECT_EQ(event_reads(), 1u);
  EXPECT_EQ(content_downloads(), 1u);
  struct Step {
    int advance_s;
    std::size_t event_reads, lookups, downloads;
  };
  // The steps add up: 599, 600, 1799 and 1800 seconds after the first call. A meeting id lasts 600
  // seconds and cues 1800, and both are stale at exactly that age. A hit does not extend the life,
  // or the read at 599 would have saved the one at 600. A known meeting id spares both the event
  // read and the lookup, so those two counts rise together.
  const Step steps[] = {
      {599, 1, 1, 1},   // meeting id at 599 s: still fresh
      {1, 2, 2, 1},     // 600 s: looked up again
      {1199, 3, 3, 1},  // meeting id 1199 s old: looked up; cues 1799 s old: kept
      {1, 3, 3, 2},     // cues 1800 s old: downloaded again
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.advance_s);
    clock_.advance(std::chrono::seconds(s.advance_s));
    json r = call("get_meeting_transcript_segment", args);
    ASSERT_FALSE(r.contains("error")) << last_text_;
    EXPECT_EQ(event_reads(), s.event_reads);
    EXPECT_EQ(lookups(), s.lookups);
    EXPECT_EQ(content_downloads(), s.downloads);
  }
}

// ---- Mail and OneNote ----------------------------------------------------

TEST_F(IntegrationsTest, MailToolsFromTheStore) {
  ScopedTz tz("Europe/Madrid");
  ASSERT_TRUE(store_
                  ->execute("INSERT INTO emails (id, message_id, subject, from_name, from_email, to_recipients, "
                            "cc_recipients, body_content, body_preview, received_datetime, web_link, importance, "
                            "has_attachments) VALUES "
                            "(12, 'g-12', 'Presupuesto', 'Lucía Prado', 'lprado@example.test', 'yo@example.test', NULL, "
                            "'Cuerpo completo', 'Vista previa', '2025-03-10T08:00:00Z', 'https://mail.example.test/12', "
                            "'high', 1),"
                            "(13, 'g-13', 'Agenda', '', 'sinnombre@example.test', 'yo@example.test', "
                            "'otro@example.test', NULL, 'Solo vista', '2025-03-10T09:30:00Z', NULL, 'normal', 0)")
                  .ok());
  json s = call("search_emails", {{"start_date", "2025-03-10"}, {"end_date", "2025-03-10"}});
  ASSERT_FALSE(s.contains("error")) << last_text_;
  EXPECT_EQ(s["type"], "emails");
  ASSERT_EQ(s["count"], 2);
  // Indexed by id because the order of the rows is not what is being checked here.
  json by_id;
  for (auto& e : s["emails"]) by_id[std::to_string(e["email_id"].get<int>())] = e;
  EXPECT_EQ(by_id["12"]["from"], "Lucía Prado <lprado@example.test>");
  // The row's sender name is empty, so the search shows the bare address. get_email_content
  // further down joins the two parts regardless and keeps a leading space before the bracket.
  EXPECT_EQ(by_id["13"]["from"], "sinnombre@example.test");
  EXPECT_EQ(by_id["12"]["to"], json::array());
  // 08:00 UTC is shown in local time with its offset, an hour later in Madrid in March.
  EXPECT_EQ(by_id["12"]["received_at"], "2025-03-10T09:00:00+01:00");
  EXPECT_EQ(by_id["12"]["has_attachments"], true);
  EXPECT_EQ(call("search_emails", {{"start_date", "2025-03-10"}, {"limit", 1}})["count"], 1);
  EXPECT_EQ(call("search_emails", {{"start_date", "2025-01-01"}, {"end_date", "2025-01-02"}})["emails"], json::array());

  // Ids that are not numbers are skipped and 99 has no row, so neither fails the call: two mails
  // come back, and 13 only once.
  json c = call("get_email_content", {{"email_ids", {"12", "abc", " 13", "13", "99"}}});
  ASSERT_FALSE(c.contains("error")) << last_text_;
  EXPECT_EQ(c["type"], "email_contents");
  ASSERT_EQ(c["count"], 2);
  EXPECT_EQ(c["emails"][0]["citation"], "[EMAIL:12|Presupuesto]");
  EXPECT_EQ(c["emails"][0]["body"], "Cuerpo completo");
  EXPECT_EQ(c["emails"][0]["cc"], nullptr);
  EXPECT_EQ(c["emails"][1]["from"], " <sinnombre@example.test>");
  // The row has no stored body, so the preview takes its place. Mail 12 has both and shows the
  // full body.
  EXPECT_EQ(c["emails"][1]["body"], "Solo vista");
  EXPECT_EQ(c["emails"][1]["cc"], "otro@example.test");
  // Only the first five ids are looked at. The one valid id is sixth, so the call fails as if none
  // had been given. A numeric id without a row gets a different message, as the check below shows.
  EXPECT_EQ(call("get_email_content", {{"email_ids", {"a", "b", "c", "d", "e", "12"}}})["message"],
            "No valid email IDs provided. Use numeric IDs from search results.");
  EXPECT_EQ(call("get_email_content", {{"email_ids", {"77"}}})["message"], "No emails found with the provided IDs");
}

TEST(NoteHits, FiltersThenLimit) {
  std::vector<search::OneNoteHit> hits;
  // Odd numbers are in "Trabajo", multiples of three in "Ideas". That makes 10 hits in the
  // notebook, and 3, 9 and 15 are the only ones in both.
  for (int i = 0; i < 20; ++i) {
    search::OneNoteHit h;
    h.page_id = fmt::format("p{}", i);
    h.notebook_name = i % 2 ? "Trabajo" : "Casa";
    h.section_name = i % 3 ? "Reuniones" : "Ideas";
    hits.push_back(h);
  }
  struct Case {
    SearchNotesRequest request;
    std::size_t kept;
  };
  auto req = [](std::optional<std::int32_t> limit, std::optional<std::string> notebook = std::nullopt,
                std::optional<std::string> section = std::nullopt) {
    SearchNotesRequest r;
    r.limit = limit;
    r.notebook = notebook;
    r.section = section;
    return r;
  };
  // Filters match part of a name and ignore case, so "TRAB" finds "Trabajo". A limit of 0 keeps
  // nothing, a negative one keeps everything, and both no limit and 100 leave all 20 of these
  // hits.
  const Case cases[] = {
      {req(std::nullopt), 20}, {req(100), 20}, {req(3), 3},           {req(0), 0},
      {req(-1), 20},           {req(std::nullopt, "TRAB"), 10},      {req(-1, "trab", "idea"), 3},
  };
  for (const Case& c : cases) {
    auto kept = select_note_hits(hits, c.request);
    EXPECT_EQ(kept.size(), c.kept);
    if (c.request.notebook)
      for (const auto& h : kept) EXPECT_EQ(h.notebook_name, "Trabajo");
  }
}

TEST_F(IntegrationsTest, NoteToolsFromTheStore) {
  // Parents come first: the section names the notebook, and the page names both. Each statement is
  // checked on its own, so a failed insert stops the test here and not later with a puzzling
  // answer.
  for (const char* sql :
       {"INSERT INTO onenote_notebooks (id, display_name, created_date_time, last_modified_date_time) "
        "VALUES ('nb1', 'Trabajo', '2024-01-01', '2024-01-01')",
        "INSERT INTO onenote_sections (id, notebook_id, display_name, created_date_time, last_modified_date_time) "
        "VALUES ('s1', 'nb1', 'Ideas', '2024-01-01', '2024-01-01')",
        "INSERT INTO onenote_pages (id, section_id, notebook_id, title, content, created_date_time, "
        "last_modified_date_time, web_url) VALUES ('page-1', 's1', 'nb1', 'Plan', 'Texto del plan', '2024-01-01', "
        "'2024-05-01T10:20:30.123+00:00', NULL)"}) {
    auto done = store_->execute(sql);
    ASSERT_TRUE(done.ok()) << done.error().full_message();
  }
  json n = call("get_note_content", {{"page_id", "page-1"}});
  ASSERT_FALSE(n.contains("error")) << last_text_;
  EXPECT_EQ(n["page_id"], "page-1");
  EXPECT_EQ(n["content_html"], "");
  // Empty even though the row has a modification time, just as content_html is empty; the stored
  // text is answered in content_text only. The missing link, in contrast, is null.
  EXPECT_EQ(n["modified_at"], "");
  EXPECT_EQ(n["web_url"], nullptr);
  const std::string text = n["content_text"];
  EXPECT_EQ(text.rfind("[NOTE:", 0), 0u);
  // The text opens with a citation, then the notebook and section names, a rule and the page's
  // content. What stands between "[NOTE:" and the title is not pinned.
  EXPECT_NE(text.find("|Plan]\nNotebook: Trabajo | Section: Ideas\n\n---\n\nTexto del plan"), std::string::npos) << text;
  EXPECT_EQ(call("get_note_content", {{"page_id", "otra"}})["message"], "Page with ID 'otra' not found");
  // Without the embeddings store the search finds nothing, and says so plainly.
  json s = call("search_notes", json::object());
  // Compared as a whole object, so an added error or hint field would fail it: an empty result is
  // a plain success here.
  EXPECT_EQ(s, (json{{"count", 0}, {"pages", json::array()}, {"type", "onenote_pages"}}));
}

}  // namespace
}  // namespace velmor::mcp_servers::integrations
