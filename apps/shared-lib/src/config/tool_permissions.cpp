/*
 * Names the permission modes and converts legacy block flags into them.
 */
#include "config/tool_permissions.h"

namespace velmor::config {

std::string_view to_string(ToolPermissionMode mode) {
  switch (mode) {
    case ToolPermissionMode::Block: return "block";
    case ToolPermissionMode::Ask: return "ask";
    case ToolPermissionMode::Allow: return "allow";
  }
  return "ask";
}

void apply_legacy_tool_flags(ToolPermissionsConfig& permissions) {
  // An absent flag leaves its mode alone; a present one overrides it and is cleared, so a second
  // call changes nothing.
  auto apply = [](std::optional<bool>& flag, ToolPermissionMode& mode) {
    if (flag) mode = *flag ? ToolPermissionMode::Block : ToolPermissionMode::Allow;
    flag.reset();
  };
  apply(permissions.block_file_edits, permissions.file_edits);
  apply(permissions.block_shell_exec, permissions.shell_exec);
}

}  // namespace velmor::config
