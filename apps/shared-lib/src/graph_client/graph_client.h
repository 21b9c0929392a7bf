#pragma once
// GraphClient: the one Microsoft Graph client of the program. Every request
// gets a fresh bearer token from the client's token provider; only answers
// from 200 to 299 are successes. Throttled answers (429, 503) are sent again
// after their Retry-After within the client's ThrottlePolicy; any other
// status is not retried (the error keeps the status and any Retry-After
// seconds as data for the caller). Paged reads stop at a next link they
// followed before.
// Requests go only to the service root the client was given (the sign-in
// settings' graph_base); links that Graph answers are followed only when
// they point back there.

#include "auth/token_manager.h"
#include "core/cancellation.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "core/json_record.h"
#include "core/replace_file.h"
#include "core/result.h"
#include "graph_api/calendar_event.h"
#include "graph_api/calendar_records.h"
#include "graph_client/drive_records.h"
#include "graph_client/graph_response.h"
#include "graph_client/graph_transport.h"
#include "graph_client/onenote_records.h"
#include "graph_client/people_records.h"
#include "graph_client/teams_records.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::graph_client {

inline constexpr std::string_view kLogModule = "graph_client";

// The `$select` of the event requests.
inline const std::string& EVENT_SELECT_FIELDS = graph_api::event_select_fields();

// The fields a search request asks for, in this order.
inline constexpr std::array<std::string_view, 16> kSearchEventFields = {
    "id",          "subject",         "bodyPreview",      "start",     "end",
    "location",    "isAllDay",        "isCancelled",      "isOnlineMeeting",
    "onlineMeetingUrl", "organizer",  "attendees",        "importance", "webLink",
    "seriesMasterId", "type"};

// A token provider over one fixed token: both operations answer it.
class StaticTokenProvider final : public auth::TokenProvider {
 public:
  explicit StaticTokenProvider(std::string token) : token_(std::move(token)) {}
  auth::TokenResult get_token() override { return token_; }
  auth::TokenResult force_refresh() override { return token_; }

 private:
  const std::string token_;
};

struct SearchEventsResult {
  std::vector<graph_api::CalendarEvent> events;
  // The sum of the containers' totals; none when no container has one.
  std::optional<std::uint32_t> total;
  bool more_results = false;
};

struct DriveDelta {
  std::vector<DriveItem> items;
  std::optional<std::string> delta_link;
};

inline constexpr std::string_view kDeltaExpired = "Delta link expired - need to resync";

struct HostedContent {
  std::string bytes;
  std::string content_type;
};

class GraphClient {
 public:
  // `graph_base` is the v1.0 service root without a trailing "/"
  // (auth::AuthSettings::graph_base). Retry pauses run on `clock`.
  static GraphClient with_token_provider(std::shared_ptr<auth::TokenProvider> provider, std::string graph_base,
                                         core::Clock& clock = core::system_clock());
  // Over one access token (a StaticTokenProvider).
  static GraphClient from_token(std::string access_token, std::string graph_base,
                                core::Clock& clock = core::system_clock());

  // Requests end early, as Cancelled, when `token` is cancelled.
  GraphClient& with_cancellation(core::CancellationToken token);
  // How long throttled requests may wait.
  GraphClient& with_throttle(ThrottlePolicy policy);

  const std::string& base() const { return transport_.base(); }

  // "Bearer <token>", or "Failed to get access token: {}".
  core::Result<std::string> bearer_header() const { return transport_.bearer_header(); }

  // One GET of `url` (a Graph URL, retried on transport failures only),
  // its body read as R.
  template <class R>
  core::Result<R> get_json(std::string_view url) const {
    return read_json<R>(json_read(std::string(url)));
  }

  // All pages.
  core::Result<std::vector<graph_api::Calendar>> list_calendars() const;
  core::Result<std::vector<graph_api::CalendarEvent>> get_calendar_view(
      std::string_view start, std::string_view end, const std::optional<std::string>& calendar_id) const;
  core::Result<graph_api::CalendarEvent> get_event(std::string_view event_id) const;
  // The first page of the event's attachments (not followed further).
  core::Result<std::vector<graph_api::EventAttachment>> list_event_attachments(std::string_view event_id) const;
  // `size` is kept within 1..500.
  core::Result<SearchEventsResult> search_events(std::string_view query, std::uint32_t from,
                                                 std::uint32_t size) const;

  // All pages.
  core::Result<std::vector<Notebook>> list_notebooks() const;
  core::Result<std::vector<Section>> list_notebook_sections(std::string_view notebook_id) const;
  core::Result<std::vector<Page>> list_section_pages(std::string_view section_id) const;
  // The section groups of a notebook, and the sections and groups inside a group.
  core::Result<std::vector<SectionGroup>> list_notebook_section_groups(std::string_view notebook_id) const;
  core::Result<std::vector<Section>> list_section_group_sections(std::string_view group_id) const;
  core::Result<std::vector<SectionGroup>> list_section_group_groups(std::string_view group_id) const;
  // The notebook's sections followed by those of its section groups at any
  // depth; any list that fails fails the whole.
  core::Result<std::vector<Section>> list_all_notebook_sections(std::string_view notebook_id) const;
  core::Result<std::string> get_page_content(std::string_view page_id) const;
  // One page's metadata, sent once.
  core::Result<Page> get_page(std::string_view page_id) const;

  // `url` must be a Graph URL (check_graph_link).
  core::Result<HostedContent> download_hosted_content(std::string_view url) const;
  core::Result<std::string> download_drive_item(std::string_view item_id) const;

  // The drive's changes since `delta_link` (all items without one), every
  // page read; a 410 answers kDeltaExpired, of kind Expired with the status.
  core::Result<DriveDelta> get_drive_delta(const std::optional<std::string>& delta_link) const;
  // One drive item's id, name, folder and file facets, size, web address,
  // modification time and parent reference.
  core::Result<DriveItem> get_drive_item(std::string_view item_id) const;
  // A folder's children, every page (200 a page); the drive root without an id.
  core::Result<std::vector<DriveItem>> list_drive_children(const std::optional<std::string>& parent_id) const;
  // The large thumbnail's bytes, its redirect followed without the token.
  core::Result<std::string> download_thumbnail(std::string_view item_id) const;

  // One meeting transcript as WebVTT text (sent once).
  core::Result<std::string> get_transcript_content(std::string_view meeting_id,
                                                   std::string_view transcript_id) const;

  // The people directory. Lists are one page; the manager reads answer none
  // on 404. The direct reads are sent once.
  core::Result<std::vector<GraphPerson>> search_people(std::string_view query, std::int32_t top) const;
  core::Result<GraphUser> get_me() const;
  core::Result<std::optional<GraphUser>> get_manager() const;
  core::Result<std::vector<GraphUser>> get_direct_reports() const;
  core::Result<GraphUser> get_user(std::string_view user_id) const;
  core::Result<std::optional<GraphUser>> get_user_manager(std::string_view user_id) const;
  core::Result<std::vector<GraphUser>> get_user_direct_reports(std::string_view user_id) const;

  // Teams. Message pages are the first page only; teams and channels are
  // read in full. A history cut-off asks for the messages modified after it,
  // newest first.
  core::Result<std::vector<Chat>> fetch_user_chats(std::uint32_t limit) const;
  core::Result<std::vector<ChatMember>> list_chat_members(std::string_view chat_id) const;
  core::Result<GraphResponse<TeamsMessage>> fetch_chat_messages(std::string_view chat_id, std::uint32_t limit,
                                                                std::optional<core::Instant> cutoff) const;
  core::Result<std::vector<Team>> list_joined_teams() const;
  core::Result<std::vector<Channel>> list_team_channels(std::string_view team_id) const;
  core::Result<GraphResponse<TeamsMessage>> fetch_channel_messages(std::string_view team_id,
                                                                   std::string_view channel_id,
                                                                   std::uint32_t limit) const;
  // Every chat of the user, every page.
  core::Result<std::vector<Chat>> list_chats() const;
  // The ids of every message of a chat that is not deleted, every page; a
  // failing page fails all.
  core::Result<std::vector<std::string>> list_all_chat_message_ids(std::string_view chat_id,
                                                                   std::uint32_t page_size) const;
  // The user's profile photo; none when Graph has none (404).
  core::Result<std::optional<HostedContent>> get_user_photo(std::string_view user_id) const;

 private:
  GraphClient(std::shared_ptr<auth::TokenProvider> provider, std::string graph_base, core::Clock& clock);

  // A JSON GET as the plain reads send it: sent again on transport
  // failures, a 403 naming the permission the sign-in leaves out.
  static GraphCall json_read(std::string url);
  // The call's body (a DEBUG line names the request first).
  core::Result<std::string> read_body(const GraphCall& call) const;
  template <class R>
  core::Result<R> read_json(const GraphCall& call) const {
    VELMOR_ASSIGN_OR_RETURN(std::string body, read_body(call));
    return core::json::from_text<R>(body).context("Failed to parse Graph API response");
  }
  // One GET of a user record; none on 404 when `none_on_404`. `error_log`
  // (empty: nothing) is logged before an error status.
  core::Result<std::optional<GraphUser>> get_user_record(std::string url, bool none_on_404, std::string error_log,
                                                         std::string_view parse_error) const;

  // `request` names the read in the error of a next link that loops.
  // Every page from `first` on, each sent as `first` is.
  template <class T, class OnNextPage = void (*)(std::size_t)>
  core::Result<std::vector<T>> get_all_pages(std::string_view request, GraphCall first,
                                             OnNextPage on_next_page = [](std::size_t) {}) const {
    std::vector<T> items;
    PageGuard guard{std::string(request)};
    guard.start(first.url);
    for (;;) {
      VELMOR_ASSIGN_OR_RETURN(GraphResponse<T> page, read_json<GraphResponse<T>>(first));
      for (auto& item : page.value) items.push_back(std::move(item));
      if (!page.next_link) return items;
      VELMOR_TRY(guard.next(*page.next_link));
      on_next_page(items.size());
      first.url = std::move(*page.next_link);
    }
  }
  template <class T, class OnNextPage = void (*)(std::size_t)>
  core::Result<std::vector<T>> get_all_pages(std::string_view request, std::string first_url,
                                             OnNextPage on_next_page = [](std::size_t) {}) const {
    return get_all_pages<T>(request, json_read(std::move(first_url)), std::move(on_next_page));
  }

  GraphTransport transport_;
};

// Downloads the content of drive item `item_id` to `target`, in a folder
// that exists. It is written aside (partial_download_path) and renamed, so a
// reader never sees half a file. Answers the bytes written. A failed
// download is the client's error; a failed write carries the
// core::ReplaceStep that failed as its payload.
core::Result<std::uint64_t> save_drive_item(const GraphClient& client, std::string_view item_id,
                                            const std::filesystem::path& target);
// Where save_drive_item writes `target` before the rename: ".<name>.part" beside it.
std::filesystem::path partial_download_path(const std::filesystem::path& target);

// The OneDrive item attached to a chat message, written to the folder
// onedrive_temp of `data_dir` as "ctx_{id}_{name}" (id and name with the
// characters / \ : * ? " < > | and control characters replaced by "_").
// Answers the file's path. Its errors are plain texts for the chat.
core::Result<std::string> download_drive_item_to_temp(auth::TokenProvider& tokens, std::string graph_base,
                                                      std::string_view item_id, std::string_view file_name,
                                                      const std::filesystem::path& data_dir);

}  // namespace velmor::graph_client
