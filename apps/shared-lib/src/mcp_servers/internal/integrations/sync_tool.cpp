// sync_integration: one pipeline run through the installed callback.

#include "mcp_servers/internal/integrations/tools.h"

namespace velmor::mcp_servers::integrations {

std::string sync_integration(const IntegrationsServer& s, const SyncIntegrationRequest& r) {
  // The slot's lock is held only while the handle is taken.
  std::shared_ptr<SyncCallback> callback = s.sync ? s.sync->get() : nullptr;
  if (!callback) return integrations_error_json("Sync not available in this context");
  auto result = callback->sync(r.integration);
  if (!result.ok()) return integrations_error_json(result.error().message());
  return record_text(*result);
}

}  // namespace velmor::mcp_servers::integrations
