#include "mcp_servers/internal/integrations/calendar_window.h"

#include "core/text.h"
#include "core/time.h"

#include <fmt/format.h>

#include <chrono>

namespace velmor::mcp_servers::integrations {

namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::sys_days;
using std::chrono::year;
using std::chrono::year_month_day;

// A run of ASCII digits at `pos`; none when there is none.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t min, std::size_t max) {
  std::size_t n = 0;
  int value = 0;
  while (pos + n < text.size() && n < max && text[pos + n] >= '0' && text[pos + n] <= '9') {
    value = value * 10 + (text[pos + n] - '0');
    ++n;
  }
  if (n < min) return std::nullopt;
  pos += n;
  return value;
}

// "%Y-%m-%d": a year of four digits, month and day of one or two.
core::Result<year_month_day> parse_day(std::string_view text) {
  std::size_t pos = 0;
  const auto y = digits(text, pos, 4, 4);
  if (!y) return core::Error(pos >= text.size() ? "premature end of input" : "input contains invalid characters");
  auto dash = [&]() -> core::Status {
    if (pos >= text.size()) return core::Error("premature end of input");
    if (text[pos] != '-') return core::Error("input contains invalid characters");
    ++pos;
    return {};
  };
  VELMOR_TRY(dash());
  const auto m = digits(text, pos, 1, 2);
  if (!m) return core::Error(pos >= text.size() ? "premature end of input" : "input contains invalid characters");
  VELMOR_TRY(dash());
  const auto d = digits(text, pos, 1, 2);
  if (!d) return core::Error(pos >= text.size() ? "premature end of input" : "input contains invalid characters");
  if (pos != text.size()) return core::Error("trailing input");
  const year_month_day ymd{year(*y), month(static_cast<unsigned>(*m)), day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return core::Error("input is out of range");
  return ymd;
}

std::string day_text(const year_month_day& ymd) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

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

core::Result<std::string> bound_of(const std::string& day_text_, int days_after) {
  auto parsed = parse_day(day_text_);
  if (!parsed.ok()) return parsed.error().outermost().prefixed(fmt::format("Invalid date {}", day_text_));
  const year_month_day target{sys_days(*parsed) + std::chrono::days(days_after)};
  return local_midnight_utc(target);
}

}  // namespace

std::string local_today(const core::Clock& clock) {
  const core::ZonedTime now = core::to_local(core::Instant(clock.system_now()));
  return fmt::format("{:04}-{:02}-{:02}", now.local.year, now.local.month, now.local.day);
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
      auto parsed = parse_day(today);
      if (!parsed.ok()) return parsed.error().outermost().prefixed("Invalid today date");
      w.end_day = day_text(year_month_day{sys_days(*parsed) + std::chrono::days(90)});
      w.capped_to_90_days = true;
    }
  } else {
    w.start_day = start_text;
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
