/*
 * Ties each tool's argument record to the JSON keys that fill it and to the descriptions a model
 * is shown, then builds two lists of tool definitions. A request type appears twice, in its
 * json_table for reading arguments and in a schema_table overload for the offered schema. The key
 * strings must agree in both, or the model is told a name that the reader does not know. Tables
 * and lists are function-local statics, built on the first call and returned by reference, so
 * callers share them for the rest of the process.
 */
#include "mcp_servers/internal/integration_records.h"

#include "mcp_servers/internal/schema.h"

namespace velmor::mcp_servers {

using core::json::Record;

// Reader tables: the keys the tools read, in declared order.

const Record<GetUserProfileRequest>& GetUserProfileRequest::json_table() {
  // With auto the static owns the finished table by value. A reference to the result of the
  // builder chain could be left pointing into the temporary Record that starts the chain.
  static const auto t = Record<GetUserProfileRequest>("GetUserProfileRequest")
                            .required("user_id", &GetUserProfileRequest::user_id)
                            .optional("include_manager", &GetUserProfileRequest::include_manager)
                            .optional("include_direct_reports", &GetUserProfileRequest::include_direct_reports)
                            .accept_array();
  return t;
}

// Only the query must be given. No number is set for limit here: left out, it stays an empty
// optional, and the handler has to supply the 10 that the schema mentions.
const Record<SearchPeopleRequest>& SearchPeopleRequest::json_table() {
  static const auto t = Record<SearchPeopleRequest>("SearchPeopleRequest")
                            .required("query", &SearchPeopleRequest::query)
                            .optional("limit", &SearchPeopleRequest::limit)
                            .accept_array();
  return t;
}

// No key is required, and run_search copes with an empty call by listing today's events. Numbers
// are not range-checked in this table; run_search does that, so a limit of 200 becomes 50 and an
// offset of -3 becomes 0.
const Record<SearchCalendarRequest>& SearchCalendarRequest::json_table() {
  static const auto t = Record<SearchCalendarRequest>("SearchCalendarRequest")
                            .optional("query", &SearchCalendarRequest::query)
                            .optional("start_date", &SearchCalendarRequest::start_date)
                            .optional("end_date", &SearchCalendarRequest::end_date)
                            .optional("attendee", &SearchCalendarRequest::attendee)
                            .optional("time_of_day", &SearchCalendarRequest::time_of_day)
                            .optional("limit", &SearchCalendarRequest::limit)
                            .optional("offset", &SearchCalendarRequest::offset)
                            .accept_array();
  return t;
}

// The id comes from the event_id of a search_calendar row, and get_event_details hands it
// unchanged to the calendar API.
const Record<GetEventDetailsRequest>& GetEventDetailsRequest::json_table() {
  static const auto t =
      Record<GetEventDetailsRequest>("GetEventDetailsRequest").required("event_id", &GetEventDetailsRequest::event_id)
                            .accept_array();
  return t;
}

const Record<ListMeetingTranscriptsRequest>& ListMeetingTranscriptsRequest::json_table() {
  static const auto t = Record<ListMeetingTranscriptsRequest>("ListMeetingTranscriptsRequest")
                            .required("event_id", &ListMeetingTranscriptsRequest::event_id)
                            .accept_array();
  return t;
}

// The three narrowing keys go through defaulted, as in the transcript search table below, while
// the other tables use optional for their std::optional members. Keep that difference in mind when
// copying a key from one table to another.
const Record<GetMeetingTranscriptSegmentRequest>& GetMeetingTranscriptSegmentRequest::json_table() {
  static const auto t = Record<GetMeetingTranscriptSegmentRequest>("GetMeetingTranscriptSegmentRequest")
                            .required("event_id", &GetMeetingTranscriptSegmentRequest::event_id)
                            .defaulted("transcript_id", &GetMeetingTranscriptSegmentRequest::transcript_id)
                            .defaulted("start_minute", &GetMeetingTranscriptSegmentRequest::start_minute)
                            .defaulted("end_minute", &GetMeetingTranscriptSegmentRequest::end_minute)
                            .accept_array();
  return t;
}

// Needs the text as well as the meeting, unlike the segment request, where the event id alone is a
// complete call.
const Record<SearchMeetingTranscriptRequest>& SearchMeetingTranscriptRequest::json_table() {
  static const auto t = Record<SearchMeetingTranscriptRequest>("SearchMeetingTranscriptRequest")
                            .required("event_id", &SearchMeetingTranscriptRequest::event_id)
                            .required("query", &SearchMeetingTranscriptRequest::query)
                            .defaulted("transcript_id", &SearchMeetingTranscriptRequest::transcript_id)
                            .accept_array();
  return t;
}

// Nothing is required, in keeping with the tool's promise to return recent emails when no filter
// is given. Making a key required would break that empty call.
const Record<SearchEmailsRequest>& SearchEmailsRequest::json_table() {
  static const auto t = Record<SearchEmailsRequest>("SearchEmailsRequest")
                            .optional("query", &SearchEmailsRequest::query)
                            .optional("folder", &SearchEmailsRequest::folder)
                            .optional("start_date", &SearchEmailsRequest::start_date)
                            .optional("end_date", &SearchEmailsRequest::end_date)
                            .optional("sender", &SearchEmailsRequest::sender)
                            .optional("limit", &SearchEmailsRequest::limit)
                            .accept_array();
  return t;
}

// The key holds a list, since one call can ask for several emails at once.
const Record<GetEmailContentRequest>& GetEmailContentRequest::json_table() {
  static const auto t =
      Record<GetEmailContentRequest>("GetEmailContentRequest").required("email_ids", &GetEmailContentRequest::email_ids)
                            .accept_array();
  return t;
}

// Channel, team and chat_id are independent here: the table sets no rule between them, so a
// handler has to expect them in any combination.
const Record<SearchMessagesRequest>& SearchMessagesRequest::json_table() {
  static const auto t = Record<SearchMessagesRequest>("SearchMessagesRequest")
                            .optional("query", &SearchMessagesRequest::query)
                            .optional("channel", &SearchMessagesRequest::channel)
                            .optional("team", &SearchMessagesRequest::team)
                            .optional("chat_id", &SearchMessagesRequest::chat_id)
                            .optional("limit", &SearchMessagesRequest::limit)
                            .accept_array();
  return t;
}

// Because the member is optional, a handler can tell a context count that was not given from an
// explicit 0.
const Record<GetMessageContentRequest>& GetMessageContentRequest::json_table() {
  static const auto t = Record<GetMessageContentRequest>("GetMessageContentRequest")
                            .required("message_id", &GetMessageContentRequest::message_id)
                            .optional("context_messages", &GetMessageContentRequest::context_messages)
                            .accept_array();
  return t;
}

// With no required key, a call may filter by notebook or section alone, without any search text.
const Record<SearchNotesRequest>& SearchNotesRequest::json_table() {
  static const auto t = Record<SearchNotesRequest>("SearchNotesRequest")
                            .optional("query", &SearchNotesRequest::query)
                            .optional("notebook", &SearchNotesRequest::notebook)
                            .optional("section", &SearchNotesRequest::section)
                            .optional("limit", &SearchNotesRequest::limit)
                            .accept_array();
  return t;
}

const Record<GetNoteContentRequest>& GetNoteContentRequest::json_table() {
  static const auto t =
      Record<GetNoteContentRequest>("GetNoteContentRequest").required("page_id", &GetNoteContentRequest::page_id)
                            .accept_array();
  return t;
}

// The schema offers the model only "integration", so the alias is for callers that send the other
// key. It must not be dropped merely because the schema does not list it.
const Record<SyncIntegrationRequest>& SyncIntegrationRequest::json_table() {
  static const auto t = Record<SyncIntegrationRequest>("SyncIntegrationRequest")
                            .required("integration", &SyncIntegrationRequest::integration, {.alias = "source"})
                            .accept_array();
  return t;
}

// Schema tables: the descriptions the model reads.

const schema::Fields<GetUserProfileRequest>& schema_table(core::json::Tag<GetUserProfileRequest>) {
  // The parameter is unnamed because only its type matters: Tag<GetUserProfileRequest> selects
  // this overload, and argument-dependent lookup finds it in the namespace of the request type.
  // The overload for a new request therefore belongs in the same namespace as its struct.
  static const auto f = schema::Fields<GetUserProfileRequest>()
                            .field("user_id", &GetUserProfileRequest::user_id, "User ID or email")
                            .field("include_manager", &GetUserProfileRequest::include_manager, "Include manager info")
                            .field("include_direct_reports", &GetUserProfileRequest::include_direct_reports,
                                   "Include direct reports");
  return f;
}

// The default of 10 is only text for the model. Changing the number here does not change how many
// people come back.
const schema::Fields<SearchPeopleRequest>& schema_table(core::json::Tag<SearchPeopleRequest>) {
  static const auto f = schema::Fields<SearchPeopleRequest>()
                            .field("query", &SearchPeopleRequest::query, "Search by name, title, or department")
                            .field("limit", &SearchPeopleRequest::limit, "Max results (default: 10)");
  return f;
}

// These texts describe run_search and have to change with it: 50 and 20 are its kMaxLimit and
// kDefaultLimit, and offset is used only in its query branch. The hours for time_of_day exclude
// the upper one, so 'morning' (6-12) keeps start hours 6 to 11, and an event at 12:15 counts as
// afternoon.
const schema::Fields<SearchCalendarRequest>& schema_table(core::json::Tag<SearchCalendarRequest>) {
  static const auto f =
      schema::Fields<SearchCalendarRequest>()
          .field("query", &SearchCalendarRequest::query,
                 "Free-text search across event subject, body, attendees and organizer. When set, results are "
                 "ranked by relevance across the entire calendar; date filters become a narrowing filter.")
          .field("start_date", &SearchCalendarRequest::start_date,
                 "Start date (YYYY-MM-DD). Use 'NOW' for from-today; when 'NOW' is used without end_date, the "
                 "window is capped at 90 days.")
          .field("end_date", &SearchCalendarRequest::end_date,
                 "End date (YYYY-MM-DD). Optional. Without a query, the date range is fetched directly from the "
                 "calendar; with a query, it narrows the relevance-ranked results.")
          .field("attendee", &SearchCalendarRequest::attendee,
                 "Filter by attendee email or display name (substring match).")
          .field("time_of_day", &SearchCalendarRequest::time_of_day,
                 "Filter by time of day: 'morning' (6-12), 'afternoon' (12-18), 'evening' (18-22).")
          .field("limit", &SearchCalendarRequest::limit, "Max results (1-50, default 20).")
          .field("offset", &SearchCalendarRequest::offset,
                 "Offset for pagination when `has_more=true` in a prior response. Only applies when `query` is set "
                 "(Search API). Ignored otherwise.");
  return f;
}

// Naming the source tool tells the model where to get the id: search_calendar puts it in each row
// as event_id.
const schema::Fields<GetEventDetailsRequest>& schema_table(core::json::Tag<GetEventDetailsRequest>) {
  static const auto f = schema::Fields<GetEventDetailsRequest>().field(
      "event_id", &GetEventDetailsRequest::event_id, "Microsoft Graph event id (string) returned by search_calendar");
  return f;
}

// Shared by the three transcript schemas, so that they describe the event id in the same words. A
// constexpr pointer at namespace scope has internal linkage, which keeps the name private to this
// source file.
constexpr const char* kEventId = "Microsoft Graph event id returned by search_calendar / get_event_details";
// Used by the segment and search schemas, the two tools that take an id handed out by the listing
// tool.
constexpr const char* kTranscriptId =
    "Optional transcript id from list_meeting_transcripts. If omitted, the most recent transcript is used.";

// Has no transcript_id field, as this is the call that supplies those ids; a model starts here and
// passes one on.
const schema::Fields<ListMeetingTranscriptsRequest>& schema_table(core::json::Tag<ListMeetingTranscriptsRequest>) {
  static const auto f =
      schema::Fields<ListMeetingTranscriptsRequest>().field("event_id", &ListMeetingTranscriptsRequest::event_id, kEventId);
  return f;
}

// Both bounds count from the start of the meeting, not from the clock: for a meeting begun at
// 10:00, minutes 15 to 30 cover 10:15 to 10:30. Either may be left out, and the tool's own
// description tells what a call without a range returns.
const schema::Fields<GetMeetingTranscriptSegmentRequest>& schema_table(
    core::json::Tag<GetMeetingTranscriptSegmentRequest>) {
  static const auto f =
      schema::Fields<GetMeetingTranscriptSegmentRequest>()
          .field("event_id", &GetMeetingTranscriptSegmentRequest::event_id, kEventId)
          .field("transcript_id", &GetMeetingTranscriptSegmentRequest::transcript_id, kTranscriptId)
          .field("start_minute", &GetMeetingTranscriptSegmentRequest::start_minute,
                 "Optional start of the time window in minutes from meeting start.")
          .field("end_minute", &GetMeetingTranscriptSegmentRequest::end_minute,
                 "Optional end of the time window in minutes from meeting start.");
  return f;
}

// The text promises a plain substring match, not the relevance ranking of search_calendar, so one
// distinctive word will match more turns than a whole sentence.
const schema::Fields<SearchMeetingTranscriptRequest>& schema_table(core::json::Tag<SearchMeetingTranscriptRequest>) {
  static const auto f = schema::Fields<SearchMeetingTranscriptRequest>()
                            .field("event_id", &SearchMeetingTranscriptRequest::event_id, kEventId)
                            .field("query", &SearchMeetingTranscriptRequest::query,
                                   "Substring (case-insensitive) to search across speaker turns")
                            .field("transcript_id", &SearchMeetingTranscriptRequest::transcript_id, kTranscriptId);
  return f;
}

// By this wording the start date is included and the end date is not. To cover 5 March 2027 alone,
// a model has to send 2027-03-05 and 2027-03-06.
const schema::Fields<SearchEmailsRequest>& schema_table(core::json::Tag<SearchEmailsRequest>) {
  static const auto f =
      schema::Fields<SearchEmailsRequest>()
          .field("query", &SearchEmailsRequest::query, "Search query (empty for recent)")
          .field("folder", &SearchEmailsRequest::folder, "Filter by folder")
          .field("start_date", &SearchEmailsRequest::start_date,
                 "Filter emails received on or after this date. Format: YYYY-MM-DD")
          .field("end_date", &SearchEmailsRequest::end_date, "Filter emails received before this date. Format: YYYY-MM-DD")
          .field("sender", &SearchEmailsRequest::sender, "Filter by sender name or email address (partial match)")
          .field("limit", &SearchEmailsRequest::limit, "Max results (default: 20)");
  return f;
}

// Tells the model about the cap of five; the member is a plain vector and sets no limit of its
// own.
const schema::Fields<GetEmailContentRequest>& schema_table(core::json::Tag<GetEmailContentRequest>) {
  static const auto f =
      schema::Fields<GetEmailContentRequest>().field("email_ids", &GetEmailContentRequest::email_ids, "Email IDs (max 5)");
  return f;
}

// The filters differ in kind: channel and team take names, while chat_id takes an id, so its text
// says that the id is to be found in the context.
const schema::Fields<SearchMessagesRequest>& schema_table(core::json::Tag<SearchMessagesRequest>) {
  static const auto f =
      schema::Fields<SearchMessagesRequest>()
          .field("query", &SearchMessagesRequest::query, "Search query")
          .field("channel", &SearchMessagesRequest::channel, "Filter by channel name")
          .field("team", &SearchMessagesRequest::team, "Filter by team name")
          .field("chat_id", &SearchMessagesRequest::chat_id,
                 "Filter by chat ID (from context) to search only within that chat")
          .field("limit", &SearchMessagesRequest::limit, "Max results (default: 20)");
  return f;
}

// The 5 is announced but not set here. The handler has to use the same number when the key is left
// out, or the text stops being true.
const schema::Fields<GetMessageContentRequest>& schema_table(core::json::Tag<GetMessageContentRequest>) {
  static const auto f = schema::Fields<GetMessageContentRequest>()
                            .field("message_id", &GetMessageContentRequest::message_id, "Message ID")
                            .field("context_messages", &GetMessageContentRequest::context_messages,
                                   "Number of context messages before/after (default: 5)");
  return f;
}

// Notebook and section are described as names, so a model can pass on what a user says without
// first looking up an id.
const schema::Fields<SearchNotesRequest>& schema_table(core::json::Tag<SearchNotesRequest>) {
  static const auto f = schema::Fields<SearchNotesRequest>()
                            .field("query", &SearchNotesRequest::query, "Search query")
                            .field("notebook", &SearchNotesRequest::notebook, "Filter by notebook name")
                            .field("section", &SearchNotesRequest::section, "Filter by section name")
                            .field("limit", &SearchNotesRequest::limit, "Max results (default: 20)");
  return f;
}

// The field text is bare; that the id belongs to a OneNote page is said only in the tool's
// description in integrations_tool_definitions.
const schema::Fields<GetNoteContentRequest>& schema_table(core::json::Tag<GetNoteContentRequest>) {
  static const auto f = schema::Fields<GetNoteContentRequest>().field("page_id", &GetNoteContentRequest::page_id, "Page ID");
  return f;
}

// The member is a plain string, so the valid values exist here only as prose, repeated in the
// sync_integration description below. A new value has to be added to both texts.
const schema::Fields<SyncIntegrationRequest>& schema_table(core::json::Tag<SyncIntegrationRequest>) {
  static const auto f = schema::Fields<SyncIntegrationRequest>().field(
      "integration", &SyncIntegrationRequest::integration,
      "Integration to synchronize: 'email', 'teams', 'onenote', 'onedrive', 'files'. Calendar is NOT a valid value — "
      "it reads from Microsoft Graph in real time and does not require syncing.");
  return f;
}

namespace {

// The schema follows from the request type, so only the name and the description are written by
// hand. The strings are taken by value and moved on, which builds each from its literal once
// without a further copy.
template <class Request>
mcp::McpToolInfo integration_definition(std::string name, std::string description) {
  return mcp::McpToolInfo{std::move(name), std::nullopt, std::move(description), schema::schema_of<Request>()};
}

// The counterpart for tools that have no request record. It still supplies a schema, so a
// definition built either way carries one. The header declares no_arguments_schema, which is why
// it can be called above its definition.
mcp::McpToolInfo bare(std::string name, std::string description) {
  return mcp::McpToolInfo{std::move(name), std::nullopt, std::move(description), no_arguments_schema()};
}

}  // namespace

// nlohmann turns a braced list of pairs that each begin with a string into an object, here
// {"type":"object","properties":{}}. The inner object is requested explicitly so that properties
// is an empty object, not an array or null.
nlohmann::json no_arguments_schema() { return {{"type", "object"}, {"properties", nlohmann::json::object()}}; }

// The first three tools concern the current user and need no arguments; the other two have to be
// told whom to look for. search_people yields the ids that get_user_profile takes, so its
// description sends the model there next.
const std::vector<mcp::McpToolInfo>& orgnav_tool_definitions() {
  static const std::vector<mcp::McpToolInfo> tools = {
      bare("get_my_profile", "Get the current user's profile: name, email, job title, department, office, phone"),
      bare("get_my_manager", "Get the current user's direct manager profile"),
      bare("get_my_direct_reports", "Get list of people who report directly to the current user"),
      integration_definition<GetUserProfileRequest>(
          "get_user_profile",
          "Get complete profile of a user by ID or email. Returns: name, email, job_title, department, "
          "office_location, phone. Optionally includes manager and direct_reports."),
      integration_definition<SearchPeopleRequest>(
          "search_people",
          "Search people by name, title or department. Returns list of matches with: id, name, email, job_title, "
          "department, office_location. Use the returned ID with get_user_profile for full details."),
  };
  return tools;
}

// The descriptions also guide the order of calls: the search tools yield ids that the get tools
// take, and list_meeting_transcripts is to come before either transcript reader because a
// transcript can be huge. What search_calendar says about the 90-day cap, has_more, next_offset
// and hint has to match the keys that search_answer writes.
const std::vector<mcp::McpToolInfo>& integrations_tool_definitions() {
  static const std::vector<mcp::McpToolInfo> tools = {
      integration_definition<SearchCalendarRequest>(
          "search_calendar",
          "Search calendar events. With a text `query`, results are relevance-ranked across the entire calendar "
          "(Microsoft Search); `start_date`/`end_date` then narrow the results. Without a query, fetches the "
          "explicit date range, or today if none is given. Use `start_date='NOW'` for from-today (capped at 90 days "
          "unless `end_date` is set). The response includes `searched_window` (echoes the effective range and a "
          "`capped_to_90_days` flag), `has_more` and `total_estimated` (Search API only) plus a `next_offset` when "
          "more results exist; pass it back as `offset` to paginate. A `hint` field describes what to do next when "
          "results were truncated."),
      integration_definition<GetEventDetailsRequest>(
          "get_event_details", "Get full details of a calendar event: attendees, body, location, and meeting URL"),
      integration_definition<ListMeetingTranscriptsRequest>(
          "list_meeting_transcripts",
          "List transcripts available for a Teams online meeting (by calendar event id). Returns metadata only: "
          "duration, speakers, turn count, and a 3-turn preview. ALWAYS call this first before fetching transcript "
          "content — long meetings can have huge transcripts."),
      integration_definition<GetMeetingTranscriptSegmentRequest>(
          "get_meeting_transcript_segment",
          "Fetch a chronological slice of a Teams meeting transcript by minute range. With no range, returns the "
          "full transcript when short (<=30min) or the first 20 minutes when long (has_more=true). Use for 'show me "
          "the start/end/middle of the meeting' questions."),
      integration_definition<SearchMeetingTranscriptRequest>(
          "search_meeting_transcript",
          "Find speaker turns matching a keyword within a Teams meeting transcript. Returns matched cues with "
          "surrounding context. Use for 'what did they say about X' questions instead of pulling the whole "
          "transcript."),
      integration_definition<SearchEmailsRequest>(
          "search_emails",
          "Search emails by query, date range, and/or sender. Returns recent emails if no filters provided."),
      integration_definition<GetEmailContentRequest>("get_email_content",
                                                     "Get full content of specific emails by their numeric IDs"),
      integration_definition<SearchMessagesRequest>(
          "search_messages",
          "Search Teams messages by query across all chats and channels. Returns message previews with sender and "
          "timestamp."),
      integration_definition<GetMessageContentRequest>(
          "get_message_content", "Get a Teams message with its surrounding conversation context for full thread view"),
      integration_definition<SearchNotesRequest>(
          "search_notes", "Search OneNote pages by query. Supports filtering by notebook and section names."),
      integration_definition<GetNoteContentRequest>("get_note_content",
                                                    "Get full content of a specific OneNote page by its page ID"),
      integration_definition<SyncIntegrationRequest>(
          "sync_integration",
          "Synchronize an integration to fetch latest data. Valid values: 'email', 'teams', 'onenote', 'onedrive', "
          "'files'. Calendar is NOT supported — it reads from Microsoft Graph in real time, so calling this with "
          "'calendar' will return an error. Blocks until sync completes."),
  };
  return tools;
}

}  // namespace velmor::mcp_servers
