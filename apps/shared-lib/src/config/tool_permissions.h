#pragma once
// The user's choices for the agent's file edits, shell commands and
// sub-agents.

#include <optional>
#include <string_view>

namespace velmor::config {

enum class ToolPermissionMode { Block, Ask, Allow };

std::string_view to_string(ToolPermissionMode mode);

struct ToolPermissionsConfig {
  // Older files carry these flags; loading the file turns them into modes.
  std::optional<bool> block_file_edits;
  std::optional<bool> block_shell_exec;
  ToolPermissionMode file_edits = ToolPermissionMode::Ask;
  ToolPermissionMode shell_exec = ToolPermissionMode::Ask;
  bool block_sub_agents = false;

  bool operator==(const ToolPermissionsConfig&) const = default;
};

// Turns the legacy flags into modes (true: block, false: allow) and drops them.
void apply_legacy_tool_flags(ToolPermissionsConfig& permissions);

}  // namespace velmor::config
