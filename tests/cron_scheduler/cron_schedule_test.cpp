// Next runs of cron schedules in named zones from a fixed "now", including
// the days daylight-saving time begins and ends, and the refusals.

#include "cron_scheduler/cron_schedule.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace cron = velmor::cron_scheduler;
namespace core = velmor::core;

// Parses a table's timestamp. A typo in a table marks the test failed and gives a default instant,
// so the optional value is not read when it is absent.
core::Instant at(const std::string& rfc3339) {
  auto t = core::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : core::Instant();
}

// One row: an expression is evaluated in `zone`, starting from `now`, and the answer is expected
// in UTC whatever the zone is.
struct NextRunCase {
  const char* expr;
  const char* zone;
  const char* now;
  const char* expected;
};

// The meaning of a weekday number depends on the field count. With five fields, 0 is Sunday and 1
// is Monday; with six or seven, 1 is Sunday. So "0 9 * * 1" gives Monday 9 June, but "0 0 9 * * 1"
// gives Sunday 8 June. A five-field 7 is Saturday, not Sunday, and gives 14 June.
class NextRun : public ::testing::TestWithParam<NextRunCase> {};

// The result lies strictly after now. At exactly Monday 15:00:00Z the Monday schedule moves on to
// 16 June, while one millisecond earlier it still gives 9 June.
TEST_P(NextRun, GivesTheFirstMatchingSecondAfterNow) {
  const NextRunCase& c = GetParam();
  auto next = cron::compute_next_cron_run(c.expr, c.zone, at(c.now));
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(*next, c.expected) << c.expr << " in " << c.zone;
  // Ten characters of date, "T", eight of time and six of offset make 25. The fixed width without
  // fractions matters because the runner selects due tasks by comparing these strings as text.
  EXPECT_EQ(next->size(), 25u);
}

// Day of month and weekday must both match: "0 9 15 * 1" waits for 15 September, the first 15th
// that is a Monday. A local time that a clock change skips gets no run that day, so 02:00 in New
// York moves from 9 to 10 March. A repeated local time runs once, at its first instant: at 05:40Z
// on 2 November it is 01:40 EDT, and "30 1" gives 3 November, not the second 01:30. The same holds
// for hourly schedules, so Madrid goes from 02:30 CEST to 03:00 CET, which is 02:00Z.
INSTANTIATE_TEST_SUITE_P(
    Table, NextRun,
    ::testing::Values(
        // Mexico City is UTC-6 all year.
        NextRunCase{"0 9 * * 1", "America/Mexico_City", "2025-06-08T12:00:00Z", "2025-06-09T15:00:00+00:00"},
        NextRunCase{"0 9 * * 1", "America/Mexico_City", "2025-06-09T15:00:00Z", "2025-06-16T15:00:00+00:00"},
        NextRunCase{"0 9 * * 1", "America/Mexico_City", "2025-06-09T14:59:59.999Z", "2025-06-09T15:00:00+00:00"},
        NextRunCase{"  0   9 * *\t1 ", "America/Mexico_City", "2025-06-08T12:00:00Z", "2025-06-09T15:00:00+00:00"},
        NextRunCase{"0\u00a09 * * 1\u3000", "America/Mexico_City", "2025-06-08T12:00:00Z", "2025-06-09T15:00:00+00:00"},
        NextRunCase{"0 9 * * 1-5", "America/Mexico_City", "2025-06-07T12:00:00Z", "2025-06-09T15:00:00+00:00"},
        NextRunCase{"0 9 * * MON-FRI", "America/Mexico_City", "2025-06-07T12:00:00Z", "2025-06-09T15:00:00+00:00"},
        NextRunCase{"0 9 * * friday", "America/Mexico_City", "2025-06-07T12:00:00Z", "2025-06-13T15:00:00+00:00"},
        NextRunCase{"0 9 * * 7", "America/Mexico_City", "2025-06-08T12:00:00Z", "2025-06-14T15:00:00+00:00"},
        NextRunCase{"0 9 * * 0", "America/Mexico_City", "2025-06-08T12:00:00Z", "2025-06-08T15:00:00+00:00"},
        NextRunCase{"0 9 * * 00", "America/Mexico_City", "2025-06-08T12:00:00Z", "2025-06-08T15:00:00+00:00"},
        NextRunCase{"0 9 * * 0,6", "America/Mexico_City", "2025-06-09T12:00:00Z", "2025-06-14T15:00:00+00:00"},
        NextRunCase{"0 9 15 * 1", "America/Mexico_City", "2025-06-08T12:00:00Z", "2025-09-15T15:00:00+00:00"},
        NextRunCase{"0 0 9 * * 1", "America/Mexico_City", "2025-06-08T12:00:00Z", "2025-06-08T15:00:00+00:00"},
        NextRunCase{"0 0 1 * *", "America/Mexico_City", "2025-06-08T12:00:00Z", "2025-07-01T06:00:00+00:00"},
        NextRunCase{"0 18 * * *", "America/Mexico_City", "2025-06-08T23:59:59Z", "2025-06-09T00:00:00+00:00"},
        // UTC: steps, lists, names, shortcuts and the year field.
        NextRunCase{"*/30 * * * *", "UTC", "2025-06-08T12:10:00Z", "2025-06-08T12:30:00+00:00"},
        NextRunCase{"5/20 * * * *", "UTC", "2025-06-08T12:26:00Z", "2025-06-08T12:45:00+00:00"},
        NextRunCase{"*/15 * * * * *", "UTC", "2025-06-08T12:00:00Z", "2025-06-08T12:00:15+00:00"},
        NextRunCase{"0 0 12 * JAN,jul *", "UTC", "2025-06-08T12:00:00Z", "2025-07-01T12:00:00+00:00"},
        NextRunCase{"0 9 * * 1-5/2", "UTC", "2025-06-10T12:00:00Z", "2025-06-11T09:00:00+00:00"},
        NextRunCase{"@hourly", "UTC", "2025-06-08T12:00:00Z", "2025-06-08T13:00:00+00:00"},
        NextRunCase{"@daily", "UTC", "2025-06-08T12:00:00Z", "2025-06-09T00:00:00+00:00"},
        NextRunCase{"@weekly", "UTC", "2025-06-08T12:00:00Z", "2025-06-15T00:00:00+00:00"},
        NextRunCase{"@monthly", "UTC", "2025-06-08T12:00:00Z", "2025-07-01T00:00:00+00:00"},
        NextRunCase{"@yearly", "UTC", "2025-06-08T12:00:00Z", "2026-01-01T00:00:00+00:00"},
        NextRunCase{"0 0 12 1 1 * 2030", "UTC", "2025-06-08T12:00:00Z", "2030-01-01T12:00:00+00:00"},
        NextRunCase{"0 0 29 2 *", "UTC", "2025-06-08T12:00:00Z", "2028-02-29T00:00:00+00:00"},
        NextRunCase{"0 9 * * 1", "Etc/GMT+6", "2025-06-08T12:00:00Z", "2025-06-09T15:00:00+00:00"},
        // New York: the gap on 2025-03-09 02:00 is skipped, the repeated
        // 01:00 on 2025-11-02 gives its first instant (EDT).
        NextRunCase{"0 2 * * *", "America/New_York", "2025-03-08T12:00:00Z", "2025-03-10T06:00:00+00:00"},
        NextRunCase{"30 3 * * *", "America/New_York", "2025-03-08T12:00:00Z", "2025-03-09T07:30:00+00:00"},
        NextRunCase{"0 1 * * *", "America/New_York", "2025-11-02T00:00:00Z", "2025-11-02T05:00:00+00:00"},
        NextRunCase{"30 1 * * *", "America/New_York", "2025-11-02T05:40:00Z", "2025-11-03T06:30:00+00:00"},
        NextRunCase{"0 2 * * *", "America/New_York", "2025-11-02T05:40:00Z", "2025-11-02T07:00:00+00:00"},
        // Madrid: 02:00-03:00 missing on 2025-03-30, 02:00-03:00 twice on 2025-10-26.
        NextRunCase{"30 2 * * *", "Europe/Madrid", "2025-03-29T12:00:00Z", "2025-03-31T00:30:00+00:00"},
        NextRunCase{"* 2 * * *", "Europe/Madrid", "2025-03-29T12:00:00Z", "2025-03-31T00:00:00+00:00"},
        NextRunCase{"30 2 * * *", "Europe/Madrid", "2025-10-25T12:00:00Z", "2025-10-26T00:30:00+00:00"},
        NextRunCase{"30 2 * * *", "Europe/Madrid", "2025-10-26T01:10:00Z", "2025-10-27T01:30:00+00:00"},
        NextRunCase{"0 * * * *", "Europe/Madrid", "2025-10-26T00:30:00Z", "2025-10-26T02:00:00+00:00"}));

// A row for a refused schedule. Messages written wholly by this code are compared in full; those
// that end with a parser's reason are compared by prefix.
struct FailureCase {
  const char* expr;
  const char* zone;
  const char* message;  // exact, or the prefix when `prefix` is set
  bool prefix = false;
};

class NextRunFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(NextRunFailure, AnswersTheMessage) {
  const FailureCase& c = GetParam();
  // The fixed start makes the "no upcoming schedule" rows repeatable, since a year such as 2020 is
  // then in the past.
  auto next = cron::compute_next_cron_run(c.expr, c.zone, at("2025-06-08T12:00:00Z"));
  ASSERT_FALSE(next.ok()) << *next;
  if (c.prefix) {
    EXPECT_EQ(next.error().message().rfind(c.message, 0), 0u) << next.error().message();
    // The message must go on after the prefix, so an invalid expression always comes with some
    // reason, whose wording is left open.
    EXPECT_GT(next.error().message().size(), std::string(c.message).size());
  } else {
    EXPECT_EQ(next.error().message(), c.message);
  }
}

// The zone is checked before the expression: "bad" in Mars/Base reports the zone. Zone names are
// matched exactly, so a different case or a leading blank is refused. An expression that parses
// but can never match again, such as 30 February or the year 2020, gets the "No upcoming schedule"
// message instead of the invalid one. Each message quotes the expression as the user gave it, not
// the six-field form made from it.
INSTANTIATE_TEST_SUITE_P(
    Table, NextRunFailure,
    ::testing::Values(FailureCase{"0 9 * * 1", "america/mexico_city", "Invalid timezone: america/mexico_city"},
                      FailureCase{"0 9 * * 1", " UTC", "Invalid timezone:  UTC"},
                      FailureCase{"0 9 * * 1", "Europe/Madird", "Invalid timezone: Europe/Madird"},
                      FailureCase{"0 9 * * 1", "localtime", "Invalid timezone: localtime"},
                      FailureCase{"0 9 * * 1", "", "Invalid timezone: "},
                      FailureCase{"bad", "Mars/Base", "Invalid timezone: Mars/Base"},
                      FailureCase{"0 0 30 2 *", "UTC", "No upcoming schedule for '0 0 30 2 *'"},
                      FailureCase{"0 0 0 1 1 * 2020", "UTC", "No upcoming schedule for '0 0 0 1 1 * 2020'"},
                      FailureCase{"0 0 0 31 4 *", "UTC", "No upcoming schedule for '0 0 0 31 4 *'"},
                      FailureCase{"0 9 * *", "UTC", "Invalid cron expression '0 9 * *': ", true},
                      FailureCase{"0 9 * * 1;2", "UTC", "Invalid cron expression '0 9 * * 1;2': ", true},
                      FailureCase{"every monday", "UTC", "Invalid cron expression 'every monday': ", true},
                      FailureCase{"0 9 * * 8", "UTC", "Invalid cron expression '0 9 * * 8': ", true},
                      FailureCase{"61 * * * *", "UTC", "Invalid cron expression '61 * * * *': ", true},
                      FailureCase{"5-3 * * * *", "UTC", "Invalid cron expression '5-3 * * * *': ", true},
                      FailureCase{"*/0 * * * *", "UTC", "Invalid cron expression '*/0 * * * *': ", true},
                      FailureCase{"0 9 ,1 * *", "UTC", "Invalid cron expression '0 9 ,1 * *': ", true},
                      FailureCase{"0 0 9 * * 1 2030 x", "UTC", "Invalid cron expression '0 0 9 * * 1 2030 x': ", true},
                      FailureCase{"@often", "UTC", "Invalid cron expression '@often': ", true},
                      FailureCase{"", "UTC", "Invalid cron expression '': ", true}));

// Pairs an expression as typed with the form handed to the evaluator, which wants a seconds field
// and counts weekdays from 1 for Sunday.
struct ConversionCase {
  const char* given;
  const char* evaluated;
};

class Conversion : public ::testing::TestWithParam<ConversionCase> {};

// Conversion only rewrites text and does not judge it, so malformed input has an expected output
// here too.
TEST_P(Conversion, ShiftsOnlyFiveFieldWeekdays) {
  EXPECT_EQ(cron::to_evaluator_expression(GetParam().given), GetParam().evaluated);
}

// Five fields gain a leading 0 for the seconds, and weekday numbers 0 to 6 go up by one. A step
// after "/" is a distance, not a day, so "1-5/2" becomes "2-6/2". Names and 7 stay as they are, so
// 6 and 7 both end up as Saturday. Broken lists keep their shape, as "1,,2" becomes "2,,3", which
// leaves the refusal to the evaluator. Expressions with six fields and "@" shortcuts pass through
// unchanged, so their weekdays are not shifted twice.
INSTANTIATE_TEST_SUITE_P(Table, Conversion,
                         ::testing::Values(ConversionCase{"0 9 * * 1", "0 0 9 * * 2"},
                                           ConversionCase{"*/30 * * * *", "0 */30 * * * *"},
                                           ConversionCase{"0 9 * * 1-5", "0 0 9 * * 2-6"},
                                           ConversionCase{"0 9 * * 0,6", "0 0 9 * * 1,7"},
                                           ConversionCase{"0 9 * * 1-5/2", "0 0 9 * * 2-6/2"},
                                           ConversionCase{"0 9 * * */2", "0 0 9 * * */2"},
                                           ConversionCase{"0 9 * * MON-FRI", "0 0 9 * * MON-FRI"},
                                           ConversionCase{"0 9 * * 7", "0 0 9 * * 7"},
                                           ConversionCase{"0 9 * * 00", "0 0 9 * * 1"},
                                           ConversionCase{"0 9 * * +3", "0 0 9 * * 4"},
                                           ConversionCase{"0 9 * * -1", "0 0 9 * * -2"},
                                           ConversionCase{"0 9 * * 0-", "0 0 9 * * 1-"},
                                           ConversionCase{"0 9 * * 1,,2", "0 0 9 * * 2,,3"},
                                           ConversionCase{"0 9 * * 1;2", "0 0 9 * * 1;2"},
                                           ConversionCase{" 0  9 * * 1 ", "0 0 9 * * 2"},
                                           ConversionCase{"0 0 9 * * 2", "0 0 9 * * 2"},
                                           ConversionCase{"@daily", "@daily"}));

TEST(ZoneNames, AreTheTzdataZonesAndLinksExactly) {
  // Links such as Zulu and US/Eastern count as names in their own right, next to full zones.
  for (const char* name : {"UTC", "Zulu", "US/Eastern", "Etc/GMT+6", "America/Mexico_City", "Europe/Madrid"})
    EXPECT_TRUE(cron::is_iana_zone_name(name)) << name;
  // On many systems localtime and posixrules are files in the zone directory and America is a
  // folder there, so finding a path is not enough to accept a name. Case and trailing blanks count
  // as well.
  for (const char* name : {"localtime", "utc", "posixrules", "America/", "Europe/Madrid "})
    EXPECT_FALSE(cron::is_iana_zone_name(name)) << name;
}

}  // namespace
