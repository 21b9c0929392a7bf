/*
 * Picks the model client the program starts with and hands clients to the tasks waiting for a
 * ready one. restore_active_model looks up the saved selection inside a configuration read and
 * builds its client, directly for a user's own model or through the back end for a system model;
 * paths that yield no client return the placeholder. publish_model_client then installs a client
 * and signals readiness.
 */
#include "state/model_restore.h"

#include "auth/token_manager.h"
#include "config/app_config.h"
#include "llm_client/provider_factory.h"
#include "logger/logger.h"

#include <fmt/format.h>

namespace velmor::state {

namespace {

constexpr std::string_view kRestoreStartup = "startup";

// The configuration is only borrowed for the read, so the lookup and the building of the client
// both happen inside it. A factory set in deps takes the place of the llm_client one.
llm_client::LlmClientPtr restore_locked(llm_client::LlmClientPtr placeholder, const config::AppConfig& c,
                                        const ModelRestoreDeps& deps) {
  const config::ActiveModelSelection& selection = c.ai_models.active_selection;
  if (!selection.is_system) {
    const config::AIModelEntry* entry = config::find_model_entry(c.ai_models, selection.model_entry_id);
    if (!entry) {
      logger::warn(kRestoreStartup, fmt::format("Saved custom model '{}' not found in config. Using default.",
                                                selection.model_entry_id));
      return placeholder;
    }
    auto client = deps.direct ? deps.direct(*entry) : llm_client::create_llm_client(*entry);
    if (!client.ok()) {
      logger::error(kRestoreStartup, fmt::format("Failed to restore custom model '{}': {}. Using default.", entry->name,
                                                 client.error().full_message()));
      return placeholder;
    }
    logger::info(kRestoreStartup,
                 fmt::format("Restored custom model from saved selection: {} ({})", entry->name, entry->model_id));
    return std::move(client).value();
  }

  // A missing back-end URL, token or entry gives the placeholder without a log line; of the
  // failures on this path, only that of the factory is logged.
  if (c.backend_url.empty()) return placeholder;
  if (!deps.tokens || !deps.tokens->has_token()) return placeholder;
  const config::AIModelEntry* entry = config::find_model_entry(c.ai_models, selection.model_entry_id);
  if (!entry) return placeholder;
  auto client = deps.routed ? deps.routed(*entry, c.backend_url, deps.tokens)
                            : llm_client::create_backend_routed_client(*entry, c.backend_url, deps.tokens);
  if (!client.ok()) {
    logger::warn(kRestoreStartup, fmt::format("Failed to create backend client for '{}': {}. Using placeholder.",
                                              entry->name, client.error().full_message()));
    return placeholder;
  }
  logger::info(kRestoreStartup,
               fmt::format("Using backend proxy for system model: {} ({})", entry->name, entry->model_id));
  return std::move(client).value();
}

}  // namespace

llm_client::LlmClientPtr restore_active_model(llm_client::LlmClientPtr placeholder, config::ConfigAccess& config,
                                              const ModelRestoreDeps& deps) {
  llm_client::LlmClientPtr chosen;
  config.read([&](const config::AppConfig& c) { chosen = restore_locked(placeholder, c, deps); });
  return chosen;
}

void publish_model_client(llm_client::ActiveClientSlot& slot, llm_client::LlmClientPtr client,
                          ModelReadySignal& ready) {
  // Read before the move below, which leaves client empty. The slot is filled before the signal,
  // so a woken waiter finds the new client; a null or unready client is installed without waking
  // anyone.
  const bool is_ready = client && client->is_ready();
  slot.install(std::move(client));
  if (is_ready) ready.notify_ready();
}

}  // namespace velmor::state
