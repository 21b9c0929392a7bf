#pragma once
// The handlers of the integration tools. Each answers one JSON text and
// never fails outward.

#include "core/cancellation.h"
#include "core/result.h"
#include "mcp_servers/internal/integration_records.h"
#include "mcp_servers/internal/integrations/integrations_server.h"

#include <nlohmann/json.hpp>

#include <string>

namespace velmor::graph_client {
class GraphClient;
}
namespace velmor::search {
struct OneNoteHit;
struct TeamsMessageHit;
}

namespace velmor::mcp_servers::integrations {

inline constexpr std::string_view kCalendarModule = "mcp::calendar";
inline constexpr std::string_view kMeetingsModule = "mcp::meetings";

using Cancel = core::CancellationToken;

std::string search_calendar(const IntegrationsServer& s, const SearchCalendarRequest& r, const Cancel& c);
std::string get_event_details(const IntegrationsServer& s, const GetEventDetailsRequest& r, const Cancel& c);

std::string list_meeting_transcripts(const IntegrationsServer& s, const ListMeetingTranscriptsRequest& r,
                                     const Cancel& c);
std::string get_meeting_transcript_segment(const IntegrationsServer& s, const GetMeetingTranscriptSegmentRequest& r,
                                           const Cancel& c);
std::string search_meeting_transcript(const IntegrationsServer& s, const SearchMeetingTranscriptRequest& r,
                                      const Cancel& c);

std::string search_emails(const IntegrationsServer& s, const SearchEmailsRequest& r);
std::string get_email_content(const IntegrationsServer& s, const GetEmailContentRequest& r);

std::string search_messages(const IntegrationsServer& s, const SearchMessagesRequest& r);
std::string get_message_content(const IntegrationsServer& s, const GetMessageContentRequest& r);
// One row of search_messages; the link opens the conversation in the Teams web client.
nlohmann::json teams_message_row(const search::TeamsMessageHit& hit, std::string_view teams_web_base);

std::string search_notes(const IntegrationsServer& s, const SearchNotesRequest& r);
std::string get_note_content(const IntegrationsServer& s, const GetNoteContentRequest& r);
// The hits search_notes keeps, in order: the notebook and section filters,
// then the limit (20 by default, at most 50, none when negative).
std::vector<search::OneNoteHit> select_note_hits(std::vector<search::OneNoteHit> hits, const SearchNotesRequest& r);

std::string sync_integration(const IntegrationsServer& s, const SyncIntegrationRequest& r);

// A JSON value's result text: two-space indentation, "{}" when it cannot be written.
std::string result_text(const nlohmann::json& value);

// A record written directly, "{}" when it cannot be written.
template <class T>
std::string record_text(const T& record) {
  try {
    return core::json::to_text(record, 2);
  } catch (...) {
    return "{}";
  }
}

nlohmann::json text_or_null(const std::optional<std::string>& text);

// Graph's date-time in local time, "%Y-%m-%dT%H:%M:%S%:z".
std::string local_rfc3339(std::string_view text);

// A client over a fresh access token ("{prefix} require a token manager").
core::Result<graph_client::GraphClient> token_client(const IntegrationsServer& s, std::string_view tools,
                                                     const Cancel& cancel);

}  // namespace velmor::mcp_servers::integrations
