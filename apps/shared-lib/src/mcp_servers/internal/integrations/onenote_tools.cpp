// search_notes and get_note_content over the stored OneNote pages.

#include "core/json.h"
#include "core/text.h"
#include "mcp_servers/internal/integrations/tools.h"
#include "search/onenote_search.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>

#include <limits>

namespace velmor::mcp_servers::integrations {

namespace {

using nlohmann::json;

constexpr std::size_t kNoteServiceLimit = 20;

// The record that get_note_content hands to record_text; json_table supplies its JSON keys, and
// web_url is the one key declared optional.
struct NoteContent {
  std::int64_t note_id = 0;
  std::string page_id;
  std::string title;
  std::string notebook_name;
  std::string section_name;
  std::string content_html;
  std::string content_text;
  std::string modified_at;
  std::optional<std::string> web_url;
  // The table is built on the first call and reused by later ones; C++ guarantees that concurrent
  // first callers still build it once.
  static const core::json::Record<NoteContent>& json_table() {
    static const auto t = core::json::Record<NoteContent>("NoteContent")
                              .required("note_id", &NoteContent::note_id)
                              .required("page_id", &NoteContent::page_id)
                              .required("title", &NoteContent::title)
                              .required("notebook_name", &NoteContent::notebook_name)
                              .required("section_name", &NoteContent::section_name)
                              .required("content_html", &NoteContent::content_html)
                              .required("content_text", &NoteContent::content_text)
                              .required("modified_at", &NoteContent::modified_at)
                              .optional("web_url", &NoteContent::web_url);
    return t;
  }
};

// An absent needle means no filter, so the text passes. An empty needle passes too, because an
// empty string is found at position 0. Both sides are lowercased, so "work" matches "My WORK
// Notes".
bool contains_lower(const std::string& text, const std::optional<std::string>& needle) {
  if (!needle) return true;
  return core::unicode_lower(text).find(core::unicode_lower(*needle)) != std::string::npos;
}

}  // namespace

std::vector<search::OneNoteHit> select_note_hits(std::vector<search::OneNoteHit> hits, const SearchNotesRequest& r) {
  // A negative limit sets no cap.
  std::size_t limit = 20;
  // A request for 80 is cut to 50, 0 stays 0, and -1 becomes the largest size_t, which the loop
  // cannot reach.
  if (r.limit) limit = *r.limit < 0 ? std::numeric_limits<std::size_t>::max()
                                    : static_cast<std::size_t>(std::min<std::int32_t>(*r.limit, 50));
  std::vector<search::OneNoteHit> kept;
  for (auto& hit : hits) {
    // The cap counts kept hits, so hits the filters drop do not use it up. With a limit of 0 the
    // loop ends before the first hit.
    if (kept.size() >= limit) break;
    if (!contains_lower(hit.notebook_name, r.notebook) || !contains_lower(hit.section_name, r.section)) continue;
    kept.push_back(std::move(hit));
  }
  return kept;
}

std::string search_notes(const IntegrationsServer& s, const SearchNotesRequest& r) {
  // An absent and an empty query are treated alike: both reach the service as "*".
  const std::string query = r.query && !r.query->empty() ? *r.query : "*";
  json pages = json::array();
  // Without a store the answer is still a normal result with a count of 0 and an empty list, not
  // an error.
  if (s.store) {
    const search::OneNoteSearchService service(kNoteServiceLimit, *s.store, s.hybrid_search);
    auto found = service.search(query);
    if (!found.ok()) return integrations_error_json(fmt::format("OneNote search failed: {}", found.error().message()));
    for (const auto& hit : select_note_hits(std::move(found->hits), r)) {
      pages.push_back({{"note_id", hit.note_id},
                       {"id", hit.page_id},
                       {"title", hit.title},
                       {"notebook_name", hit.notebook_name},
                       {"section_name", hit.section_name},
                       {"created_at", ""},
                       {"modified_at", hit.last_modified ? local_rfc3339(*hit.last_modified) : std::string()},
                       {"content_preview", hit.content},
                       {"relevance_score", core::json::f32_value(hit.score)},
                       {"web_url", hit.web_url ? json(*hit.web_url) : json(nullptr)}});
    }
  }
  // Braced initialisers are evaluated left to right, so the size is read before pages is moved
  // from; putting "pages" first would break the count.
  return result_text({{"count", pages.size()}, {"pages", std::move(pages)}, {"type", "onenote_pages"}});
}

// Without a store the page is reported as not found, the same answer a missing row gets further
// down.
std::string get_note_content(const IntegrationsServer& s, const GetNoteContentRequest& r) {
  if (!s.store) return integrations_error_json(fmt::format("Page with ID '{}' not found", r.page_id));
  const search::OneNoteSearchService service(kNoteServiceLimit, *s.store, s.hybrid_search);
  auto page = service.get_page_content(r.page_id);
  if (!page.ok()) return integrations_error_json(fmt::format("Failed to get note content: {}", page.error().message()));
  // The lookup has two layers: a failed result is an error with its own message, while a
  // successful but empty one means there is no such page. Only after both checks may page be
  // dereferenced twice.
  if (!*page) return integrations_error_json(fmt::format("Page with ID '{}' not found", r.page_id));
  const search::OneNotePageContent& p = **page;
  NoteContent out;
  out.note_id = p.note_id;
  // The id is echoed from the request, and the remaining fields come from the page found.
  out.page_id = r.page_id;
  out.title = p.title;
  out.notebook_name = p.notebook_name;
  out.section_name = p.section_name;
  out.content_text = p.formatted;
  out.web_url = p.web_url;
  return record_text(out);
}

}  // namespace velmor::mcp_servers::integrations
