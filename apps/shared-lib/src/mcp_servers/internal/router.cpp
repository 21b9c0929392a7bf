/*
 * Routes tool calls by name to the built-in servers or to the external registry, and lists the
 * tools on offer. Servers sit in a vector that runs parallel to the fixed server table, so an
 * index from the table finds the server directly. Feature flags shape the listing, while calls are
 * routed by name alone. Flags and servers have separate locks, held just long enough to copy a
 * value or pointer, so no lock is held while a tool runs.
 */
#include "mcp_servers/internal/router.h"

#include "logger/logger.h"
#include "mcp/internal_servers.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <future>
#include <mutex>

namespace velmor::mcp_servers {
namespace {

constexpr const char* kRouterModule = "mcp";

// The values are positions in mcp::internal_servers() and must follow the order of that table.
enum Server { kFiles, kFilesystem, kDocuments, kIntegrations, kOrgnav, kWebsearch, kImagegen, kVideogen, kShell };
// Positions in the lists of the integrations entry, in the same order as there.
enum IntegrationList { kCalendar, kMeetings, kEmail, kTeams, kOnenote, kSync };

bool in_list(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Sync tools are offered whatever the flags say, and the calendar flag covers meetings as well. A
// name found in none of the lists is not offered.
bool integration_offered(const std::string& name, const EnabledFeatures& f) {
  const auto& lists = mcp::internal_servers()[kIntegrations].lists;
  if (in_list(lists[kSync], name)) return true;
  if (f.calendar && (in_list(lists[kCalendar], name) || in_list(lists[kMeetings], name))) return true;
  if (f.email && in_list(lists[kEmail], name)) return true;
  if (f.teams && in_list(lists[kTeams], name)) return true;
  if (f.onenote && in_list(lists[kOnenote], name)) return true;
  return false;
}

const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

void log_enabled_features(const EnabledFeatures& f) {
  logger::info(kRouterModule,
               fmt::format("MCP EnabledFeatures: calendar={}, email={}, teams={}, onenote={}, orgnav={}",
                           flag(f.calendar), flag(f.email), flag(f.teams), flag(f.onenote), flag(f.orgnav)));
}

// One empty place per table entry, so an index stays valid for a server that has not been
// installed.
Router::Router(EnabledFeatures features)
    : features_(features), servers_(mcp::internal_servers().size()) {}

void Router::set_server(std::shared_ptr<const ToolServer> server) {
  if (!server) return;
  const auto& table = mcp::internal_servers();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].name == server->name()) {
      std::unique_lock lock(servers_mu_);
      // The pointer is moved from here, so the loop must not go on to read server->name() again.
      servers_[i] = std::move(server);
      return;
    }
  }
}

void Router::set_external_servers(std::shared_ptr<external::ExternalServerManager> registry) {
  std::unique_lock lock(servers_mu_);
  external_ = std::move(registry);
}

std::shared_ptr<external::ExternalServerManager> Router::external_registry() const {
  std::shared_lock lock(servers_mu_);
  return external_;
}

EnabledFeatures Router::read_features() const {
  std::shared_lock lock(features_mu_);
  return features_;
}

void Router::write_features(const EnabledFeatures& features) {
  std::unique_lock lock(features_mu_);
  features_ = features;
}

// Returns a shared copy, which keeps the server alive for the caller even if set_server replaces
// it meanwhile.
std::shared_ptr<const ToolServer> Router::server_at(int index) const {
  std::shared_lock lock(servers_mu_);
  return servers_[static_cast<std::size_t>(index)];
}

std::optional<std::string> Router::call_internal_tool(const std::string& name, const nlohmann::json& arguments,
                                                      const core::CancellationToken& cancel) {
  const int index = mcp::internal_server_of(name);
  // Nothing means that the name is not in the table, and call_tool may try elsewhere. A known name
  // without a server is answered with an error and goes no further.
  if (index < 0) return std::nullopt;
  auto server = server_at(index);
  if (!server) return tool_error_json("Unknown tool: " + name);
  return server->call_tool(name, arguments, cancel);
}

std::string Router::call_tool(const std::string& name, const nlohmann::json& arguments,
                              const core::CancellationToken& cancel) {
  if (name == "shell_exec") {
    // Its own thread, so a failing shell handler is answered instead of
    // unwinding through the chat turn.
    auto server = server_at(kShell);
    if (!server) return tool_error_json("Unknown tool: " + name);
    // The task holds its own copies of all it uses. The caller still waits in get(), which throws
    // the handler's exception again on this thread.
    auto task = std::async(std::launch::async, [server, name, arguments, cancel] {
      return server->call_tool(name, arguments, cancel);
    });
    try {
      return task.get();
    } catch (const std::exception& e) {
      return mcp::router_error_text(fmt::format("shell task panicked: {}", e.what()));
    } catch (...) {
      return mcp::router_error_text("shell task panicked: unknown failure");
    }
  }
  if (auto answer = call_internal_tool(name, arguments, cancel)) return std::move(*answer);
  // Reached only by names that the built-in table does not know. Without a registry, an "ext_"
  // name falls through to the unknown tool answer.
  if (name.starts_with("ext_")) {
    if (auto registry = external_registry()) return registry->call_tool(name, arguments, cancel);
  }
  return mcp::router_error_text("Unknown tool: " + name);
}

std::vector<mcp::McpToolInfo> Router::list_tools() {
  // One copy of the flags serves the whole listing, so a change halfway cannot produce a mix.
  const EnabledFeatures f = read_features();
  std::vector<mcp::McpToolInfo> out;
  const auto count = static_cast<int>(mcp::internal_servers().size());
  for (int i = 0; i < count; ++i) {
    if (i == kOrgnav && !f.orgnav) continue;
    if (i == kWebsearch && !f.websearch) continue;
    auto server = server_at(i);
    if (!server) continue;
    for (auto& tool : server->list_tools()) {
      if (i == kIntegrations && !integration_offered(tool.name, f)) continue;
      out.push_back(std::move(tool));
    }
  }
  // External tools follow the built-in ones and are not filtered by the flags.
  if (auto registry = external_registry()) {
    auto external = registry->list_external_tools();
    out.insert(out.end(), std::make_move_iterator(external.begin()), std::make_move_iterator(external.end()));
  }
  return out;
}

std::vector<mcp::ExternalServerInfo> Router::external_servers() {
  std::vector<mcp::ExternalServerInfo> out;
  auto registry = external_registry();
  if (!registry) return out;
  for (auto& s : registry->servers()) out.push_back({s.name, s.connected, s.instructions});
  return out;
}

}  // namespace velmor::mcp_servers
