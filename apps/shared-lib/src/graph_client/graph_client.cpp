/*
 * Implements the Graph calls for calendars, events, OneNote, drive files, people and transcripts
 * on top of one shared transport_. A typical method checks and encodes ids into a URL, sends it as
 * a GraphCall or hands it to get_all_pages, and parses the answer through the json_table() of the
 * result type. Failures travel back as core::Result: the VELMOR macros leave the method at the
 * first error, so partly gathered lists are dropped. The free functions at the end of the drive
 * part build on the client to store a file on disk by way of a temporary name.
 */
#include "graph_client/graph_client.h"

#include "core/encoding.h"
#include "core/paths.h"
#include "core/text.h"
#include "graph_api/graph_id.h"
#include "graph_api/search_records.h"
#include "graph_client/graph_url.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <set>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <system_error>

namespace velmor::graph_client {

namespace {

// The calendar reads ask for times in UTC.
const std::pair<std::string, std::string> kUtcTimes{"Prefer", "outlook.timezone=\"UTC\""};

}  // namespace

// Both factories end here. The time limits belong to the transport, so small JSON reads and whole
// file downloads made through this client share them.
GraphClient::GraphClient(std::shared_ptr<auth::TokenProvider> provider, std::string graph_base, core::Clock& clock)
    : transport_(std::move(provider), std::move(graph_base), clock,
                 {.connect_timeout = std::chrono::seconds(10), .timeout = std::chrono::seconds(30)}, kLogModule) {}

GraphClient GraphClient::with_token_provider(std::shared_ptr<auth::TokenProvider> provider, std::string graph_base,
                                             core::Clock& clock) {
  return GraphClient(std::move(provider), std::move(graph_base), clock);
}

// Wraps the fixed token in a provider, so the rest of the client knows only one way to obtain a
// token.
GraphClient GraphClient::from_token(std::string access_token, std::string graph_base, core::Clock& clock) {
  return GraphClient(std::make_shared<StaticTokenProvider>(std::move(access_token)), std::move(graph_base), clock);
}

// Changes this client in place and returns it for chaining. The result is a reference, so when
// called on a temporary client it must be copied, not kept by reference.
GraphClient& GraphClient::with_cancellation(core::CancellationToken token) {
  transport_.set_cancellation(std::move(token));
  return *this;
}

GraphClient& GraphClient::with_throttle(ThrottlePolicy policy) {
  transport_.set_throttle(std::move(policy));
  return *this;
}

// Settings for a plain JSON read: a retry on transport failure is allowed, which suits a read
// because repeating it changes nothing on the server.
GraphCall GraphClient::json_read(std::string url) {
  return GraphCall{.url = std::move(url), .transport_retry = true, .permission_hint = true};
}

// Returns the body unparsed. The URL goes through url_for_display before it is logged.
core::Result<std::string> GraphClient::read_body(const GraphCall& call) const {
  logger::debug(kLogModule, fmt::format("Making request to: {}", core::url_for_display(call.url)));
  VELMOR_ASSIGN_OR_RETURN(core::HttpResponse response, transport_.request(call));
  return std::move(response.body);
}

// Reads page after page through get_all_pages; an error on a later page fails the call, so a short
// list is never returned as if it were complete.
core::Result<std::vector<graph_api::Calendar>> GraphClient::list_calendars() const {
  logger::info(kLogModule, "Fetching user's calendars");
  VELMOR_ASSIGN_OR_RETURN(auto calendars,
                          get_all_pages<graph_api::Calendar>("calendar list", base() + "/me/calendars", [](std::size_t) {
                            logger::debug(kLogModule, "Fetching next page of calendars...");
                          }));
  logger::info(kLogModule, fmt::format("Found {} calendars total", calendars.size()));
  return calendars;
}

// Without a calendar_id the user's default view is read; with one, the path is rebuilt under that
// calendar and the query is added afterwards, so both cases share it. $top=100 sets the page size,
// not a limit on the result: 250 events in the range would arrive in three pages and be returned
// as one list.
core::Result<std::vector<graph_api::CalendarEvent>> GraphClient::get_calendar_view(
    std::string_view start, std::string_view end, const std::optional<std::string>& calendar_id) const {
  logger::info(kLogModule, fmt::format("Fetching calendar view from {} to {} (calendar: {})", start, end,
                                       core::debug_optional(calendar_id)));
  std::string url = base() + "/me/calendarView";
  if (calendar_id) {
    // Assigns to the url declared above; an id that id_path refuses ends the call here, before any
    // request is sent.
    VELMOR_ASSIGN_OR_RETURN(url, id_path(base() + "/me/calendars", *calendar_id, "/calendarView"));
  }
  // The times are encoded because a bare "+" in a query, as in the offset "+02:00", may be read as
  // a space.
  url += fmt::format("?startDateTime={}&endDateTime={}&$top=100&$orderby=start/dateTime&$select={}",
                     core::percent_encode(start), core::percent_encode(end), EVENT_SELECT_FIELDS);

  VELMOR_ASSIGN_OR_RETURN(
      auto events, get_all_pages<graph_api::CalendarEvent>(
                       "calendar view", GraphCall{.url = std::move(url), .headers = {kUtcTimes}}, [](std::size_t total) {
                         logger::debug(kLogModule,
                                       fmt::format("Fetching next page of events... (total so far: {})", total));
                       }));
  logger::info(kLogModule, fmt::format("Found {} events in date range", events.size()));
  return events;
}

// The id is first rewritten by escape_graph_id, then checked and placed by id_path. The order
// matters: a "/" in the raw id would otherwise reach the path step as a separator. The log lines
// keep the id as the caller gave it.
core::Result<graph_api::CalendarEvent> GraphClient::get_event(std::string_view event_id) const {
  logger::info(kLogModule, fmt::format("Fetching event by id: {}", event_id));
  VELMOR_ASSIGN_OR_RETURN(std::string url,
                          id_path(base() + "/me/events", graph_api::escape_graph_id(event_id), ""));
  url += "?$select=" + EVENT_SELECT_FIELDS;
  VELMOR_ASSIGN_OR_RETURN(core::HttpResponse response,
                          transport_.request(GraphCall{.url = std::move(url),
                                                       .headers = {kUtcTimes},
                                                       .log_prefix = fmt::format("Graph API error fetching event {}",
                                                                                 event_id)}));
  return graph_api::read_calendar_event(response.body).context("Failed to parse event response");
}

// Makes a single request and returns the value array of that one answer. The id is prepared in the
// same way as in get_event.
core::Result<std::vector<graph_api::EventAttachment>> GraphClient::list_event_attachments(
    std::string_view event_id) const {
  logger::debug(kLogModule, fmt::format("Fetching attachments for event: {}", event_id));
  VELMOR_ASSIGN_OR_RETURN(std::string url,
                          id_path(base() + "/me/events", graph_api::escape_graph_id(event_id), "/attachments"));
  VELMOR_ASSIGN_OR_RETURN(auto page, transport_.request_json<GraphResponse<graph_api::EventAttachment>>(
                                         GraphCall{.url = std::move(url),
                                                   .log_prefix = "Graph API error fetching attachments"},
                                         "Failed to parse attachments response"));
  logger::debug(kLogModule, fmt::format("Retrieved {} attachments for event {}", page.value.size(), event_id));
  return std::move(page.value);
}

// Posts one search and flattens the nested answer into a single event list in the order received.
// Totals are added over all containers and more_results is set if one or more of them reports
// more. To read on, the caller asks again with a larger from.
core::Result<SearchEventsResult> GraphClient::search_events(std::string_view query, std::uint32_t from,
                                                            std::uint32_t size) const {
  logger::info(kLogModule, fmt::format("Searching events via Search API: {} (from={}, size={})", query, from, size));
  // Keeps the size within 1 to 500: 0 becomes 1, 25 stays 25 and 900 becomes 500. The log line
  // above shows the size as asked for, the request carries the clamped one.
  const std::uint32_t clamped = size == 0 ? 1 : std::min<std::uint32_t>(size, 500);
  // A plain nlohmann::json object keeps its members in sorted key order.
  nlohmann::json fields = nlohmann::json::array();
  for (std::string_view f : kSearchEventFields) fields.push_back(f);
  const nlohmann::json body = {
      {"requests",
       nlohmann::json::array({{{"entityTypes", {"event"}},
                               {"fields", fields},
                               {"from", from},
                               {"query", {{"queryString", std::string(query)}}},
                               {"size", clamped}}})}};

  VELMOR_ASSIGN_OR_RETURN(auto answer, transport_.request_json<graph_api::SearchQueryResponse>(
                                           GraphCall{.method = "POST",
                                                     .url = base() + "/search/query",
                                                     .headers = {{"Content-Type", "application/json"}, kUtcTimes},
                                                     .body = core::json::dump(body),
                                                     .send_context = "Failed to send search request to Graph API",
                                                     .log_prefix = "Graph Search API error"},
                                           "Failed to parse search response"));

  SearchEventsResult result;
  for (auto& item : answer.value) {
    for (auto& container : item.hits_containers) {
      // Done before the check for missing hits, so a container with only a total still counts.
      // Totals of 3 and 4 give 7; if no container has a total, the result stays empty instead of
      // becoming 0.
      if (container.total) result.total = result.total.value_or(0) + *container.total;
      if (container.more_results_available) result.more_results = true;
      if (!container.hits) continue;
      for (auto& hit : *container.hits) {
        // CalendarEvent takes its id from the resource, but a hit may carry it only as hitId. The
        // object check comes first because contains and key access are meant for objects, and an
        // id already present is kept.
        if (hit.hit_id && hit.resource.is_object() && !hit.resource.contains("id"))
          hit.resource["id"] = graph_api::escape_graph_id(*hit.hit_id);
        // Hits are converted one by one, so an unreadable one is logged and skipped while the
        // others are kept. The list can therefore be shorter than the number of hits received.
        auto event = core::json::from_value<graph_api::CalendarEvent>(hit.resource);
        if (!event.ok()) {
          logger::warn(kLogModule, fmt::format("Skipping unparseable search hit: {}", event.error().full_message()));
          continue;
        }
        result.events.push_back(std::move(event).value());
      }
    }
  }
  // Widened only for the log call; result.total itself is returned as summed.
  const std::optional<std::int64_t> total =
      result.total ? std::optional<std::int64_t>(*result.total) : std::nullopt;
  logger::info(kLogModule, fmt::format("Search API returned {} events (total={}, more={})", result.events.size(),
                                       core::debug_optional(total), result.more_results));
  return result;
}

// Follows all pages of the notebook list. The OneNote methods hand ids to id_path as given,
// without the escape_graph_id step of the event calls.
core::Result<std::vector<Notebook>> GraphClient::list_notebooks() const {
  logger::info(kLogModule, "Fetching user notebooks");
  VELMOR_ASSIGN_OR_RETURN(auto notebooks, get_all_pages<Notebook>("notebook list", base() + "/me/onenote/notebooks"));
  logger::info(kLogModule, fmt::format("Found {} notebooks", notebooks.size()));
  return notebooks;
}

// Gives only the sections directly in the notebook; those inside section groups come from
// list_all_notebook_sections.
core::Result<std::vector<Section>> GraphClient::list_notebook_sections(std::string_view notebook_id) const {
  logger::info(kLogModule, fmt::format("Fetching sections for notebook: {}", notebook_id));
  VELMOR_ASSIGN_OR_RETURN(std::string url, id_path(base() + "/me/onenote/notebooks", notebook_id, "/sections"));
  VELMOR_ASSIGN_OR_RETURN(auto sections, get_all_pages<Section>("section list", std::move(url)));
  logger::info(kLogModule, fmt::format("Found {} sections in notebook {}", sections.size(), notebook_id));
  return sections;
}

core::Result<std::vector<Page>> GraphClient::list_section_pages(std::string_view section_id) const {
  logger::info(kLogModule, fmt::format("Fetching pages for section: {}", section_id));
  VELMOR_ASSIGN_OR_RETURN(std::string url, id_path(base() + "/me/onenote/sections", section_id, "/pages"));
  VELMOR_ASSIGN_OR_RETURN(auto pages, get_all_pages<Page>("page list", std::move(url)));
  logger::info(kLogModule, fmt::format("Found {} pages in section {}", pages.size(), section_id));
  return pages;
}

// Returns the top level of groups only. Groups within these are reached through
// list_section_group_groups.
core::Result<std::vector<SectionGroup>> GraphClient::list_notebook_section_groups(std::string_view notebook_id) const {
  logger::info(kLogModule, fmt::format("Fetching section groups for notebook: {}", notebook_id));
  VELMOR_ASSIGN_OR_RETURN(std::string url, id_path(base() + "/me/onenote/notebooks", notebook_id, "/sectionGroups"));
  return get_all_pages<SectionGroup>("section group list", std::move(url));
}

core::Result<std::vector<Section>> GraphClient::list_section_group_sections(std::string_view group_id) const {
  logger::info(kLogModule, fmt::format("Fetching sections for section group: {}", group_id));
  VELMOR_ASSIGN_OR_RETURN(std::string url, id_path(base() + "/me/onenote/sectionGroups", group_id, "/sections"));
  return get_all_pages<Section>("section list", std::move(url));
}

// Goes one level down; list_all_notebook_sections calls it again for each group found to reach
// deeper ones.
core::Result<std::vector<SectionGroup>> GraphClient::list_section_group_groups(std::string_view group_id) const {
  logger::info(kLogModule, fmt::format("Fetching section groups for section group: {}", group_id));
  VELMOR_ASSIGN_OR_RETURN(std::string url, id_path(base() + "/me/onenote/sectionGroups", group_id, "/sectionGroups"));
  return get_all_pages<SectionGroup>("section group list", std::move(url));
}

// Starts with the notebook's direct sections, then walks the tree of groups with an explicit stack
// in place of recursion. Each group visited costs at least two requests, one for its sections and
// one for its subgroups. An error in one group fails the whole call, and the sections found so far
// are dropped.
core::Result<std::vector<Section>> GraphClient::list_all_notebook_sections(std::string_view notebook_id) const {
  VELMOR_ASSIGN_OR_RETURN(auto sections, list_notebook_sections(notebook_id));
  VELMOR_ASSIGN_OR_RETURN(auto groups, list_notebook_section_groups(notebook_id));
  // Groups nest; one seen before (or a chain past any real depth) is not read again.
  std::set<std::string> seen;
  while (!groups.empty()) {
    // Moved out before pop_back, since the slot is gone after it and the pushes below may
    // reallocate the vector.
    SectionGroup group = std::move(groups.back());
    groups.pop_back();
    // The insert comes first and marks the group, so a cycle such as A to B to A ends at the
    // second A. The first 1000 distinct ids are read; the 1001st raises the size past the limit,
    // and from then on the loop only empties the stack without sending requests.
    if (!seen.insert(group.id).second || seen.size() > 1000) continue;
    VELMOR_ASSIGN_OR_RETURN(auto inner, list_section_group_sections(group.id));
    for (auto& section : inner) sections.push_back(std::move(section));
    VELMOR_ASSIGN_OR_RETURN(auto deeper, list_section_group_groups(group.id));
    // Pushed at the back and so taken next: the walk goes deep first, and the result is not sorted
    // by level or name.
    for (auto& g : deeper) groups.push_back(std::move(g));
  }
  return sections;
}

// Asks for HTML and returns the body as received, with no parsing. The page's title and dates come
// from get_page.
core::Result<std::string> GraphClient::get_page_content(std::string_view page_id) const {
  logger::info(kLogModule, fmt::format("Fetching content for page: {}", page_id));
  VELMOR_ASSIGN_OR_RETURN(std::string url, id_path(base() + "/me/onenote/pages", page_id, "/content"));
  VELMOR_ASSIGN_OR_RETURN(core::HttpResponse response,
                          transport_.request(GraphCall{.url = std::move(url), .accept = "text/html"}));
  logger::debug(kLogModule,
                fmt::format("Retrieved {} bytes of content for page {}", response.body.size(), page_id));
  return std::move(response.body);
}

// Reads the metadata of one page as JSON; the empty suffix makes id_path end the URL at the page
// id.
core::Result<Page> GraphClient::get_page(std::string_view page_id) const {
  logger::debug(kLogModule, fmt::format("Fetching metadata for page: {}", page_id));
  VELMOR_ASSIGN_OR_RETURN(std::string url, id_path(base() + "/me/onenote/pages", page_id, ""));
  VELMOR_ASSIGN_OR_RETURN(Page page,
                          transport_.request_json<Page>(GraphCall{.url = std::move(url)}, "Failed to parse page response"));
  logger::debug(kLogModule,
                fmt::format("Retrieved page metadata: {} (modified: {})", page.title, page.last_modified_date_time));
  return page;
}

// Takes a complete URL, unlike the methods that build one from base() and an id, and returns the
// bytes with their type.
core::Result<HostedContent> GraphClient::download_hosted_content(std::string_view url) const {
  logger::debug(kLogModule, fmt::format("Downloading hosted content: {}", core::url_for_display(url)));
  VELMOR_ASSIGN_OR_RETURN(core::HttpResponse response,
                          transport_.request(GraphCall{.url = std::string(url),
                                                       .accept = "",
                                                       .error_prefix = "Failed to download hosted content",
                                                       .log_prefix = "Failed to download hosted content"}));
  HostedContent out;
  // A missing Content-Type is taken as "image/png", so content_type is filled even when the server
  // names none.
  out.content_type = std::string(response.headers.get("Content-Type").value_or("image/png"));
  out.bytes = std::move(response.body);
  logger::debug(kLogModule, fmt::format("Downloaded {} bytes of type {}", out.bytes.size(), out.content_type));
  return out;
}

// Graph answers a content request with a redirect to the place where the bytes are, so the call
// has to follow it. The whole file is held in memory as a string, which may contain zero bytes;
// use its size, not a C string length.
core::Result<std::string> GraphClient::download_drive_item(std::string_view item_id) const {
  logger::debug(kLogModule, fmt::format("Downloading drive item: {}", item_id));
  VELMOR_ASSIGN_OR_RETURN(std::string url, id_path(base() + "/me/drive/items", item_id, "/content"));
  VELMOR_ASSIGN_OR_RETURN(core::HttpResponse response,
                          transport_.request(GraphCall{.url = std::move(url),
                                                       .accept = "",
                                                       .follow_redirect = true,
                                                       .error_prefix = "Failed to download drive item",
                                                       .log_prefix = "Failed to download drive item"}));
  logger::debug(kLogModule, fmt::format("Downloaded {} bytes for item {}", response.body.size(), item_id));
  return std::move(response.body);
}

// Runs one full delta round. Without a link it starts from the drive root and lists everything;
// with the link saved from an earlier round it gets the changes since then. The pages are joined
// in order, and the delta_link in the result is what the caller stores for the next round. Since
// the link is only returned on success, a failed round can be repeated from the old one.
core::Result<DriveDelta> GraphClient::get_drive_delta(const std::optional<std::string>& delta_link) const {
  logger::info(kLogModule, fmt::format("Fetching drive delta (has_delta_link: {})", delta_link.has_value()));
  DriveDelta out;
  // A saved link already holds its own query, so the page size is added only to a fresh start.
  std::string url = delta_link ? *delta_link : base() + "/me/drive/root/delta?$top=200";
  PageGuard guard("drive delta");
  // The first URL is registered too, so the guard knows it when the next links are checked.
  guard.start(url);
  for (;;) {
    // Status 410 is claimed by this call so that it arrives as a response and can be told apart
    // from other failures. The url is copied into the call, not moved.
    VELMOR_ASSIGN_OR_RETURN(core::HttpResponse response,
                            transport_.request(GraphCall{.url = url, .own_statuses = {410}}));
    // Graph uses 410 when a delta link is no longer valid. It becomes an error of kind Expired, by
    // which the caller can recognise that a new round without a link is needed. This may also
    // happen on a later page, and the items read until then are dropped.
    if (response.status == 410)
      return core::Error(std::string(kDeltaExpired), core::ErrorKind::Expired).with_http_status(410);
    VELMOR_ASSIGN_OR_RETURN(DeltaResponse page, core::json::from_text<DeltaResponse>(response.body)
                                                    .context("Failed to parse drive delta response"));
    for (auto& item : page.value) out.items.push_back(std::move(item));
    // The absence of a next link ends the round. If that page has no delta link either,
    // out.delta_link stays empty, so test it before storing it.
    if (!page.next_link) {
      out.delta_link = std::move(page.delta_link);
      break;
    }
    // The link has to pass the guard before it is moved into url and requested; a refusal ends the
    // round with an error instead of looping.
    VELMOR_TRY(guard.next(*page.next_link));
    logger::debug(kLogModule, fmt::format("Fetching next delta page... (total so far: {})", out.items.size()));
    url = std::move(*page.next_link);
  }
  logger::info(kLogModule, fmt::format("Drive delta complete: {} items", out.items.size()));
  return out;
}

core::Result<DriveItem> GraphClient::get_drive_item(std::string_view item_id) const {
  // The list must keep id and name: the DriveItem table requires both, the name unless "deleted"
  // is present, so leaving one out would make a normal answer fail to parse.
  VELMOR_ASSIGN_OR_RETURN(std::string url, id_path(base() + "/me/drive/items", item_id, "?$select=id,name,folder,file,size,webUrl,lastModifiedDateTime,parentReference"));
  logger::debug(kLogModule, fmt::format("Fetching drive item: {}", item_id));
  return get_json<DriveItem>(url);
}

// No parent_id means the drive root. The result covers one level; for a subfolder, call again with
// its id.
core::Result<std::vector<DriveItem>> GraphClient::list_drive_children(const std::optional<std::string>& parent_id) const {
  std::string url = base() + "/me/drive/root/children?$top=200";
  if (parent_id) {
    VELMOR_ASSIGN_OR_RETURN(url, id_path(base() + "/me/drive/items", *parent_id, "/children?$top=200"));
  }
  logger::info(kLogModule, fmt::format("Listing drive children: {}", core::url_for_display(url)));
  // Read to the end: a folder with more than 200 children lists them all.
  VELMOR_ASSIGN_OR_RETURN(auto items, get_all_pages<DriveItem>("drive children", std::move(url)));
  logger::info(kLogModule, fmt::format("Found {} drive items", items.size()));
  return items;
}

// Fetches the large size of the item's first thumbnail set, following a redirect as
// download_drive_item does.
core::Result<std::string> GraphClient::download_thumbnail(std::string_view item_id) const {
  VELMOR_ASSIGN_OR_RETURN(std::string url, id_path(base() + "/me/drive/items", item_id, "/thumbnails/0/large/content"));
  logger::debug(kLogModule, fmt::format("Downloading binary content from: {}", core::url_for_display(url)));
  VELMOR_ASSIGN_OR_RETURN(core::HttpResponse response,
                          transport_.request(GraphCall{.url = std::move(url),
                                                       .accept = "",
                                                       .follow_redirect = true,
                                                       .error_prefix = "Failed to download content",
                                                       .log_prefix = "Failed to download binary"}));
  logger::debug(kLogModule, fmt::format("Downloaded {} bytes", response.body.size()));
  return std::move(response.body);
}

// Puts the partial file beside the target, so the rename stays within one directory:
// "docs/plan.txt" gives "docs/.plan.txt.part". The result depends on the target alone, which lets
// download_drive_item_to_temp name the same path in its error text.
std::filesystem::path partial_download_path(const std::filesystem::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".part");
}

// The download finishes in memory before the disk is touched, so a failed request leaves an
// existing target as it was. Returns the number of bytes written, which is 0 for an empty file.
core::Result<std::uint64_t> save_drive_item(const GraphClient& client, std::string_view item_id,
                                            const std::filesystem::path& target) {
  VELMOR_ASSIGN_OR_RETURN(std::string bytes, client.download_drive_item(item_id));
  // Written aside and renamed, so a reader never sees half a file.
  VELMOR_TRY(core::replace_file(target, bytes, {.temp = partial_download_path(target)}));
  return static_cast<std::uint64_t>(bytes.size());
}

// Checks the token, prepares the folder, derives a file name and saves the item, giving each stage
// its own error text. The order keeps cheap failures ahead of the download. On success it returns
// the full path of the file; nothing here deletes it later.
core::Result<std::string> download_drive_item_to_temp(auth::TokenProvider& tokens, std::string graph_base,
                                                      std::string_view item_id, std::string_view file_name,
                                                      const std::filesystem::path& data_dir) {
  // Fetched only to report a token failure under its own message. The value is not handed on: the
  // client gets the provider itself and asks it when sending.
  const auth::TokenResult token = tokens.get_token();
  if (!token.ok()) return token.error().prefixed("Failed to get token");
  const GraphClient client = GraphClient::with_token_provider(borrowed_provider(tokens), std::move(graph_base));

  const std::filesystem::path folder = data_dir / std::string(core::kOnedriveTempDir);
  if (auto st = core::make_private_tree(folder); !st.ok())
    return st.error().outermost().prefixed("Failed to create temp dir");
  // The item id in the name keeps two items with the same file name apart. If safe_file_name
  // leaves both parts unchanged, item "01AB" and file "plan.docx" give "ctx_01AB_plan.docx", so
  // fetching the same item again reuses the same path.
  const std::string name = fmt::format("ctx_{}_{}", core::safe_file_name(item_id), core::safe_file_name(file_name));
  const std::filesystem::path target = folder / name;
  // "." and ".." cannot come out of the pattern, but the check keeps it so.
  if (target.parent_path() != folder || name == "." || name == "..")
    return core::Error(fmt::format("Failed to write temp file: invalid file name {}", core::debug_quoted(name)));

  if (auto saved = save_drive_item(client, item_id, target); !saved.ok()) {
    // The payload tells where saving failed. Without a ReplaceStep the error is reported as a
    // failed download; with Rename the original message is kept; any other step is reported as a
    // failure to write the partial file, named by its path.
    const core::ReplaceStep* step = saved.error().payload<core::ReplaceStep>();
    if (!step) return saved.error().outermost().prefixed("Download failed");
    if (*step == core::ReplaceStep::Rename)
      return core::Error(fmt::format("Failed to write temp file: {}", saved.error().message()));
    return core::Error(fmt::format("Failed to write temp file: cannot write {}",
                                   core::debug_quoted(partial_download_path(target).native())));
  }
  return target.string();
}

namespace {

// Starts with "?" because it is added directly to a path with no query of its own.
constexpr std::string_view kUserSelect =
    "?$select=id,displayName,mail,userPrincipalName,jobTitle,department,officeLocation,businessPhones,mobilePhone,"
    "givenName,surname,companyName,city,country";
// Used for the manager and reports of another user; it leaves out the name parts, company, city
// and country, so those members are not requested there.
constexpr std::string_view kShortUserSelect =
    "?$select=id,displayName,mail,userPrincipalName,jobTitle,department,officeLocation,businessPhones,mobilePhone";
// Starts with "&" because the people search already has $search and $top in its query.
constexpr std::string_view kPeopleSelect =
    "&$select=id,displayName,givenName,surname,scoredEmailAddresses,jobTitle,department,officeLocation,personType,"
    "companyName";

}  // namespace

// Two ids go into one path, so each is checked by path_segment on its own and the URL is assembled
// afterwards; an id that is refused stops the call before a request. The format is asked for both
// in the query and in the accept value.
core::Result<std::string> GraphClient::get_transcript_content(std::string_view meeting_id,
                                                              std::string_view transcript_id) const {
  VELMOR_ASSIGN_OR_RETURN(std::string meeting, path_segment(meeting_id));
  VELMOR_ASSIGN_OR_RETURN(std::string transcript, path_segment(transcript_id));
  std::string url = fmt::format("{}/me/onlineMeetings/{}/transcripts/{}/content?$format=text/vtt", base(), meeting,
                                transcript);
  VELMOR_ASSIGN_OR_RETURN(
      core::HttpResponse response,
      transport_.request(GraphCall{
          .url = std::move(url),
          .accept = "text/vtt",
          .send_context = "Failed to request meeting transcript content",
          .log_prefix = fmt::format("Graph API error fetching transcript content {}/{}", meeting_id, transcript_id),
          .permission_hint = true}));
  // The transcript is handed on as text, so a body that is not valid UTF-8 becomes an error
  // instead of reaching callers that expect valid text.
  if (!core::is_valid_utf8(response.body))
    return core::Error("invalid UTF-8 in response body").context("Failed to read transcript VTT body");
  return std::move(response.body);
}

// Shared by the calls that read a single user. With none_on_404 the status 404 is claimed and
// turns into an empty optional, which lets "no manager" be a normal answer; other failures remain
// errors. The caller supplies the texts for the log and for a parse failure, so each message names
// its own request.
core::Result<std::optional<GraphUser>> GraphClient::get_user_record(std::string url, bool none_on_404,
                                                                    std::string error_log,
                                                                    std::string_view parse_error) const {
  VELMOR_ASSIGN_OR_RETURN(core::HttpResponse response,
                          transport_.request(GraphCall{.url = std::move(url),
                                                       .log_prefix = std::move(error_log),
                                                       .permission_hint = true,
                                                       .own_statuses = none_on_404 ? std::vector<int>{404}
                                                                                   : std::vector<int>{}}));
  // Comes before parsing, because the body of a 404 describes an error and not a user.
  if (response.status == 404) return std::optional<GraphUser>();
  auto user = core::json::from_text<GraphUser>(response.body);
  if (!user.ok()) return std::move(user).error().context(std::string(parse_error));
  return std::optional<GraphUser>(std::move(user).value());
}

// Sends one request and returns the entries of that answer. The query is encoded, since spaces,
// "&" or quotes in it would break the URL; top is passed on unchanged.
core::Result<std::vector<GraphPerson>> GraphClient::search_people(std::string_view query, std::int32_t top) const {
  const std::string url =
      fmt::format("{}/me/people?$search=\"{}\"&$top={}{}", base(), core::percent_encode(query), top, kPeopleSelect);
  VELMOR_ASSIGN_OR_RETURN(GraphResponse<GraphPerson> page, get_json<GraphResponse<GraphPerson>>(url));
  return std::move(page.value);
}

// Passes false for none_on_404, and the dereference below depends on it: a 404 then has to come
// back as an error, not as an empty optional. Keep the two together.
core::Result<GraphUser> GraphClient::get_me() const {
  VELMOR_ASSIGN_OR_RETURN(std::optional<GraphUser> user,
                          get_user_record(fmt::format("{}/me{}", base(), kUserSelect), false,
                                          "Graph API error fetching /me", "Failed to parse user profile response"));
  return std::move(*user);
}

// An empty optional means that Graph has no manager for the user, and an error means that the
// question could not be answered; callers should keep the two apart.
core::Result<std::optional<GraphUser>> GraphClient::get_manager() const {
  return get_user_record(fmt::format("{}/me/manager{}", base(), kUserSelect), true,
                         "Graph API error fetching manager", "Failed to parse manager response");
}

core::Result<std::vector<GraphUser>> GraphClient::get_direct_reports() const {
  VELMOR_ASSIGN_OR_RETURN(GraphResponse<GraphUser> page,
                          get_json<GraphResponse<GraphUser>>(fmt::format("{}/me/directReports{}", base(), kUserSelect)));
  return std::move(page.value);
}

// Here an unknown user is an error, as with get_me, so the optional is dereferenced without a
// test. The log text uses the id as given, the URL the checked segment.
core::Result<GraphUser> GraphClient::get_user(std::string_view user_id) const {
  VELMOR_ASSIGN_OR_RETURN(std::string segment, path_segment(user_id));
  VELMOR_ASSIGN_OR_RETURN(std::optional<GraphUser> user,
                          get_user_record(fmt::format("{}/users/{}{}", base(), segment, kUserSelect), false,
                                          fmt::format("Graph API error fetching user {}", user_id),
                                          "Failed to parse user response"));
  return std::move(*user);
}

// Works like get_manager for another user, with the shorter field list and no log text of its own.
core::Result<std::optional<GraphUser>> GraphClient::get_user_manager(std::string_view user_id) const {
  VELMOR_ASSIGN_OR_RETURN(std::string segment, path_segment(user_id));
  return get_user_record(fmt::format("{}/users/{}/manager{}", base(), segment, kShortUserSelect), true, "",
                         "Failed to parse manager response");
}

// An empty list is a normal answer for a user without reports; the short field list applies here
// as well.
core::Result<std::vector<GraphUser>> GraphClient::get_user_direct_reports(std::string_view user_id) const {
  VELMOR_ASSIGN_OR_RETURN(std::string segment, path_segment(user_id));
  VELMOR_ASSIGN_OR_RETURN(GraphResponse<GraphUser> page,
                          get_json<GraphResponse<GraphUser>>(
                              fmt::format("{}/users/{}/directReports{}", base(), segment, kShortUserSelect)));
  return std::move(page.value);
}

}  // namespace velmor::graph_client
