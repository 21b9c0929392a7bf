/*
 * Finds indexed files for a query along one of several paths and returns them all as
 * `FileSearchResult`. `search_indexed_files` is the entry: without an extension or type it picks
 * the hybrid, vector or keyword search by mode; with one it tries the hybrid search first and
 * lists files by extension if nothing fits. The hybrid and vector paths get hits on pieces of text
 * and turn them into files through `load_hit_file_details`, while the keyword and listing paths
 * read rows directly and score them by place. The source filter relies on the OneDrive prefix that
 * `result_from_onedrive` puts before the path. No state is kept between calls.
 */
#include "mcp_servers/internal/files/file_search.h"

#include "core/text.h"
#include "logger/logger.h"
#include "mcp_servers/internal/files/file_queries.h"
#include "search/fts_match_query.h"
#include "search/result_titles.h"
#include "store/rows/onedrive_files.h"
#include "store/sqlite/like.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>

namespace velmor::mcp_servers::files {
namespace {

using search::SearchResult;
using search::SourceType;

constexpr std::string_view kFileSearchModule = "files_search";

// The text after the last "." of the name, lower-cased (the whole name when
// it has none).
std::string onedrive_extension(const std::string& name) {
  // "Plan.v2.DOCX" gives "docx", "README" gives "readme", and "notes." gives an empty string.
  const std::size_t dot = name.rfind('.');
  return core::to_ascii_lower(dot == std::string::npos ? name : name.substr(dot + 1));
}

FileSearchResult result_from_onedrive(const store::OneDriveFile& row, double score, std::string match_type) {
  FileSearchResult r;
  r.file_id = row.rowid;
  r.file_name = row.name;
  // The prefix marks the row as remote, and `source_filter_accepts` tells the sources apart by it
  // alone. A row without a path still gets the prefix and so still counts as OneDrive.
  r.file_path = std::string(kOneDrivePrefix) + row.remote_path.value_or("");
  const std::string ext = onedrive_extension(row.name);
  // Set even when empty, so a OneDrive result is never dropped for lacking an extension, only for
  // having a different one.
  r.extension = ext;
  r.size_bytes = row.size_bytes.value_or(0);
  r.modified_at = row.modified_at;
  r.relevance_score = score;
  r.match_type = std::move(match_type);
  r.preview = excerpt_preview(row.text_excerpt);
  r.capabilities = capabilities_for(ext, true);
  return r;
}

std::string match_type_of(search::MatchKind kind) {
  switch (kind) {
    case search::MatchKind::Keyword: return "fts";
    case search::MatchKind::Vector: return "vector";
    case search::MatchKind::Both: return "hybrid";
  }
  // Reached only by a value outside the enumerators. Leaving out a `default` lets the compiler
  // warn when a new kind has no case.
  return "fts";
}

std::vector<FileSearchResult> filter_source(std::vector<FileSearchResult> files, std::string_view source) {
  // Works on its own copy or on a moved-in list, and erasing keeps the order of the remaining
  // files, so the ranking survives.
  std::erase_if(files, [&](const FileSearchResult& f) { return !source_filter_accepts(source, f.file_path); });
  return files;
}

// Whole when at most 600 bytes, else the first 600 characters and "...".
std::string chunk_preview(const std::string& text) {
  // `size()` counts bytes while the cut counts characters. Text of 600 bytes cannot hold more than
  // 600 characters, so the short way out never skips a needed cut.
  if (text.size() <= 600) return text;
  return std::string(core::truncate_chars(text, 600)) + "...";
}

// Both index searches are limited to these two kinds because `load_hit_file_details` has a branch
// for each. A kind added only here would be searched and then dropped there.
const std::vector<SourceType> kFileSources = {SourceType::LocalFile, SourceType::OneDriveFile};

// Asks for 2 * n hits because several can belong to one file, keeps one result for each path, and
// cuts to n only then. For n = 20 up to 40 raw hits are reduced to at most 20 files.
core::Result<FileSearchOutcome> hybrid_file_search(const store::Store& db, const search::HybridSearch& hybrid,
                                                   llm_client::LlmClientPtr client, const std::string& query,
                                                   const std::optional<std::string>& folder, std::int64_t n) {
  logger::info(kFileSearchModule, "Performing v2 hybrid search (FTS + vector)");
  auto outcome = hybrid.search_for_services(query, kFileSources, static_cast<std::size_t>(2 * n), std::move(client));
  if (!outcome.ok()) return outcome.error().outermost().prefixed("Hybrid search failed");
  logger::debug(kFileSearchModule, fmt::format("v2 hybrid search returned {} raw results", outcome->results.size()));
  FileSearchOutcome out;
  out.metadata = std::move(outcome->metadata);
  // The metadata is already moved into `out`, so a search without hits still reports how it ran.
  if (outcome->results.empty()) return out;
  VELMOR_ASSIGN_OR_RETURN(std::vector<FileSearchResult> files, load_hit_file_details(db, outcome->results, folder));
  // Maps a path to its index in `out.files`. An index stays valid when the vector grows, where a
  // pointer or reference would not.
  std::unordered_map<std::string, std::size_t> position;
  for (FileSearchResult& f : files) {
    // The offered index is the slot that the next `push_back` fills. For a known path
    // `try_emplace` changes nothing and `it` leads to the earlier result.
    auto [it, fresh] = position.try_emplace(f.file_path, out.files.size());
    // A better duplicate takes over the slot of the earlier one, and a tie keeps the first. Hits
    // a.txt 0.8, b.txt 0.7, a.txt 0.9 become a.txt 0.9, b.txt 0.7, with section, page and preview
    // taken from the better hit.
    if (fresh) out.files.push_back(std::move(f));
    else if (f.relevance_score > out.files[it->second].relevance_score) out.files[it->second] = std::move(f);
  }
  if (out.files.size() > static_cast<std::size_t>(n)) out.files.resize(static_cast<std::size_t>(n));
  logger::info(kFileSearchModule, fmt::format("v2 hybrid search returning {} unique files", out.files.size()));
  return out;
}

// Embeds the query and looks up the nearest chunks, with no keyword part and no metadata. Results
// stay one per chunk, so two chunks of one file are two entries with their own section, page and
// preview.
core::Result<std::vector<FileSearchResult>> vector_file_search(const store::Store& db,
                                                               const search::HybridSearch& hybrid,
                                                               const std::string& query,
                                                               const std::optional<std::string>& folder,
                                                               std::int64_t n) {
  logger::info(kFileSearchModule, "Performing v2 vector-only search");
  // A `HybridSearch` may come without a generator, so this must be tested before the pointer is
  // used.
  if (!hybrid.generator()) return core::Error("Vector search failed: no embedding generator");
  auto vector = hybrid.generator()->embed_query(query);
  if (!vector.ok()) return vector.error().outermost().prefixed("Vector search failed");
  auto found = hybrid.vectors().knn_search(*vector, static_cast<std::size_t>(2 * n), kFileSources, 0.3f);
  if (!found.ok()) return found.error().outermost().prefixed("Vector search failed");
  // The vector hits are rewritten as `SearchResult` so that the same loader serves both index
  // searches.
  std::vector<SearchResult> hits;
  for (search::VectorHit& h : *found) {
    SearchResult r;
    r.content_id = h.content_id;
    r.source_type = h.source_type;
    r.local_id = h.local_id;
    r.section_title = h.section_title;
    r.page_number = h.page_number;
    r.score = h.similarity;
    r.match_kind = search::MatchKind::Vector;
    // This text ends up as the preview of the result.
    r.content = chunk_preview(h.chunk_text);
    hits.push_back(std::move(r));
  }
  search::load_result_titles_sql(db, hits);
  if (hits.empty()) return std::vector<FileSearchResult>{};
  VELMOR_ASSIGN_OR_RETURN(std::vector<FileSearchResult> files, load_hit_file_details(db, hits, folder));
  if (files.size() > static_cast<std::size_t>(n)) files.resize(static_cast<std::size_t>(n));
  return files;
}

// Splits the query at whitespace into lower-cased terms of at least two bytes: "a Tax 2024" gives
// "tax" and "2024". A blank query gives no terms.
std::vector<std::string> query_terms(const std::string& query) {
  std::vector<std::string> terms;
  const std::string lower = core::to_ascii_lower(query);
  std::size_t i = 0;
  // Compares plain characters, so the bytes of a multi-byte UTF-8 character never count as space,
  // whatever the locale.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < lower.size()) {
    while (i < lower.size() && space(lower[i])) ++i;
    const std::size_t start = i;
    while (i < lower.size() && !space(lower[i])) ++i;
    // Also discards the empty piece that trailing whitespace leaves, where `start` and `i` both
    // stand at the end.
    if (i - start >= 2) terms.push_back(lower.substr(start, i - start));
  }
  return terms;
}

// Each term must occur in the name or in the excerpt, as a substring: "port" finds "report.pdf".
// Without terms the loop does not run and the file matches, which is how a blank query lists all
// files of a type.
bool matches_terms(const std::vector<std::string>& terms, const std::string& name,
                   const std::optional<std::string>& excerpt) {
  const std::string lname = core::to_ascii_lower(name);
  const std::string lexcerpt = core::to_ascii_lower(excerpt.value_or(""));
  for (const std::string& t : terms)
    if (lname.find(t) == std::string::npos && lexcerpt.find(t) == std::string::npos) return false;
  return true;
}

core::Result<std::vector<FileSearchResult>> list_by_type(const store::Store& db, const std::string& query,
                                                         const std::vector<std::string>& extensions,
                                                         const std::optional<std::string>& folder, std::int64_t n) {
  const std::vector<std::string> terms = query_terms(query);
  auto rows = list_files_by_extensions(db, extensions, folder, std::nullopt, n, 0);
  if (!rows.ok()) return rows.error().outermost().prefixed("Search failed");
  std::vector<FileSearchResult> files;
  for (const store::File& row : *rows) {
    if (!matches_terms(terms, row.name, row.text_excerpt)) continue;
    // The score only expresses the place among the kept files: 1.0, 0.95, 0.9 and so on. Rows
    // skipped above do not use up a step.
    files.push_back(result_from_file(row, static_cast<double>(1.0f - 0.05f * static_cast<float>(files.size())), "filter"));
  }
  // Taken before OneDrive rows are added, so that their scores continue where the local ones stop.
  const std::size_t local = files.size();

  std::vector<std::string> patterns;
  // Matches the end of the name, "%.pdf" for "pdf". Escaping makes a "%" or "_" in the extension
  // stand for itself instead of acting as a wildcard.
  for (const std::string& ext : extensions) patterns.push_back("%." + store::like_escaped(core::to_ascii_lower(ext)));
  auto drive = store::onedrive_files::names_like_any(db, patterns);
  // A failed OneDrive query does not fail the listing; the local files are then the whole answer.
  if (drive.ok()) {
    for (std::size_t j = 0; j < drive->size(); ++j) {
      const store::OneDriveFile& row = (*drive)[j];
      if (!matches_terms(terms, row.name, row.text_excerpt)) continue;
      // `j` counts skipped rows too, unlike the local loop. After 3 local files, a match in the
      // second OneDrive row scores 1 - 0.05 * 4 = 0.8.
      files.push_back(result_from_onedrive(
          row, static_cast<double>(1.0f - 0.05f * static_cast<float>(local + j)), "filter"));
    }
  }
  // Local files come first, so OneDrive files only fill the places left up to n.
  if (files.size() > static_cast<std::size_t>(n)) files.resize(static_cast<std::size_t>(n));
  return files;
}

}  // namespace

// Any filter other than the two names accepts every path, which is how "all" works.
bool source_filter_accepts(std::string_view filter, std::string_view file_path) {
  if (filter == "local") return !file_path.starts_with(kOneDrivePrefix);
  if (filter == "onedrive") return file_path.starts_with(kOneDrivePrefix);
  return true;
}

bool path_in_folder(std::string_view path, std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (!path.starts_with(folder)) return false;
  // The path is longer than the folder when the last test runs, so the index is in range. "/docs"
  // takes "/docs/a.txt" but not "/docs2/a.txt", where the character at 5 is "2". The root needs
  // its own test because its slash is already part of the prefix.
  return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

core::Result<std::vector<FileSearchResult>> load_hit_file_details(const store::Store& db,
                                                                  const std::vector<SearchResult>& hits,
                                                                  const std::optional<std::string>& folder) {
  // Gathers the ids by source so that one query per table serves all hits. An id repeated by
  // several chunks still yields one row.
  std::vector<std::int64_t> local_ids, drive_ids;
  for (const SearchResult& h : hits) {
    if (h.source_type == SourceType::LocalFile) local_ids.push_back(h.local_id);
    else if (h.source_type == SourceType::OneDriveFile) drive_ids.push_back(h.local_id);
  }
  std::unordered_map<std::int64_t, store::File> local_rows;
  if (!local_ids.empty()) {
    // Through the view: a file ignored since it was indexed no longer shows.
    store::Params ids(local_ids.begin(), local_ids.end());
    // The number of placeholders must equal the number of bound ids; both come from `local_ids`.
    // The test for an empty list avoids a query without ids.
    auto rows = db.fetch_all<store::File>(
        "SELECT * FROM VisibleIndexedFiles WHERE id IN (" + placeholders(local_ids.size()) + ")", ids);
    if (!rows.ok()) return rows.error().outermost().prefixed("Failed to fetch file details");
    for (store::File& f : *rows) {
      const std::int64_t id = f.id;
      local_rows.emplace(id, std::move(f));
    }
  }
  std::unordered_map<std::int64_t, store::OneDriveFile> drive_rows;
  if (!drive_ids.empty()) {
    auto rows = store::onedrive_files::by_rowids(db, drive_ids);
    if (!rows.ok()) return rows.error().outermost();
    for (store::OneDriveFile& row : *rows) {
      const std::int64_t rowid = row.rowid;
      drive_rows.emplace(rowid, std::move(row));
    }
  }
  std::vector<FileSearchResult> files;
  // Walks the hits and not the rows, because an IN query promises no order and the ranking lies in
  // the hits. Rows are copied, not moved, since a later hit may need the same one.
  for (const SearchResult& h : hits) {
    // Tests the hit's `content_id`, not the path of the loaded row.
    if (folder && !path_in_folder(h.content_id, *folder)) continue;
    FileSearchResult r;
    if (h.source_type == SourceType::LocalFile) {
      auto it = local_rows.find(h.local_id);
      if (it == local_rows.end()) continue;
      r = result_from_file(it->second, 0.0, "");
    } else if (h.source_type == SourceType::OneDriveFile) {
      auto it = drive_rows.find(h.local_id);
      if (it == drive_rows.end()) continue;
      r = result_from_onedrive(it->second, 0.0, "");
    } else {
      continue;
    }
    // From here the hit's own values replace the zero score, the empty kind and the excerpt
    // preview that the row conversion filled in.
    r.relevance_score = static_cast<double>(h.score);
    r.match_type = match_type_of(h.match_kind);
    r.preview = h.content;
    r.section_title = h.section_title;
    r.page_number = h.page_number;
    files.push_back(std::move(r));
  }
  return files;
}

core::Result<std::vector<FileSearchResult>> fts_file_search(const store::Store& db, const std::string& query,
                                                            const std::optional<std::string>& folder,
                                                            std::int64_t limit) {
  logger::info(kFileSearchModule, "Performing FTS-only search");
  const std::string match = search::build_fts_match_query(query);
  // A query that leaves nothing to match is an empty answer, not an error.
  if (match.empty()) return std::vector<FileSearchResult>{};
  // `rank` is the built-in FTS5 column, where smaller is better, so ascending order puts the best
  // match first.
  auto rows = db.fetch_all<store::File>(
      "SELECT f.* FROM VisibleIndexedFiles f\n"
      "JOIN files_fts ON f.id = files_fts.rowid\n"
      "WHERE files_fts MATCH ?\n"
      "ORDER BY rank\n"
      "LIMIT ?",
      {match, limit});
  if (!rows.ok()) return rows.error().outermost().prefixed("FTS search failed");
  std::vector<FileSearchResult> files;
  for (const store::File& row : *rows) {
    // Compares the folder column of the row; a row without a folder is left out as soon as a
    // folder is asked for.
    if (folder && !(row.folder && path_in_folder(*row.folder, *folder))) continue;
    // The score follows the place after the folder test, 1.0, 0.97, 0.94, and not the rank value
    // of the index.
    files.push_back(
        result_from_file(row, static_cast<double>(1.0f - 0.03f * static_cast<float>(files.size())), "fts"));
  }
  return files;
}

core::Result<FileSearchOutcome> search_indexed_files(const store::Store& db, bool embeddings_available,
                                                     const search::HybridSearch* hybrid, const FileSearchInputs& in,
                                                     llm_client::LlmClientPtr client) {
  const std::string source = in.source.value_or("all");
  // A limit below one asks for one file.
  const std::int64_t n = std::max<std::int64_t>(in.limit, 1);
  logger::info(kFileSearchModule, fmt::format("Search query='{}', mode={}, limit={}, folder={}, source={}", in.query,
                                              in.mode, in.limit, core::debug_optional(in.folder), source));

  // Empty means a plain search by mode; a value, even from an extension no list knows, leads to
  // the narrowed search further down.
  std::optional<std::vector<std::string>> extensions;
  if (in.extension) {
    std::string_view ext = *in.extension;
    while (ext.starts_with('.')) ext.remove_prefix(1);
    extensions = std::vector<std::string>{std::string(ext)};
  } else if (in.file_type) {
    extensions = extensions_for_file_type(*in.file_type);
    if (extensions->empty()) return core::Error("Unknown file type: " + *in.file_type);
  }

  FileSearchOutcome out;
  if (!extensions) {
    // A missing `HybridSearch` sends "hybrid" on to the keyword search, whereas "vector" and
    // "semantic" fail, since they have no substitute.
    if (in.mode == "hybrid" && hybrid) {
      VELMOR_ASSIGN_OR_RETURN(out, hybrid_file_search(db, *hybrid, std::move(client), in.query, in.folder, n));
    } else if (in.mode == "vector" || in.mode == "semantic") {
      if (!hybrid) return core::Error("Vector/semantic search requested but HybridSearch not available");
      VELMOR_ASSIGN_OR_RETURN(out.files, vector_file_search(db, *hybrid, in.query, in.folder, n));
    } else {
      if (in.mode == "hybrid" && embeddings_available)
        logger::warn(kFileSearchModule, "HybridSearch not available, falling back to FTS");
      VELMOR_ASSIGN_OR_RETURN(out.files, fts_file_search(db, in.query, in.folder, n));
    }
    out.files = filter_source(std::move(out.files), source);
    return out;
  }

  // The mode is not consulted here. Three times n files are requested because the extension test
  // removes many: a limit of 20 asks for up to 60 files from 120 raw hits and then keeps at most
  // 20. An error ends the search instead of falling through to the listing.
  if (hybrid) {
    VELMOR_ASSIGN_OR_RETURN(FileSearchOutcome found,
                            hybrid_file_search(db, *hybrid, client, in.query, in.folder, 3 * n));
    std::vector<std::string> wanted;
    // Both sides are lower-cased, so an extension given as "PDF" finds "pdf".
    for (const std::string& e : *extensions) wanted.push_back(core::to_ascii_lower(e));
    std::vector<FileSearchResult> kept;
    for (FileSearchResult& f : found.files) {
      if (!source_filter_accepts(source, f.file_path) || !f.extension) continue;
      if (std::find(wanted.begin(), wanted.end(), core::to_ascii_lower(*f.extension)) == wanted.end()) continue;
      kept.push_back(std::move(f));
    }
    if (kept.size() > static_cast<std::size_t>(n)) kept.resize(static_cast<std::size_t>(n));
    // Only a non-empty result returns here. Otherwise the listing takes over, and the metadata of
    // the fruitless hybrid search is left behind with `found`.
    if (!kept.empty()) {
      out.files = std::move(kept);
      out.metadata = std::move(found.metadata);
      return out;
    }
  }
  VELMOR_ASSIGN_OR_RETURN(out.files, list_by_type(db, in.query, *extensions, in.folder, n));
  out.files = filter_source(std::move(out.files), source);
  return out;
}

}  // namespace velmor::mcp_servers::files
