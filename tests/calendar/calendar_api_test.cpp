// The calendar operations against the fake Graph: month windows in several
// zones, the search's limits, the id rules of one event, the permits.

#include "calendar/calendar_api.h"
#include "store/store_test_support.h"
#include "support/fake_clock.h"
#include "support/fake_graph.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmor::calendar {
namespace {

using nlohmann::json;
using testing::FakeGraph;
using testing::graph_path;

// One month in one zone, with the window expected for it. start and end are UTC times written
// without a zone mark; key carries the local year and month, so it can name March while start
// still lies in February.
struct WindowCase {
  const char* zone;
  std::int32_t year;
  std::uint32_t month;
  const char* start;
  const char* end;
  const char* key;
};

TEST(MonthWindow, LocalMidnightsInUtcAcrossZones) {
  // In Madrid, March 2025 starts at UTC+1 and ends at UTC+2, so its midnights fall at 23:00 and
  // 22:00 UTC on the day before. The "<-06>6" form is a POSIX zone whose offset counts westward,
  // so it lies six hours behind UTC and midnight is 06:00 UTC. The Asuncion rows also show that
  // September ends at the very instant October starts, so neighbouring windows neither overlap nor
  // leave a gap.
  const WindowCase cases[] = {
      {"UTC", 2025, 3, "2025-03-01T00:00:00", "2025-04-01T00:00:00", "calendar:events:2025-03"},
      {"<-06>6", 2025, 3, "2025-03-01T06:00:00", "2025-04-01T06:00:00", "calendar:events:2025-03"},
      {"Europe/Madrid", 2025, 3, "2025-02-28T23:00:00", "2025-03-31T22:00:00", "calendar:events:2025-03"},
      {"Europe/Madrid", 2025, 12, "2025-11-30T23:00:00", "2025-12-31T23:00:00", "calendar:events:2025-12"},
      // Midnight skipped: the first instant after the gap.
      {"America/Asuncion", 2023, 10, "2023-10-01T04:00:00", "2023-11-01T03:00:00", "calendar:events:2023-10"},
      {"America/Asuncion", 2023, 9, "2023-09-01T04:00:00", "2023-10-01T04:00:00", "calendar:events:2023-09"},
      // Midnight twice: the earlier one.
      {"America/Havana", 2026, 11, "2026-11-01T04:00:00", "2026-12-01T05:00:00", "calendar:events:2026-11"},
      {"UTC", 2025, 11, "2025-11-01T00:00:00", "2025-12-01T00:00:00", "calendar:events:2025-11"},
  };
  for (const auto& c : cases) {
    // month_window has no zone argument and takes the zone from the environment, so TZ must be set
    // before the call.
    testing::ScopedEnv tz("TZ", c.zone);
    auto window = month_window(c.year, c.month);
    ASSERT_TRUE(window.ok()) << c.zone << " " << window.error().full_message();
    EXPECT_EQ(window->start, c.start) << c.zone << " " << c.year << "-" << c.month;
    EXPECT_EQ(window->end, c.end) << c.zone << " " << c.year << "-" << c.month;
    EXPECT_EQ(window->key, c.key) << c.zone;
  }
  testing::ScopedEnv tz("TZ", "UTC");
  // The month is padded to two digits in the key, the year is not.
  EXPECT_EQ(month_window(5, 3)->key, "calendar:events:5-03");
  EXPECT_EQ(month_window(2025, 13).error().message(), "month must be 1-12, got 13");
  EXPECT_EQ(month_window(2025, 0).error().message(), "month must be 1-12, got 0");
  EXPECT_EQ(month_window(-1, 5).error().message(), "invalid year/month: -1/5");
  // A window ends at the start of the next month, so December 9999 needs a date in the year 10000
  // and fails, although the month itself is valid.
  EXPECT_EQ(month_window(9999, 12).error().message(), "failed to compute next month boundary");
}

// Gives each test a fake Graph that accepts one token, a client bound to it and a limiter with all
// its permits free. The limiter is shared by the CalendarApi objects a test creates, so a permit
// that one call fails to return shows up in a later count.
class CalendarApiTest : public ::testing::Test {
 protected:
  CalendarApiTest() {
    graph_.accept_token("token-1");
    client_ = std::make_shared<const graph_client::GraphClient>(
        graph_client::GraphClient::from_token("token-1", graph_.base()));
    // Search tests look only at the request that was sent, so an empty result is answer enough.
    graph_.set_response("POST", graph_path("/search/query"), testing::FakeHttpResponse::json(200, R"({"value":[]})"));
  }

  // No cache is passed, so calls on this object have to go to the fake Graph.
  CalendarApi api() const { return CalendarApi(client_, nullptr, limiter_); }

  std::vector<testing::GraphRequest> searches() const {
    std::vector<testing::GraphRequest> out;
    for (auto& r : graph_.requests())
      if (r.method == "POST") out.push_back(r);
    return out;
  }

  // Declared first, so UTC is in force before the other members are built and until they are gone.
  // Month windows in these tests are then plain midnights.
  testing::ScopedEnv tz_{"TZ", "UTC"};
  FakeGraph graph_;
  std::shared_ptr<const graph_client::GraphClient> client_;
  std::shared_ptr<GraphRateLimiter> limiter_ =
      std::make_shared<GraphRateLimiter>(std::make_shared<core::Semaphore>(kGraphPermits));
};

TEST_F(CalendarApiTest, SearchTrimsTheQueryAndKeepsTheCountWithinLimits) {
  // A missing count becomes 50, 0 is raised to 1, 7 passes unchanged and 1000 is cut to 250.
  const std::pair<std::optional<std::uint32_t>, int> counts[] = {{std::nullopt, 50}, {0, 1}, {7, 7}, {1000, 250}};
  for (const auto& [count, sent] : counts) {
    // Requests pile up in the fake, so they are cleared to let the size check below count this
    // search alone.
    graph_.clear_requests();
    ASSERT_TRUE(api().search_events("  examen final \t", 0, count).ok());
    auto sent_requests = searches();
    ASSERT_EQ(sent_requests.size(), 1u);
    const json body = json::parse(sent_requests[0].body);
    EXPECT_EQ(body["requests"][0]["size"], sent) << (count ? *count : -1);
    EXPECT_EQ(body["requests"][0]["query"]["queryString"], "examen final");
  }
  graph_.clear_requests();
  auto blank = api().search_events(" \t ", 0, std::nullopt);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message(), "search_events requires a non-empty query");
  // The query is empty once trimmed and is refused before anything is sent, with no permit left
  // taken.
  EXPECT_TRUE(graph_.requests().empty());
  EXPECT_EQ(limiter_->available_permits(), kGraphPermits);
}

TEST_F(CalendarApiTest, MonthOutOfRangeMakesNoRequest) {
  auto failed = api().list_events_in_period(2025, 13);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "month must be 1-12, got 13");
  // The bad month is caught while the window is computed, so Graph is not asked at all.
  EXPECT_TRUE(graph_.requests().empty());
}

TEST_F(CalendarApiTest, MonthViewAsksForTheWindowAndFreesItsPermitOnFailure) {
  // One event per page, so getting both events requires following the link to the second page.
  graph_.set_collection(graph_path("/me/calendarView"), {{{"id", "ev-1"}}, {{"id", "ev-2"}}}, 1);
  auto events = api().list_events_in_period(2025, 3);
  ASSERT_TRUE(events.ok()) << events.error().full_message();
  EXPECT_EQ(events->size(), 2u);  // both pages
  const auto first = graph_.requests().front();
  EXPECT_EQ(first.query.at("startDateTime"), "2025-03-01T00:00:00");
  EXPECT_EQ(first.query.at("endDateTime"), "2025-04-01T00:00:00");

  graph_.fail_path("GET", graph_path("/me/calendarView"), FakeGraph::server_error(), 8);
  // Each failed call must give its permit back; one that was kept would leave the count below
  // kGraphPermits.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(api().list_events_in_period(2025, 3).ok());
  EXPECT_EQ(limiter_->available_permits(), kGraphPermits);
}

TEST_F(CalendarApiTest, EventKeyKeepsTheIdWhileThePathEscapesIt) {
  testing::TempDir dir;
  auto store = testing::open_store(dir.path() / "velmor.db");
  ASSERT_TRUE(store.ok());
  testing::create_full_schema(*store);
  auto cache = std::make_shared<GraphCache>(*store);
  // In the path the id's "+" becomes "_" and its "/" becomes "-", since a raw slash would split
  // the path; "=" stays. The cache key checked below keeps the id as the caller gave it.
  graph_.set_json(graph_path("/me/events/AA_b-c="), {{"id", "AA+b/c="}, {"subject", "Tutoría"}});
  CalendarApi cached(client_, cache, limiter_);
  auto event = cached.get_event("AA+b/c=");
  ASSERT_TRUE(event.ok()) << event.error().full_message();
  EXPECT_EQ(event->subject, "Tutoría");
  auto row = cache->get_row("calendar:event:AA+b/c=");
  ASSERT_TRUE(row.ok());
  EXPECT_TRUE(row->has_value());
  // Fresh: no second request.
  ASSERT_TRUE(cached.get_event("AA+b/c=").ok());
  EXPECT_EQ(graph_.requests().size(), 1u);
}

TEST_F(CalendarApiTest, CancelledWaiterGivesBackNothingItDidNotHold) {
  std::vector<GraphRateLimiter::Permit> held;
  // Each permit is moved out of its result into held and stays taken until held is cleared, so the
  // limiter is now empty.
  for (std::size_t i = 0; i < kGraphPermits; ++i) held.push_back(std::move(limiter_->acquire()).value());
  core::CancellationToken cancel;
  // Cancelled before the call, so the wait for a permit ends at once instead of blocking the test.
  cancel.cancel();
  CalendarApi waiting(client_, nullptr, limiter_, cancel);
  auto view = waiting.fetch_calendar_view("2025-01-01T00:00:00", "2025-02-01T00:00:00");
  ASSERT_FALSE(view.ok());
  EXPECT_TRUE(view.error().is(core::ErrorKind::Cancelled));
  EXPECT_TRUE(graph_.requests().empty());
  // A waiter that wrongly released a permit on its way out would make this 1.
  EXPECT_EQ(limiter_->available_permits(), 0u);
  held.clear();
  EXPECT_EQ(limiter_->available_permits(), kGraphPermits);
}

}  // namespace
}  // namespace velmor::calendar
