/*
 * Answers calendar queries from Microsoft Graph, each request passing through with_permit() so
 * that an optional rate limiter can hold it back. Calendar lists, whole months and single events
 * go through cached() with a key, a lifetime and a closure that fetches on demand. Searches and
 * free date ranges go straight to the client. month_window() turns a year and month into both the
 * query range and the cache key.
 */
#include "calendar/calendar_api.h"

#include "core/text.h"
#include "core/time.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmor::calendar {

namespace {

using graph_api::Calendar;
using graph_api::CalendarEvent;
using graph_client::GraphClient;

// The years an instant can show.
constexpr std::int32_t kFirstYear = 0;
constexpr std::int32_t kLastYear = 9999;

// Gives the UTC text for 00:00 local time on the first of a month. One month's end and the next
// month's start come from the same computation, so under unchanged zone rules the windows meet
// without gap or overlap.
core::Result<std::string> local_midnight_utc(std::int32_t year, std::uint32_t month, std::string_view which) {
  const core::LocalMapping mapped = core::from_local(core::CivilTime{year, month, 1, 0, 0, 0, 0});
  std::optional<core::Instant> instant;
  switch (mapped.kind) {
    case core::LocalMapping::Kind::Unique:
    case core::LocalMapping::Kind::Ambiguous:
      // When clocks go back over midnight it occurs twice, and the earlier one is taken for both
      // kinds of boundary.
      instant = mapped.earliest;
      break;
    case core::LocalMapping::Kind::Nonexistent:
      // When clocks jump forward over midnight it does not exist, so the month begins where the
      // gap ends.
      instant = mapped.gap_end;
      break;
  }
  if (!instant) return core::Error(fmt::format("ambiguous local {} datetime", which));
  // The text carries no zone mark, though it is UTC. In a zone three hours behind UTC, March 2025
  // starts at 2025-03-01T03:00:00.
  return core::format_utc(*instant, "%Y-%m-%dT%H:%M:%S");
}

// Runs `call` under a permit when there is a limiter; the permit goes back
// as soon as the call returns, before the caller touches the cache.
template <class F>
auto with_permit(const std::shared_ptr<GraphRateLimiter>& limiter, const core::CancellationToken& token, F&& call)
    -> decltype(call()) {
  if (!limiter) return call();
  // The permit has to stay a named local, so that it lives until `call` has returned. If acquire()
  // fails, its error is returned and `call` does not run.
  VELMOR_ASSIGN_OR_RETURN(GraphRateLimiter::Permit permit, limiter->acquire(token));
  return call();
}

}  // namespace

core::Result<MonthWindow> month_window(std::int32_t year, std::uint32_t month) {
  if (month < 1 || month > 12) return core::Error(fmt::format("month must be 1-12, got {}", month));
  if (year < kFirstYear || year > kLastYear) return core::Error(fmt::format("invalid year/month: {}/{}", year, month));
  // December rolls over: 2024 and 12 give 2025 and 1 as the end of the window.
  const std::int32_t next_year = month == 12 ? year + 1 : year;
  const std::uint32_t next_month = month == 12 ? 1 : month + 1;
  // This rejects December 9999 alone, as its end would fall in the year 10000.
  if (next_year > kLastYear) return core::Error("failed to compute next month boundary");
  MonthWindow window;
  VELMOR_ASSIGN_OR_RETURN(window.start, local_midnight_utc(year, month, "start"));
  VELMOR_ASSIGN_OR_RETURN(window.end, local_midnight_utc(next_year, next_month, "end"));
  // The month is padded to two digits, so March 2025 gives calendar:events:2025-03.
  window.key = fmt::format("calendar:events:{}-{:02}", year, month);
  return window;
}

std::string event_cache_key(std::string_view event_id) { return fmt::format("calendar:event:{}", event_id); }

core::Result<CalendarEvent> get_event_rate_limited(const std::shared_ptr<GraphRateLimiter>& limiter,
                                                   const GraphClient& client, std::string_view event_id,
                                                   const core::CancellationToken& token) {
  return with_permit(limiter, token, [&] { return client.get_event(event_id); });
}

core::Result<std::vector<Calendar>> CalendarApi::list_calendars() const {
  // The closure holds copies of the members and not `this`, so it does not reach back into this
  // CalendarApi.
  return cached<std::vector<Calendar>>(std::string(kCalendarsKey), kCalendarsLifetime,
                                       [client = client_, limiter = limiter_, token = token_] {
                                         return with_permit(limiter, token, [&] { return client->list_calendars(); });
                                       });
}

core::Result<std::vector<CalendarEvent>> CalendarApi::list_events_in_period(std::int32_t year,
                                                                           std::uint32_t month) const {
  // A bad year or month returns here, before the cache or Graph is touched.
  VELMOR_ASSIGN_OR_RETURN(MonthWindow window, month_window(year, month));
  logger::debug(kCalendarApiLogModule, fmt::format("list_events_in_period year={} month={} -> [{} .. {})", year, month,
                                                   window.start, window.end));
  return cached<std::vector<CalendarEvent>>(
      window.key, kMonthLifetime,
      [client = client_, limiter = limiter_, token = token_, start = window.start, end = window.end] {
        return with_permit(limiter, token, [&] { return client->get_calendar_view(start, end, std::nullopt); });
      });
}

core::Result<CalendarEvent> CalendarApi::get_event(std::string_view event_id) const {
  // The id is copied into a string because event_id is just a view of the caller's text.
  return cached<CalendarEvent>(event_cache_key(event_id), kEventLifetime,
                               [client = client_, limiter = limiter_, token = token_, id = std::string(event_id)] {
                                 return get_event_rate_limited(limiter, *client, id, token);
                               });
}

core::Result<std::vector<CalendarEvent>> CalendarApi::search_events(std::string_view query, std::uint32_t offset,
                                                                    std::optional<std::uint32_t> count) const {
  VELMOR_ASSIGN_OR_RETURN(graph_client::SearchEventsResult found, search_events_page(query, offset, count));
  return std::move(found.events);
}

core::Result<graph_client::SearchEventsResult> CalendarApi::search_events_page(
    std::string_view query, std::uint32_t offset, std::optional<std::uint32_t> count) const {
  const std::string trimmed(core::trim(query));
  // Tested after trimming, so a query of blanks fails too, without using up a permit.
  if (trimmed.empty()) return core::Error("search_events requires a non-empty query");
  // A count of 0 becomes 1, one above the maximum is cut to it, and an absent one takes the
  // default.
  const std::uint32_t top = std::clamp<std::uint32_t>(count.value_or(kDefaultSearchCount), 1, kMaxSearchCount);
  logger::info(kCalendarApiLogModule,
               fmt::format("search_events query=\"{}\" from={} top={}", trimmed, offset, top));
  // Capturing by reference is fine, as the call finishes before this method returns.
  return with_permit(limiter_, token_, [&] { return client_->search_events(trimmed, offset, top); });
}

core::Result<std::vector<CalendarEvent>> CalendarApi::fetch_calendar_view(std::string_view start,
                                                                          std::string_view end) const {
  // The bounds are passed on unchecked, so the caller must supply them in the form
  // get_calendar_view() takes, as month_window() does.
  return with_permit(limiter_, token_, [&] { return client_->get_calendar_view(start, end, std::nullopt); });
}

}  // namespace velmor::calendar
