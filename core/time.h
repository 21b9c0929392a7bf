#pragma once
// Wall-clock time: UTC instants, RFC 3339 text, local time (which follows the
// TZ environment variable) and named IANA time zones from the system tzdata.

#include "core/result.h"

#include <chrono>
#include <compare>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace date {
class time_zone;
}

namespace velmor::core {

// A point in UTC time with nanosecond precision. Seconds are kept apart from
// the nanoseconds so that every date from year 0 to 9999 fits (Graph uses
// 0001-01-01 as "no date").
class Instant {
 public:
  constexpr Instant() = default;

  // From any system-clock time point, e.g. std::chrono::system_clock::now().
  template <class Duration>
  Instant(std::chrono::sys_time<Duration> t) {  // NOLINT: implicit on purpose
    const auto s = std::chrono::floor<std::chrono::seconds>(t);
    seconds_ = s.time_since_epoch().count();
    nanos_ = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t - s).count());
  }

  static Instant now();
  // `nanos` beyond a second carries into the seconds.
  static Instant from_unix(std::int64_t seconds, std::uint32_t nanos = 0);
  static Instant from_unix_millis(std::int64_t millis);

  std::int64_t unix_seconds() const { return seconds_; }
  std::uint32_t subsec_nanos() const { return nanos_; }
  // Rounded toward negative infinity.
  std::int64_t unix_millis() const;
  // Saturates at the limits of the nanosecond time point.
  std::chrono::sys_time<std::chrono::nanoseconds> to_sys() const;

  // Saturating at the limits of Instant.
  Instant operator+(std::chrono::nanoseconds d) const;
  Instant operator-(std::chrono::nanoseconds d) const { return *this + (-d); }
  // this - other, saturating at the limits of nanoseconds.
  std::chrono::nanoseconds since(Instant other) const;

  friend constexpr auto operator<=>(const Instant&, const Instant&) = default;

 private:
  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;  // 0..999'999'999
};

// A wall-clock date and time without a zone.
struct CivilTime {
  int year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanosecond = 0;

  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// An instant as seen in some zone: its wall-clock time and the zone's offset.
struct ZonedTime {
  Instant instant;
  CivilTime local;
  int offset_seconds = 0;  // local - UTC
  std::string abbreviation;  // "CET", "EST"; empty when unknown
};

// How many fraction-of-second digits a timestamp shows.
enum class FractionDigits {
  Auto,  // none when zero, else 3, 6 or 9: the fewest that show it exactly
  None,
  Millis,
  Micros,
  Nanos,
};

// ---- UTC -----------------------------------------------------------------

CivilTime to_civil_utc(Instant t);
// `civil` taken as UTC. Fails for a date that does not exist.
Result<Instant> from_civil_utc(const CivilTime& civil);
ZonedTime to_utc(Instant t);

// "2025-03-04T10:15:30.123+00:00" (or "...Z" with use_z).
std::string format_rfc3339(Instant t, FractionDigits digits = FractionDigits::Auto, bool use_z = false);
// Any zoned time with its own offset: "2025-03-04T11:15:30+01:00".
std::string format_rfc3339(const ZonedTime& t, FractionDigits digits = FractionDigits::Auto,
                           bool use_z = false);

// "2025-03-04 10:15:30 UTC", "2025-03-04 10:15:30.500 UTC": the fraction only
// when not zero, with 3, 6 or 9 digits (the fewest that are exact).
std::string format_utc_display(Instant t);

// RFC 3339: "2025-03-04T10:15:30Z", "...30.5+01:00"; "T", "t" or a blank
// between date and time; any number of fraction digits (past nine ignored);
// "Z"/"z" or an offset "+hh:mm"/"-hh:mm". A leap second (:60) reads as the
// start of the next minute.
Result<Instant> parse_rfc3339(std::string_view text);
// The same, keeping the wall-clock time and offset as written.
Result<ZonedTime> parse_rfc3339_zoned(std::string_view text);

// ---- Calendar days -------------------------------------------------------

// A day written "%Y-%m-%d": a year of four digits, a month and a day of one
// or two ("2025-03-01", "2025-3-1"), nothing around it. The errors name what
// is wrong: "premature end of input", "input contains invalid characters",
// "trailing input", "input is out of range" (no such day).
Result<std::chrono::year_month_day> parse_date(std::string_view text);
// "2025-03-01".
std::string format_date(std::chrono::year_month_day day);

// ---- Patterns ------------------------------------------------------------

// strftime-like rendering of a zoned time (C locale):
//   %Y %m %d %e %H %I %M %S %p %y %j %a %A %b %B %F %T %D %R %s %n %t %%
//   %z "+0100", %:z "+01:00", %Z abbreviation (else the %:z form)
//   %.f fraction with its point, 3, 6 or 9 digits, nothing when zero
//   %.3f %.6f %.9f fixed fraction with its point; %3f %6f %9f without it
//   %f nanoseconds, nine digits
// Anything else is copied as it is.
std::string format_time(const ZonedTime& t, std::string_view pattern);
std::string format_utc(Instant t, std::string_view pattern);

// ---- Local time (follows TZ) ---------------------------------------------

ZonedTime to_local(Instant t);
// "2025-03-04 10:15:30.123" with pattern "%Y-%m-%d %H:%M:%S%.3f".
std::string format_local(Instant t, std::string_view pattern);
// "2025-03-04T10:15:30.123+01:00" ("+00:00" for UTC, never "Z").
std::string format_local_rfc3339(Instant t, FractionDigits digits = FractionDigits::Auto);
// A date-time as sources deliver it ("...Z", seven fraction digits, no
// offset at all) rendered "%Y-%m-%dT%H:%M:%S%:z" in the local zone. Text
// without an offset is taken as UTC; text that does not read comes back
// unchanged.
std::string format_rfc3339_local(std::string_view text);

// The instants that show a given wall-clock time in a zone.
struct LocalMapping {
  enum class Kind { Unique, Ambiguous, Nonexistent };
  Kind kind = Kind::Nonexistent;
  Instant earliest;  // Unique and Ambiguous
  Instant latest;    // Ambiguous: the later one; Unique: same as earliest
  // Nonexistent inside a daylight-saving gap: the first instant after the
  // gap (none for a date that does not exist at all).
  std::optional<Instant> gap_end;
};

// Wall-clock time in the local zone back to instants (a daylight-saving gap
// gives Nonexistent, the repeated hour Ambiguous).
LocalMapping from_local(const CivilTime& civil);

// ---- Named zones ---------------------------------------------------------

// An IANA zone ("Europe/Madrid", "UTC") of the system tzdata. Cheap to copy.
class TimeZone {
 public:
  // Error (InvalidInput) "Unknown time zone: {name}" for a name the database
  // does not know.
  static Result<TimeZone> locate(std::string_view name);

  const std::string& name() const { return name_; }
  ZonedTime to_zone(Instant t) const;
  LocalMapping from_local(const CivilTime& civil) const;

 private:
  TimeZone(const date::time_zone* zone, std::string name) : zone_(zone), name_(std::move(name)) {}
  const date::time_zone* zone_;
  std::string name_;
};

}  // namespace velmor::core
