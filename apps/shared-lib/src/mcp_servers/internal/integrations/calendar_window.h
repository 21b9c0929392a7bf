#pragma once
// The day window of a calendar search. Days are local; the bounds are the
// UTC instants of their local midnights, the form Graph's UTC date-times
// compare with.

#include "core/clock.h"
#include "core/result.h"

#include <optional>
#include <string>

namespace velmor::mcp_servers::integrations {

struct DateWindow {
  std::string start_day;
  std::string end_day;  // inclusive
  std::string start_bound;  // local midnight of start_day, as UTC "%Y-%m-%dT%H:%M:%S"
  std::string end_bound;    // local midnight after end_day (exclusive)
  bool capped_to_90_days = false;
};

// The local date of `clock`'s wall time, "%Y-%m-%d".
std::string local_today(const core::Clock& clock);

// "NOW" (any case) starts today; without an end it runs 90 days on.
// Errors: "Invalid date {}: {}", "Invalid today date: {}", "Ambiguous local datetime".
core::Result<DateWindow> resolve_window(const std::optional<std::string>& start_date,
                                        const std::optional<std::string>& end_date, const std::string& today);

// Today alone; a bound that cannot be formed is the bare date.
DateWindow today_window(const std::string& today);

}  // namespace velmor::mcp_servers::integrations
