#pragma once
// The flat records the calendar view gets for Graph's events and calendars
// (snake_case, fields in this order), and the inlining of an event body's
// embedded images.

#include "core/json_record.h"
#include "graph_api/calendar_event.h"
#include "graph_api/calendar_records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmor::calendar {

struct AvailableCalendarInfo {
  std::string id;
  std::string name;
  bool is_default = false;
  bool can_edit = true;
  std::optional<std::string> owner_email;
  std::optional<std::string> color;
  bool is_shared = false;
  static const core::json::Record<AvailableCalendarInfo>& json_table();
};

// One event of a month.
struct CalendarEventInfo {
  std::string id;
  std::string subject;
  std::optional<std::string> body_preview;
  std::string start_datetime;
  std::string end_datetime;
  std::optional<std::string> start_timezone;
  std::optional<std::string> end_timezone;
  std::optional<std::string> location;
  bool is_all_day = false;
  bool is_online_meeting = false;
  bool is_cancelled = false;
  std::optional<std::string> organizer_name;
  std::optional<std::string> organizer_email;
  std::uint32_t attendee_count = 0;
  std::optional<std::string> attendees_preview;
  std::string importance;
  std::optional<std::string> online_meeting_url;
  std::optional<std::string> calendar_name;
  bool is_shared_calendar = false;
  std::optional<std::string> web_link;
  static const core::json::Record<CalendarEventInfo>& json_table();
};

struct AttendeeInfo {
  std::string name;
  std::string email;
  std::string attendee_type;
  std::string response;
  static const core::json::Record<AttendeeInfo>& json_table();
};

// One event in full.
struct CalendarEventDetails {
  std::string id;
  std::string subject;
  std::optional<std::string> body_content;
  std::optional<std::string> body_preview;
  std::string start_datetime;
  std::string end_datetime;
  std::optional<std::string> start_timezone;
  std::optional<std::string> end_timezone;
  std::optional<std::string> location;
  bool is_all_day = false;
  bool is_online_meeting = false;
  std::optional<std::string> online_meeting_url;
  std::optional<std::string> organizer_name;
  std::optional<std::string> organizer_email;
  std::vector<AttendeeInfo> attendees;
  std::vector<std::string> categories;
  std::string importance;
  std::string sensitivity;
  std::string show_as;
  std::optional<std::string> web_link;
  std::optional<std::string> calendar_name;
  bool is_shared_calendar = false;
  static const core::json::Record<CalendarEventDetails>& json_table();
};

struct CalendarSearchResult {
  std::string event_id;
  std::string subject;
  std::string content_preview;
  std::string start_datetime;
  std::string end_datetime;
  bool is_all_day = false;
  std::optional<std::string> location;
  std::optional<std::string> organizer_name;
  bool is_online_meeting = false;
  static const core::json::Record<CalendarSearchResult>& json_table();
};

AvailableCalendarInfo available_calendar(const graph_api::Calendar& calendar);
CalendarEventInfo event_info(const graph_api::CalendarEvent& event);
CalendarEventDetails event_details(const graph_api::CalendarEvent& event);
CalendarSearchResult search_result(const graph_api::CalendarEvent& event);

// Whether the body refers to embedded images at all ("cid:").
bool has_content_ids(const std::optional<std::string>& body);

// Every "cid:{contentId}" of an inline image attachment becomes a data
// address of its bytes. Only PNG, JPEG, GIF and WebP attachments whose bytes
// are base64 text are used, so nothing else can be put into the page.
// Answers the content ids that were replaced, in attachment order.
std::vector<std::string> inline_images(std::string& body, const std::vector<graph_api::EventAttachment>& attachments);

}  // namespace velmor::calendar
