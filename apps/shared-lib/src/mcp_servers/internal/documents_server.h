#pragma once
// The documents server: Excel, Word, PowerPoint and PDF tools. The
// Python-based ones hand their request to our handler scripts through the
// shared Python runtime slot, one script at a time.

#include "mcp/mcp_manager.h"
#include "mcp_servers/internal/catalog_services.h"
#include "mcp_servers/internal/tool_server.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velmor::python_runtime {
class PythonRuntimeSlot;
}

namespace velmor::mcp_servers {

// The twenty definitions the model may be shown, in build order.
const std::vector<mcp::McpToolInfo>& documents_tool_definitions();

// The definition named `name` among documents_tool_definitions().
const mcp::McpToolInfo& documents_tool_definition(const std::string& name);

std::shared_ptr<ToolServer> make_documents_server(const CatalogServices& services);

// `path` with symlinks resolved (the missing tail kept as given), or the
// error text when it lies inside `data_dir`: our own files are never a
// tool's target.
core::Result<std::string> writable_document_path(const std::string& path, const std::filesystem::path& data_dir);

}  // namespace velmor::mcp_servers
