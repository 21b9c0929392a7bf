#pragma once
// "Inside a folder" for SQL: the folder itself and the paths below it by
// whole segments (/data/docs holds /data/docs/x, never /data/docs2/x),
// compared case-sensitively and without wildcards, so "%" and "_" in a
// folder name are plain characters.

#include "store/sqlite/value.h"

#include <string>
#include <string_view>

namespace velmor::files_service {

struct SqlCondition {
  std::string sql;  // a parenthesised condition, without a leading AND
  store::Params params;
};

// The folder without its trailing separators ("/" stays "/").
std::string trim_folder(std::string_view folder);

// `column` equals the folder or starts with the folder and a separator.
SqlCondition inside_folder(std::string_view column, std::string_view folder);

// Only the paths below the folder (not the folder itself).
SqlCondition below_folder(std::string_view column, std::string_view folder);

}  // namespace velmor::files_service
