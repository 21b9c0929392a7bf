#pragma once
// Searches over the synchronised OneNote pages: hybrid (keyword and vector)
// or keyword only, one hit per page, best first; and a page's text with its
// citation marker for the note tools.

#include "core/result.h"
#include "search/hybrid_search.h"
#include "store/sqlite/store.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor::search {

inline constexpr std::string_view kOneNoteSearchModule = "onenote_search";

struct OneNoteHit {
  std::string page_id;
  std::string title;
  std::string notebook_name;
  std::string section_name;
  std::string content;
  std::optional<std::string> last_modified;
  std::optional<std::string> web_url;
  std::vector<std::string> matched_keywords;
  std::int64_t note_id = 0;
  float score = 0.0f;
  std::uint32_t match_count = 0;
};

struct OneNoteSearchAnswer {
  std::vector<OneNoteHit> hits;
  std::optional<SearchPipelineMetadata> metadata;
};

struct OneNotePageContent {
  std::int64_t note_id = 0;
  std::string page_id;
  std::string title;
  std::string notebook_name;
  std::string section_name;
  std::optional<std::string> web_url;
  // "[NOTE:{id}|{title}]" then the notebook, section, address and text.
  std::string formatted;
};

// The query's white-space separated words of at least 2 bytes, lower-cased.
std::vector<std::string> query_keywords(std::string_view query);

class OneNoteSearchService {
 public:
  OneNoteSearchService(std::size_t limit, store::Store store, std::shared_ptr<HybridSearch> hybrid)
      : limit_(limit), store_(std::move(store)), hybrid_(std::move(hybrid)) {}

  core::Result<OneNoteSearchAnswer> search(const std::string& query) const;
  core::Result<std::vector<OneNoteHit>> search_fts_only(const std::string& query) const;
  core::Result<std::optional<OneNotePageContent>> get_page_content(const std::string& page_id) const;

 private:
  std::size_t limit_;
  store::Store store_;
  std::shared_ptr<HybridSearch> hybrid_;
};

}  // namespace velmor::search
