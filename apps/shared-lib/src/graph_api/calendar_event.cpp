/*
 * Ties the calendar types of Microsoft Graph to their JSON form through one field table per type.
 * Each table pairs a wire key with a member and says whether the key is required, and reading and
 * writing an event both go through core::json. CalendarEvent's table has a second use:
 * event_select_fields derives the list of requested fields from it, so what is asked for follows
 * what can be read. The tables and that list are built on first use and then shared for the rest
 * of the program.
 */
#include "graph_api/calendar_event.h"

namespace velmor::graph_api {

using core::json::Record;

// The static local is built once, even when threads make the first call together, and the returned
// reference stays valid between calls. The other tables below work the same way.
const Record<RemovedInfo>& RemovedInfo::json_table() {
  static const auto table = Record<RemovedInfo>("RemovedInfo").required("reason", &RemovedInfo::reason);
  return table;
}

// Both keys are optional, so a body with a content type but no content still fits the table.
const Record<ItemBody>& ItemBody::json_table() {
  static const auto table = Record<ItemBody>("ItemBody")
                                .optional("contentType", &ItemBody::content_type)
                                .optional("content", &ItemBody::content);
  return table;
}

// Both keys are required because Graph keeps the zone apart from the date and time:
// "2024-05-01T09:00:00" names no moment until "timeZone" is known.
const Record<DateTimeTimeZone>& DateTimeTimeZone::json_table() {
  static const auto table = Record<DateTimeTimeZone>("DateTimeTimeZone")
                                .required("dateTime", &DateTimeTimeZone::date_time)
                                .required("timeZone", &DateTimeTimeZone::time_zone);
  return table;
}

// The quoted keys are Graph's own spelling and the members follow this code's, as with
// "countryOrRegion" and country_or_region. Changing a quoted key changes the JSON that is read and
// written, while renaming a member does not.
const Record<PhysicalAddress>& PhysicalAddress::json_table() {
  static const auto table = Record<PhysicalAddress>("PhysicalAddress")
                                .optional("street", &PhysicalAddress::street)
                                .optional("city", &PhysicalAddress::city)
                                .optional("state", &PhysicalAddress::state)
                                .optional("countryOrRegion", &PhysicalAddress::country_or_region)
                                .optional("postalCode", &PhysicalAddress::postal_code);
  return table;
}

// Each coordinate is optional by itself, so code using them has to check both before treating them
// as a point.
const Record<GeoCoordinates>& GeoCoordinates::json_table() {
  static const auto table = Record<GeoCoordinates>("GeoCoordinates")
                                .optional("latitude", &GeoCoordinates::latitude)
                                .optional("longitude", &GeoCoordinates::longitude);
  return table;
}

// A place may be no more than a display name, so the address and coordinates are optional like the
// rest.
const Record<Location>& Location::json_table() {
  static const auto table = Record<Location>("Location")
                                .optional("displayName", &Location::display_name)
                                .optional("locationType", &Location::location_type)
                                .optional("uniqueId", &Location::unique_id)
                                .optional("uniqueIdType", &Location::unique_id_type)
                                .optional("address", &Location::address)
                                .optional("coordinates", &Location::coordinates);
  return table;
}

const Record<OnlineMeetingInfo>& OnlineMeetingInfo::json_table() {
  static const auto table = Record<OnlineMeetingInfo>("OnlineMeetingInfo")
                                .optional("joinUrl", &OnlineMeetingInfo::join_url)
                                .optional("conferenceId", &OnlineMeetingInfo::conference_id)
                                .optional("tollNumber", &OnlineMeetingInfo::toll_number)
                                .optional("tollFreeNumbers", &OnlineMeetingInfo::toll_free_numbers);
  return table;
}

// Name and address are independent: either can be absent, so neither can be relied on as a key for
// a person.
const Record<EmailAddress>& EmailAddress::json_table() {
  static const auto table = Record<EmailAddress>("EmailAddress")
                                .optional("name", &EmailAddress::name)
                                .optional("address", &EmailAddress::address);
  return table;
}

// Graph wraps the address one level down, as in {"emailAddress": {"name": ..., "address": ...}};
// the name and address are therefore not keys of the recipient itself.
const Record<Recipient>& Recipient::json_table() {
  static const auto table = Record<Recipient>("Recipient").optional("emailAddress", &Recipient::email_address);
  return table;
}

const Record<ResponseStatus>& ResponseStatus::json_table() {
  static const auto table = Record<ResponseStatus>("ResponseStatus")
                                .optional("response", &ResponseStatus::response)
                                .optional("time", &ResponseStatus::time);
  return table;
}

// Lists "emailAddress" itself and does not build on Recipient's table, so a change to one of the
// two has to be repeated in the other.
const Record<Attendee>& Attendee::json_table() {
  static const auto table = Record<Attendee>("Attendee")
                                .optional("emailAddress", &Attendee::email_address)
                                .optional("type", &Attendee::type)
                                .optional("status", &Attendee::status);
  return table;
}

// Which keys carry meaning depends on the type, hence all are optional. Every second Monday is
// type "weekly", interval 2 and daysOfWeek ["monday"], whereas a fixed day of the month uses
// dayOfMonth and a relative one, such as the first Monday, uses index.
const Record<RecurrencePattern>& RecurrencePattern::json_table() {
  static const auto table = Record<RecurrencePattern>("RecurrencePattern")
                                .optional("type", &RecurrencePattern::type)
                                .optional("interval", &RecurrencePattern::interval)
                                .optional("daysOfWeek", &RecurrencePattern::days_of_week)
                                .optional("dayOfMonth", &RecurrencePattern::day_of_month)
                                .optional("month", &RecurrencePattern::month)
                                .optional("firstDayOfWeek", &RecurrencePattern::first_day_of_week)
                                .optional("index", &RecurrencePattern::index);
  return table;
}

// The type decides how the series ends: "endDate" goes with the endDate key, "numbered" with
// numberOfOccurrences, and "noEnd" with neither. An absent end date alone therefore does not mean
// an endless series.
const Record<RecurrenceRange>& RecurrenceRange::json_table() {
  static const auto table = Record<RecurrenceRange>("RecurrenceRange")
                                .optional("type", &RecurrenceRange::type)
                                .optional("startDate", &RecurrenceRange::start_date)
                                .optional("endDate", &RecurrenceRange::end_date)
                                .optional("recurrenceTimeZone", &RecurrenceRange::recurrence_time_zone)
                                .optional("numberOfOccurrences", &RecurrenceRange::number_of_occurrences);
  return table;
}

// The pattern says on which days the event repeats and the range says between which limits; both
// are needed to work out the occurrences, yet either may be absent here.
const Record<PatternedRecurrence>& PatternedRecurrence::json_table() {
  static const auto table = Record<PatternedRecurrence>("PatternedRecurrence")
                                .optional("pattern", &PatternedRecurrence::pattern)
                                .optional("range", &PatternedRecurrence::range);
  return table;
}

// Only the id is required, because a delta answer can report a deleted event with little more than
// its id and "@removed". Code using an event must therefore expect any other field to be missing.
// A key added here is also requested from Graph through event_select_fields, so it has to be a
// property Graph can select, or be skipped there as "@removed" is.
const Record<CalendarEvent>& CalendarEvent::json_table() {
  static const auto table = Record<CalendarEvent>("CalendarEvent")
                                .required("id", &CalendarEvent::id)
                                .optional("@removed", &CalendarEvent::removed)
                                .optional("subject", &CalendarEvent::subject)
                                .optional("bodyPreview", &CalendarEvent::body_preview)
                                .optional("body", &CalendarEvent::body)
                                .optional("start", &CalendarEvent::start)
                                .optional("end", &CalendarEvent::end)
                                .optional("location", &CalendarEvent::location)
                                .optional("locations", &CalendarEvent::locations)
                                .optional("isAllDay", &CalendarEvent::is_all_day)
                                .optional("isCancelled", &CalendarEvent::is_cancelled)
                                .optional("isOnlineMeeting", &CalendarEvent::is_online_meeting)
                                .optional("onlineMeeting", &CalendarEvent::online_meeting)
                                .optional("onlineMeetingUrl", &CalendarEvent::online_meeting_url)
                                .optional("organizer", &CalendarEvent::organizer)
                                .optional("attendees", &CalendarEvent::attendees)
                                .optional("categories", &CalendarEvent::categories)
                                .optional("importance", &CalendarEvent::importance)
                                .optional("sensitivity", &CalendarEvent::sensitivity)
                                .optional("showAs", &CalendarEvent::show_as)
                                .optional("responseStatus", &CalendarEvent::response_status)
                                .optional("webLink", &CalendarEvent::web_link)
                                .optional("seriesMasterId", &CalendarEvent::series_master_id)
                                .optional("recurrence", &CalendarEvent::recurrence)
                                .optional("createdDateTime", &CalendarEvent::created_date_time)
                                .optional("lastModifiedDateTime", &CalendarEvent::last_modified_date_time)
                                .optional("type", &CalendarEvent::type)
                                .optional("iCalUId", &CalendarEvent::i_cal_uid);
  return table;
}

// Joins the keys of the event table with commas, in the form Graph's $select option takes. With
// the fields in the order of the table, the text starts "id,subject,bodyPreview,body". It is
// computed once, on the first call, and later calls return the same string.
const std::string& event_select_fields() {
  static const std::string fields = [] {
    std::string out;
    for (const auto& field : CalendarEvent::json_table().info().fields) {
      // A marker Graph adds to delta answers; it cannot be selected.
      if (field.key == "@removed") continue;
      // The comma depends on the text so far and not on the position in the table, so a skipped
      // key leaves no doubled or leading comma.
      if (!out.empty()) out += ',';
      out += field.key;
    }
    return out;
  }();
  return fields;
}

// Text that does not fit the table comes back as an error in the Result, and the caller has to
// check it before using the event.
core::Result<CalendarEvent> read_calendar_event(std::string_view text) {
  return core::json::from_text<CalendarEvent>(text);
}

// Uses the same table as reading, so the keys written are the ones read_calendar_event knows. It
// returns a plain string and so has no error value for the caller to check.
std::string write_calendar_event(const CalendarEvent& event) { return core::json::to_text(event); }

}  // namespace velmor::graph_api
