#pragma once
// The shell tool: one command line run through `sh -c` after fixed checks
// (empty, elevation, destructive patterns, pipes into an interpreter, binary
// files read by text commands). The checks are advisory: whether a command
// may run at all is the chat's approval gate.

#include "core/cancellation.h"
#include "core/json_record.h"
#include "mcp_servers/internal/catalog_services.h"
#include "mcp_servers/internal/schema.h"
#include "mcp_servers/internal/tool_server.h"
#include "python_runtime/slot.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::mcp_servers::shellexec {

struct ShellExecRequest {
  std::string command;
  std::optional<std::string> working_dir;
  std::optional<std::uint64_t> timeout_secs;
  static const core::json::Record<ShellExecRequest>& json_table();
};
const schema::Fields<ShellExecRequest>& schema_table(core::json::Tag<ShellExecRequest>);

inline constexpr std::size_t kMaxOutputBytes = 50000;
inline constexpr std::uint64_t kDefaultTimeoutSecs = 30;
inline constexpr std::uint64_t kMaxTimeoutSecs = 600;

// The refusal message for a command, or none when it passes the checks.
std::optional<std::string> check_shell_command(std::string_view command);

// Whole up to 50000 bytes; longer text is cut at a character boundary at or
// before byte 50000 and followed by the truncation note.
std::string truncate_shell_output(std::string_view text);

// "~", "~/x" and "~\x" against the home directory; anything else unchanged.
std::filesystem::path expand_working_dir(const std::string& working_dir);

struct ShellServerState {
  std::shared_ptr<python_runtime::PythonRuntimeSlot> python;  // may be null
};

// Blocks until the command ends or its time runs out; answers the JSON text.
std::string shell_exec(const ShellServerState& state, const ShellExecRequest& request,
                       const core::CancellationToken& cancel = core::CancellationToken::none());

std::shared_ptr<ToolServer> make_shell_server(std::shared_ptr<python_runtime::PythonRuntimeSlot> python);
std::shared_ptr<ToolServer> make_shell_server(const CatalogServices& services);

}  // namespace velmor::mcp_servers::shellexec
