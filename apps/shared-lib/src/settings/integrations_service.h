#pragma once
// The Microsoft 365 integration switches: reading them, switching one on or
// off (with the tool features, the notebook or calendar fetch of a switch-on
// and the removal of a switched-off source's synced data), the last-sync
// times, and whether the stored sign-in can serve a switch-on.

#include "config/config_access.h"
#include "config/integrations.h"
#include "core/result.h"
#include "core/time.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::core {
class EventSink;
}
namespace velmor::store {
class Store;
}
namespace velmor::telemetry {
class TelemetryClient;
}
namespace velmor::mcp_servers {
class Router;
}
namespace velmor::auth {
class TokenManager;
}
namespace velmor::secrets {
class SecretStore;
}

namespace velmor::settings {

struct IntegrationContext {
  config::ConfigAccess& config;
  const store::Store& db;
  core::EventSink& events;
  telemetry::TelemetryClient* telemetry = nullptr;  // absent without a back end
  mcp_servers::Router* tools = nullptr;             // the chat's tool groups follow the switches
  auth::TokenManager* tokens = nullptr;             // for the notebook and calendar fetches
  std::string graph_base;                           // Graph v1.0 root, no trailing "/"
};

config::IntegrationsConfig get_integrations_config(config::ConfigAccess& config);

// Switches one of "onedrive", "sharepoint", "teams", "outlook", "onenote",
// "calendar". Holds the configuration lock throughout. A refused or failed
// change leaves configuration and tool features as they were.
core::Status update_integration(IntegrationContext& ctx, std::string_view integration, bool enabled);

core::Status update_integration_sync_time(config::ConfigAccess& config, std::string_view integration,
                                          std::int64_t timestamp);

// Emits "oauth-login-required" {integration} for a known name.
core::Status request_integration_permissions(core::EventSink& events, std::string_view integration);

// False when nothing (readable) is stored; true unless the stored access
// token expires within 300 s of `now`. `secrets` may be null (nothing stored).
core::Result<bool> check_integration_permissions(secrets::SecretStore* secrets, std::string_view integration,
                                                 core::Instant now);

// The source type of an integration's rows in the unified tables, or empty
// for "onedrive" and "sharepoint".
std::string_view integration_source_type(std::string_view integration);

}  // namespace velmor::settings
