/*
 * Gives search results readable titles in three steps: collect the ids of all lists by source,
 * read each source's names from the store, then write a title into each row. File names are keyed
 * by source and numeric id, the other titles by content id. Failed reads aren't reported; they
 * only leave gaps in these maps, which the last step fills with a section title or a fixed label.
 */
#include "search/result_titles.h"

#include "store/rows/onedrive_files.h"
#include "store/rows/mail_rows.h"
#include "store/rows/onenote_rows.h"
#include "store/rows/teams_rows.h"
#include "store/rows/unified_rows.h"

#include <fmt/format.h>

#include <map>
#include <string>
#include <unordered_map>
#include <utility>

namespace velmor::search {
namespace {

// One "?" for each bound id, comma separated: 3 gives "?,?,?".
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// The statement must hold one "{}" for the placeholder list; the ids themselves are bound, never
// written into the SQL. With no ids the store isn't read at all.
template <class Row>
std::vector<Row> lookup(const store::Executor& db, const char* statement, const store::Params& ids) {
  if (ids.empty()) return {};
  auto rows = db.fetch_all<Row>(fmt::format(fmt::runtime(statement), placeholders(ids.size())), ids);
  if (!rows.ok()) return {};  // the rows keep their section titles or fallbacks
  return std::move(rows).value();
}

// Conversation "Budget" and sender "Ana" give "Budget - Ana"; with one of them missing or empty
// the other stands alone, without the dash.
std::string teams_title(const store::TeamsMessageTitleRow& row) {
  const std::string sender = row.from_user_name.value_or("");
  const std::string context = row.context_name.value_or("");
  if (!context.empty() && !sender.empty()) return context + " - " + sender;
  if (!context.empty()) return context;
  if (!sender.empty()) return sender;
  return "Teams";
}

// Expects any earlier title, such as a section title, to be in `r.title` already: it is replaced
// when a name was found and kept when none was.
void set_title(SearchResult& r, const std::map<std::pair<SourceType, std::int64_t>, std::string>& file_names,
               const std::unordered_map<std::string, std::string>& text_titles) {
  if (r.source_type == SourceType::LocalFile || r.source_type == SourceType::OneDriveFile) {
    auto it = file_names.find({r.source_type, r.local_id});
    if (it != file_names.end()) {
      // File "report.pdf" with section "Summary" becomes "report.pdf > Summary"; a missing or
      // empty section leaves the bare file name.
      r.title = r.section_title && !r.section_title->empty() ? it->second + " > " + *r.section_title : it->second;
    } else if (r.title.empty()) {
      r.title = "Document";
    }
    return;
  }
  auto it = text_titles.find(r.content_id);
  if (it != text_titles.end()) {
    r.title = it->second;
  } else if (r.title.empty()) {
    r.title = std::string(source_fallback_label(r.source_type));
  }
}

}  // namespace

void load_result_titles_sql(const store::Executor& db, std::vector<SearchResult>& results) {
  load_result_titles_sql(db, {&results});
}

// Rows are changed in place through the pointers, which must not be null. Ids from all lists are
// pooled first, so a row found in two lists gets the same title in both.
void load_result_titles_sql(const store::Executor& db, std::initializer_list<std::vector<SearchResult>*> lists) {
  store::Params local_ids, email_ids, onenote_ids, teams_ids;
  std::vector<std::int64_t> onedrive_ids;
  for (const auto* results : lists)
    for (const SearchResult& r : *results) {
      switch (r.source_type) {
        case SourceType::LocalFile: local_ids.emplace_back(r.local_id); break;
        case SourceType::OneDriveFile: onedrive_ids.emplace_back(r.local_id); break;
        case SourceType::Email: email_ids.emplace_back(r.content_id); break;
        case SourceType::OneNotePage: onenote_ids.emplace_back(r.content_id); break;
        case SourceType::TeamsMessage:
        case SourceType::TeamsChat: teams_ids.emplace_back(r.content_id); break;
        case SourceType::Calendar: break;  // its table no longer exists
      }
    }
  if (local_ids.empty() && onedrive_ids.empty() && email_ids.empty() && onenote_ids.empty() && teams_ids.empty())
    return;

  // The source is part of the key because local and OneDrive files are numbered by separate
  // tables, where the same number can mean different files.
  std::map<std::pair<SourceType, std::int64_t>, std::string> file_names;
  std::unordered_map<std::string, std::string> text_titles;

  for (auto& row : lookup<store::NumericTitleRow>(db, "SELECT id, name FROM files WHERE id IN ({})", local_ids))
    file_names[{SourceType::LocalFile, row.id}] = std::move(row.title);
  // A failed read leaves the rows their section titles or fallbacks, as above.
  if (auto drive = store::onedrive_files::by_rowids(db, onedrive_ids); drive.ok())
    for (auto& row : *drive) file_names[{SourceType::OneDriveFile, row.rowid}] = std::move(row.name);
  // An item that exists but has an empty title gets its label here, so it counts as found and
  // replaces a section title already in the row.
  for (auto& row : lookup<store::TextKeyTitleRow>(
           db, store::mail::kSubjectsByKey, email_ids))
    text_titles[row.id] = row.title && !row.title->empty() ? *row.title : "Email";
  for (auto& row : lookup<store::TextKeyTitleRow>(db, store::onenote::kTitlesByKey, onenote_ids))
    text_titles[row.id] = row.title && !row.title->empty() ? *row.title : "OneNote";
  for (auto& row : lookup<store::TeamsMessageTitleRow>(db, store::teams::kTitlesByKey, teams_ids))
    text_titles[row.id] = teams_title(row);

  // Runs after all lookups, since a row's title may come from any of the maps filled above.
  for (auto* results : lists)
    for (SearchResult& r : *results) set_title(r, file_names, text_titles);
}

}  // namespace velmor::search
