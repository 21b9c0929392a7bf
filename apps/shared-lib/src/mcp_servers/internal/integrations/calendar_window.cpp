/*
 * Turns a calendar search's optional start and end days into local day texts plus a pair of UTC
 * bounds. Both window builders get each bound from bound_of, which parses a day, shifts it by
 * whole days and hands it to the midnight conversion. The last day is inclusive, so its bound is
 * formed with a shift of one. resolve_window passes a failed parse or conversion on to its caller,
 * while today_window has a value for either case.
 */
#include "mcp_servers/internal/integrations/calendar_window.h"

#include "core/text.h"
#include "core/time.h"

#include <fmt/format.h>

#include <chrono>

namespace velmor::mcp_servers::integrations {

namespace {

using std::chrono::sys_days;
using std::chrono::year_month_day;

// Local midnight of the day as a UTC text. A midnight that a daylight-saving
// change skips is the first instant after the gap; one that happens twice is
// the earlier.
core::Result<std::string> local_midnight_utc(const year_month_day& ymd) {
  const core::LocalMapping mapped = core::from_local(core::CivilTime{
      static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), 0, 0, 0, 0});
  std::optional<core::Instant> at;
  if (mapped.kind == core::LocalMapping::Kind::Nonexistent)
    at = mapped.gap_end;
  else
    at = mapped.earliest;
  if (!at) return core::Error("Ambiguous local datetime");
  return core::format_utc(*at, "%Y-%m-%dT%H:%M:%S");
}

core::Result<std::string> bound_of(const std::string& day, int days_after) {
  auto parsed = core::parse_date(day);
  if (!parsed.ok()) return parsed.error().outermost().prefixed(fmt::format("Invalid date {}", day));
  // The shift is made on the calendar day, before the conversion to UTC, so a day of 23 or 25
  // hours still ends at its own midnight. "2024-03-31" with 1 gives the midnight of 2024-04-01.
  const year_month_day target{sys_days(*parsed) + std::chrono::days(days_after)};
  return local_midnight_utc(target);
}

}  // namespace

std::string local_today(const core::Clock& clock) {
  return core::format_local(core::Instant(clock.system_now()), "%Y-%m-%d");
}

core::Result<DateWindow> resolve_window(const std::optional<std::string>& start_date,
                                        const std::optional<std::string>& end_date, const std::string& today) {
  DateWindow w;
  const std::string start_text = start_date.value_or(today);
  if (core::equals_ignore_ascii_case(start_text, "NOW")) {
    w.start_day = today;
    if (end_date) {
      w.end_day = *end_date;
    } else {
      auto parsed = core::parse_date(today);
      if (!parsed.ok()) return parsed.error().outermost().prefixed("Invalid today date");
      // With today 2024-01-01 the last day is 2024-03-31, and the end bound is the midnight that
      // opens 2024-04-01.
      w.end_day = core::format_date(year_month_day{sys_days(*parsed) + std::chrono::days(90)});
      w.capped_to_90_days = true;
    }
  } else {
    w.start_day = start_text;
    // A start day without an end is a window of that one day.
    w.end_day = end_date.value_or(start_text);
  }
  VELMOR_ASSIGN_OR_RETURN(w.start_bound, bound_of(w.start_day, 0));
  VELMOR_ASSIGN_OR_RETURN(w.end_bound, bound_of(w.end_day, 1));
  return w;
}

DateWindow today_window(const std::string& today) {
  DateWindow w;
  w.start_day = today;
  w.end_day = today;
  auto start = bound_of(today, 0);
  auto end = bound_of(today, 1);
  w.start_bound = start.ok() ? *start : today;
  w.end_bound = end.ok() ? *end : today;
  return w;
}

}  // namespace velmor::mcp_servers::integrations
