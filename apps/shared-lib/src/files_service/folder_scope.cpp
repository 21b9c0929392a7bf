#include "files_service/folder_scope.h"

#include <fmt/format.h>

namespace velmor::files_service {

std::string trim_folder(std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  return std::string(folder);
}

namespace {

std::string prefix_of(const std::string& trimmed) { return trimmed == "/" ? trimmed : trimmed + "/"; }

// The paths that start with a prefix ending in '/' are exactly those from the
// prefix up to, not including, the prefix with that '/' raised to '0' (the next
// byte): a range the column's index can answer, where substr() scans the table.
std::string end_of_prefix_range(std::string prefix) {
  prefix.back() = static_cast<char>('/' + 1);
  return prefix;
}

}  // namespace

SqlCondition below_folder(std::string_view column, std::string_view folder) {
  const std::string prefix = prefix_of(trim_folder(folder));
  return {fmt::format("({0} >= ? AND {0} < ?)", column), {prefix, end_of_prefix_range(prefix)}};
}

SqlCondition inside_folder(std::string_view column, std::string_view folder) {
  const std::string trimmed = trim_folder(folder);
  const std::string prefix = prefix_of(trimmed);
  return {fmt::format("({0} = ? OR ({0} >= ? AND {0} < ?))", column),
          {trimmed, prefix, end_of_prefix_range(prefix)}};
}

}  // namespace velmor::files_service
