#pragma once
// The sync trigger: the agent's sync tool starts a pipeline run of one
// integration by name, through the same runner as the window.

#include "mcp_servers/internal/integrations/integrations_server.h"

#include <memory>
#include <optional>
#include <string>

namespace velmor::ipc {
class AppHandle;
}

namespace velmor::setup {

class SyncTrigger final : public mcp_servers::integrations::SyncCallback {
 public:
  // `app` lives as long as the application.
  explicit SyncTrigger(ipc::AppHandle& app) : app_(&app) {}

  // "email", "teams", "onenote", "onedrive" or "files" in any letter case.
  core::Result<mcp_servers::integrations::SyncResult> sync(const std::string& integration) override;

 private:
  ipc::AppHandle* app_;
};

std::shared_ptr<SyncTrigger> make_sync_trigger(ipc::AppHandle& app);

}  // namespace velmor::setup
