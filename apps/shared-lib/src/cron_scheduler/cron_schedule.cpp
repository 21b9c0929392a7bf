/*
 * Finds the next time a cron expression matches in a given time zone. compute_next_cron_run checks
 * the zone name, brings a five-field expression to the six-field form, parses each field into a
 * table of allowed values and then walks the zone's wall-clock time from the second after `now`
 * until the tables agree. The search ends with a matching instant, or with an error when none
 * turns up in the years searched. Weekdays have two numberings: 0-6 in five-field input and 1-7,
 * Sunday first, from parse_schedule on. The zone list is read once and shared by later calls.
 */
#include "cron_scheduler/cron_schedule.h"

#include "core/text.h"

#include <fmt/format.h>

#include <bitset>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

namespace velmor::cron_scheduler {

namespace {

constexpr const char* kTzdataIndex = "/usr/share/zoneinfo/tzdata.zi";
constexpr int kSearchYears = 400;  // one Gregorian cycle: after it every pattern repeats
constexpr int kMinYear = 1970;
constexpr int kMaxYear = 9999;

// Zone and Link names of the system tzdata. The date library alone would
// also take names such as "localtime" that are not zones.
const std::set<std::string, std::less<>>& zone_names() {
  // Read on the first call and kept for the process. When the file cannot be opened the set is
  // empty, and every zone name is then refused. std::less<> lets a string_view be looked up
  // without making a string.
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out;
    std::ifstream in(kTzdataIndex);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string kind, first, second;
      words >> kind >> first;
      if (kind == "Z") {
        out.insert(first);
      } else if (kind == "L") {
        // A link line gives the target first and the alias second, so "L America/New_York
        // US/Eastern" adds US/Eastern.
        words >> second;
        if (!second.empty()) out.insert(second);
      }
    }
    return out;
  }();
  return names;
}

// Copies the words into strings that own their text: parse_schedule splits a local string and
// still uses the words after it is gone.
std::vector<std::string> split_unicode_whitespace(std::string_view text) {
  const std::vector<std::string_view> words = core::split_whitespace(text);
  return {words.begin(), words.end()};
}

// Keeps empty pieces, so "1,,2" gives three items and parse_field can refuse the empty one; an
// empty text gives one empty item.
std::vector<std::string> split_all(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// 0..6 in plain decimal, with at most one leading "+", moves up by one.
std::string shift_weekday(std::string_view value) {
  std::string_view digits = value;
  // std::from_chars takes no plus sign, so it is dropped first: "+1" becomes "2". Text that is not
  // a number, such as "mon", goes back as written for parse_value to resolve by name.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::string(value);
  for (char c : digits)
    if (c < '0' || c > '9') return std::string(value);
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n > 6) return std::string(value);
  return std::to_string(n + 1);
}

std::string convert_weekday_field(std::string_view field) {
  std::vector<std::string> items;
  for (const std::string& item : split_all(field, ',')) {
    const std::size_t slash = item.find('/');
    const std::string base = slash == std::string::npos ? item : item.substr(0, slash);
    std::string converted;
    if (base == "*") {
      converted = base;
    } else if (const std::size_t dash = base.find('-'); dash != std::string::npos) {
      converted = fmt::format("{}-{}", shift_weekday(std::string_view(base).substr(0, dash)),
                              shift_weekday(std::string_view(base).substr(dash + 1)));
    } else {
      converted = shift_weekday(base);
    }
    if (slash != std::string::npos) converted = fmt::format("{}/{}", converted, item.substr(slash + 1));
    items.push_back(std::move(converted));
  }
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct FieldSpec {
  const char* name;
  int min;
  int max;
  const std::vector<std::string>* names;  // names[i] means min + i; short forms are the first three letters
};

const std::vector<std::string> kMonthNames = {"january", "february", "march",     "april",   "may",      "june",
                                              "july",    "august",   "september", "october", "november", "december"};
const std::vector<std::string> kWeekdayNames = {"sunday",   "monday", "tuesday", "wednesday",
                                                "thursday", "friday", "saturday"};

// A leading digit decides between number and name. The whole text must be used up, so "5x" fails;
// names match in either letter case, in full or by three letters: "Wed" is at index 3, so with min
// 1 it gives 4.
core::Result<int> parse_value(std::string_view text, const FieldSpec& rule) {
  if (text.empty()) return core::Error(fmt::format("empty value in the {} field", rule.name));
  if (std::isdigit(static_cast<unsigned char>(text.front()))) {
    int n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size())
      return core::Error(fmt::format("invalid value '{}' in the {} field", text, rule.name));
    if (n < rule.min || n > rule.max)
      return core::Error(
          fmt::format("value {} out of range {}-{} in the {} field", n, rule.min, rule.max, rule.name));
    return n;
  }
  if (rule.names) {
    const std::string lower = lower_ascii(text);
    for (std::size_t i = 0; i < rule.names->size(); ++i) {
      const std::string& full = (*rule.names)[i];
      if (lower == full || lower == full.substr(0, 3)) return rule.min + static_cast<int>(i);
    }
  }
  return core::Error(fmt::format("invalid value '{}' in the {} field", text, rule.name));
}

// Every value the field allows, as flags indexed by value.
core::Result<std::vector<bool>> parse_field(std::string_view field, const FieldSpec& rule) {
  // One flag per value from 0 to max, so a value is its own index; those below min stay false, as
  // 0 does for the day of the month.
  std::vector<bool> allowed(static_cast<std::size_t>(rule.max) + 1, false);
  for (const std::string& item : split_all(field, ',')) {
    if (item.empty()) return core::Error(fmt::format("empty list item in the {} field", rule.name));
    const std::size_t slash = item.find('/');
    const std::string_view base = std::string_view(item).substr(0, slash);
    int step = 1;
    if (slash != std::string::npos) {
      const std::string_view step_text = std::string_view(item).substr(slash + 1);
      const auto [end, ec] = std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
      if (step_text.empty() || ec != std::errc() || end != step_text.data() + step_text.size() || step <= 0)
        return core::Error(fmt::format("invalid step '{}' in the {} field", step_text, rule.name));
    }
    int low = rule.min;
    int high = rule.max;
    if (base == "*") {
      // whole range
    } else if (const std::size_t dash = base.find('-'); dash != std::string_view::npos) {
      VELMOR_ASSIGN_OR_RETURN(low, parse_value(base.substr(0, dash), rule));
      VELMOR_ASSIGN_OR_RETURN(high, parse_value(base.substr(dash + 1), rule));
      if (low > high)
        return core::Error(fmt::format("range {} has its start after its end in the {} field", base, rule.name));
    } else {
      VELMOR_ASSIGN_OR_RETURN(low, parse_value(base, rule));
      if (slash == std::string::npos) high = low;  // "5/15" runs from 5 to the end
    }
    // The wide counter keeps v + step from overflowing when the step is close to the largest int;
    // such a step just allows `low`.
    for (long long v = low; v <= high; v += step) allowed[static_cast<std::size_t>(v)] = true;
  }
  return allowed;
}

struct Schedule {
  std::vector<bool> second, minute, hour, day, month, weekday;
  std::optional<std::vector<bool>> year;  // none: every year
};

core::Result<Schedule> parse_schedule(std::string_view text) {
  std::vector<std::string> fields = split_unicode_whitespace(text);
  // Shortcuts are expanded straight to six fields and so skip the weekday shift: the 1 in
  // "@weekly" is already Sunday.
  if (fields.size() == 1 && !fields[0].empty() && fields[0][0] == '@') {
    const std::string shortcut = lower_ascii(fields[0]);
    std::string expanded;
    if (shortcut == "@yearly") expanded = "0 0 0 1 1 *";
    else if (shortcut == "@monthly") expanded = "0 0 0 1 * *";
    else if (shortcut == "@weekly") expanded = "0 0 0 * * 1";
    else if (shortcut == "@daily") expanded = "0 0 0 * * *";
    else if (shortcut == "@hourly") expanded = "0 0 * * * *";
    else return core::Error(fmt::format("unknown shortcut '{}'", fields[0]));
    fields = split_unicode_whitespace(expanded);
  }
  if (fields.size() != 6 && fields.size() != 7)
    return core::Error(fmt::format("expected 6 or 7 fields, found {}", fields.size()));
  Schedule s;
  VELMOR_ASSIGN_OR_RETURN(s.second, parse_field(fields[0], {"seconds", 0, 59, nullptr}));
  VELMOR_ASSIGN_OR_RETURN(s.minute, parse_field(fields[1], {"minutes", 0, 59, nullptr}));
  VELMOR_ASSIGN_OR_RETURN(s.hour, parse_field(fields[2], {"hours", 0, 23, nullptr}));
  VELMOR_ASSIGN_OR_RETURN(s.day, parse_field(fields[3], {"day-of-month", 1, 31, nullptr}));
  VELMOR_ASSIGN_OR_RETURN(s.month, parse_field(fields[4], {"month", 1, 12, &kMonthNames}));
  VELMOR_ASSIGN_OR_RETURN(s.weekday, parse_field(fields[5], {"day-of-week", 1, 7, &kWeekdayNames}));
  if (fields.size() == 7) {
    VELMOR_ASSIGN_OR_RETURN(std::vector<bool> years, parse_field(fields[6], {"year", kMinYear, kMaxYear, nullptr}));
    s.year = std::move(years);
  }
  return s;
}

unsigned days_in_month(int y, unsigned m) {
  using namespace std::chrono;
  return static_cast<unsigned>(year_month_day_last(year(y), month_day_last(month(m))).day());
}

// 1 (Sunday) to 7 (Saturday).
std::size_t weekday_of(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return weekday(sys_days(year_month_day(year(y), month(m), day(d)))).c_encoding() + 1;
}

// Walks the wall-clock times from `from` (inclusive) field by field; a time
// in a daylight-saving gap never matches, a repeated one counts only at its
// earlier instant.
std::optional<core::Instant> next_match(const Schedule& s, const core::TimeZone& zone, core::Instant start) {
  const core::CivilTime from = zone.to_zone(start).local;
  for (int y = from.year; y <= from.year + kSearchYears && y <= kMaxYear; ++y) {
    if (s.year && (y < kMinYear || !(*s.year)[static_cast<std::size_t>(y)])) continue;
    // A lower field starts at the value of `from` only while all higher fields still equal it, and
    // at its lowest value otherwise. From 10:45:00, a pattern for minute 30 of every hour finds
    // nothing left in hour 10 and matches 11:30.
    const bool at_y = y == from.year;
    for (unsigned m = at_y ? from.month : 1; m <= 12; ++m) {
      if (!s.month[m]) continue;
      const bool at_m = at_y && m == from.month;
      const unsigned last_day = days_in_month(y, m);
      for (unsigned d = at_m ? from.day : 1; d <= last_day; ++d) {
        // Both the day of the month and the weekday must be allowed: "0 0 13 * 5" matches only
        // Fridays that are the 13th.
        if (!s.day[d] || !s.weekday[weekday_of(y, m, d)]) continue;
        const bool at_d = at_m && d == from.day;
        for (unsigned h = at_d ? from.hour : 0; h < 24; ++h) {
          if (!s.hour[h]) continue;
          const bool at_h = at_d && h == from.hour;
          for (unsigned mi = at_h ? from.minute : 0; mi < 60; ++mi) {
            if (!s.minute[mi]) continue;
            const bool at_mi = at_h && mi == from.minute;
            for (unsigned sec = at_mi ? from.second : 0; sec < 60; ++sec) {
              if (!s.second[sec]) continue;
              const core::CivilTime local{y, m, d, h, mi, sec, 0};
              const core::LocalMapping mapped = zone.from_local(local);
              // A daily 02:30 that a clock change jumps over is passed by, and the search goes on
              // to the next day's 02:30.
              if (mapped.kind == core::LocalMapping::Kind::Nonexistent) continue;
              // When `start` lies in the second pass of a repeated hour, a later wall-clock time
              // in that hour still maps to the first pass, before `start`, and is skipped.
              if (mapped.earliest < start) continue;
              return mapped.earliest;
            }
          }
        }
      }
    }
  }
  // Reached by dates that do not occur, such as 30 February, after all the years were walked.
  return std::nullopt;
}

}  // namespace

bool is_iana_zone_name(std::string_view name) { return zone_names().contains(name); }

// "30 9 * * 1-5" becomes "0 30 9 * * 2-6": the 0 in front makes it match once in a matching minute
// rather than at each of its seconds.
std::string to_evaluator_expression(std::string_view expr) {
  const std::vector<std::string> fields = split_unicode_whitespace(expr);
  if (fields.size() != 5) return std::string(expr);
  return fmt::format("0 {} {} {} {} {}", fields[0], fields[1], fields[2], fields[3], convert_weekday_field(fields[4]));
}

core::Result<std::string> compute_next_cron_run(std::string_view expr, std::string_view tz_name, core::Instant now) {
  if (!is_iana_zone_name(tz_name)) return core::Error(fmt::format("Invalid timezone: {}", tz_name));
  auto zone = core::TimeZone::locate(tz_name);
  if (!zone.ok()) return core::Error(fmt::format("Invalid timezone: {}", tz_name));

  auto schedule = parse_schedule(to_evaluator_expression(expr));
  // The message quotes the expression as the user wrote it, not the six-field form that was
  // parsed.
  if (!schedule.ok())
    return schedule.error().outermost().prefixed(fmt::format("Invalid cron expression '{}'", expr));

  // Starting one second on keeps a task recorded at exactly 12:00:00 from getting 12:00:00 again.
  const core::Instant start = core::Instant::from_unix(now.unix_seconds() + 1);
  const std::optional<core::Instant> next = next_match(*schedule, *zone, start);
  if (!next) return core::Error(fmt::format("No upcoming schedule for '{}'", expr));
  return core::format_rfc3339(*next, core::FractionDigits::None);
}

core::Result<std::string> compute_next_cron_run(std::string_view expr, std::string_view tz_name) {
  return compute_next_cron_run(expr, tz_name, core::Instant::now());
}

}  // namespace velmor::cron_scheduler
