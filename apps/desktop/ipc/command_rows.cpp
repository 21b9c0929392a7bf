/*
 * Finds a command's table row by exact name, null if absent.
 */
#include "ipc/command_table.h"

namespace velmor::ipc {

const CommandRow* find_command_row(std::string_view name) {
  for (const CommandRow& row : command_table())
    if (row.name == name) return &row;
  return nullptr;
}

}  // namespace velmor::ipc
