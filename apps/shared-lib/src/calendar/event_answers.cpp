/*
 * Flattens Graph's nested events and calendars into the plain records the calendar view gets, and
 * replaces image references in an event's body. common() settles the optional nesting once;
 * shared_fields() moves its result into the month and detail records, while search_result() uses
 * it directly. No conversion here sets calendar_name or is_shared_calendar, so both leave with
 * their defaults. Apart from the static JSON tables, nothing is kept between calls.
 */
#include "calendar/event_answers.h"

#include <array>
#include <string_view>

namespace velmor::calendar {

using core::json::Record;
using graph_api::CalendarEvent;

// The table is a function-local static, built on the first call and initialised once even with
// several threads. In all the tables here, nullable() goes with std::optional members and
// required() with the rest, so a member that changes its type needs its line changed too.
const Record<AvailableCalendarInfo>& AvailableCalendarInfo::json_table() {
  using R = AvailableCalendarInfo;
  static const auto table = Record<R>("AvailableCalendarInfo")
                                .required("id", &R::id)
                                .required("name", &R::name)
                                .required("is_default", &R::is_default)
                                .required("can_edit", &R::can_edit)
                                .nullable("owner_email", &R::owner_email)
                                .nullable("color", &R::color)
                                .required("is_shared", &R::is_shared);
  return table;
}

const Record<CalendarEventInfo>& CalendarEventInfo::json_table() {
  using R = CalendarEventInfo;
  static const auto table = Record<R>("CalendarEventInfo")
                                .required("id", &R::id)
                                .required("subject", &R::subject)
                                .nullable("body_preview", &R::body_preview)
                                .required("start_datetime", &R::start_datetime)
                                .required("end_datetime", &R::end_datetime)
                                .nullable("start_timezone", &R::start_timezone)
                                .nullable("end_timezone", &R::end_timezone)
                                .nullable("location", &R::location)
                                .required("is_all_day", &R::is_all_day)
                                .required("is_online_meeting", &R::is_online_meeting)
                                .required("is_cancelled", &R::is_cancelled)
                                .nullable("organizer_name", &R::organizer_name)
                                .nullable("organizer_email", &R::organizer_email)
                                .required("attendee_count", &R::attendee_count)
                                .nullable("attendees_preview", &R::attendees_preview)
                                .required("importance", &R::importance)
                                .nullable("online_meeting_url", &R::online_meeting_url)
                                .nullable("calendar_name", &R::calendar_name)
                                .required("is_shared_calendar", &R::is_shared_calendar)
                                .nullable("web_link", &R::web_link);
  return table;
}

const Record<AttendeeInfo>& AttendeeInfo::json_table() {
  using R = AttendeeInfo;
  static const auto table = Record<R>("AttendeeInfo")
                                .required("name", &R::name)
                                .required("email", &R::email)
                                .required("attendee_type", &R::attendee_type)
                                .required("response", &R::response);
  return table;
}

const Record<CalendarEventDetails>& CalendarEventDetails::json_table() {
  using R = CalendarEventDetails;
  static const auto table = Record<R>("CalendarEventDetails")
                                .required("id", &R::id)
                                .required("subject", &R::subject)
                                .nullable("body_content", &R::body_content)
                                .nullable("body_preview", &R::body_preview)
                                .required("start_datetime", &R::start_datetime)
                                .required("end_datetime", &R::end_datetime)
                                .nullable("start_timezone", &R::start_timezone)
                                .nullable("end_timezone", &R::end_timezone)
                                .nullable("location", &R::location)
                                .required("is_all_day", &R::is_all_day)
                                .required("is_online_meeting", &R::is_online_meeting)
                                .nullable("online_meeting_url", &R::online_meeting_url)
                                .nullable("organizer_name", &R::organizer_name)
                                .nullable("organizer_email", &R::organizer_email)
                                .required("attendees", &R::attendees)
                                .required("categories", &R::categories)
                                .required("importance", &R::importance)
                                .required("sensitivity", &R::sensitivity)
                                .required("show_as", &R::show_as)
                                .nullable("web_link", &R::web_link)
                                .nullable("calendar_name", &R::calendar_name)
                                .required("is_shared_calendar", &R::is_shared_calendar);
  return table;
}

// content_preview is required, not nullable, because search_result() falls back to the subject and
// then to an empty text.
const Record<CalendarSearchResult>& CalendarSearchResult::json_table() {
  using R = CalendarSearchResult;
  static const auto table = Record<R>("CalendarSearchResult")
                                .required("event_id", &R::event_id)
                                .required("subject", &R::subject)
                                .required("content_preview", &R::content_preview)
                                .required("start_datetime", &R::start_datetime)
                                .required("end_datetime", &R::end_datetime)
                                .required("is_all_day", &R::is_all_day)
                                .nullable("location", &R::location)
                                .nullable("organizer_name", &R::organizer_name)
                                .required("is_online_meeting", &R::is_online_meeting);
  return table;
}

namespace {

// The rules every answer record shares.
struct Common {
  std::string subject;
  std::string start_datetime, end_datetime;
  std::optional<std::string> start_timezone, end_timezone;
  std::optional<std::string> location;
  std::optional<std::string> organizer_name, organizer_email;
  std::optional<std::string> meeting_url;
  std::string importance;
};

Common common(const CalendarEvent& e) {
  Common c;
  c.subject = e.subject.value_or("");
  if (e.start) {
    c.start_datetime = e.start->date_time;
    c.start_timezone = e.start->time_zone;
  }
  if (e.end) {
    c.end_datetime = e.end->date_time;
    c.end_timezone = e.end->time_zone;
  }
  if (e.location) c.location = e.location->display_name;
  if (e.organizer && e.organizer->email_address) {
    c.organizer_name = e.organizer->email_address->name;
    c.organizer_email = e.organizer->email_address->address;
  }
  c.meeting_url = e.online_meeting_url;
  // The event's own link wins and the join link is only a substitute. Presence decides, so an own
  // link that is present but empty is still kept.
  if (!c.meeting_url && e.online_meeting) c.meeting_url = e.online_meeting->join_url;
  c.importance = e.importance.value_or("normal");
  return c;
}

// Names up to three attendees, with the address standing in for a missing name. Attendees A, one
// without an email address, B, C and D give "A, B, C", since a skipped one takes up no place. No
// list, or no usable attendee, gives nullopt rather than an empty text.
std::optional<std::string> attendees_preview(const CalendarEvent& e) {
  if (!e.attendees) return std::nullopt;
  std::string joined;
  int taken = 0;
  for (const auto& attendee : *e.attendees) {
    if (taken == 3) break;
    if (!attendee.email_address) continue;
    const auto& who = attendee.email_address->name ? attendee.email_address->name : attendee.email_address->address;
    if (!who) continue;
    // The test sees the count before it is raised: 0 for the first name, which gets no separator,
    // then 1 and 2.
    if (taken++ > 0) joined += ", ";
    joined += *who;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

// Exact, case-sensitive comparison: "image/PNG" or a type with parameters after it does not match,
// and its image stays a "cid:" reference.
bool is_inlinable_type(std::string_view type) {
  static constexpr std::array<std::string_view, 4> kTypes = {"image/png", "image/jpeg", "image/gif", "image/webp"};
  for (std::string_view t : kTypes)
    if (type == t) return true;
  return false;
}

// Checks the alphabet alone, not the length or where "=" stands. A quote, an angle bracket or
// white space makes it fail, and so does an empty text, which keeps out a data address with no
// content.
bool is_base64_text(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

// Left to right, without overlap.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty search text would be found at pos each time without moving it, and the loop below
  // would never end.
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  // The search runs in text while the result grows in out, so a replacement is not searched again
  // even if it contains from. With "aXbX" and X to YY, the hits are at 1 and 3, pos becomes 2 and
  // then 4, and the result is "aYYbYY".
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  // from is not empty here, so pos is 0 only when nothing was found; text then stays as it was.
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace

AvailableCalendarInfo available_calendar(const graph_api::Calendar& calendar) {
  AvailableCalendarInfo out;
  out.id = calendar.id;
  out.name = calendar.name;
  out.is_default = calendar.is_default_calendar.value_or(false);
  // A missing flag counts as editable, the opposite of the other two; only an explicit false
  // clears it, in line with the record's own default.
  out.can_edit = calendar.can_edit.value_or(true);
  if (calendar.owner) out.owner_email = calendar.owner->address;
  out.color = calendar.color;
  out.is_shared = calendar.is_shared.value_or(false);
  return out;
}

// The fields the month and detail records share, under the same names.
template <class R>
R shared_fields(const CalendarEvent& e) {
  // c is a local copy, so its members can be moved out while the event stays intact. R has to
  // offer all the members named below, otherwise its instantiation does not compile.
  Common c = common(e);
  R out;
  out.id = e.id;
  out.subject = std::move(c.subject);
  out.body_preview = e.body_preview;
  out.start_datetime = std::move(c.start_datetime);
  out.end_datetime = std::move(c.end_datetime);
  out.start_timezone = std::move(c.start_timezone);
  out.end_timezone = std::move(c.end_timezone);
  out.location = std::move(c.location);
  out.is_all_day = e.is_all_day.value_or(false);
  out.is_online_meeting = e.is_online_meeting.value_or(false);
  out.organizer_name = std::move(c.organizer_name);
  out.organizer_email = std::move(c.organizer_email);
  out.importance = std::move(c.importance);
  out.online_meeting_url = std::move(c.meeting_url);
  out.web_link = e.web_link;
  return out;
}

CalendarEventInfo event_info(const CalendarEvent& e) {
  auto out = shared_fields<CalendarEventInfo>(e);
  out.is_cancelled = e.is_cancelled.value_or(false);
  out.attendee_count = e.attendees ? static_cast<std::uint32_t>(e.attendees->size()) : 0;
  out.attendees_preview = attendees_preview(e);
  return out;
}

CalendarEventDetails event_details(const CalendarEvent& e) {
  auto out = shared_fields<CalendarEventDetails>(e);
  if (e.body) out.body_content = e.body->content;
  if (e.attendees) {
    for (const auto& attendee : *e.attendees) {
      // An attendee without an email address is left out, so this list can be shorter than
      // event_info()'s attendee_count: of three with one such, 2 here against 3 there.
      if (!attendee.email_address) continue;
      AttendeeInfo info;
      info.name = attendee.email_address->name.value_or("");
      info.email = attendee.email_address->address.value_or("");
      info.attendee_type = attendee.type.value_or("required");
      info.response = attendee.status && attendee.status->response ? *attendee.status->response : "none";
      out.attendees.push_back(std::move(info));
    }
  }
  out.categories = e.categories.value_or(std::vector<std::string>{});
  out.sensitivity = e.sensitivity.value_or("normal");
  out.show_as = e.show_as.value_or("busy");
  return out;
}

CalendarSearchResult search_result(const CalendarEvent& e) {
  Common c = common(e);
  CalendarSearchResult out;
  out.event_id = e.id;
  // With no preview and the subject "Standup", both fields read "Standup". A preview that is
  // present but empty is kept, as only its absence leads to the subject.
  out.content_preview = e.body_preview ? *e.body_preview : e.subject.value_or("");
  out.subject = std::move(c.subject);
  out.start_datetime = std::move(c.start_datetime);
  out.end_datetime = std::move(c.end_datetime);
  out.is_all_day = e.is_all_day.value_or(false);
  out.location = std::move(c.location);
  out.organizer_name = std::move(c.organizer_name);
  out.is_online_meeting = e.is_online_meeting.value_or(false);
  return out;
}

// A plain, case-sensitive search: "cid:" in ordinary prose counts too, so true means only that
// references may exist.
bool has_content_ids(const std::optional<std::string>& body) {
  return body && body->find("cid:") != std::string::npos;
}

// Changes body in place, one attachment after another. The inserted text holds no "cid:", since
// its type is from the fixed list and base64 has no colon, so a later attachment finds no
// reference inside an earlier image.
std::vector<std::string> inline_images(std::string& body, const std::vector<graph_api::EventAttachment>& attachments) {
  std::vector<std::string> replaced;
  for (const auto& a : attachments) {
    // These tests must precede the dereferences in the next line; a missing inline flag counts as
    // not inline.
    if (!a.is_inline.value_or(false) || !a.content_type || !a.content_id || !a.content_bytes) continue;
    // An empty id would search for the bare "cid:" and put this image's data in front of every
    // other reference's id.
    if (!is_inlinable_type(*a.content_type) || !is_base64_text(*a.content_bytes) || a.content_id->empty()) continue;
    // Type image/png, id logo and bytes iVBO turn "cid:logo" into "data:image/png;base64,iVBO".
    replace_all(body, "cid:" + *a.content_id, "data:" + *a.content_type + ";base64," + *a.content_bytes);
    replaced.push_back(*a.content_id);
  }
  return replaced;
}

}  // namespace velmor::calendar
