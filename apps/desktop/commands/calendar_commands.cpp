// The calendar commands: calendars, the selection the calendar view keeps,
// a month of events, one event (with its inline images), the event search
// and opening an event on the Outlook web calendar.

#include "auth/token_manager.h"
#include "calendar/account_guard.h"
#include "calendar/calendar_api.h"
#include "calendar/event_answers.h"
#include "calendar/graph_cache.h"
#include "commands/command_kit.h"
#include "commands/commands.h"
#include "config/json_tables.h"
#include "core/encoding.h"
#include "core/json_record.h"
#include "graph_client/graph_client.h"
#include "logger/logger.h"
#include "shell/opener.h"
#include "state/app_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace velmor::commands {

namespace {

// Serves the calendar view: it reads calendars, events and searches from Microsoft Graph, keeps
// the user's calendar selection in the configuration, and opens events in the browser. Most reads
// go through api_for, which joins a token check, a Graph client, the shared limiter and, except
// for searches, the account's cache. The Graph models are then reduced to the page's own records
// and sent as JSON. Saving a new selection drops the cached calendar answers, which ties the two
// halves together.
constexpr std::string_view kModule = "calendar";

// Copies the manager's current token, or hands its error on without added context. The month
// command also uses it purely as a sign-in check.
core::Result<std::string> access_token(const state::TokenManagerState& tokens) {
  const auth::TokenResult token = tokens.manager->get_token();
  if (!token.ok()) return token.error();
  return token.value();
}

// The cache serves the signed-in account only (see CacheAccountGuard);
// without the guard the call goes to Graph uncached.
calendar::ServedCache cache_for(const state::AppState& s) {
  return s.calendar_account ? s.calendar_account->serve() : calendar::ServedCache{};
}

// The token is read after the cache was claimed: one read before could be
// the previous account's, and its answers would land in the new account's rows.
core::Result<calendar::CalendarApi> api_for(const state::AppState& s, const state::TokenManagerState& t,
                                            calendar::ServedCache cache, std::string* token_out = nullptr) {
  // The claim comes first because callers pass cache_for(s) as an argument, and arguments are
  // evaluated before this body runs. Reading the token in the caller, ahead of that call, would
  // break the order.
  VELMOR_ASSIGN_OR_RETURN(std::string token, access_token(t));
  if (token_out) *token_out = token;
  // Each request asks the manager, which renews a token Graph refuses
  // before its expiry.
  auto client = std::make_shared<const graph_client::GraphClient>(
      graph_client::GraphClient::with_token_provider(t.manager, s.graph_base));
  // Only the cache pointer is moved out; the generation is a separate member and can still be read
  // in the same argument list. It must come from the same claim as the pointer.
  return calendar::CalendarApi(std::move(client), std::move(cache.cache), s.graph_limiter,
                               core::CancellationToken::none(), cache.generation);
}

// Starting from an explicit array makes an empty list go out as [] and not as null, so the page
// can loop over it without a check.
template <class T>
ordered_json list_answer(const std::vector<T>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(core::json::to_value(item));
  return out;
}

// Fetches one event for both detail commands. A failure to get the token comes back as it is,
// while a failed fetch comes back under "Failed to fetch event".
core::Result<calendar::CalendarEventDetails> details_of(const state::AppState& s, const state::TokenManagerState& t,
                                                        const std::string& id,
                                                        std::string& token_out) {
  VELMOR_ASSIGN_OR_RETURN(auto api, api_for(s, t, cache_for(s), &token_out));
  auto event = api.get_event(id);
  if (!event.ok()) return event.error().outermost().context("Failed to fetch event");
  return calendar::event_details(*event);
}

// The event's address on the Outlook web calendar: the id fully
// percent-encoded as one path segment, under an https base only.
core::Result<std::string> outlook_event_url(std::string_view base, std::string_view id) {
  std::string root(base);
  while (!root.empty() && root.back() == '/') root.pop_back();
  const std::string_view scheme = "https://";
  if (root.size() <= scheme.size() || root.compare(0, scheme.size(), scheme) != 0)
    return core::Error(fmt::format("the Outlook web address must be https: {}", root));
  return fmt::format("{}/calendar/item/{}", root, core::percent_encode(id));
}

}  // namespace

void register_calendar_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "calendar_get_events_by_period", CommandMode::Task,
      [](AppStatePtr s, TokenStatePtr t, std::int32_t year, std::uint32_t month) -> CommandResult {
        logger::info(kModule, fmt::format("calendar_get_events_by_period year={} month={}", year, month));
        // A month that cannot be asked for touches neither the cache nor Graph.
        auto window = calendar::month_window(year, month);
        // A placeholder, since the result must hold something before the branches. Each branch
        // either replaces it or leaves the command with an error, so the empty text does not reach
        // the page.
        core::Result<std::vector<graph_api::CalendarEvent>> events = core::Error("");
        if (window.ok()) {
          VELMOR_ASSIGN_OR_RETURN(auto api, api_for(*s, *t, cache_for(*s)));
          events = api.list_events_in_period(year, month);
        } else {
          // An impossible month still needs a token: a signed-out user gets the token's error
          // here, not the one about the month.
          VELMOR_TRY(access_token(*t));
          // The month's own error joins the path of a failed fetch below, so it is logged and
          // wrapped in the same way.
          events = std::move(window).error();
        }
        if (!events.ok()) {
          logger::error(kModule, fmt::format("list_events_in_period failed: {}", events.error().full_message()));
          return events.error().outermost().context("Failed to fetch events");
        }
        std::vector<calendar::CalendarEventInfo> infos;
        // Graph's events are cut down to the fields the month view takes, in the order Graph or
        // the cache gave them.
        for (const auto& event : *events) infos.push_back(calendar::event_info(event));
        return list_answer(infos);
      },
      State<state::AppState>{"state"}, State<state::TokenManagerState>{"tokenManager"}, Arg<std::int32_t>{"year"},
      Arg<std::uint32_t>{"month"});

  registry.add(
      "calendar_get_event_details", CommandMode::Task,
      [](AppStatePtr s, TokenStatePtr t, std::string id) -> CommandResult {
        logger::info(kModule, fmt::format("calendar_get_event_details id={}", id));
        std::string token;
        VELMOR_ASSIGN_OR_RETURN(auto details, details_of(*s, *t, id, token));
        return core::json::to_value(details);
      },
      State<state::AppState>{"state"}, State<state::TokenManagerState>{"tokenManager"}, Arg<std::string>{"eventId"});

  registry.add(
      "calendar_get_event_with_images", CommandMode::Task,
      [](AppStatePtr s, TokenStatePtr t, std::string id) -> CommandResult {
        logger::info(kModule, fmt::format("calendar_get_event_with_images id={}", id));
        std::string token;
        VELMOR_ASSIGN_OR_RETURN(auto details, details_of(*s, *t, id, token));
        // Without a content id in the body there is nothing to fill in, and the attachment request
        // is saved. The dereference of body_content further down relies on this check having
        // passed.
        if (!calendar::has_content_ids(details.body_content)) return core::json::to_value(details);
        const auto client = graph_client::GraphClient::with_token_provider(t->manager, s->graph_base);
        auto attachments = client.list_event_attachments(id);
        // Missing images do not fail the command: the event is returned with its body as fetched,
        // and only the log tells why.
        if (!attachments.ok()) {
          logger::error(kModule, fmt::format("Failed to fetch attachments for {}: {}", id, attachments.error().message()));
          return core::json::to_value(details);
        }
        // The call in the loop header does the work, putting the images into details.body_content;
        // the loop body only logs the ids it returns. Removing the loop as mere logging would
        // leave the images out.
        for (const auto& content_id : calendar::inline_images(*details.body_content, *attachments))
          logger::debug(kModule, fmt::format("Resolved cid:{} to data URL", content_id));
        return core::json::to_value(details);
      },
      State<state::AppState>{"state"}, State<state::TokenManagerState>{"tokenManager"}, Arg<std::string>{"eventId"});

  registry.add(
      "calendar_search_events", CommandMode::Task,
      [](AppStatePtr s, TokenStatePtr t, std::string query, std::optional<std::uint64_t> top) -> CommandResult {
        logger::info(kModule, fmt::format("calendar_search_events query=\"{}\"", query));
        VELMOR_ASSIGN_OR_RETURN(auto api, api_for(*s, *t, calendar::ServedCache{}));
        std::optional<std::uint32_t> count;
        // The limit is applied in 64 bits, before the narrowing. A top of 4294967297 cast first
        // would wrap to 1; this way it becomes kMaxSearchCount. With no top given, the count stays
        // empty and the choice is left to the search.
        if (top) count = static_cast<std::uint32_t>(std::min<std::uint64_t>(*top, calendar::kMaxSearchCount));
        // The search is never cached, but it counts against the shared limit.
        auto events = api.search_events(query, 0, count);
        if (!events.ok()) return events.error().outermost().context("Search failed");
        std::vector<calendar::CalendarSearchResult> results;
        for (const auto& event : *events) results.push_back(calendar::search_result(event));
        return list_answer(results);
      },
      State<state::AppState>{"state"}, State<state::TokenManagerState>{"tokenManager"}, Arg<std::string>{"query"},
      Arg<std::optional<std::uint64_t>>{"top"});

  registry.add(
      "calendar_open_event", CommandMode::Task,
      [](std::string id, ipc::AppHandle& app) -> CommandResult {
        logger::info(kModule, fmt::format("Opening event id={}", id));
        auto s = app.states().get<state::AppState>();
        // The state is looked up through the application handle and not declared as a parameter,
        // so its absence has to be handled here.
        if (!s) return core::Error("Failed to open URL: the application state is not available");
        auto url = outlook_event_url(s->outlook_web_base, id);
        if (!url.ok()) return url.error().outermost().context("Failed to open URL");
        logger::debug(kModule, fmt::format("Opening calendar URL: {}", *url));
        if (auto opened = shell::open_link(*url); !opened.ok())
          return opened.error().outermost().context("Failed to open URL");
        return null_or_error(core::ok());
      },
      Arg<std::string>{"eventId"}, AppParam{});

  registry.add(
      "calendar_get_available_calendars", CommandMode::Task,
      [](AppStatePtr s, TokenStatePtr t) -> CommandResult {
        logger::info(kModule, "Fetching available calendars");
        VELMOR_ASSIGN_OR_RETURN(auto api, api_for(*s, *t, cache_for(*s)));
        auto calendars = api.list_calendars();
        if (!calendars.ok()) return calendars.error().outermost().context("Failed to fetch calendars");
        std::vector<calendar::AvailableCalendarInfo> infos;
        for (const auto& c : *calendars) infos.push_back(calendar::available_calendar(c));
        return list_answer(infos);
      },
      State<state::AppState>{"state"}, State<state::TokenManagerState>{"tokenManager"});

  registry.add(
      "calendar_get_sync_config", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        config::CalendarSyncConfig selection;
        // The selection is copied inside the callback and turned into JSON after it, so the
        // configuration is held no longer than the copy takes.
        s->config->read([&](const config::AppConfig& c) { selection = c.integrations.calendar_sync; });
        return core::json::to_value(selection);
      },
      State<state::AppState>{"state"});

  registry.add(
      "calendar_update_sync_config", CommandMode::Task,
      [](AppStatePtr s, config::CalendarSyncConfig selection) -> CommandResult {
        logger::info(kModule, fmt::format("Updating calendar visibility config: {} calendars",
                                          selection.enabled_calendars.size()));
        const auto& entries = selection.enabled_calendars;
        // An empty list is accepted, but a list whose entries are all off is refused: [] is saved,
        // [off] is an error, [off, on] is saved. The check runs before the write, so a refused
        // selection changes nothing.
        if (!entries.empty() &&
            std::none_of(entries.begin(), entries.end(), [](const auto& e) { return e.is_enabled; }))
          return core::Error("At least one calendar must be enabled");
        // The callback's outcome is carried out through this variable. Saving inside the callback
        // writes the very configuration that was just changed, with no other write in between.
        core::Status saved = core::ok();
        s->config->write([&](config::AppConfig& c) {
          c.integrations.calendar_sync = selection;
          saved = s->config->save(c);
        });
        if (!saved.ok()) return saved.error().outermost().context("Failed to save config");
        // Answers cached under the old selection are dropped only once the new one is saved. A
        // failure here is logged and not returned, because the selection itself has already been
        // stored.
        if (s->graph_cache) {
          if (auto dropped = s->graph_cache->invalidate_namespace(calendar::kCalendarNamespace); !dropped.ok())
            logger::error(kModule, fmt::format("Cache invalidation failed: {}", dropped.error().full_message()));
        }
        return null_or_error(core::ok());
      },
      State<state::AppState>{"state"}, Arg<config::CalendarSyncConfig>{"config"});
}

}  // namespace velmor::commands
