/*
 * Checks how Graph JSON turns into calendar, attachment and search records and how an event is
 * written back. One full event goes through read, write and read again and must come out equal,
 * while the smaller tests pin which keys are written and how null and empty values appear. A
 * parameterised table then sends short documents through a type-erased reader for each record type
 * and compares success, and in some cases a piece of the error text. The last test covers the
 * rewriting of ids for use in request paths.
 */
#include "graph_api/calendar_event.h"
#include "graph_api/calendar_records.h"
#include "graph_api/graph_id.h"
#include "graph_api/search_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmor::graph_api {
namespace {

using nlohmann::json;

// An event with every field filled, nested records included.
const char* kFullEvent = R"({
  "@odata.etag": "W/\"x\"",
  "id": "AAMk+a/b=",
  "@removed": {"reason": "deleted"},
  "subject": "Claustro de profesores",
  "bodyPreview": "Orden del día",
  "body": {"contentType": "html", "content": "<p>Orden del día</p>"},
  "start": {"dateTime": "2025-03-01T09:00:00.0000000", "timeZone": "UTC"},
  "end": {"dateTime": "2025-03-01T10:00:00.0000000", "timeZone": "UTC"},
  "location": {"displayName": "Sala 2", "locationType": "default", "uniqueId": "u1", "uniqueIdType": "private",
               "address": {"street": "Calle Mayor 1", "city": "Madrid", "state": "M", "countryOrRegion": "ES",
                           "postalCode": "28001"},
               "coordinates": {"latitude": 40, "longitude": -3.7038}},
  "locations": [{"displayName": "Sala 2"}],
  "isAllDay": false, "isCancelled": false, "isOnlineMeeting": true,
  "onlineMeeting": {"joinUrl": "https://teams.example/j/1", "conferenceId": "123", "tollNumber": "+34 1",
                    "tollFreeNumbers": ["900 1"]},
  "onlineMeetingUrl": "https://teams.example/j/1",
  "organizer": {"emailAddress": {"name": "Ana", "address": "ana@edu.example"}},
  "attendees": [{"emailAddress": {"address": "luis@edu.example"}, "type": "required",
                 "status": {"response": "accepted", "time": "2025-02-01T00:00:00Z"}}],
  "categories": ["Docencia"],
  "importance": "normal", "sensitivity": "normal", "showAs": "busy",
  "responseStatus": {"response": "organizer", "time": "0001-01-01T00:00:00Z"},
  "webLink": "https://outlook.example/e/1", "seriesMasterId": "S1",
  "recurrence": {"pattern": {"type": "weekly", "interval": 2, "daysOfWeek": ["monday"], "dayOfMonth": 0,
                             "month": 0, "firstDayOfWeek": "monday", "index": "first"},
                 "range": {"type": "endDate", "startDate": "2025-03-01", "endDate": "2025-06-30",
                           "recurrenceTimeZone": "UTC", "numberOfOccurrences": 0}},
  "createdDateTime": "2025-01-01T00:00:00Z", "lastModifiedDateTime": "2025-01-02T00:00:00Z",
  "type": "occurrence", "iCalUId": "ical-1"
})";

// Equality alone would not show a field that both reader and writer forget, so the written keys
// are also compared with a full list. The "@odata.etag" of the source is not in that list: keys
// the record does not know are dropped on reading.
TEST(CalendarEventTest, WrittenEventReadsBackEqualWithEveryKeyInTableOrder) {
  auto event = read_calendar_event(kFullEvent);
  ASSERT_TRUE(event.ok()) << event.error().full_message();
  // The document spells the latitude as the integer 40, which a floating-point field must accept.
  EXPECT_EQ(event->location->coordinates->latitude, 40.0);

  const std::string written = write_calendar_event(*event);
  // The ordered variant keeps the keys as they appear in the text; plain json would sort them by
  // name and hide a change of order.
  const auto parsed = nlohmann::ordered_json::parse(written);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  const std::vector<std::string> expected = {
      "id", "@removed", "subject", "bodyPreview", "body", "start", "end", "location", "locations", "isAllDay",
      "isCancelled", "isOnlineMeeting", "onlineMeeting", "onlineMeetingUrl", "organizer", "attendees", "categories",
      "importance", "sensitivity", "showAs", "responseStatus", "webLink", "seriesMasterId", "recurrence",
      "createdDateTime", "lastModifiedDateTime", "type", "iCalUId"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(written.find('\n'), std::string::npos) << "compact form";
  // Looks for a quote, a colon and a space, which is how an indented or spaced form would separate
  // key and value.
  EXPECT_EQ(written.find("\": "), std::string::npos) << "compact form";

  auto again = read_calendar_event(written);
  ASSERT_TRUE(again.ok()) << again.error().full_message();
  // Comparing the records rather than the texts covers the nested values too, such as the
  // recurrence and the attendees.
  EXPECT_EQ(*again, *event);
}

TEST(CalendarEventTest, EmptyValuesAreWrittenAsNullAndEmptyListsStayLists) {
  // Three states are told apart: an empty list, an explicit null and a key that is absent. The
  // last two both become an empty value, so both are written as null.
  auto event = read_calendar_event(R"({"id": "e1", "attendees": [], "categories": null, "start": null})");
  ASSERT_TRUE(event.ok()) << event.error().full_message();
  const json written = json::parse(write_calendar_event(*event));
  // An event always writes its full table of 28 keys, even though only the id was given a value
  // here.
  EXPECT_EQ(written.size(), 28u);
  EXPECT_EQ(written["attendees"], json::array());
  EXPECT_TRUE(written["categories"].is_null());
  EXPECT_TRUE(written["@removed"].is_null());
  EXPECT_TRUE(written["start"].is_null());

  // A present nested record carries all its keys.
  CalendarEvent with_location;
  with_location.id = "e2";
  // A default Location is present but empty, which differs from no location at all: it is written
  // as an object whose six keys are there with null or empty values, not as a single null.
  with_location.location = Location{};
  const json loc = json::parse(write_calendar_event(with_location))["location"];
  EXPECT_EQ(loc.size(), 6u);
  EXPECT_TRUE(loc["address"].is_null());
}

// The select list has 27 names, one fewer than the 28 written keys. "@removed" is a marker that
// the service adds to a record, not a property that a request can select. A new event field has to
// be added to both lists.
TEST(CalendarEventTest, SelectFieldsAreTheEventKeysWithoutTheRemovedMarker) {
  EXPECT_EQ(event_select_fields(),
            "id,subject,bodyPreview,body,start,end,location,locations,isAllDay,isCancelled,isOnlineMeeting,"
            "onlineMeeting,onlineMeetingUrl,organizer,attendees,categories,importance,sensitivity,showAs,"
            "responseStatus,webLink,seriesMasterId,recurrence,createdDateTime,lastModifiedDateTime,type,iCalUId");
}

// Documents for the calendar, attachment and search records, each read as a
// whole body: whether it reads, and a piece of the error when it does not.
struct RecordCase {
  const char* name;
  // Hides the record type behind one signature, so that cases for four different records fit into
  // the same table.
  std::function<core::Status(std::string_view)> read;
  std::string doc;
  bool ok;
  // Left empty when only the failure matters; the text is then not compared.
  std::string error = {};
};

// Gives a function that parses text as T and throws the record away, keeping only the status. T
// appears only inside the lambda, so the results for all record types share one type.
template <class T>
std::function<core::Status(std::string_view)> reader() {
  return [](std::string_view text) -> core::Status {
    auto r = core::json::from_text<T>(text);
    // The rvalue call moves the error out of the result, keeping its whole message chain for the
    // search in ReadOrFail.
    if (!r.ok()) return std::move(r).error();
    return {};
  };
}

class RecordCases : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordCases, ReadOrFail) {
  const RecordCase& c = GetParam();
  const core::Status st = c.read(c.doc);
  EXPECT_EQ(st.ok(), c.ok) << c.doc << (st.ok() ? "" : " -> " + st.error().full_message());
  // The expected piece is looked for in the full message, because the name of the offending field
  // may sit in an inner message of the chain. Cases that read successfully never get here.
  if (!st.ok() && !c.error.empty()) {
    EXPECT_NE(st.error().full_message().find(c.error), std::string::npos) << st.error().full_message();
  }
}

const auto event = reader<CalendarEvent>();
const auto calendar = reader<Calendar>();
const auto attachment = reader<EventAttachment>();
const auto search = reader<SearchQueryResponse>();

// Splices the number in as raw text, so its spelling reaches the reader unchanged: interval("1e1")
// really contains 1e1, which a JSON builder would have turned into another form.
std::string interval(const char* value) {
  return std::string(R"({"id":"e","recurrence":{"pattern":{"interval":)") + value + "}}}";
}
// Puts the value into the total of a single hits container; like interval, it keeps the spelling,
// so "-1" and "null" can be passed as they are.
std::string total(const char* value) {
  return std::string(R"({"value":[{"hitsContainers":[{"total":)") + value + "}]}]}";
}

// The number cases sit on the edges of their types: 2147483648 is 2^31, one above a signed 32-bit
// interval, 4294967296 is 2^32, one above the total, and 9223372036854775808 is 2^63. Integers
// must be written as integers, so 2.0 and 1e1 fail although their values are whole. Null is judged
// field by field: a null total, hits or resource reads, a null value or moreResultsAvailable does
// not, and an absent resource is an error while a null one is not. Case names become test names,
// so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Graph, RecordCases,
    ::testing::Values(
        RecordCase{"event_only_id", event, R"({"id":"e"})", true},
        RecordCase{"event_without_id", event, R"({"subject":"x"})", false, "missing field `id`"},
        RecordCase{"event_null_id", event, R"({"id":null})", false},
        RecordCase{"start_without_time_zone", event, R"({"id":"e","start":{"dateTime":"x"}})", false,
                   "missing field `timeZone`"},
        RecordCase{"all_day_as_string", event, R"({"id":"e","isAllDay":"true"})", false},
        RecordCase{"interval_2", event, interval("2"), true},
        RecordCase{"interval_2_0", event, interval("2.0"), false},
        RecordCase{"interval_1e1", event, interval("1e1"), false},
        RecordCase{"interval_too_big", event, interval("2147483648"), false},
        RecordCase{"category_null_element", event, R"({"id":"e","categories":["a",null]})", false},
        RecordCase{"subject_twice", event, R"({"id":"e","subject":"a","subject":"b"})", false,
                   "duplicate field `subject`"},
        RecordCase{"removed_without_reason", event, R"({"id":"e","@removed":{}})", false},
        RecordCase{"unknown_nested_keys", event, R"({"id":"e","@odata.type":"#x","body":{"x":{"y":[1]}}})", true},
        RecordCase{"calendar_id_and_name", calendar, R"({"id":"c","name":"Calendario"})", true},
        RecordCase{"calendar_null_name", calendar, R"({"id":"c","name":null})", false},
        RecordCase{"calendar_can_edit_string", calendar, R"({"id":"c","name":"n","canEdit":"false"})", false},
        RecordCase{"calendar_owner_address_only", calendar,
                   R"({"id":"c","name":"n","owner":{"address":"a@b.c"}})", true},
        RecordCase{"attachment_only_id", attachment, R"({"id":"a"})", true},
        RecordCase{"attachment_size_fraction", attachment, R"({"id":"a","size":1.5})", false},
        RecordCase{"attachment_size_zero", attachment, R"({"id":"a","size":0})", true},
        RecordCase{"attachment_size_above_i64", attachment, R"({"id":"a","size":9223372036854775808})", false},
        RecordCase{"search_empty_object", search, "{}", true},
        RecordCase{"search_item_without_containers", search, R"({"value":[{}]})", true},
        RecordCase{"search_null_value", search, R"({"value":null})", false},
        RecordCase{"search_null_hits", search, R"({"value":[{"hitsContainers":[{"hits":null,"total":1}]}]})", true},
        RecordCase{"search_total_u32_max", search, total("4294967295"), true},
        RecordCase{"search_total_above_u32", search, total("4294967296"), false},
        RecordCase{"search_total_negative", search, total("-1"), false},
        RecordCase{"search_total_null", search, total("null"), true},
        RecordCase{"search_more_null", search,
                   R"({"value":[{"hitsContainers":[{"moreResultsAvailable":null}]}]})", false},
        RecordCase{"search_hit_without_resource", search,
                   R"({"value":[{"hitsContainers":[{"hits":[{"hitId":"h"}]}]}]})", false,
                   "missing field `resource`"},
        RecordCase{"search_hit_null_resource", search,
                   R"({"value":[{"hitsContainers":[{"hits":[{"resource":null}]}]}]})", true}),
    [](const auto& info) { return std::string(info.param.name); });

// '+' becomes '_' and '/' becomes '-', the other way round from the base64url alphabet, so a
// standard base64url routine cannot stand in for this function.
TEST(EscapeGraphIdTest, RewritesOnlyPlusAndSlashAndIsIdempotent) {
  struct {
    const char* id;
    const char* escaped;
  } cases[] = {{"AAMk+a/b=", "AAMk_a-b="}, {"plain-id_1=", "plain-id_1="}, {"++//", "__--"}, {"", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(escape_graph_id(c.id), c.escaped) << c.id;
    // Escaping twice must equal escaping once, because an id may already be escaped when it
    // arrives. This holds since neither '_' nor '-' is rewritten.
    EXPECT_EQ(escape_graph_id(escape_graph_id(c.id)), c.escaped) << c.id;
  }
}

}  // namespace
}  // namespace velmor::graph_api
