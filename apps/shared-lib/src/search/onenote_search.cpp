/*
 * Answers OneNote queries in two ways and renders single pages. The hybrid path takes ranked
 * results from the shared search, folds them into one hit per page and fills in page details from
 * the store; the other path ranks full-text matches alone and scales their scores to 0..1. Both
 * collect hits in a map keyed by page id, then sort by score and cut to the service's limit.
 * Fetching a page is independent of either search and needs only its id.
 */
#include "search/onenote_search.h"

#include "core/text.h"
#include "logger/logger.h"
#include "search/fts_match_query.h"
#include "store/rows/onenote_rows.h"

#include <fmt/format.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <unordered_map>

namespace velmor::search {
namespace {

using store::text_at;
using store::int_at;
using store::real_at;


// Lower-cases through ICU rather than byte by byte, so letters outside ASCII change too: "É"
// becomes "é". The text goes from UTF-8 to UTF-16 and back, and the byte length of the result can
// differ from that of the input.
std::string unicode_lower(std::string_view word) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<std::int32_t>(word.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

// Highest score first; equal scores keep their order.
void sort_and_cut(std::vector<OneNoteHit>& hits, std::size_t limit) {
  // The sort must come before the cut, since hits arrive in the order of a hash map and the best
  // one may be last.
  std::stable_sort(hits.begin(), hits.end(), [](const OneNoteHit& a, const OneNoteHit& b) { return a.score > b.score; });
  if (hits.size() > limit) hits.resize(limit);
}

}  // namespace

// Length is counted in bytes before lower-casing, so "Q3 a Budget" gives "q3" and "budget", while
// a lone "é" is kept because it takes two bytes in UTF-8. Repeated words stay repeated.
std::vector<std::string> query_keywords(std::string_view query) {
  std::vector<std::string> out;
  // Words of one byte are left out.
  for (std::string_view word : core::split_whitespace(query))
    if (word.size() >= 2) out.push_back(unicode_lower(word));
  return out;
}

// Several results can belong to one page, and the limit is applied to the results before they are
// folded, so the answer may hold fewer pages than the limit.
core::Result<OneNoteSearchAnswer> OneNoteSearchService::search(const std::string& query) const {
  // A service built without a hybrid search gives a successful, empty answer with no metadata, so
  // callers can't tell it from an error by status.
  if (!hybrid_) {
    logger::warn(kOneNoteSearchModule, "HybridSearch not available, returning empty results");
    return OneNoteSearchAnswer{};
  }
  logger::info(kOneNoteSearchModule, fmt::format("HybridSearch for: '{}' (max={})", query, limit_));
  auto outcome = hybrid_->search(query, std::vector<SourceType>{SourceType::OneNotePage}, limit_);
  if (!outcome.ok()) return outcome.error().outermost().prefixed("HybridSearch failed");
  OneNoteSearchAnswer answer;
  answer.metadata = outcome->metadata;
  // The metadata is copied before this return, so a search that finds nothing still reports its
  // stages.
  if (outcome->results.empty()) return answer;

  // Distinct page ids in order of first appearance, so each page is asked for once however many
  // results it has.
  std::vector<std::string> ids;
  for (const auto& r : outcome->results)
    if (std::find(ids.begin(), ids.end(), r.content_id) == ids.end()) ids.push_back(r.content_id);
  VELMOR_ASSIGN_OR_RETURN(auto rows, store::onenote::page_metas(store_, ids));
  // The map holds pointers into `rows`, which must stay alive and unchanged until the loop below
  // is done.
  std::unordered_map<std::string, const store::Row*> by_id;
  for (const auto& row : rows) by_id[text_at(row.value(0)).value_or("")] = &row;

  const std::vector<std::string> keywords = query_keywords(query);
  std::unordered_map<std::string, OneNoteHit> hits;
  for (const auto& r : outcome->results) {
    auto seen = hits.find(r.content_id);
    if (seen != hits.end()) {
      seen->second.match_count += 1;
      // The best-scoring result supplies both score and text, so the two always belong together.
      // Results of 0.4, 0.9 and 0.7 for one page give a match count of 3, a score of 0.9 and the
      // text of the second. On a tie the earlier text stays.
      if (r.score > seen->second.score) {
        seen->second.score = r.score;
        seen->second.content = r.content;
      }
      continue;
    }
    OneNoteHit hit;
    hit.page_id = r.content_id;
    hit.content = r.content;
    hit.score = r.score;
    hit.match_count = 1;
    // These are the words of the query, the same for each hit; they aren't checked against the
    // page's text.
    hit.matched_keywords = keywords;
    // A page without a metadata row is still returned, with the title and local id from the search
    // result; its section, notebook, date and address stay unset.
    if (auto row = by_id.find(r.content_id); row != by_id.end()) {
      const store::Row& p = *row->second;
      hit.note_id = int_at(p.value(1));
      hit.title = text_at(p.value(2)).value_or("");
      hit.section_name = text_at(p.value(3)).value_or("");
      hit.notebook_name = text_at(p.value(4)).value_or("");
      hit.last_modified = text_at(p.value(5));
      hit.web_url = text_at(p.value(6));
    } else {
      hit.title = r.title;
      hit.note_id = r.local_id;
    }
    hits.emplace(r.content_id, std::move(hit));
  }
  for (auto& [id, hit] : hits) answer.hits.push_back(std::move(hit));
  sort_and_cut(answer.hits, limit_);
  logger::info(kOneNoteSearchModule, fmt::format("HybridSearch complete: {} results", answer.hits.size()));
  return answer;
}

// Needs no hybrid search, so it also works when that is absent. Pages are scored relative to the
// other matches of the same query, so scores from two queries can't be compared.
core::Result<std::vector<OneNoteHit>> OneNoteSearchService::search_fts_only(const std::string& query) const {
  logger::info(kOneNoteSearchModule, fmt::format("FTS-only search for: '{}'", query));
  const std::string match = build_fts_match_query(query);
  // A query that leaves nothing to match ends here, before the store is read.
  if (match.empty()) return std::vector<OneNoteHit>{};
  const std::vector<std::string> keywords = query_keywords(query);
  auto rows = store::onenote::fts_page_hits(store_, match);
  if (!rows.ok()) return rows.error().outermost().prefixed("FTS search failed");
  logger::debug(kOneNoteSearchModule, fmt::format("Found {} FTS-only chunk matches", rows->size()));
  if (rows->empty()) return std::vector<OneNoteHit>{};

  // The extremes are taken over all matching chunks, including those dropped below as repeats of a
  // page. Starting from the first row is possible because the empty case has already returned.
  double min = real_at(rows->front().value(5));
  double max = min;
  for (const auto& row : *rows) {
    min = std::min(min, real_at(row.value(5)));
    max = std::max(max, real_at(row.value(5)));
  }
  const double range = max - min;
  std::unordered_map<std::string, OneNoteHit> hits;
  for (const auto& row : *rows) {
    const std::string id = text_at(row.value(0)).value_or("");
    // The first row of a page is its best-ranked chunk.
    if (hits.count(id)) continue;
    OneNoteHit hit;
    hit.page_id = id;
    hit.title = text_at(row.value(1)).value_or("");
    hit.section_name = text_at(row.value(2)).value_or("");
    hit.notebook_name = text_at(row.value(3)).value_or("");
    hit.content = text_at(row.value(4)).value_or("");
    hit.web_url = text_at(row.value(6));
    hit.matched_keywords = keywords;
    // A lower rank value is the better match, so the scale is turned round: values -8, -5 and -2
    // give a range of 6 and scores 1.0, 0.5 and 0.0. With one row, or all values equal, the range
    // is 0 and the score is 1.0, which avoids dividing by zero.
    hit.score = range > 0 ? static_cast<float>((max - real_at(row.value(5))) / range) : 1.0f;
    hit.match_count = 1;
    auto note = store::onenote::page_rowid(store_, id);
    // A failed lookup costs the hit only its note id, which becomes 0; the search itself goes on.
    hit.note_id = note.ok() ? *note : 0;
    hits.emplace(id, std::move(hit));
  }
  std::vector<OneNoteHit> out;
  for (auto& [id, hit] : hits) out.push_back(std::move(hit));
  sort_and_cut(out, limit_);
  logger::info(kOneNoteSearchModule, fmt::format("Returning {} unique pages", out.size()));
  return out;
}

// A failed read is an error, but an unknown page is a success holding an empty optional, so
// callers must check both.
core::Result<std::optional<OneNotePageContent>> OneNoteSearchService::get_page_content(const std::string& page_id) const {
  logger::info(kOneNoteSearchModule, fmt::format("Getting content for page_id: {}", page_id));
  auto rows = store::onenote::page_content(store_, page_id);
  if (!rows.ok()) return rows.error().outermost().prefixed("Failed to fetch page");
  if (rows->empty()) {
    logger::error(kOneNoteSearchModule, "Page not found: " + page_id);
    return std::optional<OneNotePageContent>();
  }
  const store::Row& row = rows->front();
  OneNotePageContent page;
  page.note_id = int_at(row.value(0));
  page.page_id = page_id;
  page.title = text_at(row.value(1)).value_or("");
  page.section_name = text_at(row.value(2)).value_or("");
  page.notebook_name = text_at(row.value(3)).value_or("");
  page.web_url = text_at(row.value(5));
  // Note 12 titled "Plan" starts with "[NOTE:12|Plan]". A page without an address leaves an empty
  // line in its place, so the separator and the text keep their position.
  page.formatted = fmt::format("[NOTE:{}|{}]\nNotebook: {} | Section: {}\n{}\n---\n\n{}", page.note_id, page.title,
                               page.notebook_name, page.section_name, page.web_url.value_or(""),
                               text_at(row.value(4)).value_or(""));
  return std::optional<OneNotePageContent>(std::move(page));
}

}  // namespace velmor::search
