#pragma once
// Small row shapes shared by many queries. One text column and one integer
// column are read directly as std::string and std::int64_t (for example
// `fetch_all<std::string>(...)` or `fetch_scalar<std::int64_t>(...)`).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace velmor::store {

// Two text columns: (id, display_name) of mail folders, (id, section_id) of
// OneNote pages, (schedule_expr, schedule_tz) of one scheduled task.
using TwoTextRow = std::tuple<std::string, std::string>;

// rowid, key, name-or-id, text, text: the OneNote page by rowid.
using RowidContentRow = std::tuple<std::int64_t, std::string, std::string, std::optional<std::string>,
                                   std::optional<std::string>>;

}  // namespace velmor::store
