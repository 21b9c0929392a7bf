/*
 * Switches the integrations on and off, records their sync times and checks their sign-in. A
 * toggle changes the configuration in memory and the tool router first, then saves, and puts both
 * back if a step up to and including the save fails. After the save it queues telemetry, sets the
 * router's features from the saved switches and, when switching off, deletes the source's synced
 * data, all inside one config write callback. The permission calls leave the configuration alone:
 * one emits a login event, the other looks at the stored tokens.
 */
#include "settings/integrations_service.h"

#include "auth/settings.h"
#include "auth/stored_tokens.h"
#include "auth/token_manager.h"
#include "config/config_json.h"
#include "core/event_sink.h"
#include "embeddings_v2/unified_index.h"
#include "graph_client/graph_client.h"
#include "logger/logger.h"
#include "mcp_servers/internal/router.h"
#include "settings/config_service.h"
#include "settings/switch_off.h"
#include "store/rows/onenote_rows.h"
#include "store/sqlite/store.h"
#include "telemetry/telemetry_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

namespace velmor::settings {

namespace {

// The names the two permission calls accept. The toggle and the sync times match names on their
// own, so a new integration has to be added there as well.
constexpr std::array<std::string_view, 6> kIntegrations = {"onedrive", "sharepoint", "teams",
                                                           "outlook",  "onenote",    "calendar"};

bool is_known(std::string_view name) {
  return std::find(kIntegrations.begin(), kIntegrations.end(), name) != kIntegrations.end();
}

// Builds the error for a name no branch knows. `log` is false for the sync-time update, which
// answers the error without a log line.
core::Error unknown_integration(std::string_view name, bool log = true) {
  std::string text = fmt::format("Unknown integration: {}", name);
  if (log) logger::error(kConfigLogModule, text);
  return core::Error(std::move(text));
}

const char* text_of(bool value) { return value ? "true" : "false"; }

// A client that asks the token manager at each request, so a token Graph
// refuses before its expiry is renewed.
core::Result<graph_client::GraphClient> graph_for(IntegrationContext& ctx) {
  if (!ctx.tokens)
    return auth::TokenError(auth::TokenError::Kind::NotAuthenticated).to_error().prefixed("Failed to get token");
  // Fetched only to fail early with a clear message; the token itself is not used, as the client
  // gets its tokens through the provider below.
  auto token = ctx.tokens->get_access_token();
  if (!token.ok()) return token.error().prefixed("Failed to get token");
  return graph_client::GraphClient::with_token_provider(graph_client::borrowed_provider(*ctx.tokens), ctx.graph_base);
}

// Upserts the notebooks; a failing row is skipped. Answers how many came.
core::Result<std::size_t> fetch_notebooks(IntegrationContext& ctx) {
  VELMOR_ASSIGN_OR_RETURN(auto client, graph_for(ctx));
  auto notebooks = client.list_notebooks();
  if (!notebooks.ok())
    return notebooks.error().prefixed("Failed to fetch notebooks");
  // Taken once, so all notebooks of one fetch carry the same time.
  const std::int64_t now = core::Instant::now().unix_seconds();
  for (const graph_client::Notebook& n : *notebooks) {
    auto stored = store::onenote::upsert_notebook(
        ctx.db,
        {n.id, n.display_name, n.created_date_time, n.last_modified_date_time, n.is_default.value_or(false),
         n.user_role, n.is_shared.value_or(false), n.sections_url, n.section_groups_url, n.self},
        now);
    // The list still answers; the next fetch stores the notebook again.
    if (!stored.ok())
      logger::warn(kConfigLogModule,
                   fmt::format("Failed to store notebook {}: {}", n.id, stored.error().full_message()));
  }
  return notebooks->size();
}

// Builds a selection with every calendar switched on and stores nothing; the caller decides
// whether it replaces the configured one. owner_email stays unset when Graph names no owner
// address.
core::Result<std::vector<config::CalendarSelection>> fetch_calendars(IntegrationContext& ctx) {
  VELMOR_ASSIGN_OR_RETURN(auto client, graph_for(ctx));
  auto calendars = client.list_calendars();
  if (!calendars.ok())
    return calendars.error().prefixed("Failed to fetch calendars");
  std::vector<config::CalendarSelection> selection;
  for (const graph_api::Calendar& c : *calendars) {
    config::CalendarSelection s;
    s.id = c.id;
    s.name = c.name;
    s.is_enabled = true;
    s.is_shared = c.is_shared.value_or(false);
    if (c.owner && c.owner->address) s.owner_email = c.owner->address;
    selection.push_back(std::move(s));
  }
  return selection;
}

// The statements after the unified rows, by integration.
std::span<const std::string_view> source_table_statements(std::string_view integration) {
  // A name without a row yields an empty span, so the loop in delete_synced_data simply runs no
  // statements.
  const SwitchOffRow* row = switch_off_row(integration);
  return row ? row->statements : std::span<const std::string_view>();
}

// All of it or nothing: vector rows go with their chunks.
core::Status delete_synced_data(const store::Store& db, std::string_view integration, std::string_view source_type) {
  // Immediate takes SQLite's write lock at the start rather than at the first write, so a busy
  // database shows up here, before any deletion. A failing step below returns without reaching
  // commit().
  VELMOR_ASSIGN_OR_RETURN(store::Transaction tx, db.begin(store::TransactionMode::Immediate));
  VELMOR_TRY(embeddings_v2::clear_source_type_embeddings(tx, source_type));
  for (std::string_view sql : source_table_statements(integration)) VELMOR_TRY(tx.execute(sql));
  return tx.commit();
}

// Maps the saved switches to tool features. orgnav and websearch are set on whatever the switches
// say, and the "outlook" switch drives the feature called email.
mcp_servers::EnabledFeatures features_from(const config::IntegrationsConfig& in) {
  mcp_servers::EnabledFeatures f;
  f.calendar = in.calendar_enabled;
  f.email = in.outlook_enabled;
  f.teams = in.teams_enabled;
  f.onenote = in.onenote_enabled;
  f.orgnav = true;
  f.websearch = true;
  return f;
}

// The switch and its tool feature, for the four sources with tools.
struct ToolSwitch {
  // Member pointers let one piece of code flip any of the switches: for "outlook", `in.*flag` is
  // outlook_enabled and `features.*feature` is email.
  std::string_view name;
  bool config::IntegrationsConfig::*flag;
  bool mcp_servers::EnabledFeatures::*feature;
  std::string_view label;
};
constexpr std::array<ToolSwitch, 4> kToolSwitches = {{
    {"teams", &config::IntegrationsConfig::teams_enabled, &mcp_servers::EnabledFeatures::teams, "Teams"},
    {"outlook", &config::IntegrationsConfig::outlook_enabled, &mcp_servers::EnabledFeatures::email, "Email"},
    {"onenote", &config::IntegrationsConfig::onenote_enabled, &mcp_servers::EnabledFeatures::onenote, "OneNote"},
    {"calendar", &config::IntegrationsConfig::calendar_enabled, &mcp_servers::EnabledFeatures::calendar, "Calendar"},
}};

// Applies one switch to `current` and the router without saving. It may fail after changing
// something, so the caller takes the snapshot, undoes on error and saves on success. The fetches
// on enable are a convenience: if they fail, a warning is logged and the switch still goes on.
core::Status switch_integration(IntegrationContext& ctx, config::AppConfig& current, std::string_view name,
                                bool enabled) {
  config::IntegrationsConfig& in = current.integrations;
  if (name == "onedrive") {
    in.onedrive_enabled = enabled;
    // SharePoint depends on OneDrive, so it goes off with it. Switching OneDrive back on does not
    // bring SharePoint back.
    if (!enabled && in.sharepoint_enabled) {
      logger::warn(kConfigLogModule, "Disabling SharePoint because OneDrive was disabled");
      in.sharepoint_enabled = false;
    }
    return core::ok();
  }
  if (name == "sharepoint") {
    // Only switching on is refused here; switching SharePoint off works whatever the state of
    // OneDrive.
    if (enabled && !in.onedrive_enabled) {
      constexpr std::string_view kText = "SharePoint requires OneDrive to be enabled first";
      logger::error(kConfigLogModule, kText);
      return core::Error(std::string(kText));
    }
    in.sharepoint_enabled = enabled;
    return core::ok();
  }
  // The two names handled above have no tool feature; the remaining four come from the table, and
  // a name missing there is unknown.
  auto it = std::find_if(kToolSwitches.begin(), kToolSwitches.end(), [&](const ToolSwitch& s) { return s.name == name; });
  if (it == kToolSwitches.end()) return unknown_integration(name);
  in.*(it->flag) = enabled;
  // Changed ahead of the save, which is why update_integration keeps the earlier features for its
  // undo.
  if (ctx.tools) {
    auto features = ctx.tools->read_features();
    features.*(it->feature) = enabled;
    ctx.tools->write_features(features);
  }
  logger::info(kConfigLogModule, fmt::format("MCP {} runtime state updated: {}", it->label, text_of(enabled)));

  if (name == "onenote" && enabled) {
    logger::info(kConfigLogModule, "Auto-fetching OneNote notebooks on enable...");
    auto fetched = fetch_notebooks(ctx);
    if (fetched.ok()) {
      logger::info(kConfigLogModule, fmt::format("Fetched {} OneNote notebooks", *fetched));
    } else {
      logger::warn(kConfigLogModule, fmt::format("Failed to auto-fetch OneNote notebooks: {}. User can refresh manually.",
                                                 fetched.error().full_message()));
    }
  }
  // Fetches only while no calendars are configured, so switching off and on again does not
  // overwrite the user's own choice.
  if (name == "calendar" && enabled && in.calendar_sync.enabled_calendars.empty()) {
    logger::info(kConfigLogModule, "Auto-fetching calendars on enable...");
    auto fetched = fetch_calendars(ctx);
    if (fetched.ok()) {
      logger::info(kConfigLogModule, fmt::format("Fetched {} calendars, enabling all by default", fetched->size()));
      // Moved into the configuration first, because the event below sends the whole calendar_sync
      // section with the new list in it.
      in.calendar_sync.enabled_calendars = std::move(fetched).value();
      ctx.events.emit("calendar-config-updated", nlohmann::json(config::write_json(in.calendar_sync)));
    } else {
      logger::warn(kConfigLogModule, fmt::format("Failed to auto-fetch calendars: {}. User can sync manually.",
                                                 fetched.error().full_message()));
    }
  }
  return core::ok();
}

}  // namespace

// Answers an empty view for a name without a switch-off row; update_integration takes that as
// having no synced data to delete.
std::string_view integration_source_type(std::string_view integration) {
  const SwitchOffRow* row = switch_off_row(integration);
  return row ? row->source_type : std::string_view();
}

config::IntegrationsConfig get_integrations_config(config::ConfigAccess& config) {
  config::IntegrationsConfig copy;
  config.read([&](const config::AppConfig& c) { copy = c.integrations; });
  return copy;
}

core::Status update_integration(IntegrationContext& ctx, std::string_view integration, bool enabled) {
  logger::info(kConfigLogModule, fmt::format("Updating integration '{}' to: {}", integration, text_of(enabled)));
  core::Status result;
  ctx.config.write([&](config::AppConfig& current) {
    // Taken before anything changes. The whole section is kept, not just one flag, because a
    // toggle can also change SharePoint's switch or the calendar list.
    const config::IntegrationsConfig before = current.integrations;
    const std::optional<mcp_servers::EnabledFeatures> features_before =
        ctx.tools ? std::optional(ctx.tools->read_features()) : std::nullopt;
    // A change that is not saved must not reach the file with the next save.
    auto undo = [&] {
      current.integrations = before;
      if (ctx.tools && features_before) ctx.tools->write_features(*features_before);
    };

    if (auto switched = switch_integration(ctx, current, integration, enabled); !switched.ok()) {
      undo();
      result = std::move(switched);
      return;
    }
    const config::IntegrationsConfig& in = current.integrations;
    // Looks at the combined state, not at this toggle: switch_integration itself cannot leave
    // SharePoint on without OneDrive. A configuration that already held that pair is refused here,
    // for example when Teams is toggled, until OneDrive is switched on or SharePoint off.
    if (in.sharepoint_enabled && !in.onedrive_enabled) {
      constexpr std::string_view kText = "SharePoint integration requires OneDrive to be enabled first";
      logger::error(kConfigLogModule, fmt::format("Validation failed: {}", kText));
      undo();
      result = core::Error(std::string(kText));
      return;
    }
    if (auto saved = ctx.config.save(current); !saved.ok()) {
      const std::string text = saved.error().full_message();
      logger::error(kConfigLogModule, fmt::format("Failed to save config: {}", text));
      undo();
      result = core::Error(text);
      return;
    }
    // Queued after the save, so toggles that were refused or could not be saved are not counted.
    if (ctx.telemetry) {
      nlohmann::json properties = nlohmann::json::object();
      properties["integration"] = std::string(integration);
      properties["enabled"] = enabled;
      telemetry::telemetry_enqueue(*ctx.telemetry, "integration_toggled", std::move(properties));
    }
    // Sets all features from the saved section rather than just the toggled one, which also brings
    // the router into line if it had drifted from the switches.
    const mcp_servers::EnabledFeatures features = features_from(in);
    if (ctx.tools) ctx.tools->write_features(features);
    logger::info(kConfigLogModule, fmt::format("MCP features updated: calendar={}, email={}, teams={}, onenote={}",
                                               text_of(features.calendar), text_of(features.email),
                                               text_of(features.teams), text_of(features.onenote)));

    const std::string_view source_type = integration_source_type(integration);
    // Deletion comes after the save, so data is not removed for a switch that could not be stored
    // as off. Nothing tests whether the switch was already off, so sending the same request again
    // repeats a deletion that failed.
    if (!enabled && !source_type.empty()) {
      if (auto deleted = delete_synced_data(ctx.db, integration, source_type); !deleted.ok()) {
        // The switch is off and saved; the data stays whole for another try.
        const std::string text = fmt::format("Failed to clean up '{}' data for disabled integration '{}': {}",
                                             source_type, integration, deleted.error().full_message());
        logger::error(kConfigLogModule, text);
        result = core::Error(text);
        return;
      }
      logger::info(kConfigLogModule,
                   fmt::format("Cleaned up all '{}' data for disabled integration '{}'", source_type, integration));
    }
    logger::info(kConfigLogModule, fmt::format("Integration '{}' updated successfully", integration));
  });
  return result;
}

core::Status update_integration_sync_time(config::ConfigAccess& config, std::string_view integration,
                                          std::int64_t timestamp) {
  core::Status result;
  config.write([&](config::AppConfig& current) {
    config::IntegrationsConfig& in = current.integrations;
    // Points at the time member of the named integration, so the update, the save and the restore
    // below are written once for all six; null stands for an unknown name.
    std::optional<std::int64_t>* slot = integration == "onedrive"     ? &in.onedrive_last_sync
                                        : integration == "sharepoint" ? &in.sharepoint_last_sync
                                        : integration == "teams"      ? &in.teams_last_sync
                                        : integration == "outlook"    ? &in.outlook_last_sync
                                        : integration == "onenote"    ? &in.onenote_last_sync
                                        : integration == "calendar"   ? &in.calendar_last_sync
                                                                      : nullptr;
    if (!slot) {
      result = unknown_integration(integration, false);
      return;
    }
    // Kept so a failed save can put the old time back; otherwise memory would claim a sync time
    // the save did not store.
    const std::optional<std::int64_t> before = *slot;
    *slot = timestamp;
    if (auto saved = config.save(current); !saved.ok()) {
      *slot = before;
      result = saved.error().flattened();
    }
  });
  return result;
}

core::Status request_integration_permissions(core::EventSink& events, std::string_view integration) {
  logger::info(kConfigLogModule, fmt::format("Requesting permissions for integration: {}", integration));
  // Checked before the event, so the window is not asked to start a login for a name it cannot
  // serve. Success means the event was emitted, not that the user signed in.
  if (!is_known(integration)) return unknown_integration(integration);
  logger::info(kConfigLogModule, fmt::format("Emitting oauth-login-required for '{}'", integration));
  nlohmann::json payload = nlohmann::json::object();
  payload["integration"] = std::string(integration);
  events.emit("oauth-login-required", payload);
  return core::ok();
}

// An error is answered only for an unknown name; a missing store, missing tokens and a failed read
// all give false. The tokens are shared by the integrations, so the name affects the check and the
// log lines but not which tokens are read.
core::Result<bool> check_integration_permissions(secrets::SecretStore* secrets, std::string_view integration,
                                                 core::Instant now) {
  logger::info(kConfigLogModule, fmt::format("Checking permissions for integration: {}", integration));
  if (!is_known(integration)) return unknown_integration(integration);
  if (!secrets || !auth::has_stored_tokens(*secrets)) {
    logger::info(kConfigLogModule, fmt::format("No tokens stored for '{}' - returning false", integration));
    return false;
  }
  auto stored = auth::keychain_read_tokens(*secrets, auth::kServiceName);
  if (!stored.ok()) {
    logger::warn(kConfigLogModule,
                 fmt::format("Failed to retrieve tokens for '{}': {}", integration, stored.error().full_message()));
    return false;
  }
  // A token near its end counts as not valid although it has not expired: with 200 seconds left
  // the answer is false, with an hour left it is true. `now` comes from the caller, so the result
  // does not depend on a clock read here.
  const bool valid = !auth::token_expires_within_300s(stored->expires_at, now);
  logger::info(kConfigLogModule, fmt::format("Token check for '{}': valid={}", integration, text_of(valid)));
  return valid;
}

}  // namespace velmor::settings
