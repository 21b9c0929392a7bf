#pragma once
// Human-readable titles for search rows, read from the tables of each source.

#include "search/search_result.h"
#include "store/sqlite/executor.h"

#include <initializer_list>
#include <vector>

namespace velmor::search {

// Sets `title` of every row: the file name (with " > section"), the mail
// subject, the page title or the Teams conversation and sender. One statement
// per source; a lookup that fails leaves the section title or the fallback.
// Never fails.
void load_result_titles_sql(const store::Executor& db, std::vector<SearchResult>& results);
// As above for several lists at once, with one statement per source for all.
void load_result_titles_sql(const store::Executor& db, std::initializer_list<std::vector<SearchResult>*> lists);

}  // namespace velmor::search
