/*
 * Assembles one Router by passing each server factory the shared services it needs, in a fixed
 * order. A missing service is handled by position: web search and people get a freshly made
 * default, the scheduler is left out when there is no store, and the other servers are installed
 * regardless. The logging variant writes the feature line first and then runs the same build.
 */
#include "mcp_servers/catalog/catalog.h"

#include "mcp_servers/internal/documents_server.h"
#include "mcp_servers/internal/files/files_server.h"
#include "mcp_servers/internal/filesystem/fs_tools.h"
#include "mcp_servers/internal/shellexec/shell_exec.h"
#include "mcp_servers/internal/imagegen/image_server.h"
#include "mcp_servers/internal/integrations/integrations_server.h"
#include "mcp_servers/internal/orgnav/orgnav_server.h"
#include "mcp_servers/internal/scheduler/scheduler_server.h"
#include "mcp_servers/internal/videogen/video_server.h"
#include "mcp_servers/internal/websearch/websearch_server.h"
#include "secrets/secret_store.h"
#include "store/sqlite/store.h"

namespace velmor::mcp_servers {

std::shared_ptr<Router> build_internal_tool_catalog(const CatalogServices& services,
                                                    const EnabledFeatures& features) {
  auto router = std::make_shared<Router>(features);
  // One factory per server, in the order they are assembled.
  router->set_server(websearch::make_websearch_server(services.web_search ? services.web_search
                                                                          : std::make_shared<websearch::WebSearch>()));
  // Derived once and given to both the image and the video generator, so the two work with the
  // same endpoint settings.
  const imagegen::MediaEndpoint media = imagegen::media_endpoint_from(services.secrets.get());
  router->set_server(imagegen::make_imagegen_server(std::make_shared<imagegen::ImageGen>(media, services.data_dir)));
  // Stays unset when the caller gave no progress callback. Otherwise the lambda adapts the
  // signatures: it drops the middle string, which the shared callback does not take. The callback
  // is captured by copy, so it does not depend on `services` outliving this call.
  std::optional<videogen::ToolProgressCallback> progress;
  if (services.tool_progress)
    progress = [cb = services.tool_progress](const std::string& tool, const std::string&, const nlohmann::json& data) {
      cb(tool, data);
    };
  router->set_server(
      videogen::make_videogen_server(std::make_shared<videogen::VideoGen>(media, services.data_dir, progress)));
  router->set_server(make_documents_server(services));
  router->set_server(files::make_files_server(services));
  router->set_server(filesystem::make_filesystem_server(services));
  router->set_server(shellexec::make_shell_server(services));
  // Without a store the router simply has no scheduler server.
  if (services.store) router->set_server(scheduler::make_scheduler_server(services.store));
  // The state is filled completely before it is moved into the factory. Unlike the scheduler, this
  // server is installed even when `store` is null.
  auto integrations_state = std::make_shared<integrations::IntegrationsServer>();
  integrations_state->store = services.store;
  integrations_state->hybrid_search = services.hybrid_search;
  integrations_state->tokens = services.tokens;
  integrations_state->graph_base = services.graph_base;
  integrations_state->teams_web_base = services.teams_web_base;
  integrations_state->calendar_account = services.calendar_account;
  integrations_state->graph_limiter = services.graph_limiter;
  integrations_state->sync = services.sync;
  router->set_server(integrations::make_integrations_server(std::move(integrations_state)));
  router->set_server(orgnav::make_orgnav_server(
      services.people ? services.people : std::make_shared<graph_client::PeopleTokenSlot>(services.graph_base)));
  return router;
}

std::shared_ptr<Router> log_mcp_enabled_features(const CatalogServices& services,
                                                 const EnabledFeatures& features) {
  log_enabled_features(features);
  return build_internal_tool_catalog(services, features);
}

}  // namespace velmor::mcp_servers
