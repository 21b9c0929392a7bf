/*
 * Plain value types that mirror the JSON of one calendar event, from CalendarEvent down to its
 * nested parts. Each type pairs its members with a json_table() that ties them to their JSON keys,
 * and nested types bring their own table, so one read or write of an event walks the whole tree.
 * Optional members keep "not given" apart from an empty string, an empty list, zero or false.
 * Equality is defaulted, so a new member takes part in comparison as soon as it is declared, while
 * its JSON key has to be added to the table as well.
 */
#pragma once
// A calendar event as Graph describes it, with Graph's own camelCase keys.
// The same form is read from Graph answers and written to (and read back
// from) the response cache, where every key is written and an empty value
// is null.

#include "core/json_record.h"
#include "core/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::graph_api {

// Found under "@removed". It is held as an optional in CalendarEvent, so its mere presence marks
// the event as removed, whatever the reason text says.
struct RemovedInfo {
  std::string reason;
  bool operator==(const RemovedInfo&) const = default;
  static const core::json::Record<RemovedInfo>& json_table();
};

struct ItemBody {
  std::optional<std::string> content_type;
  std::optional<std::string> content;
  bool operator==(const ItemBody&) const = default;
  static const core::json::Record<ItemBody>& json_table();
};

// A local time and the zone it is to be read in. The two belong together: "2024-03-05T09:00:00"
// with "UTC" is another moment than the same text with another zone. Neither is parsed here, so
// equality compares text, and one moment written in two zones compares unequal.
struct DateTimeTimeZone {
  std::string date_time;
  std::string time_zone;
  bool operator==(const DateTimeTimeZone&) const = default;
  static const core::json::Record<DateTimeTimeZone>& json_table();
};

struct PhysicalAddress {
  std::optional<std::string> street;
  std::optional<std::string> city;
  std::optional<std::string> state;
  std::optional<std::string> country_or_region;
  std::optional<std::string> postal_code;
  bool operator==(const PhysicalAddress&) const = default;
  static const core::json::Record<PhysicalAddress>& json_table();
};

// Equality on the doubles is exact, with no tolerance, so a coordinate rounded on the way compares
// unequal.
struct GeoCoordinates {
  std::optional<double> latitude;
  std::optional<double> longitude;
  bool operator==(const GeoCoordinates&) const = default;
  static const core::json::Record<GeoCoordinates>& json_table();
};

struct Location {
  std::optional<std::string> display_name;
  std::optional<std::string> location_type;
  std::optional<std::string> unique_id;
  std::optional<std::string> unique_id_type;
  std::optional<PhysicalAddress> address;
  std::optional<GeoCoordinates> coordinates;
  bool operator==(const Location&) const = default;
  static const core::json::Record<Location>& json_table();
};

struct OnlineMeetingInfo {
  std::optional<std::string> join_url;
  std::optional<std::string> conference_id;
  std::optional<std::string> toll_number;
  // A missing list and an empty list are different values and compare unequal.
  std::optional<std::vector<std::string>> toll_free_numbers;
  bool operator==(const OnlineMeetingInfo&) const = default;
  static const core::json::Record<OnlineMeetingInfo>& json_table();
};

// Also a calendar's owner.
struct EmailAddress {
  std::optional<std::string> name;
  std::optional<std::string> address;
  bool operator==(const EmailAddress&) const = default;
  static const core::json::Record<EmailAddress>& json_table();
};

// Wraps the address in a level of its own because Graph nests it under a key there; the organizer
// of an event has this form.
struct Recipient {
  std::optional<EmailAddress> email_address;
  bool operator==(const Recipient&) const = default;
  static const core::json::Record<Recipient>& json_table();
};

struct ResponseStatus {
  std::optional<std::string> response;
  std::optional<std::string> time;
  bool operator==(const ResponseStatus&) const = default;
  static const core::json::Record<ResponseStatus>& json_table();
};

// Repeats the address member of Recipient instead of deriving from it, which keeps the type an
// aggregate with a flat table of its own.
struct Attendee {
  std::optional<EmailAddress> email_address;
  std::optional<std::string> type;
  std::optional<ResponseStatus> status;
  bool operator==(const Attendee&) const = default;
  static const core::json::Record<Attendee>& json_table();
};

// Which members are filled depends on type. Every second Tuesday, for example, is type "weekly",
// interval 2 and days_of_week holding "tuesday", with day_of_month and month left empty.
struct RecurrencePattern {
  std::optional<std::string> type;
  std::optional<std::int32_t> interval;
  std::optional<std::vector<std::string>> days_of_week;
  std::optional<std::int32_t> day_of_month;
  std::optional<std::int32_t> month;
  std::optional<std::string> first_day_of_week;
  std::optional<std::string> index;
  bool operator==(const RecurrencePattern&) const = default;
  static const core::json::Record<RecurrencePattern>& json_table();
};

// Says how long the pattern repeats: up to end_date, for number_of_occurrences times, or without
// end, as type tells. Dates stay text and are not checked against each other.
struct RecurrenceRange {
  std::optional<std::string> type;
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  std::optional<std::string> recurrence_time_zone;
  std::optional<std::int32_t> number_of_occurrences;
  bool operator==(const RecurrenceRange&) const = default;
  static const core::json::Record<RecurrenceRange>& json_table();
};

struct PatternedRecurrence {
  std::optional<RecurrencePattern> pattern;
  std::optional<RecurrenceRange> range;
  bool operator==(const PatternedRecurrence&) const = default;
  static const core::json::Record<PatternedRecurrence>& json_table();
};

// Only id is a plain member; the rest may be absent, since a removed event or a search hit can
// carry far less than a full event. Test an optional before using it.
struct CalendarEvent {
  std::string id;
  std::optional<RemovedInfo> removed;
  std::optional<std::string> subject;
  std::optional<std::string> body_preview;
  std::optional<ItemBody> body;
  std::optional<DateTimeTimeZone> start;
  std::optional<DateTimeTimeZone> end;
  std::optional<Location> location;
  std::optional<std::vector<Location>> locations;
  std::optional<bool> is_all_day;
  std::optional<bool> is_cancelled;
  std::optional<bool> is_online_meeting;
  std::optional<OnlineMeetingInfo> online_meeting;
  std::optional<std::string> online_meeting_url;
  std::optional<Recipient> organizer;
  std::optional<std::vector<Attendee>> attendees;
  std::optional<std::vector<std::string>> categories;
  std::optional<std::string> importance;
  std::optional<std::string> sensitivity;
  std::optional<std::string> show_as;
  std::optional<ResponseStatus> response_status;
  std::optional<std::string> web_link;
  // Links an occurrence to the event that holds the recurrence; the two are separate CalendarEvent
  // values, and nothing here joins them.
  std::optional<std::string> series_master_id;
  std::optional<PatternedRecurrence> recurrence;
  std::optional<std::string> created_date_time;
  std::optional<std::string> last_modified_date_time;
  std::optional<std::string> type;
  std::optional<std::string> i_cal_uid;
  bool operator==(const CalendarEvent&) const = default;
  static const core::json::Record<CalendarEvent>& json_table();
};

// The `$select` of every event request: the event's keys but "@removed",
// in table order, joined with ",".
const std::string& event_select_fields();

// A whole answer body (only white space may follow the object).
core::Result<CalendarEvent> read_calendar_event(std::string_view text);
// The cache form: all 28 keys in table order, empty ones null, compact.
std::string write_calendar_event(const CalendarEvent& event);

}  // namespace velmor::graph_api
