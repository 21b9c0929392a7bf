#pragma once
// The internal tool catalogue: every built-in tool server, each made by its
// own factory from the shared services (mcp_servers/internal/catalog_services.h),
// installed into one Router. It sits above the servers' libraries, which
// build on mcp_servers/internal. A new server is one factory declared in its
// own header and one line in build_internal_tool_catalog.

#include "mcp_servers/internal/catalog_services.h"
#include "mcp_servers/internal/router.h"

#include <memory>

namespace velmor::mcp_servers {

// The router over every server this build has, with `features` as its
// feature switches. Cannot fail.
std::shared_ptr<Router> build_internal_tool_catalog(const CatalogServices& services,
                                                    const EnabledFeatures& features);

// The router of build_internal_tool_catalog after logging the feature line.
std::shared_ptr<Router> log_mcp_enabled_features(const CatalogServices& services,
                                                 const EnabledFeatures& features);

}  // namespace velmor::mcp_servers
