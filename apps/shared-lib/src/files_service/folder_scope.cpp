#include "files_service/folder_scope.h"

#include "core/text.h"

#include <fmt/format.h>

namespace velmor::files_service {

std::string trim_folder(std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  return std::string(folder);
}

namespace {

std::string prefix_of(const std::string& trimmed) { return trimmed == "/" ? trimmed : trimmed + "/"; }

}  // namespace

// substr on text counts characters, so the length is the prefix's character count.
SqlCondition below_folder(std::string_view column, std::string_view folder) {
  const std::string prefix = prefix_of(trim_folder(folder));
  return {fmt::format("(substr({}, 1, ?) = ?)", column),
          {static_cast<std::int64_t>(core::char_count(prefix)), prefix}};
}

SqlCondition inside_folder(std::string_view column, std::string_view folder) {
  const std::string trimmed = trim_folder(folder);
  const std::string prefix = prefix_of(trimmed);
  return {fmt::format("({0} = ? OR substr({0}, 1, ?) = ?)", column),
          {trimmed, static_cast<std::int64_t>(core::char_count(prefix)), prefix}};
}

}  // namespace velmor::files_service
