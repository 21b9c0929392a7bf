/*
 * Assembles the Router of built-in tools from the shared services and the enabled features, with
 * the documents server installed in it.
 */
#include "mcp_servers/internal/catalog.h"

#include "mcp_servers/internal/documents_server.h"

namespace velmor::mcp_servers {

std::shared_ptr<Router> build_internal_tool_catalog(const CatalogServices& services,
                                                    const EnabledFeatures& features) {
  auto router = std::make_shared<Router>(features);
  // One factory per server, in the order they are assembled.
  router->set_server(make_documents_server(services));
  return router;
}

// Takes the same arguments and returns the same kind of catalogue, but passes the features to
// log_enabled_features first.
std::shared_ptr<Router> log_mcp_enabled_features(const CatalogServices& services,
                                                 const EnabledFeatures& features) {
  log_enabled_features(features);
  return build_internal_tool_catalog(services, features);
}

}  // namespace velmor::mcp_servers
