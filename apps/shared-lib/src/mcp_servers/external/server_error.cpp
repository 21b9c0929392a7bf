/*
 * Turns each case of the external-server error into its fixed text by visiting the variant;
 * to_error() uses the same text, so both forms of an error read alike.
 */
#include "mcp_servers/external/server_error.h"

#include <fmt/format.h>

namespace velmor::mcp_servers::external {
namespace {

using E = ExternalServerError;

// One overload per case. A case added to the variant without an overload here fails to compile at
// std::visit, so no error can lack a text.
struct Text {
  std::string operator()(const E::NotFound& e) const { return fmt::format("Server '{}' not found", e.server); }
  std::string operator()(const E::NotConnected& e) const {
    return fmt::format("Server '{}' is not connected", e.server);
  }
  std::string operator()(const E::AlreadyConnected& e) const {
    return fmt::format("Server '{}' is already connected", e.server);
  }
  std::string operator()(const E::SpawnFailed& e) const {
    return fmt::format("Failed to spawn process for server '{}': {}", e.server, e.reason);
  }
  std::string operator()(const E::ConnectionFailed& e) const {
    return fmt::format("Connection failed for server '{}': {}", e.server, e.reason);
  }
  std::string operator()(const E::ToolCallFailed& e) const {
    return fmt::format("Tool call failed on server '{}': {}", e.server, e.reason);
  }
  // The only text with the tool before the server: tool "read" on server "docs" gives "Tool 'read'
  // not found on server 'docs'".
  std::string operator()(const E::ToolNotFound& e) const {
    return fmt::format("Tool '{}' not found on server '{}'", e.tool, e.server);
  }
  std::string operator()(const E::Config& e) const { return "Configuration error: " + e.message; }
  std::string operator()(const E::Io& e) const { return "IO error: " + e.message; }
  std::string operator()(const E::Json& e) const { return "JSON error: " + e.message; }
};

}  // namespace

std::string ExternalServerError::message() const { return std::visit(Text{}, case_); }

}  // namespace velmor::mcp_servers::external
