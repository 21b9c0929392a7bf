/*
 * Converts between instants (whole seconds since 1970 plus a nanosecond part), calendar fields and
 * text, for UTC, the machine's local zone and named zones. An instant becomes text by way of
 * make_zoned, which shifts it by an offset and splits it into fields for the formatters to print.
 * Parsing runs the other way: fields are checked, counted as if they were UTC, and the offset is
 * subtracted. The local zone comes from the C library and so depends on the process-wide TZ
 * setting, while named zones come from the date library. Mapping a wall-clock time back to an
 * instant can give no, one or several answers, which both from_local functions report through
 * mapping_from.
 */
#include "core/time.h"

#include <optional>

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <sstream>
#include <vector>

namespace velmor::core {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Rounds toward minus infinity where C++ division rounds toward zero, so that the remainder for a
// positive divisor is not negative: floor_div(-1, 1000) is -1, leaving 999, where plain division
// gives 0 and leaves -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

namespace chr = std::chrono;

// Days since 1970-01-01 of a proleptic Gregorian date (no range checks).
std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
  return chr::sys_days(chr::year(y) / chr::month(m) / chr::day(d)).time_since_epoch().count();
}

unsigned days_in_month(int y, unsigned m) {
  return static_cast<unsigned>((chr::year(y) / chr::month(m) / chr::last).day());
}

// The chrono check covers month lengths and leap years, so 29 February 2023 fails. Second 60 fails
// as well, so a parser that accepts a leap second has to fold it away before coming here.
bool civil_is_valid(const CivilTime& c) {
  return (chr::year(c.year) / chr::month(c.month) / chr::day(c.day)).ok() && c.hour <= 23 && c.minute <= 59 &&
         c.second <= 59 && c.nanosecond < 1'000'000'000u;
}

CivilTime civil_from_seconds(std::int64_t secs, std::uint32_t nanos) {
  const chr::sys_seconds t{chr::seconds(secs)};
  // Floor, not truncation, keeps times before 1970 on the right day: -1 second falls on day -1
  // with 86399 seconds left, which reads 1969-12-31 23:59:59.
  const chr::sys_days day = chr::floor<chr::days>(t);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss hms{t - day};
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<unsigned>(hms.hours().count());
  c.minute = static_cast<unsigned>(hms.minutes().count());
  c.second = static_cast<unsigned>(hms.seconds().count());
  c.nanosecond = nanos;
  return c;
}

// Seconds since the epoch of a wall-clock time read as UTC (no range checks).
std::int64_t seconds_from_civil(const CivilTime& c) {
  // The inverse of civil_from_seconds for whole seconds: 1970-01-02 01:00:00 gives 1 * 86400 +
  // 3600 = 90000. Callers that need a real instant subtract the zone offset from the result.
  return days_from_civil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // A sum can overflow only in the direction of b's sign, so that sign alone picks the limit to
  // return.
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

// ---- Text pieces ----------------------------------------------------------

void append_year(std::string& out, int year) {
  // Years 0 to 9999 take four digits; outside that range a sign is written so the longer or
  // negative year stays distinguishable: 12024 gives "+12024" and -5 gives "-0005".
  if (year >= 0 && year <= 9999) out += fmt::format("{:04}", year);
  else if (year > 9999) out += fmt::format("+{}", year);
  else out += fmt::format("-{:04}", -static_cast<std::int64_t>(year));
}

// The fraction with its point: "" / ".123" / ".123456" / ".123456789".
std::string fraction_text(std::uint32_t nanos, FractionDigits digits) {
  // Auto picks the shortest of the three widths that loses nothing: 120'000'000 gives ".120",
  // 1'000 gives ".000001" and 1'500 needs all nine digits, ".000001500". Zero gives no fraction at
  // all, whereas a fixed width still prints its zeros.
  if (digits == FractionDigits::Auto) {
    if (nanos == 0) return "";
    digits = nanos % 1'000'000 == 0 ? FractionDigits::Millis
             : nanos % 1'000 == 0   ? FractionDigits::Micros
                                    : FractionDigits::Nanos;
  }
  switch (digits) {
    // Integer division cuts the digits that do not fit and does not round, so 999'999'999 as
    // Millis is ".999" and cannot spill into the seconds already printed.
    case FractionDigits::Millis: return fmt::format(".{:03}", nanos / 1'000'000);
    case FractionDigits::Micros: return fmt::format(".{:06}", nanos / 1'000);
    case FractionDigits::Nanos: return fmt::format(".{:09}", nanos);
    default: return "";
  }
}

// "+01:00" (colon) or "+0100"; rounded to whole minutes.
std::string offset_text(int offset_seconds, bool colon) {
  const char sign = offset_seconds < 0 ? '-' : '+';
  const int mag = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  // Rounding works on the magnitude, after the sign is set aside, so east and west offsets round
  // alike: 3629 seconds gives 60 minutes, 3630 gives 61.
  const int minutes = (mag + 30) / 60;
  if (colon) return fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
  return fmt::format("{}{:02}{:02}", sign, minutes / 60, minutes % 60);
}

// Indexed by chrono's c_encoding, where Sunday is 0, so the order matters. The short names in
// format_time are the first three letters of these.
constexpr const char* kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// ---- Local zone through the C library (it follows TZ) ---------------------

struct LocalInfo {
  int offset = 0;
  std::string abbreviation;
};

// The offset and abbreviation in force at one instant, not at a wall-clock time. A failed
// conversion yields offset 0 and an empty abbreviation, which callers cannot tell from a zone that
// really has offset 0 except by the missing name.
LocalInfo local_info_at(std::int64_t secs) {
  // tzset() makes a TZ changed since the last call take effect.
  ::tzset();
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!::localtime_r(&tt, &tm)) return {};
  return {static_cast<int>(tm.tm_gmtoff), tm.tm_zone ? std::string(tm.tm_zone) : std::string()};
}

// Keeps the three views in step: the instant stays as given, and the local fields are that instant
// moved by the offset and split as though it were UTC. Build zoned values here so that fields and
// offset cannot disagree.
ZonedTime make_zoned(Instant t, int offset, std::string abbreviation) {
  ZonedTime z;
  z.instant = t;
  z.offset_seconds = offset;
  z.local = civil_from_seconds(saturating_add(t.unix_seconds(), offset), t.subsec_nanos());
  z.abbreviation = std::move(abbreviation);
  return z;
}

// ---- RFC 3339 reader -------------------------------------------------------

const char* const kTooShort = "premature end of input";
const char* const kInvalid = "input contains invalid characters";
const char* const kOutOfRange = "input is out of range";
const char* const kImpossible = "no possible date and time matching input";
const char* const kTrailing = "trailing input";

// A forward cursor over text it does not own, so the text must outlive it. digits and expect
// return nullptr on success or one of the messages above, which lets callers chain steps with ||
// and stop at the first error. peek and skip do no bounds check: test at_end first.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  void skip() { ++pos_; }

  // Exactly n digits.
  const char* digits(int n, unsigned& out) {
    // The position stays where the failure happened, with the digits before it already consumed,
    // so a failed read cannot simply be retried as something else.
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (at_end()) return kTooShort;
      const char c = s_[pos_];
      if (c < '0' || c > '9') return kInvalid;
      out = out * 10 + unsigned(c - '0');
      ++pos_;
    }
    return nullptr;
  }

  const char* expect(char c) {
    if (at_end()) return kTooShort;
    if (s_[pos_] != c) return kInvalid;
    ++pos_;
    return nullptr;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

Error parse_error(const char* what) { return Error(what, ErrorKind::Parse); }

}  // namespace

// ---- Instant -------------------------------------------------------------

Instant Instant::now() { return Instant(std::chrono::system_clock::now()); }

Instant Instant::from_unix(std::int64_t seconds, std::uint32_t nanos) {
  Instant t;
  // Nanoseconds of a second or more are carried, which keeps nanos_ below one second as the other
  // methods expect: from_unix(5, 2'500'000'000) holds 7 seconds and 500'000'000 nanoseconds.
  t.seconds_ = saturating_add(seconds, nanos / kNanosPerSecond);
  t.nanos_ = nanos % kNanosPerSecond;
  return t;
}

Instant Instant::from_unix_millis(std::int64_t millis) {
  // The second is floored so that the rest is a valid positive fraction: -1 ms becomes second -1
  // with 999'000'000 nanoseconds.
  const std::int64_t s = floor_div(millis, 1000);
  return from_unix(s, static_cast<std::uint32_t>((millis - s * 1000) * 1'000'000));
}

std::int64_t Instant::unix_millis() const {
  // Seconds times 1000 can exceed 64 bits, so the sum is made in 128 bits and then clamped. The
  // nanosecond part counts forward from the second, so dropped digits round toward the past, also
  // before 1970.
  const __int128 ms = static_cast<__int128>(seconds_) * 1000 + nanos_ / 1'000'000;
  if (ms > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (ms < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

std::chrono::sys_time<std::chrono::nanoseconds> Instant::to_sys() const {
  // A 64-bit nanosecond count reaches only about 292 years either side of 1970. Instants beyond
  // that are pinned to the nearest end, so the result may not convert back to the same instant.
  __int128 ns = static_cast<__int128>(seconds_) * kNanosPerSecond + nanos_;
  ns = std::clamp<__int128>(ns, std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::int64_t>::max());
  return std::chrono::sys_time<std::chrono::nanoseconds>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

Instant Instant::operator+(std::chrono::nanoseconds d) const {
  // Flooring splits even a negative duration into whole seconds and a non-negative rest, so there
  // is a carry to handle but no borrow. Adding -1 ns to 0 gives ds = -1 and dn = 999'999'999,
  // which is the instant one nanosecond before the epoch.
  const std::int64_t ds = floor_div(d.count(), kNanosPerSecond);
  const std::int64_t dn = d.count() - ds * kNanosPerSecond;  // 0..1e9-1
  std::int64_t s = saturating_add(seconds_, ds);
  std::int64_t n = static_cast<std::int64_t>(nanos_) + dn;
  // Both parts are below one second, so their sum is below two and a single carry is enough.
  if (n >= kNanosPerSecond) {
    n -= kNanosPerSecond;
    s = saturating_add(s, 1);
  }
  Instant t;
  t.seconds_ = s;
  t.nanos_ = static_cast<std::uint32_t>(n);
  return t;
}

std::chrono::nanoseconds Instant::since(Instant other) const {
  // The nanosecond difference may be negative; adding it to the scaled seconds in 128 bits settles
  // the sign without a borrow. Gaps longer than about 292 years are clamped to the limits of the
  // return type.
  __int128 ns = (static_cast<__int128>(seconds_) - other.seconds_) * kNanosPerSecond +
                (static_cast<__int128>(nanos_) - other.nanos_);
  ns = std::clamp<__int128>(ns, std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::int64_t>::max());
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

// ---- UTC -----------------------------------------------------------------

CivilTime to_civil_utc(Instant t) { return civil_from_seconds(t.unix_seconds(), t.subsec_nanos()); }

// Checks the fields before counting, because the arithmetic itself would turn some impossible
// dates into a neighbouring day without complaint.
Result<Instant> from_civil_utc(const CivilTime& c) {
  if (!civil_is_valid(c))
    return Error(fmt::format("invalid date or time: {:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year,
                             c.month, c.day, c.hour, c.minute, c.second),
                 ErrorKind::InvalidInput);
  return Instant::from_unix(seconds_from_civil(c), c.nanosecond);
}

ZonedTime to_utc(Instant t) { return make_zoned(t, 0, "UTC"); }

std::string format_rfc3339(const ZonedTime& t, FractionDigits digits, bool use_z) {
  std::string out;
  // Room for the longest form with a four-digit year: 19 characters of date and time, 10 of
  // fraction and 6 of offset.
  out.reserve(35);
  append_year(out, t.local.year);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", t.local.month, t.local.day, t.local.hour,
                     t.local.minute, t.local.second);
  out += fraction_text(t.local.nanosecond, digits);
  // "Z" needs both the caller's consent and a zero offset; otherwise the offset is written in
  // digits, as "+00:00" for UTC.
  out += (use_z && t.offset_seconds == 0) ? std::string("Z") : offset_text(t.offset_seconds, true);
  return out;
}

std::string format_rfc3339(Instant t, FractionDigits digits, bool use_z) {
  return format_rfc3339(to_utc(t), digits, use_z);
}

std::string format_utc_display(Instant t) {
  const CivilTime c = to_civil_utc(t);
  std::string out;
  append_year(out, c.year);
  out += fmt::format("-{:02}-{:02} {:02}:{:02}:{:02}", c.month, c.day, c.hour, c.minute, c.second);
  out += fraction_text(c.nanosecond, FractionDigits::Auto);
  out += " UTC";
  return out;
}

// Reads the syntax from left to right and checks the date and time ranges only afterwards, so text
// left over at the end is reported before a month of 13. The offset is mandatory, and the
// separator may be T, t or a blank. The result carries the written offset but no abbreviation.
Result<ZonedTime> parse_rfc3339_zoned(std::string_view text) {
  Reader r(text);
  unsigned year, month, day, hour, minute, second;
  const char* err = nullptr;
  if ((err = r.digits(4, year)) || (err = r.expect('-')) || (err = r.digits(2, month)) ||
      (err = r.expect('-')) || (err = r.digits(2, day)))
    return parse_error(err);
  if (r.at_end()) return parse_error(kTooShort);
  if (r.peek() != 'T' && r.peek() != 't' && r.peek() != ' ') return parse_error(kInvalid);
  r.skip();
  if ((err = r.digits(2, hour)) || (err = r.expect(':')) || (err = r.digits(2, minute)) ||
      (err = r.expect(':')) || (err = r.digits(2, second)))
    return parse_error(err);

  std::uint32_t nanos = 0;
  if (!r.at_end() && r.peek() == '.') {
    r.skip();
    int count = 0;
    while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
      // Digits past the ninth are consumed but dropped, which truncates the value and keeps it
      // within 32 bits.
      if (count < 9) nanos = nanos * 10 + std::uint32_t(r.peek() - '0');
      ++count;
      r.skip();
    }
    if (count == 0) return parse_error(r.at_end() ? kTooShort : kInvalid);
    // Scales a short fraction up to nanoseconds: ".5" leaves 5 after one digit, and eight
    // multiplications make it 500'000'000.
    for (int k = count; k < 9; ++k) nanos *= 10;
  }

  int offset = 0;
  if (r.at_end()) return parse_error(kTooShort);
  const char sign = r.peek();
  if (sign == 'Z' || sign == 'z') {
    r.skip();
  } else if (sign == '+' || sign == '-') {
    r.skip();
    unsigned oh, om;
    if ((err = r.digits(2, oh)) || (err = r.expect(':')) || (err = r.digits(2, om))) return parse_error(err);
    if (oh > 23 || om > 59) return parse_error(kOutOfRange);
    offset = static_cast<int>(oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  } else {
    return parse_error(kInvalid);
  }
  if (!r.at_end()) return parse_error(kTrailing);

  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return parse_error(kOutOfRange);
  // The month must already be known to lie in 1 to 12 here. This is what separates a day like 30
  // February, reported as impossible, from a day like 32, reported as out of range.
  if (day > days_in_month(year, month)) return parse_error(kImpossible);

  CivilTime local{static_cast<int>(year), month, day, hour, minute, second, nanos};
  const bool leap = second == 60;
  // A leap second is counted as second 59 and one second is added back below, so 23:59:60 becomes
  // 00:00:00 of the next day. The returned local fields show that later time, since they are
  // rebuilt from the instant.
  if (leap) local.second = 59;
  // The offset says how far local time is ahead of UTC, so it is subtracted: 12:00+01:00 is 11:00
  // UTC.
  std::int64_t secs = seconds_from_civil(local) - offset;
  if (leap) ++secs;

  ZonedTime z = make_zoned(Instant::from_unix(secs, nanos), offset, "");
  return z;
}

Result<Instant> parse_rfc3339(std::string_view text) {
  auto z = parse_rfc3339_zoned(text);
  if (!z.ok()) return std::move(z).error();
  return z->instant;
}

// ---- Patterns ------------------------------------------------------------

std::string format_time(const ZonedTime& t, std::string_view pattern) {
  const CivilTime& c = t.local;
  std::string out;
  out.reserve(pattern.size() + 16);
  const auto days = days_from_civil(c.year, c.month, c.day);
  const unsigned weekday = chr::weekday(chr::sys_days(chr::days(days))).c_encoding();
  // Guards the lookups in kMonths, since a caller may pass a ZonedTime with fields that were not
  // checked; the month name then prints as "?".
  const bool month_ok = c.month >= 1 && c.month <= 12;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    // A percent sign that ends the pattern has no directive after it and is copied as it is.
    if (ch != '%' || i + 1 >= pattern.size()) {
      out.push_back(ch);
      continue;
    }
    const std::string_view rest = pattern.substr(i + 1);
    // Matches a directive of several characters after the percent sign and moves i to its last
    // character; the loop's own step then passes it. For "%.3f" at 0, i becomes 3 and the next
    // round starts at 4.
    auto take = [&](std::string_view directive) {
      if (rest.substr(0, directive.size()) != directive) return false;
      i += directive.size();
      return true;
    };
    if (take(".3f")) out += fraction_text(c.nanosecond, FractionDigits::Millis);
    else if (take(".6f")) out += fraction_text(c.nanosecond, FractionDigits::Micros);
    else if (take(".9f")) out += fraction_text(c.nanosecond, FractionDigits::Nanos);
    else if (take(".f")) out += fraction_text(c.nanosecond, FractionDigits::Auto);
    else if (take("3f")) out += fraction_text(c.nanosecond, FractionDigits::Millis).substr(1);
    else if (take("6f")) out += fraction_text(c.nanosecond, FractionDigits::Micros).substr(1);
    else if (take("9f")) out += fraction_text(c.nanosecond, FractionDigits::Nanos).substr(1);
    else if (take(":z")) out += offset_text(t.offset_seconds, true);
    else {
      ++i;
      switch (rest[0]) {
        case 'Y': append_year(out, c.year); break;
        case 'm': out += fmt::format("{:02}", c.month); break;
        case 'd': out += fmt::format("{:02}", c.day); break;
        case 'e': out += fmt::format("{:2}", c.day); break;
        case 'H': out += fmt::format("{:02}", c.hour); break;
        // Hours 0 and 12 both print as 12 on the twelve-hour clock, and 13 prints as 01.
        case 'I': out += fmt::format("{:02}", c.hour % 12 == 0 ? 12 : c.hour % 12); break;
        case 'M': out += fmt::format("{:02}", c.minute); break;
        case 'S': out += fmt::format("{:02}", c.second); break;
        case 'p': out += c.hour < 12 ? "AM" : "PM"; break;
        // The remainder of a negative year is negative, so 100 is added and the remainder taken
        // again: -5 gives 95.
        case 'y': out += fmt::format("{:02}", (c.year % 100 + 100) % 100); break;
        // Day of the year counted from 1: 1 February is 31 days after 1 January and prints as 032.
        case 'j': out += fmt::format("{:03}", days - days_from_civil(c.year, 1, 1) + 1); break;
        case 'a': out += std::string_view(kWeekdays[weekday]).substr(0, 3); break;
        case 'A': out += kWeekdays[weekday]; break;
        case 'b': out += month_ok ? std::string_view(kMonths[c.month - 1]).substr(0, 3) : "?"; break;
        case 'B': out += month_ok ? kMonths[c.month - 1] : "?"; break;
        case 'F': append_year(out, c.year); out += fmt::format("-{:02}-{:02}", c.month, c.day); break;
        case 'T': out += fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second); break;
        case 'R': out += fmt::format("{:02}:{:02}", c.hour, c.minute); break;
        case 'D': out += fmt::format("{:02}/{:02}/{:02}", c.month, c.day, (c.year % 100 + 100) % 100); break;
        case 's': out += std::to_string(t.instant.unix_seconds()); break;
        case 'f': out += fmt::format("{:09}", c.nanosecond); break;
        case 'z': out += offset_text(t.offset_seconds, false); break;
        case 'Z':
          // Times from parse_rfc3339_zoned have no abbreviation, so the numeric offset stands in
          // for it.
          out += t.abbreviation.empty() ? offset_text(t.offset_seconds, true) : t.abbreviation;
          break;
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case '%': out.push_back('%'); break;
        default:
          out.push_back('%');
          out.push_back(rest[0]);
      }
    }
  }
  return out;
}

std::string format_utc(Instant t, std::string_view pattern) { return format_time(to_utc(t), pattern); }

// ---- Local time ----------------------------------------------------------

Result<chr::year_month_day> parse_date(std::string_view text) {
  // date's readers also take a shorter year and a sign before any number;
  // a day here is written in plain digits.
  if (text.empty()) return Error("premature end of input");
  // The plain comparison keeps the check independent of the C locale.
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.size() < 4 || !std::all_of(text.begin(), text.begin() + 4, digit))
    return Error("input contains invalid characters");
  // The month starts at 5, the day at 8 at the latest.
  for (std::size_t i = 5; i < std::min<std::size_t>(text.size(), 9); ++i)
    if ((text[i] == '+' || text[i] == '-') && text[i - 1] == '-') return Error("input contains invalid characters");

  std::istringstream in{std::string(text)};
  date::fields<chr::seconds> read{};
  date::from_stream(in, "%Y-%m-%d", read);
  // Running out of text and meeting a wrong character both set the fail state; the end-of-file
  // flag tells them apart.
  if (in.fail()) return Error(in.eof() ? "premature end of input" : "input contains invalid characters");
  if (in.peek() != std::istringstream::traits_type::eof()) return Error("trailing input");
  // The fields hold what was written, a day that does not exist included.
  if (!read.ymd.ok()) return Error("input is out of range");
  // The date library and std::chrono have separate calendar types, so the day count since 1970
  // carries the value from one to the other.
  return chr::year_month_day{chr::sys_days(chr::days(date::sys_days(read.ymd).time_since_epoch().count()))};
}

std::string format_date(chr::year_month_day day) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

ZonedTime to_local(Instant t) {
  LocalInfo info = local_info_at(t.unix_seconds());
  return make_zoned(t, info.offset, std::move(info.abbreviation));
}

std::string format_local(Instant t, std::string_view pattern) { return format_time(to_local(t), pattern); }

std::string format_local_rfc3339(Instant t, FractionDigits digits) {
  // Passes use_z as false, so a machine running on UTC prints "+00:00" and not "Z".
  return format_rfc3339(to_local(t), digits, false);
}

namespace {

// Turns the candidate instants into a mapping. Several probes may find the same instant, so
// duplicates must go before counting, or a unique time would look ambiguous. An empty list returns
// the default mapping, whose kind from_local tests to decide whether to look for a gap.
LocalMapping mapping_from(std::vector<std::int64_t> secs, std::uint32_t nanos) {
  std::sort(secs.begin(), secs.end());
  secs.erase(std::unique(secs.begin(), secs.end()), secs.end());
  LocalMapping m;
  if (secs.empty()) return m;
  m.kind = secs.size() == 1 ? LocalMapping::Kind::Unique : LocalMapping::Kind::Ambiguous;
  m.earliest = Instant::from_unix(secs.front(), nanos);
  m.latest = Instant::from_unix(secs.back(), nanos);
  return m;
}

}  // namespace

LocalMapping from_local(const CivilTime& civil) {
  if (!civil_is_valid(civil)) return {};
  const std::int64_t wall = seconds_from_civil(civil);
  // Any instant with this wall-clock time lies within a day of it; try the
  // offsets in force around it and keep those that hold at their own instant.
  std::vector<std::int64_t> found;
  // Suppose clocks go from +1 h to +2 h at 01:00 UTC. Wall time 02:30 gives candidates 01:30 and
  // 00:30 UTC, and neither has the offset it was computed with, so nothing is found. When clocks
  // go back, both offsets can hold and two candidates remain.
  for (std::int64_t probe : {wall - 86400, wall, wall + 86400}) {
    const int offset = local_info_at(probe).offset;
    const std::int64_t candidate = wall - offset;
    if (local_info_at(candidate).offset == offset) found.push_back(candidate);
  }
  LocalMapping m = mapping_from(std::move(found), civil.nanosecond);
  if (m.kind == LocalMapping::Kind::Nonexistent) {
    // In a gap the offset grows across it: wall - later offset lies before
    // the jump, wall - earlier offset after it; the jump is found between.
    const int before = local_info_at(wall - 86400).offset;
    const int after = local_info_at(wall + 86400).offset;
    if (after > before) {
      std::int64_t lo = wall - after, hi = wall - before;  // offset(lo) == before, offset(hi) == after
      // Bisection keeps lo before the jump and hi at or after it, so it ends with hi on the first
      // second of the new offset. In the example above it starts from 00:30 and 01:30 UTC and
      // closes in on 01:00.
      while (hi - lo > 1) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (local_info_at(mid).offset == before) lo = mid;
        else hi = mid;
      }
      m.gap_end = Instant::from_unix(hi);
    }
  }
  return m;
}

// ---- Named zones ---------------------------------------------------------

Result<TimeZone> TimeZone::locate(std::string_view name) {
  // The date library reports an unknown name by throwing; the exception is swallowed here so that
  // callers see an ordinary Error like those of the parsers.
  try {
    const date::time_zone* zone = date::locate_zone(name);
    if (zone) return TimeZone(zone, std::string(zone->name()));
  } catch (const std::exception&) {
  }
  return Error(fmt::format("Unknown time zone: {}", name), ErrorKind::InvalidInput);
}

ZonedTime TimeZone::to_zone(Instant t) const {
  const auto info = zone_->get_info(date::sys_seconds(std::chrono::seconds(t.unix_seconds())));
  return make_zoned(t, static_cast<int>(info.offset.count()), info.abbrev);
}

// The same mapping as the free from_local, but the zone database states directly whether the wall
// time is unique, ambiguous or skipped, so no probing is needed.
LocalMapping TimeZone::from_local(const CivilTime& civil) const {
  if (!civil_is_valid(civil)) return {};
  const std::int64_t wall = seconds_from_civil(civil);
  const auto info = zone_->get_info(date::local_seconds(std::chrono::seconds(wall)));
  std::vector<std::int64_t> found;
  switch (info.result) {
    case date::local_info::unique:
      found.push_back(wall - info.first.offset.count());
      break;
    case date::local_info::ambiguous:
      found.push_back(wall - info.first.offset.count());
      found.push_back(wall - info.second.offset.count());
      break;
    default:
      break;
  }
  LocalMapping m = mapping_from(std::move(found), civil.nanosecond);
  // For a skipped time, second describes the period after the jump, so its beginning is the
  // instant at which the gap ends. It is a whole second, without the nanoseconds of the input.
  if (info.result == date::local_info::nonexistent)
    m.gap_end = Instant::from_unix(info.second.begin.time_since_epoch().count());
  return m;
}

namespace {

std::string replace_all_z(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == 'Z') out += "+00:00";
    else out += c;
  }
  return out;
}

// "%Y-%m-%dT%H:%M:%S" covering the whole text, taken as UTC.
std::optional<Instant> parse_plain_utc(std::string_view text) {
  std::size_t i = 0;
  // Takes digits greedily up to the maximum, which also keeps the value small. "2024-1-2T3:4:5" is
  // accepted, while a five-digit year leaves its last digit for the following literal to reject.
  auto number = [&](int& out, std::size_t min_digits, std::size_t max_digits) {
    const std::size_t start = i;
    long value = 0;
    while (i < text.size() && i - start < max_digits && text[i] >= '0' && text[i] <= '9')
      value = value * 10 + (text[i++] - '0');
    out = static_cast<int>(value);
    return i - start >= min_digits;
  };
  auto literal = [&](char c) { return i < text.size() && text[i++] == c; };
  int y, mo, d, h, mi, s;
  if (!(number(y, 1, 4) && literal('-') && number(mo, 1, 2) && literal('-') && number(d, 1, 2) && literal('T') &&
        number(h, 1, 2) && literal(':') && number(mi, 1, 2) && literal(':') && number(s, 1, 2)))
    return std::nullopt;
  if (i != text.size() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  auto t = from_civil_utc(CivilTime{y, static_cast<unsigned>(mo), static_cast<unsigned>(d), static_cast<unsigned>(h),
                                    static_cast<unsigned>(mi), static_cast<unsigned>(s), 0});
  if (!t.ok()) return std::nullopt;
  return *t;
}

std::string render_local(Instant t) { return format_time(to_local(t), "%Y-%m-%dT%H:%M:%S%:z"); }

}  // namespace

// Tries readings from strict to lenient and renders the first that succeeds in local time, without
// its fraction. "2024-01-02T03:04:05.12" has no offset and fails the first two; it is then cut at
// the point, given "+00:00" and read as UTC. Text that no reading accepts comes back unchanged, so
// a caller gets no error signal.
std::string format_rfc3339_local(std::string_view text) {
  if (text.empty()) return std::string();
  if (auto t = parse_rfc3339(text); t.ok()) return render_local(*t);
  if (auto t = parse_rfc3339(replace_all_z(text)); t.ok()) return render_local(*t);
  const std::string_view before_point = text.substr(0, text.find('.'));
  if (before_point.size() < text.size()) {
    std::string candidate;
    if (before_point.find('+') != std::string_view::npos || before_point.find('Z') != std::string_view::npos)
      candidate = replace_all_z(before_point);
    else
      candidate = std::string(before_point) + "+00:00";
    if (auto t = parse_rfc3339(candidate); t.ok()) return render_local(*t);
  }
  // Without a point, before_point is the whole text, so this also serves times with no fraction
  // and no offset, which the RFC 3339 reader refuses.
  if (auto t = parse_plain_utc(before_point)) return render_local(*t);
  return std::string(text);
}

}  // namespace velmor::core
