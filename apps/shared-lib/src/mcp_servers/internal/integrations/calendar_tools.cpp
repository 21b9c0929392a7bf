// search_calendar and get_event_details: the calendar read live through
// CalendarApi (search, calendar view, the cached single event).

#include "calendar/account_guard.h"
#include "calendar/calendar_api.h"
#include "core/text.h"
#include "core/time.h"
#include "graph_client/graph_client.h"
#include "llm_client/token_provider.h"
#include "logger/logger.h"
#include "mcp_servers/internal/integrations/calendar_window.h"
#include "mcp_servers/internal/integrations/tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <tuple>
#include <utility>

namespace velmor::mcp_servers::integrations {

namespace {

using graph_api::CalendarEvent;
using nlohmann::json;

// Of the same type as the request's limit, because std::clamp needs its three arguments to agree
// in type.
constexpr std::int32_t kDefaultLimit = 20;
// Also quoted to the model in the schema text for limit and in a hint of search_answer; the three
// have to change together.
constexpr std::int32_t kMaxLimit = 50;

// Names a tool and its argument, so it has to follow if list_meeting_transcripts is renamed.
// details_of adds it for online meetings only.
constexpr std::string_view kOnlineMeetingHint =
    "Reunión de Teams — si el usuario pregunta por contenido o decisiones, considera "
    "list_meeting_transcripts(event_id) para verificar si hay transcripción disponible.";

// The organizer and its address entry can each be absent, so both are checked before the name is
// read.
std::optional<std::string> organizer_name(const CalendarEvent& e) {
  if (e.organizer && e.organizer->email_address) return e.organizer->email_address->name;
  return std::nullopt;
}

// A missing time becomes empty text, which local_start_hour then recognizes as too short to hold
// an hour.
std::string rendered(const std::optional<graph_api::DateTimeTimeZone>& t) {
  return t ? local_rfc3339(t->date_time) : std::string();
}

// The calendar date at the head of a boundary ("2027-01-01T00:00:00").
std::optional<std::chrono::sys_days> boundary_day(const std::optional<graph_api::DateTimeTimeZone>& t) {
  // Ten characters hold YYYY-MM-DD, so the fixed positions read below, the last being index 9,
  // stay inside the text.
  if (!t || t->date_time.size() < 10) return std::nullopt;
  const std::string_view text(t->date_time);
  int y = 0;
  unsigned m = 0, d = 0;
  // from_chars stops at the first character that is not a digit without reporting an error, so the
  // end position is checked too: "2x" in place of the month would parse as 2 but is refused.
  const auto number = [&](std::size_t at, std::size_t len, auto& out) {
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + len, out);
    return ec == std::errc() && end == text.data() + at + len;
  };
  if (!number(0, 4, y) || text[4] != '-' || !number(5, 2, m) || text[7] != '-' || !number(8, 2, d))
    return std::nullopt;
  // Digits alone do not make a date. 2027-02-30 passes the parsing above, and without ok() the
  // conversion to sys_days would turn it into 2 March.
  const std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!day.ok()) return std::nullopt;
  return std::chrono::sys_days(day);
}

// Zero padding gives four-digit years a fixed width, so two such texts compare in calendar order.
// The window filter in run_search depends on that.
std::string day_text(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// An all-day event is a run of dates, not two instants: its first and last
// date, unshifted by any zone. The service's end is the day after the last.
struct AllDayDates {
  std::chrono::sys_days first;
  std::chrono::sys_days last;
};

// Gives nothing for a timed event, and also for an all-day event whose start date cannot be read;
// shown_span then falls back to the rendered times.
std::optional<AllDayDates> all_day_dates(const CalendarEvent& e) {
  if (!e.is_all_day.value_or(false)) return std::nullopt;
  const auto first = boundary_day(e.start);
  if (!first) return std::nullopt;
  const auto end = boundary_day(e.end);
  // Turns the exclusive end into the last day: an event from 2027-01-01 to 2027-01-03 covers the
  // 1st and the 2nd. If the end is missing or not after the start, the event counts as one day, so
  // last never comes before first.
  const std::chrono::sys_days last = end && *end > *first ? *end - std::chrono::days(1) : *first;
  return AllDayDates{*first, last};
}

// The start and end the answers show: dates for an all-day event, local
// date-times for the rest.
std::pair<std::string, std::string> shown_span(const CalendarEvent& e) {
  if (const auto days = all_day_dates(e)) return {day_text(days->first), day_text(days->last)};
  return {rendered(e.start), rendered(e.end)};
}

// Writes the same keys for each event whatever data is missing, so the rows of an answer have one
// shape.
json event_row(const CalendarEvent& e) {
  logger::debug(kCalendarModule, fmt::format("Mapping event {}", e.id));
  json row;
  row["event_id"] = e.id;
  row["subject"] = e.subject.value_or("");
  auto [start, end] = shown_span(e);
  row["start_datetime"] = std::move(start);
  row["end_datetime"] = std::move(end);
  row["location"] = text_or_null(e.location ? e.location->display_name : std::nullopt);
  row["organizer_name"] = text_or_null(organizer_name(e));
  row["attendee_count"] = e.attendees ? static_cast<std::int32_t>(e.attendees->size()) : 0;
  row["is_all_day"] = e.is_all_day.value_or(false);
  row["is_online_meeting"] = e.is_online_meeting.value_or(false);
  // The subject stands in when the event has no preview.
  row["content_preview"] = text_or_null(e.body_preview ? e.body_preview : e.subject);
  row["web_link"] = text_or_null(e.web_link);
  return row;
}

// The needle must already be in lower case, as run_search passes it; only the event's side is
// lowered here. An empty needle is found in any text, so it keeps each event that has an attendee
// with a name or an address.
bool attendee_matches(const CalendarEvent& e, const std::string& needle) {
  if (!e.attendees) return false;
  for (const auto& a : *e.attendees) {
    if (!a.email_address) continue;
    const auto& addr = *a.email_address;
    if (addr.name && core::unicode_lower(*addr.name).find(needle) != std::string::npos) return true;
    if (addr.address && core::unicode_lower(*addr.address).find(needle) != std::string::npos) return true;
  }
  return false;
}

// The local start hour, read from the rendered start's characters 11 and 12.
std::optional<int> local_start_hour(const CalendarEvent& e) {
  // An all-day event starts at its date's local midnight.
  if (all_day_dates(e)) return 0;
  const std::string text = rendered(e.start);
  // In 2027-01-05T09:30:00 the hour takes up positions 11 and 12, so 13 characters are the least
  // that can hold it.
  if (text.size() < 13) return std::nullopt;
  int hour = 0;
  const char* first = text.data() + 11;
  const auto [end, ec] = std::from_chars(first, first + 2, hour);
  if (ec != std::errc() || end != first + 2) return std::nullopt;
  return hour;
}

// Whole hours are compared, so 11:59 is still morning and 12:00 is afternoon. Hours outside 6 to
// 21 belong to no named part, among them the 0 of an all-day event, which any of the three words
// therefore filters out.
bool part_of_day_keeps(const std::string& part, int hour) {
  if (part == "morning") return hour >= 6 && hour <= 11;
  if (part == "afternoon") return hour >= 12 && hour <= 17;
  if (part == "evening") return hour >= 18 && hour <= 21;
  return true;
}

// The first 19 bytes of a UTC date-time, or the whole text when shorter or
// when the cut would split a character.
std::string_view date_time_prefix(std::string_view text) {
  // 19 is the length of 2027-01-05T09:30:00. A start such as 2027-01-05T09:30:00.0000000 loses its
  // fraction and is compared to the second.
  if (text.size() <= 19) return text;
  const std::string_view cut = core::safe_truncate(text, 19);
  return cut.size() == 19 ? cut : text;
}

// The calendar operations over the signed-in account's cache, through the
// same guard as the calendar commands. The token is asked after the claim, so
// it cannot be the previous account's.
core::Result<calendar::CalendarApi> calendar_api(const IntegrationsServer& s, const Cancel& cancel) {
  // With no account guard a default-constructed ServedCache takes its place, and the token is
  // asked for all the same.
  calendar::ServedCache cache = s.calendar_account ? s.calendar_account->serve() : calendar::ServedCache{};
  VELMOR_ASSIGN_OR_RETURN(graph_client::GraphClient client, token_client(s, "Calendar tools", cancel));
  // Moving cache.cache leaves cache.generation intact, so the order in which the arguments are
  // evaluated does not matter.
  return calendar::CalendarApi(std::make_shared<graph_client::GraphClient>(std::move(client)), std::move(cache.cache),
                               s.graph_limiter, cancel, cache.generation);
}

// What run_search hands to search_answer. The window is set whenever dates played a part, which
// includes every search without a query; next_offset and total_estimated come only from the query
// path.
struct Outcome {
  std::vector<CalendarEvent> events;
  std::optional<DateWindow> window;
  std::optional<std::uint32_t> total_estimated;
  std::optional<std::int32_t> next_offset;
  bool has_more = false;
};

// Takes one of two paths. A text query goes to the search API and any dates then filter the
// returned page here; without a query the date window itself is the request. The attendee and
// time-of-day filters follow for both, and the cut to limit comes last, so that limit counts
// events that passed the filters.
core::Result<Outcome> run_search(const IntegrationsServer& s, const SearchCalendarRequest& r, const Cancel& cancel) {
  // A limit of 0 becomes 1 and one of 200 becomes 50. With offset also held at 0 or more, the
  // casts to unsigned below never see a negative number.
  const std::int32_t limit = std::clamp(r.limit.value_or(kDefaultLimit), 1, kMaxLimit);
  const std::int32_t offset = std::max(0, r.offset.value_or(0));
  VELMOR_ASSIGN_OR_RETURN(const calendar::CalendarApi api, calendar_api(s, cancel));

  const bool usable_query = r.query && !core::trim(*r.query).empty();
  const bool dates_given = r.start_date || r.end_date;
  const std::string today = local_today(*s.clock);

  Outcome out;
  std::vector<CalendarEvent> events;
  bool search_more = false;
  if (usable_query) {
    // Asks for three times the limit because the filters below discard events after the page has
    // arrived: the default of 20 requests 60, the maximum of 50 requests 150.
    auto found = api.search_events_page(*r.query, static_cast<std::uint32_t>(offset),
                                        static_cast<std::uint32_t>(3 * limit));
    if (!found.ok()) return found.error().outermost().prefixed("Search failed");
    events = std::move(found->events);
    out.total_estimated = found->total;
    search_more = found->more_results;
    if (dates_given) {
      VELMOR_ASSIGN_OR_RETURN(DateWindow window, resolve_window(r.start_date, r.end_date, today));
      std::erase_if(events, [&](const CalendarEvent& e) {
        // An all-day event is kept when one of its dates is a day of the window.
        if (const auto days = all_day_dates(e))
          return !(day_text(days->last) >= window.start_day && day_text(days->first) <= window.end_day);
        // A timed event without a start cannot be placed in the window, so it is dropped.
        if (!e.start) return true;
        // Date-times of one fixed layout sort as text in time order, so no parsing is needed. A
        // timed event is judged by its start alone, and one that starts exactly at the end bound
        // is outside.
        const std::string_view at = date_time_prefix(e.start->date_time);
        return !(at >= std::string_view(window.start_bound) && at < std::string_view(window.end_bound));
      });
      out.window = std::move(window);
    }
  } else {
    DateWindow window;
    if (dates_given) {
      VELMOR_ASSIGN_OR_RETURN(window, resolve_window(r.start_date, r.end_date, today));
    } else {
      window = today_window(today);
    }
    auto listed = api.fetch_calendar_view(window.start_bound, window.end_bound);
    if (!listed.ok()) return listed.error().outermost().prefixed("List failed");
    events = std::move(listed).value();
    // Moved only now, after the request above has used its bounds.
    out.window = std::move(window);
  }

  // The count is taken after the date window but before the attendee and time-of-day filters, so
  // it can be higher than the count in the answer.
  logger::info(kCalendarModule, fmt::format("search_calendar fetched {} events (query={}, dates=({},{}), offset={})",
                                            events.size(), core::debug_optional(r.query),
                                            core::debug_optional(r.start_date), core::debug_optional(r.end_date),
                                            offset));

  if (r.attendee) {
    const std::string needle = core::unicode_lower(*r.attendee);
    std::erase_if(events, [&](const CalendarEvent& e) { return !attendee_matches(e, needle); });
  }
  if (r.time_of_day) {
    const std::string part = core::unicode_lower(*r.time_of_day);
    std::erase_if(events, [&](const CalendarEvent& e) {
      const auto hour = local_start_hour(e);
      // An event whose start hour cannot be read is dropped, even when the word is not one of the
      // three known ones.
      return !hour || !part_of_day_keeps(part, *hour);
    });
  }
  // Noted before the resize, since afterwards the size no longer shows that events were cut.
  const bool trimmed = events.size() > static_cast<std::size_t>(limit);
  if (trimmed) events.resize(static_cast<std::size_t>(limit));
  if (usable_query) {
    out.has_more = search_more;
    if (search_more) out.next_offset = offset + static_cast<std::int32_t>(events.size());
  } else {
    // A date listing has no next page, so has_more means only that the limit cut the list.
    // next_offset stays empty, which makes search_answer suggest a higher limit or narrower
    // filters.
    out.has_more = trimmed;
    out.total_estimated.reset();
  }
  out.events = std::move(events);
  return out;
}

// Chooses its hints by which fields of the outcome are set. The three has_more cases exclude one
// another: no next_offset, an offset with an estimate, and an offset without one. At most two
// hints are thus joined, the one on the 90-day cap first.
std::string search_answer(const Outcome& o) {
  json answer;
  json rows = json::array();
  for (const auto& e : o.events) rows.push_back(event_row(e));
  answer["count"] = o.events.size();
  answer["events"] = std::move(rows);
  answer["has_more"] = o.has_more;
  std::vector<std::string> hints;
  if (o.window && o.window->capped_to_90_days)
    hints.push_back(fmt::format(
        "Searched only {} → {} (90-day cap on 'NOW'). Pass an explicit end_date to look further.",
        o.window->start_day, o.window->end_day));
  if (o.has_more && !o.next_offset)
    hints.emplace_back(
        "Results were trimmed to fit `limit`. Raise `limit` (max 50) or narrow the date range / attendee filter.");
  if (o.has_more && o.next_offset && o.total_estimated)
    hints.push_back(fmt::format("More results available ({} estimated). Call again with offset={} to continue, or "
                                "narrow with attendee/time_of_day/dates.",
                                *o.total_estimated, *o.next_offset));
  if (o.has_more && o.next_offset && !o.total_estimated)
    hints.push_back(fmt::format(
        "More results available. Call again with offset={} to continue, or narrow with attendee/time_of_day/dates.",
        *o.next_offset));
  if (!hints.empty()) {
    std::string joined;
    for (const auto& h : hints) {
      if (!joined.empty()) joined += ' ';
      joined += h;
    }
    answer["hint"] = joined;
  }
  // This key, searched_window and total_estimated are left out when they have no value, as hint
  // is, rather than written as null.
  if (o.next_offset) answer["next_offset"] = *o.next_offset;
  if (o.window)
    answer["searched_window"] = {{"capped_to_90_days", o.window->capped_to_90_days},
                                 {"end", o.window->end_day},
                                 {"start", o.window->start_day}};
  if (o.total_estimated) answer["total_estimated"] = *o.total_estimated;
  answer["type"] = "calendar_events";
  return result_text(answer);
}

struct CalendarEventDetails {
  std::string event_id;
  std::string subject;
  std::string start_datetime;
  std::string end_datetime;
  bool is_all_day = false;
  std::optional<std::string> location;
  std::optional<std::string> organizer_name;
  std::optional<std::string> organizer_email;
  std::vector<std::string> attendees;
  std::uint64_t attendee_count = 0;
  std::optional<std::string> body_content;
  bool is_online_meeting = false;
  std::optional<std::string> online_meeting_url;
  std::optional<std::string> web_link;
  std::vector<std::string> categories;
  std::optional<std::string> importance;
  std::optional<std::string> show_as;
  std::optional<std::string> calendar_name;
  bool is_shared_calendar = false;
  std::optional<std::string> hint;

  static const core::json::Record<CalendarEventDetails>& json_table() {
    using D = CalendarEventDetails;
    // Only hint is given skip_if_absent; it has a value just for online meetings.
    static const auto t = core::json::Record<D>("CalendarEventDetails")
                              .required("event_id", &D::event_id)
                              .required("subject", &D::subject)
                              .required("start_datetime", &D::start_datetime)
                              .required("end_datetime", &D::end_datetime)
                              .required("is_all_day", &D::is_all_day)
                              .optional("location", &D::location)
                              .optional("organizer_name", &D::organizer_name)
                              .optional("organizer_email", &D::organizer_email)
                              .required("attendees", &D::attendees)
                              .required("attendee_count", &D::attendee_count)
                              .optional("body_content", &D::body_content)
                              .required("is_online_meeting", &D::is_online_meeting)
                              .optional("online_meeting_url", &D::online_meeting_url)
                              .optional("web_link", &D::web_link)
                              .required("categories", &D::categories)
                              .optional("importance", &D::importance)
                              .optional("show_as", &D::show_as)
                              .optional("calendar_name", &D::calendar_name)
                              .required("is_shared_calendar", &D::is_shared_calendar)
                              .optional("hint", &D::hint, core::json::skip_if_absent());
    return t;
  }
};

// Flattens the nested, partly optional event into the record that get_event_details returns, with
// an empty subject, false flags and empty lists where the event has no value.
CalendarEventDetails details_of(const CalendarEvent& e) {
  CalendarEventDetails d;
  d.event_id = e.id;
  d.subject = e.subject.value_or("");
  // Uses the same shown_span as the search rows, so both tools show the times of an event alike.
  std::tie(d.start_datetime, d.end_datetime) = shown_span(e);
  d.is_all_day = e.is_all_day.value_or(false);
  d.location = e.location ? e.location->display_name : std::nullopt;
  d.organizer_name = organizer_name(e);
  if (e.organizer && e.organizer->email_address) d.organizer_email = e.organizer->email_address->address;
  if (e.attendees)
    for (const auto& a : *e.attendees) {
      // An attendee is listed by name, or by address when there is no name; an entry with neither
      // is left out.
      if (!a.email_address) continue;
      if (a.email_address->name)
        d.attendees.push_back(*a.email_address->name);
      else if (a.email_address->address)
        d.attendees.push_back(*a.email_address->address);
    }
  // Counts the list just built, so it always equals the number of attendees shown.
  d.attendee_count = d.attendees.size();
  if (e.body) d.body_content = e.body->content;
  d.is_online_meeting = e.is_online_meeting.value_or(false);
  d.online_meeting_url = e.online_meeting_url;
  // The event's own URL wins; the join URL of its online_meeting entry is used only when that is
  // absent.
  if (!d.online_meeting_url && e.online_meeting) d.online_meeting_url = e.online_meeting->join_url;
  d.web_link = e.web_link;
  d.categories = e.categories.value_or(std::vector<std::string>{});
  d.importance = e.importance;
  d.show_as = e.show_as;
  if (d.is_online_meeting) d.hint = std::string(kOnlineMeetingHint);
  return d;
}

}  // namespace

// A failure comes back as error JSON, not as a Result, so the caller receives text in either case.
// The log and the answer carry the same message.
std::string search_calendar(const IntegrationsServer& s, const SearchCalendarRequest& r, const Cancel& c) {
  auto outcome = run_search(s, r, c);
  if (!outcome.ok()) {
    const std::string text = outcome.error().message();
    logger::error(kCalendarModule, fmt::format("search_calendar failed: {}", text));
    return integrations_error_json(fmt::format("Calendar search failed: {}", text));
  }
  return search_answer(*outcome);
}

std::string get_event_details(const IntegrationsServer& s, const GetEventDetailsRequest& r, const Cancel& c) {
  // VELMOR_ASSIGN_OR_RETURN returns from the function around it. The lambda gives it one that
  // returns a Result, so failures of the token and of the fetch meet in the single check below.
  auto fetched = [&]() -> core::Result<CalendarEvent> {
    VELMOR_ASSIGN_OR_RETURN(const calendar::CalendarApi api, calendar_api(s, c));
    auto event = api.get_event(r.event_id);
    if (!event.ok()) return event.error().outermost().prefixed("Failed to fetch event");
    return event;
  }();
  if (!fetched.ok()) {
    const std::string text = fetched.error().message();
    logger::error(kCalendarModule, fmt::format("get_event_details failed: {}", text));
    return integrations_error_json(fmt::format("Failed to get event details: {}", text));
  }
  return record_text(details_of(*fetched));
}

}  // namespace velmor::mcp_servers::integrations
