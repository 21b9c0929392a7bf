#pragma once
// Next run of a cron schedule in an IANA time zone, as fixed-width UTC text
// ("YYYY-MM-DDTHH:MM:SS+00:00") so that next runs compare and sort as text.

#include "core/result.h"
#include "core/time.h"

#include <string>
#include <string_view>

namespace velmor::cron_scheduler {

inline constexpr std::string_view kCronSchedulerLogModule = "cron_scheduler";

// True when `name` is a Zone or Link name of the system tzdata (exact case).
bool is_iana_zone_name(std::string_view name);

// The evaluator's form of a user expression: five fields get a seconds field
// in front and their days of the week moved from 0-6 to 1-7; any other field
// count is handed over as written.
std::string to_evaluator_expression(std::string_view expr);

// The first whole second after `now` whose wall-clock time in `tz_name`
// matches `expr`. Errors: "Invalid timezone: {}", "Invalid cron expression
// '{}': {}", "No upcoming schedule for '{}'".
core::Result<std::string> compute_next_cron_run(std::string_view expr, std::string_view tz_name, core::Instant now);
core::Result<std::string> compute_next_cron_run(std::string_view expr, std::string_view tz_name);

}  // namespace velmor::cron_scheduler
