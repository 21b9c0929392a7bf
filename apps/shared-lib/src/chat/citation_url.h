#pragma once
// Web links of cited items (mail, Teams, OneNote, OneDrive), read from the
// synchronised tables; Teams messages without a stored link get one built.

#include "core/result.h"
#include "store/sqlite/executor.h"

#include <string>
#include <string_view>

namespace velmor::chat {

// Where the built Teams links point.
inline constexpr std::string_view kTeamsWebAddress = "https://teams.microsoft.com";

// The link of the cited item; "No URL found for {} {}" (kind, id) for every
// way of failing, database errors included. The id matches a row's rowid
// (as text) or its service identifier.
core::Result<std::string> resolve_citation_url(const store::Executor& db, std::string_view citation_type,
                                               std::string_view citation_id,
                                               std::string_view teams_address = kTeamsWebAddress);

}  // namespace velmor::chat
