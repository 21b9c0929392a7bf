#pragma once
// The whole configuration as the settings screens read and replace it.
//
// The page never sees a secret: the answer of get_config has every secret
// member blank, and update_config keeps the stored secret for every member
// that comes back blank or masked. The PIN-guarded `advanced` section is
// changed only through the advanced-settings service; update_config keeps
// the stored one.

#include "config/app_config.h"
#include "core/result.h"
#include "llm_client/model_service.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::core {
class EventSink;
}
namespace velmor::store {
class Executor;
class Store;
}
namespace velmor::telemetry {
class TelemetryClient;
}
namespace velmor::mcp_servers {
class Router;
}

namespace velmor::settings {

using config::ConfigAccess;

inline constexpr std::string_view kConfigLogModule = "config";

// True for a value the page shows in place of a secret: empty, or only
// mask characters ("*", "•").
bool is_masked_secret(std::string_view value);

// Blanks every secret member (model keys, the speech key, the PIN).
void blank_secrets(config::AppConfig& config);

// Every secret member of `incoming` that is blank or masked takes the value
// of the same member in `stored`.
void keep_stored_secrets(config::AppConfig& incoming, config::AppConfig& stored);

// The configuration in its file form with every secret blank and
// `rag.embeddings_ready` recomputed from the stored local-file chunks (a
// failed count counts as none).
nlohmann::ordered_json get_config(ConfigAccess& config, const store::Executor& db);

struct UpdateConfigContext {
  ConfigAccess& config;
  const store::Store& db;
  core::EventSink& events;
  telemetry::TelemetryClient* telemetry = nullptr;  // absent without a back end
  // The chat's tool router; its OneNote tools follow the OneNote switch.
  mcp_servers::Router* tools = nullptr;
};

// What one update changed.
struct ConfigUpdate {
  std::vector<std::string> to_index;       // new folders waiting to be indexed
  std::vector<std::string> added;          // every folder that joined the list
  std::vector<std::string> removed;        // folders that left the list
  // Folders that stayed but whose filters (or the global ones) changed: what
  // their watchers recorded no longer tells which files belong.
  std::vector<std::string> refiltered;
  bool folder_filters_changed = false;     // a folder's own filter changed
  std::vector<std::string> deleted_files;  // indexed files removed with them
};

// Makes `incoming` the configuration: compares, saves and replaces the
// in-memory copy under one hold of the lock (so overlapping updates cannot
// leave file and memory apart), then removes the indexed files of removed
// folders and emits "folders-cleanup-completed" when any were deleted. A
// failed save is answered with its message and changes nothing.
core::Result<ConfigUpdate> update_config(UpdateConfigContext& ctx, config::AppConfig incoming);

// The same for a page that sends the configuration it changed (`next`) with
// the one it read (`base`): only what differs between the two is laid over
// the configuration as it is under the lock, so a change another command
// made after the page's read stays.
core::Result<ConfigUpdate> update_config(UpdateConfigContext& ctx, const nlohmann::json& next,
                                         const nlohmann::json& base);

// `fresh` with what changed from `base` to `next` laid over it, member by
// member; an array or a value that changed is taken whole from `next`.
nlohmann::json with_page_changes(const nlohmann::json& fresh, const nlohmann::json& base, const nlohmann::json& next);

}  // namespace velmor::settings
