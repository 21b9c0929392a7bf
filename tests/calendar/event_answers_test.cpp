// The flat answer records and the inlining of embedded images.

#include "calendar/event_answers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmor::calendar {
namespace {

using graph_api::CalendarEvent;
using graph_api::EventAttachment;
using nlohmann::json;

// Events are built through the JSON reader, so a key left out of the test data is absent just as
// it would be in an answer from Graph.
CalendarEvent event_from(const json& j) { return core::json::from_value<CalendarEvent>(j).value(); }

// ordered_json keeps keys in the order they were written, while plain nlohmann json sorts them, so
// only this type can show the field order.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// An event with nothing but an id shows the fallback of each field. Missing texts such as the
// subject become "", while fields like the time zone, attendee preview and calendar name stay
// null, so a reader of the answer has to expect both forms.
TEST(EventAnswers, BareEventTakesTheDefaults) {
  const CalendarEvent bare = event_from({{"id", "ev-1"}});
  const auto info = core::json::to_value(event_info(bare));
  EXPECT_EQ(keys(info), (std::vector<std::string>{
                            "id", "subject", "body_preview", "start_datetime", "end_datetime", "start_timezone",
                            "end_timezone", "location", "is_all_day", "is_online_meeting", "is_cancelled",
                            "organizer_name", "organizer_email", "attendee_count", "attendees_preview", "importance",
                            "online_meeting_url", "calendar_name", "is_shared_calendar", "web_link"}));
  EXPECT_EQ(info["subject"], "");
  EXPECT_EQ(info["start_datetime"], "");
  EXPECT_TRUE(info["start_timezone"].is_null());
  EXPECT_EQ(info["importance"], "normal");
  EXPECT_EQ(info["attendee_count"], 0);
  EXPECT_TRUE(info["attendees_preview"].is_null());
  EXPECT_TRUE(info["calendar_name"].is_null());
  EXPECT_EQ(info["is_shared_calendar"], false);

  const auto details = core::json::to_value(event_details(bare));
  // The count catches a field added to or dropped from the details even when no line below names
  // it.
  EXPECT_EQ(details.size(), 22u);
  EXPECT_EQ(details["show_as"], "busy");
  EXPECT_EQ(details["sensitivity"], "normal");
  EXPECT_EQ(details["importance"], "normal");
  // Lists without entries are written as [], not as null.
  EXPECT_EQ(details["attendees"], json::array());
  EXPECT_EQ(details["categories"], json::array());

  const auto hit = core::json::to_value(search_result(bare));
  EXPECT_EQ(keys(hit), (std::vector<std::string>{"event_id", "subject", "content_preview", "start_datetime",
                                                 "end_datetime", "is_all_day", "location", "organizer_name",
                                                 "is_online_meeting"}));
  EXPECT_EQ(hit["content_preview"], "");
  // Without a body preview the content preview falls back to the subject; the bare event above has
  // neither, so it gets "".
  EXPECT_EQ(search_result(event_from({{"id", "e"}, {"subject", "Clase"}})).content_preview, "Clase");
}

TEST(EventAnswers, AttendeesPreviewAndDetails) {
  // Six attendees, each lacking something different: an empty address object, a full entry, an
  // address without a name, no address object at all, and two names without addresses.
  const CalendarEvent e = event_from(
      {{"id", "ev-2"},
       {"start", {{"dateTime", "2025-03-04T10:00:00.0000000"}, {"timeZone", "UTC"}}},
       {"onlineMeeting", {{"joinUrl", "https://meet.example.org/j/1"}}},
       {"attendees",
        {{{"emailAddress", json::object()}},
         {{"emailAddress", {{"name", "Usuaria Uno"}, {"address", "uno@edu.example"}}}},
         {{"emailAddress", {{"address", "dos@edu.example"}}}, {"type", "optional"},
          {"status", {{"response", "accepted"}}}},
         {{"type", "resource"}},
         {{"emailAddress", {{"name", "Usuario Tres"}}}},
         {{"emailAddress", {{"name", "Usuaria Cuatro"}}}}}}});
  const auto info = event_info(e);
  // The count covers all six entries, including the ones the preview passes over.
  EXPECT_EQ(info.attendee_count, 6u);
  // The preview uses the name, or the address where there is no name, skips entries that have
  // neither and stops at three. The first and fourth entries are skipped, and "Usuaria Cuatro"
  // would be the fourth name.
  EXPECT_EQ(info.attendees_preview, "Usuaria Uno, dos@edu.example, Usuario Tres");
  EXPECT_EQ(info.online_meeting_url, "https://meet.example.org/j/1");
  EXPECT_EQ(info.start_datetime, "2025-03-04T10:00:00.0000000");
  EXPECT_EQ(info.start_timezone, "UTC");

  const auto details = event_details(e);
  ASSERT_EQ(details.attendees.size(), 5u);  // the one without emailAddress is left out
  // An empty emailAddress object is enough to stay in the details, with a blank name and the
  // default type and response; only a missing object drops the attendee.
  EXPECT_EQ(details.attendees[0].name, "");
  EXPECT_EQ(details.attendees[0].attendee_type, "required");
  EXPECT_EQ(details.attendees[0].response, "none");
  EXPECT_EQ(details.attendees[2].attendee_type, "optional");
  EXPECT_EQ(details.attendees[2].response, "accepted");
}

TEST(EventAnswers, AvailableCalendarDefaults) {
  const auto bare = available_calendar(core::json::from_value<graph_api::Calendar>({{"id", "c"}, {"name", "N"}}).value());
  EXPECT_FALSE(bare.is_default);
  // A calendar that does not say whether it can be edited counts as editable, while the other
  // missing flags count as false.
  EXPECT_TRUE(bare.can_edit);
  EXPECT_FALSE(bare.owner_email);
  EXPECT_FALSE(bare.is_shared);
  const auto shared = available_calendar(core::json::from_value<graph_api::Calendar>(
      {{"id", "c"}, {"name", "N"}, {"canEdit", false}, {"canShare", true}, {"isShared", true},
       {"owner", {{"name", "Usuaria Uno"}, {"address", "uno@edu.example"}}}}).value());
  EXPECT_FALSE(shared.can_edit);
  EXPECT_TRUE(shared.is_shared);
  EXPECT_EQ(shared.owner_email, "uno@edu.example");
}

// Builds an attachment from the four properties that the inlining cases vary: the inline flag, the
// type, the content id and the bytes.
EventAttachment attachment(bool is_inline, std::string type, std::string id, std::string bytes) {
  EventAttachment a;
  // Must come before id is moved into content_id below, since a moved-from string no longer has a
  // dependable value.
  a.id = "att-" + id;
  a.is_inline = is_inline;
  a.content_type = std::move(type);
  a.content_id = std::move(id);
  a.content_bytes = std::move(bytes);
  return a;
}

TEST(InlineImages, OnlyInlineImagesOfKnownTypesWithBase64Bytes) {
  struct Case {
    const char* what;
    std::vector<EventAttachment> attachments;
    std::string expected;
  };
  // image001 is referenced twice, to show that every reference is replaced. s1 is referenced as
  // well, so the script attachment is skipped for its type and not for want of a place to go.
  const std::string body = R"(<img src="cid:image001"><p>x</p><img src="cid:image001"><img src="cid:s1">)";
  // An attachment is put into the body only if it is inline, has an accepted image type and
  // carries bytes from the base64 alphabet. The last case shows why the bytes matter: they land
  // inside a quoted src attribute, where a quote would end the attribute and the rest would be
  // read as markup.
  const Case cases[] = {
      {"an inline PNG replaces every reference",
       {attachment(true, "image/png", "image001", "iVBORw0KGgo=")},
       R"(<img src="data:image/png;base64,iVBORw0KGgo="><p>x</p><img src="data:image/png;base64,iVBORw0KGgo="><img src="cid:s1">)"},
      {"a non-inline attachment with the same id changes nothing",
       {attachment(false, "image/png", "image001", "iVBORw0KGgo=")}, body},
      {"a script type is skipped", {attachment(true, "application/x-sh", "s1", "ZWNobyBoaQ==")}, body},
      {"bytes outside the base64 alphabet are skipped",
       {attachment(true, "image/png", "image001", R"(AAAA"><script>)")}, body},
  };
  for (const auto& c : cases) {
    // inline_images edits the text in place, so each case works on its own copy and body stays
    // usable as the expected value.
    std::string text = body;
    inline_images(text, c.attachments);
    EXPECT_EQ(text, c.expected) << c.what;
  }
  // A missing body and a body without cid references both answer false.
  EXPECT_FALSE(has_content_ids(std::nullopt));
  EXPECT_FALSE(has_content_ids(std::string("<p>no images</p>")));
  EXPECT_TRUE(has_content_ids(body));
}

}  // namespace
}  // namespace velmor::calendar
