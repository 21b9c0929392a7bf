#pragma once
// Every IPC command the front end can name, in registration order, with its
// parameters. A command is registered only once its body exists; until then
// the dispatcher answers "Command {} not found" for it. Each registration is
// checked against its row here.

#include <string_view>
#include <vector>

namespace velmor::ipc {

enum class CommandMode {
  Inline,  // runs inside the dispatcher and answers before it returns
  Task,    // runs as a detached task on the task pool
};

// One parameter: a JSON argument ("str", "int", "i32", "u32", "uint", "bool",
// "[str]", "[byte]", "obj", each optionally followed by "?") or a managed
// state ("AppState", "TokenManager", ...). The application handle and the
// calling window take nothing from the call and are not listed.
struct ParamRow {
  std::string_view key;
  std::string_view type;
};

struct CommandRow {
  int position;  // 1-based registration order
  std::string_view name;
  std::vector<ParamRow> params;
  CommandMode mode;
  int owner;  // number of the owning subsystem
  bool called_by_ui;
};

// All 269 rows, ordered by position.
const std::vector<CommandRow>& command_table();

// The row of `name`, or null.
const CommandRow* find_command_row(std::string_view name);

}  // namespace velmor::ipc
