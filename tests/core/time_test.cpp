/*
 * Checks time handling: instants with nanoseconds, RFC 3339 text in and out, calendar days, format
 * patterns, and conversion between UTC, the local zone and named zones. Expected instants are
 * mostly built with at(), which goes through from_civil_utc, so a fault there would show up in
 * many tests at once. Tests of the local zone set the TZ variable through a fixture that restores
 * it, because the variable belongs to the whole process. Tables hold the accepted and rejected
 * texts along with the exact error messages.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

namespace velmor::core {
namespace {

using namespace std::chrono_literals;

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns one. A date that does not exist is reported and gives a default Instant, and the
// test goes on.
Instant at(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, std::uint32_t ns = 0) {
  auto r = from_civil_utc(CivilTime{y, mo, d, h, mi, s, ns});
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : Instant();
}

// Sets TZ for one test and puts the old value back afterwards.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty optional means TZ was not set at all, which differs from TZ set to an empty text,
    // so TearDown unsets it in that case.
    if (const char* old = std::getenv("TZ")) saved_ = old;
  }
  void TearDown() override {
    // The C library keeps its own copy of the zone data, so restoring the variable has to be
    // followed by tzset.
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  // Changes only the variable and does not call tzset. The tests on LocalZone itself rely on the
  // conversions noticing the new value by themselves.
  static void use(const char* tz) { ::setenv("TZ", tz, 1); }

 private:
  std::optional<std::string> saved_;
};

TEST(Instant, ConvertsAndComputes) {
  // The nanoseconds count forward from the second, also before 1970: second -1 plus half a second
  // is -500 milliseconds, not -1500.
  const Instant t = Instant::from_unix(-1, 500'000'000);
  EXPECT_EQ(format_rfc3339(t), "1969-12-31T23:59:59.500+00:00");
  EXPECT_EQ(t.unix_millis(), -500);
  // Rounds down to the second before: -1 ms is second -1 plus 999 ms.
  EXPECT_EQ(Instant::from_unix_millis(-1), Instant::from_unix(-1, 999'000'000));
  // Nanoseconds of a second or more carry over: 1 s plus 2.5 s is second 3 and a half.
  EXPECT_EQ(Instant::from_unix(1, 2'500'000'000u), Instant::from_unix(3, 500'000'000));
  EXPECT_EQ(t + 600ms, Instant::from_unix(0, 100'000'000));
  // Borrows from the seconds: -0.5 s less 0.6 s is -1.1 s, stored as second -2 plus 0.9 s.
  EXPECT_EQ(t - 600ms, Instant::from_unix(-2, 900'000'000));
  EXPECT_EQ((t + 1500ms).since(t), 1500ms);
  EXPECT_EQ(Instant(std::chrono::sys_seconds(1700000000s)).unix_seconds(), 1700000000);
  EXPECT_EQ(Instant::from_unix(1700000000, 5).to_sys().time_since_epoch(), 1700000000s + 5ns);
  // Year 1 (Graph's "no date") is outside a nanosecond time point but not outside Instant.
  EXPECT_EQ(format_rfc3339(at(1, 1, 1, 0, 0, 0), FractionDigits::Auto, true), "0001-01-01T00:00:00Z");
  EXPECT_LT(at(1, 1, 1, 0, 0, 0), t);
}

TEST(Rfc3339, FractionDigitModes) {
  struct Case {
    std::uint32_t nanos;
    FractionDigits digits;
    std::string want;
  };
  const std::string base = "2025-03-04T10:15:30";
  // Auto writes no fraction, or the shortest of 3, 6 or 9 digits that loses nothing: 120 ms is
  // ".120", not ".12", and a single nanosecond needs all nine. The fixed modes write their number
  // of digits even for zero, and None drops the fraction.
  const Case cases[] = {
      {0, FractionDigits::Auto, ""},
      {500'000'000, FractionDigits::Auto, ".500"},
      {123'456'000, FractionDigits::Auto, ".123456"},
      {120'000'000, FractionDigits::Auto, ".120"},
      {1, FractionDigits::Auto, ".000000001"},
      {0, FractionDigits::Millis, ".000"},
      {123'456'789, FractionDigits::Millis, ".123"},  // cut, not rounded
      {999'999'999, FractionDigits::Micros, ".999999"},
      {5, FractionDigits::Nanos, ".000000005"},
      {999'000'000, FractionDigits::None, ""},
  };
  for (const auto& c : cases) {
    const Instant t = at(2025, 3, 4, 10, 15, 30, c.nanos);
    EXPECT_EQ(format_rfc3339(t, c.digits), base + c.want + "+00:00") << c.nanos;
    // The third argument writes a zero offset as Z in place of +00:00.
    EXPECT_EQ(format_rfc3339(t, c.digits, true), base + c.want + "Z") << c.nanos;
  }
}

TEST(Rfc3339, UtcDisplayForm) {
  // The fraction follows the same widths as Auto: none, 3, 6 or 9 digits.
  EXPECT_EQ(format_utc_display(at(2025, 3, 4, 10, 15, 30)), "2025-03-04 10:15:30 UTC");
  EXPECT_EQ(format_utc_display(at(2025, 3, 4, 10, 15, 30, 500'000'000)), "2025-03-04 10:15:30.500 UTC");
  EXPECT_EQ(format_utc_display(at(2025, 3, 4, 10, 15, 30, 1'000)), "2025-03-04 10:15:30.000001 UTC");
  EXPECT_EQ(format_utc_display(at(2025, 3, 4, 10, 15, 30, 7)), "2025-03-04 10:15:30.000000007 UTC");
}

TEST(Rfc3339, ParsesAnyOffset) {
  struct Case {
    std::string text;
    Instant want;
  };
  // The offset is subtracted to reach UTC: 10:15:30+01:00 is 09:15:30, and 00:15:30-05:30 is
  // 05:45:30. With -23:59 the result even passes into the next day, from 29 February to 1 March.
  // Digits after the ninth of a fraction are dropped, and second 60 becomes the first second of
  // the next minute.
  const Case cases[] = {
      {"2025-03-04T10:15:30Z", at(2025, 3, 4, 10, 15, 30)},
      {"2025-03-04t10:15:30z", at(2025, 3, 4, 10, 15, 30)},
      {"2025-03-04 10:15:30+00:00", at(2025, 3, 4, 10, 15, 30)},
      {"2025-03-04T10:15:30+01:00", at(2025, 3, 4, 9, 15, 30)},
      {"2025-03-04T00:15:30-05:30", at(2025, 3, 4, 5, 45, 30)},
      {"2025-03-04T10:15:30.5Z", at(2025, 3, 4, 10, 15, 30, 500'000'000)},
      {"2024-03-05T13:07:09.1234567Z", at(2024, 3, 5, 13, 7, 9, 123'456'700)},
      {"2024-03-05T13:07:09.123456789999Z", at(2024, 3, 5, 13, 7, 9, 123'456'789)},
      {"2024-02-29T23:59:59-23:59", at(2024, 3, 1, 23, 58, 59)},
      {"2016-12-31T23:59:60Z", at(2017, 1, 1, 0, 0, 0)},
      {"0001-01-01T00:00:00Z", at(1, 1, 1, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(format_rfc3339(*r), format_rfc3339(c.want)) << c.text;
  }

  // The zoned reader keeps the wall clock and the offset as written, so formatting gives 11:15 and
  // +01:00 back instead of the UTC time. The fraction .25 comes out with three digits.
  auto z = parse_rfc3339_zoned("2025-03-04T11:15:30.25+01:00");
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->offset_seconds, 3600);
  EXPECT_EQ(z->local, (CivilTime{2025, 3, 4, 11, 15, 30, 250'000'000}));
  EXPECT_EQ(format_rfc3339(*z), "2025-03-04T11:15:30.250+01:00");
}

TEST(Rfc3339, RejectsMalformedText) {
  // The message depends on how the reading stops: the text runs out, a character does not fit,
  // something is left over, or a field is outside its own range. 29 February 2025 has its own
  // message, since month and day are each in range and only together make no date.
  const std::pair<std::string, std::string> cases[] = {
      {"", "premature end of input"},
      {"2025-03-04", "premature end of input"},
      {"2025-03-04T10:15:30", "premature end of input"},
      {"2025-03-04T10:15:30+01", "premature end of input"},
      {"2025/03/04T10:15:30Z", "input contains invalid characters"},
      {"2025-03-04X10:15:30Z", "input contains invalid characters"},
      {"2025-03-04T10:15:30+0100", "input contains invalid characters"},
      {"2025-03-04T10:15:30.Z", "input contains invalid characters"},
      {"2025-03-04T10:15:30 Z", "input contains invalid characters"},
      {"2025-03-04T10:15:30Zjunk", "trailing input"},
      {"2025-13-01T00:00:00Z", "input is out of range"},
      {"2025-03-04T24:00:00Z", "input is out of range"},
      {"2025-03-04T10:15:30+24:00", "input is out of range"},
      {"2025-02-29T00:00:00Z", "no possible date and time matching input"},
  };
  for (const auto& [text, want] : cases) {
    auto r = parse_rfc3339(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), want) << text;
    EXPECT_TRUE(r.error().is(ErrorKind::Parse));
  }
}

TEST(CivilTime, RejectsDatesThatDoNotExist) {
  EXPECT_FALSE(from_civil_utc({2023, 2, 29, 0, 0, 0, 0}).ok());
  // The day is checked against its month: 31 is a possible day, but April has 30.
  EXPECT_FALSE(from_civil_utc({2025, 4, 31, 0, 0, 0, 0}).ok());
  EXPECT_FALSE(from_civil_utc({2025, 1, 1, 0, 60, 0, 0}).ok());
  EXPECT_TRUE(from_civil_utc({2024, 2, 29, 23, 59, 59, 999'999'999}).ok());
  // Round trip on a leap day. 2000 is a leap year although it divides by 100, because it also
  // divides by 400.
  EXPECT_EQ(to_civil_utc(at(2000, 2, 29, 1, 2, 3, 4)), (CivilTime{2000, 2, 29, 1, 2, 3, 4}));
}

// The day reader serves texts users and tools type, so a wrong one says
// what is wrong; the date library behind it would also take a shorter year
// or a signed number, which a day here never has.
TEST(CalendarDay, ReadsFourDigitYearsAndNamesWhatIsWrong) {
  constexpr std::string_view kShort = "premature end of input";
  constexpr std::string_view kInvalid = "input contains invalid characters";
  constexpr std::string_view kTrailing = "trailing input";
  constexpr std::string_view kRange = "input is out of range";
  struct Case {
    std::string_view text;
    std::optional<std::chrono::year_month_day> day;
    // Left empty in the rows that give a day; the loop reads it only where day is missing.
    std::string_view error = {};
  };
  using std::chrono::year;
  // The year takes exactly four digits, month and day one or two. "2025" is a whole year with
  // nothing after it, so it is too short, while "202" already breaks the year and is invalid. A
  // third digit in the month stands where the dash should be, so it is invalid; after two digits
  // of the day the reading is done, so a third is trailing input. 29 February 2025 is out of range
  // here, unlike in the RFC 3339 reader.
  const Case cases[] = {
      {"2025-03-01", year(2025) / 3 / 1},
      {"2025-3-1", year(2025) / 3 / 1},
      {"2024-02-29", year(2024) / 2 / 29},
      {"0001-01-01", year(1) / 1 / 1},
      {"9999-12-31", year(9999) / 12 / 31},
      {"", std::nullopt, kShort},
      {"2025", std::nullopt, kShort},
      {"2025-", std::nullopt, kShort},
      {"2025-03", std::nullopt, kShort},
      {"2025-03-", std::nullopt, kShort},
      {"202", std::nullopt, kInvalid},
      {"25-03-01", std::nullopt, kInvalid},
      {"+2025-03-01", std::nullopt, kInvalid},
      {" 2025-03-01", std::nullopt, kInvalid},
      {"2025/03/01", std::nullopt, kInvalid},
      {"2025-+3-01", std::nullopt, kInvalid},
      {"2025--3-01", std::nullopt, kInvalid},
      {"2025-3--1", std::nullopt, kInvalid},
      {"2025-03-+1", std::nullopt, kInvalid},
      {"2025-123-01", std::nullopt, kInvalid},
      {"2025-03-011", std::nullopt, kTrailing},
      {"2025-03-01T10:00:00Z", std::nullopt, kTrailing},
      {"2025-03-01 ", std::nullopt, kTrailing},
      {"2025-3-1-", std::nullopt, kTrailing},
      {"2025-02-29", std::nullopt, kRange},
      {"2025-04-31", std::nullopt, kRange},
      {"2025-13-01", std::nullopt, kRange},
      {"2025-00-10", std::nullopt, kRange},
      {"2025-1-0", std::nullopt, kRange},
  };
  for (const Case& c : cases) {
    const auto read = parse_date(c.text);
    if (c.day) {
      // Stops the test here, because the next line reads the value and a failed result has none.
      ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().message();
      EXPECT_EQ(*read, *c.day) << c.text;
    } else {
      ASSERT_FALSE(read.ok()) << c.text;
      EXPECT_EQ(read.error().message(), c.error) << c.text;
    }
  }
  EXPECT_EQ(format_date(year(2025) / 3 / 1), "2025-03-01");
  // Years below 1000 are padded to four digits, which parse_date needs to read them back.
  EXPECT_EQ(format_date(year(1) / 1 / 1), "0001-01-01");
}

TEST(Patterns, RendersSpecifiers) {
  const Instant t = at(2025, 3, 4, 9, 5, 7, 123'456'789);  // a Tuesday
  // "%.3f" brings its own point, "%3f" gives the digits alone, and both cut the fraction without
  // rounding. "%e" pads the day with a space and "%j" pads the day of the year with zeros: 31 + 28
  // + 4 is 063. An unknown specifier and a lone % at the end are copied as they stand.
  const std::pair<std::string, std::string> cases[] = {
      {"%Y-%m-%d %H:%M:%S%.3f", "2025-03-04 09:05:07.123"},
      {"%Y%m%d_%H%M%S", "20250304_090507"},
      {"%Y%m%d_%H%M%S%.3f", "20250304_090507.123"},
      {"%Y-%m-%dT%H:%M:%S%:z", "2025-03-04T09:05:07+00:00"},
      {"%d/%m/%Y %H:%M", "04/03/2025 09:05"},
      {"%.6f|%.9f|%.f|%3f|%f", ".123456|.123456789|.123456789|123|123456789"},
      {"%a %A %b %B %e %j %y", "Tue Tuesday Mar March  4 063 25"},
      {"%I:%M %p", "09:05 AM"},
      {"%F %T %z %Z", "2025-03-04 09:05:07 +0000 UTC"},
      {"%s", "1741079107"},
      {"100%% %q", "100% %q"},
      {"trailing %", "trailing %"},
  };
  for (const auto& [pattern, want] : cases) EXPECT_EQ(format_utc(t, pattern), want) << pattern;
  // 2024 is a leap year, so its last day is number 366, and hour 23 is 11 on the twelve-hour
  // clock.
  EXPECT_EQ(format_utc(at(2024, 12, 31, 23, 0, 0), "%j %I %p %a"), "366 11 PM Tue");
  // The day count is negative before 1970, and the weekday must still come out right: four days
  // before Thursday, 1 January 1970 is a Sunday.
  EXPECT_EQ(format_utc(at(1969, 12, 28, 0, 0, 0), "%a"), "Sun");
}

TEST_F(LocalZone, FollowsTheTzVariable) {
  const Instant winter = at(2025, 3, 4, 9, 15, 30, 123'000'000);
  const Instant summer = at(2025, 7, 1, 9, 15, 30);

  use("Europe/Madrid");
  EXPECT_EQ(format_local(winter, "%Y-%m-%d %H:%M:%S%.3f"), "2025-03-04 10:15:30.123");
  // The offset belongs to the instant, not to the zone: the same zone gives +01:00 in March and
  // +02:00 in July.
  EXPECT_EQ(format_local_rfc3339(winter), "2025-03-04T10:15:30.123+01:00");
  EXPECT_EQ(format_local_rfc3339(summer), "2025-07-01T11:15:30+02:00");
  EXPECT_EQ(to_local(summer).abbreviation, "CEST");

  // A change of TZ in a running process takes effect at once.
  use("Asia/Tokyo");
  EXPECT_EQ(format_local_rfc3339(winter, FractionDigits::None), "2025-03-04T18:15:30+09:00");

  use("UTC");
  EXPECT_EQ(format_local_rfc3339(winter, FractionDigits::None), "2025-03-04T09:15:30+00:00");

  // The POSIX number is what is added to local time to reach UTC, so its sign is the reverse of
  // the usual offset: 09:15 UTC shows as 03:45.
  use("<-0530>5:30");  // POSIX form: 5h30 behind UTC
  EXPECT_EQ(format_local(winter, "%H:%M %:z"), "03:45 -05:30");
}

TEST_F(LocalZone, WallClockBackToInstants) {
  use("Europe/Madrid");
  LocalMapping m = from_local({2025, 3, 4, 10, 15, 0, 0});
  EXPECT_EQ(m.kind, LocalMapping::Kind::Unique);
  EXPECT_EQ(m.earliest, at(2025, 3, 4, 9, 15, 0));

  m = from_local({2025, 3, 30, 2, 30, 0, 0});  // clocks jump from 02:00 to 03:00
  EXPECT_EQ(m.kind, LocalMapping::Kind::Nonexistent);
  // gap_end is the instant the gap closes: 03:00 at +02:00, which is 01:00 UTC. A caller can move
  // on to it when the wanted time was skipped.
  EXPECT_EQ(m.gap_end, at(2025, 3, 30, 1, 0, 0));
  EXPECT_EQ(from_local({2025, 3, 4, 10, 15, 0, 0}).gap_end, std::nullopt);

  m = from_local({2025, 10, 26, 2, 30, 0, 5});  // 02:00-03:00 happens twice
  EXPECT_EQ(m.kind, LocalMapping::Kind::Ambiguous);
  // The first 02:30 is still on summer time, +02:00, so it is 00:30 UTC; the second, at +01:00, is
  // an hour later. The 5 nanoseconds are kept in both.
  EXPECT_EQ(m.earliest, at(2025, 10, 26, 0, 30, 0, 5));
  EXPECT_EQ(m.latest, at(2025, 10, 26, 1, 30, 0, 5));

  // 30 February exists in no zone, so it is also Nonexistent, but without a gap_end, as no clock
  // change caused it. Code that uses gap_end must check for this.
  EXPECT_EQ(from_local({2025, 2, 30, 12, 0, 0, 0}).kind, LocalMapping::Kind::Nonexistent);
  EXPECT_EQ(from_local({2025, 2, 30, 12, 0, 0, 0}).gap_end, std::nullopt);
}

TEST(TimeZone, NamedZones) {
  // An unknown name is an InvalidInput error that repeats the name, not a silent fall back to UTC.
  auto bad = TimeZone::locate("Nowhere/Atlantis");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Unknown time zone: Nowhere/Atlantis");
  EXPECT_TRUE(bad.error().is(ErrorKind::InvalidInput));
  EXPECT_FALSE(TimeZone::locate("").ok());

  auto mexico = TimeZone::locate("America/Mexico_City");
  ASSERT_TRUE(mexico.ok());
  EXPECT_EQ(mexico->name(), "America/Mexico_City");
  // Mexico City is six hours behind UTC on this day, so 06:00 UTC is midnight of the same date.
  const ZonedTime z = mexico->to_zone(at(2025, 3, 1, 6, 0, 0));
  EXPECT_EQ(format_rfc3339(z), "2025-03-01T00:00:00-06:00");
  EXPECT_EQ(z.abbreviation, "CST");

  auto madrid = TimeZone::locate("Europe/Madrid");
  ASSERT_TRUE(madrid.ok());
  EXPECT_EQ(format_time(madrid->to_zone(at(2025, 7, 1, 12, 0, 0)), "%H:%M %Z %:z"), "14:00 CEST +02:00");
  // A named zone maps wall clocks back by the same rules as from_local, but without touching TZ,
  // so this test needs no LocalZone fixture.
  LocalMapping m = madrid->from_local({2025, 7, 1, 14, 0, 0, 0});
  EXPECT_EQ(m.kind, LocalMapping::Kind::Unique);
  EXPECT_EQ(m.earliest, at(2025, 7, 1, 12, 0, 0));
  EXPECT_EQ(madrid->from_local({2025, 3, 30, 2, 30, 0, 0}).kind, LocalMapping::Kind::Nonexistent);
  EXPECT_EQ(madrid->from_local({2025, 3, 30, 2, 30, 0, 0}).gap_end, at(2025, 3, 30, 1, 0, 0));
  m = madrid->from_local({2025, 10, 26, 2, 30, 0, 0});
  EXPECT_EQ(m.kind, LocalMapping::Kind::Ambiguous);
  EXPECT_EQ(m.earliest, at(2025, 10, 26, 0, 30, 0));
  EXPECT_EQ(m.latest, at(2025, 10, 26, 1, 30, 0));
  EXPECT_EQ(madrid->from_local({2025, 4, 31, 12, 0, 0, 0}).kind, LocalMapping::Kind::Nonexistent);

  auto utc = TimeZone::locate("UTC");
  ASSERT_TRUE(utc.ok());
  // Even in UTC the offset is written as +00:00 unless Z is asked for.
  EXPECT_EQ(format_rfc3339(utc->to_zone(at(2025, 1, 1, 0, 0, 0))), "2025-01-01T00:00:00+00:00");
}

}  // namespace
}  // namespace velmor::core

namespace velmor::core {
namespace {

// Takes the saving and restoring of TZ from LocalZone. Its tests call tzset themselves after
// use(), which leaves that step out.
class LocalRendering : public LocalZone {};

TEST_F(LocalRendering, SourceDateTimesComeOutInTheLocalZone) {
  use("CET-1");  // UTC+01:00 all year
  ::tzset();
  // A date and time without an offset is read as UTC, so 13:07:09 becomes 14:07:09. Where an
  // offset is given it is applied first: 15:07:09+02:00 is the same instant. The fraction never
  // reaches the output. A text that is not a date and time, such as a plain date, a month 13 or an
  // empty text, comes back unchanged.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-03-05T13:07:09Z", "2024-03-05T14:07:09+01:00"},
      {"2024-03-05T13:07:09.1234567Z", "2024-03-05T14:07:09+01:00"},
      {"2024-03-05T13:07:09.9999999Z", "2024-03-05T14:07:09+01:00"},  // truncated, not rounded
      {"2024-03-05T13:07:09.0000000", "2024-03-05T14:07:09+01:00"},
      {"2024-03-05T13:07:09", "2024-03-05T14:07:09+01:00"},
      {"2024-03-05T15:07:09+02:00", "2024-03-05T14:07:09+01:00"},
      {"2024-03-05 13:07:09+00:00", "2024-03-05T14:07:09+01:00"},
      {"2024-03-05", "2024-03-05"},
      {"mañana", "mañana"},
      {"2024-13-05T13:07:09", "2024-13-05T13:07:09"},
      {"2024-03-05T13:07:09.5junk", "2024-03-05T14:07:09+01:00"},  // all after the point is dropped
      {"13:07:09.5", "13:07:09.5"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339_local(c.in), c.out) << c.in;
}

TEST_F(LocalRendering, ZeroOffsetIsWrittenAsNumbers) {
  use("UTC0");
  ::tzset();
  // The input ends in Z, but the output gives the zone's own offset in digits, so the form stays
  // the same in all zones.
  EXPECT_EQ(format_rfc3339_local("2024-03-05T13:07:09Z"), "2024-03-05T13:07:09+00:00");
}

}  // namespace
}  // namespace velmor::core
