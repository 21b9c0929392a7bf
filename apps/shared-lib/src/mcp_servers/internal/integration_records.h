/*
 * Declares the structs that hold a tool call's arguments and the functions that list the tools. In
 * the structs a plain member is an argument the call must carry and a std::optional one may be
 * left out, so a handler can tell a missing value from an empty or zero one. The json_table beside
 * the members maps JSON keys to them; a new member stays unread until it is added there, and
 * unknown to the model until the schema table has it too.
 */
#pragma once
// The argument records and offered definitions of the people-directory and
// integration tools. Their handlers live with the Microsoft 365 services;
// until a server has them, these definitions are not offered.

#include "core/json_record.h"
#include "mcp/mcp_manager.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmor::mcp_servers {

struct GetUserProfileRequest {
  std::string user_id;
  std::optional<bool> include_manager;
  std::optional<bool> include_direct_reports;
  static const core::json::Record<GetUserProfileRequest>& json_table();
};

struct SearchPeopleRequest {
  std::string query;
  std::optional<std::int32_t> limit;
  static const core::json::Record<SearchPeopleRequest>& json_table();
};

struct SearchCalendarRequest {
  // Blank text counts as no query: run_search trims it before choosing between a search and a
  // plain date listing.
  std::optional<std::string> query;
  // One of the two dates is enough for run_search to resolve a window; with neither, and no query,
  // it takes today.
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  std::optional<std::string> attendee;
  // Compared in lower case. A word other than morning, afternoon or evening does not restrict the
  // hour.
  std::optional<std::string> time_of_day;
  std::optional<std::int32_t> limit;
  // Has an effect only together with a query, since a date listing is not paged.
  std::optional<std::int32_t> offset;
  static const core::json::Record<SearchCalendarRequest>& json_table();
};

struct GetEventDetailsRequest {
  std::string event_id;
  static const core::json::Record<GetEventDetailsRequest>& json_table();
};

struct ListMeetingTranscriptsRequest {
  std::string event_id;
  static const core::json::Record<ListMeetingTranscriptsRequest>& json_table();
};

struct GetMeetingTranscriptSegmentRequest {
  std::string event_id;
  // Empty selects the most recent transcript, as the schema text tells the model.
  std::optional<std::string> transcript_id;
  // Minutes from the start of the meeting; being unsigned, they cannot point to a time before it.
  std::optional<std::uint32_t> start_minute;
  std::optional<std::uint32_t> end_minute;
  static const core::json::Record<GetMeetingTranscriptSegmentRequest>& json_table();
};

struct SearchMeetingTranscriptRequest {
  std::string event_id;
  std::string query;
  std::optional<std::string> transcript_id;
  static const core::json::Record<SearchMeetingTranscriptRequest>& json_table();
};

struct SearchEmailsRequest {
  std::optional<std::string> query;
  std::optional<std::string> folder;
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  std::optional<std::string> sender;
  std::optional<std::int32_t> limit;
  static const core::json::Record<SearchEmailsRequest>& json_table();
};

struct GetEmailContentRequest {
  std::vector<std::string> email_ids;
  static const core::json::Record<GetEmailContentRequest>& json_table();
};

struct SearchMessagesRequest {
  std::optional<std::string> query;
  std::optional<std::string> channel;
  std::optional<std::string> team;
  std::optional<std::string> chat_id;
  std::optional<std::int32_t> limit;
  static const core::json::Record<SearchMessagesRequest>& json_table();
};

struct GetMessageContentRequest {
  std::string message_id;
  std::optional<std::int32_t> context_messages;
  static const core::json::Record<GetMessageContentRequest>& json_table();
};

struct SearchNotesRequest {
  std::optional<std::string> query;
  std::optional<std::string> notebook;
  std::optional<std::string> section;
  std::optional<std::int32_t> limit;
  static const core::json::Record<SearchNotesRequest>& json_table();
};

struct GetNoteContentRequest {
  std::string page_id;
  static const core::json::Record<GetNoteContentRequest>& json_table();
};

struct SyncIntegrationRequest {
  std::string integration;  // also read from "source"
  static const core::json::Record<SyncIntegrationRequest>& json_table();
};

// The five people-directory definitions, in build order.
const std::vector<mcp::McpToolInfo>& orgnav_tool_definitions();
// The twelve integration definitions, in build order.
const std::vector<mcp::McpToolInfo>& integrations_tool_definitions();

// The schema of a tool that takes no arguments.
nlohmann::json no_arguments_schema();

}  // namespace velmor::mcp_servers
