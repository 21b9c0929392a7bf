#pragma once
// CalendarApi: the calendar operations over Graph, the response cache and the
// shared limiter. Built per call for one access token; the cached operations
// hand the cache a fetch that owns its client and limiter handles, so the
// cache can run it again in a background refresh.

#include "calendar/graph_cache.h"
#include "calendar/rate_limiter.h"
#include "core/cancellation.h"
#include "core/result.h"
#include "graph_api/calendar_event.h"
#include "graph_api/calendar_records.h"
#include "graph_client/graph_client.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::calendar {

inline constexpr std::string_view kCalendarApiLogModule = "graph_api::calendar";
inline constexpr std::string_view kCalendarNamespace = "calendar";
inline constexpr std::string_view kCalendarsKey = "calendar:calendars";
inline constexpr std::chrono::seconds kCalendarsLifetime{3600};
inline constexpr std::chrono::seconds kMonthLifetime{900};
inline constexpr std::chrono::seconds kEventLifetime{300};
inline constexpr std::uint32_t kDefaultSearchCount = 50;
inline constexpr std::uint32_t kMaxSearchCount = 250;

// One calendar month in UTC: local midnight of its first day to local
// midnight of the next month's, as "%Y-%m-%dT%H:%M:%S", and its cache key.
struct MonthWindow {
  std::string start;
  std::string end;
  std::string key;
};

// A midnight in a daylight-saving gap is the first instant after the gap; a
// midnight that happens twice is the earlier one.
core::Result<MonthWindow> month_window(std::int32_t year, std::uint32_t month);

// "calendar:event:" and the id as the caller gave it.
std::string event_cache_key(std::string_view event_id);

// The event read under a permit of `limiter` (none: at once).
core::Result<graph_api::CalendarEvent> get_event_rate_limited(
    const std::shared_ptr<GraphRateLimiter>& limiter, const graph_client::GraphClient& client,
    std::string_view event_id, const core::CancellationToken& token = core::CancellationToken::none());

class CalendarApi {
 public:
  // `cache` and `limiter` may be null: then nothing is cached, or no permit
  // is taken. `token` ends a wait for a permit (the client has its own).
  // Answers are written to the cache only while its generation is still
  // `cache_generation` (by default the one at each read).
  CalendarApi(std::shared_ptr<const graph_client::GraphClient> client, std::shared_ptr<GraphCache> cache,
              std::shared_ptr<GraphRateLimiter> limiter,
              core::CancellationToken token = core::CancellationToken::none(),
              std::optional<std::uint64_t> cache_generation = std::nullopt)
      : client_(std::move(client)),
        cache_(std::move(cache)),
        limiter_(std::move(limiter)),
        token_(std::move(token)),
        cache_generation_(cache_generation) {}

  core::Result<std::vector<graph_api::Calendar>> list_calendars() const;
  core::Result<std::vector<graph_api::CalendarEvent>> list_events_in_period(std::int32_t year,
                                                                           std::uint32_t month) const;
  core::Result<graph_api::CalendarEvent> get_event(std::string_view event_id) const;
  // The query is trimmed; `count` defaults to 50 and is kept within 1..250.
  core::Result<std::vector<graph_api::CalendarEvent>> search_events(std::string_view query, std::uint32_t offset,
                                                                    std::optional<std::uint32_t> count) const;
  // The same search with the answer's total and its more-results flag.
  core::Result<graph_client::SearchEventsResult> search_events_page(std::string_view query, std::uint32_t offset,
                                                                    std::optional<std::uint32_t> count) const;
  // All the user's calendars in the window; never cached.
  core::Result<std::vector<graph_api::CalendarEvent>> fetch_calendar_view(std::string_view start,
                                                                          std::string_view end) const;

  const graph_client::GraphClient& client() const { return *client_; }

 private:
  template <class T>
  core::Result<T> cached(std::string key, std::chrono::seconds lifetime, GraphCache::Fetch<T> fetch) const {
    if (!cache_) return fetch();
    return cache_->get_or_fetch<T>(std::move(key), std::string(kCalendarNamespace), lifetime, std::move(fetch),
                                   cache_generation_);
  }

  std::shared_ptr<const graph_client::GraphClient> client_;
  std::shared_ptr<GraphCache> cache_;
  std::shared_ptr<GraphRateLimiter> limiter_;
  core::CancellationToken token_;
  std::optional<std::uint64_t> cache_generation_;
};

}  // namespace velmor::calendar
