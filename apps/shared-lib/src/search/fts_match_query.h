#pragma once
// A free-text query as an FTS5 match expression.

#include <string>
#include <string_view>
#include <vector>

namespace velmor::search {

// The query's significant words joined by " OR ": stop words, words under
// three bytes and every character with a meaning to FTS5 are left out. Empty
// when no word survives; callers then skip the full-text query.
std::string build_fts_match_query(std::string_view query);

// The significant words of the query (as typed) that `text` contains,
// compared without case.
std::vector<std::string> query_words_in(std::string_view query, std::string_view text);

}  // namespace velmor::search
