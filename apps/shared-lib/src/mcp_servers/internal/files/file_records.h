/*
 * Holds the plain data that passes between the tool entry functions, the search and listing code
 * behind them, and the JSON text of the answers. A request keeps its optional members empty when
 * the caller left them out, and the entry functions or the code they call settle the defaults. The
 * answer records are filled from store rows and search hits, then written through their
 * `json_table()`. The free functions at the end are the steps the tools share, so that extensions,
 * sizes, times and previews come out the same in each answer that uses them.
 */
#pragma once
// The records of the files tools: requests, answers, and the extension sets
// and capabilities shared by every tool of the server.

#include "core/json_record.h"
#include "mcp_servers/internal/schema.h"
#include "store/rows/file_rows.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::mcp_servers::files {

// ---- Requests --------------------------------------------------------------

struct SearchFilesRequest {
  std::string query;
  // Wins over `file_type` when both are set. Leading dots are dropped, so ".pdf" and "pdf" ask for
  // the same files.
  std::optional<std::string> extension;
  // Stands for a list of extensions; a name without a list fails the search instead of matching
  // nothing.
  std::optional<std::string> file_type;
  std::optional<std::string> folder;
  // 20 when absent and cut to 50 when larger; the search itself raises a value below 1 to 1.
  std::optional<std::int32_t> limit;
  // Steers the search only when neither `extension` nor `file_type` is set. "vector" and
  // "semantic" mean the same, and a name the search does not know runs the keyword search.
  std::optional<std::string> mode;
  // "local" or "onedrive"; another value, or none, keeps both sources.
  std::optional<std::string> source;
  static const core::json::Record<SearchFilesRequest>& json_table();
};

struct ReadFileRequest {
  std::string path;
  // Taken as "auto" when absent.
  std::optional<std::string> segment;
  std::optional<std::int32_t> page;
  // Taken as 80000 when absent.
  std::optional<std::int32_t> max_chars;
  std::optional<std::int32_t> line_start;
  std::optional<std::int32_t> line_end;
  std::optional<bool> with_line_numbers;
  // Handed on still optional, so the reader can tell a missing offset from an offset of 0.
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> limit;
  static const core::json::Record<ReadFileRequest>& json_table();
};

struct GetFileInfoRequest {
  std::int64_t file_id = 0;
  static const core::json::Record<GetFileInfoRequest>& json_table();
};

struct ListRecentFilesRequest {
  // Has the same default and cap as a search, but the entry function sets no lower bound.
  std::optional<std::int32_t> limit;
  std::optional<std::string> file_type;
  static const core::json::Record<ListRecentFilesRequest>& json_table();
};

struct ListFolderContentsRequest {
  std::string folder_path;
  std::optional<bool> recursive;
  std::optional<std::string> extension;
  // Reaches the folder listing as sent; the entry function does not apply the cap of 50 used for
  // searches and recent files.
  std::optional<std::int32_t> limit;
  std::optional<std::int32_t> offset;
  static const core::json::Record<ListFolderContentsRequest>& json_table();
};

// The Tag argument carries nothing but a type. It is needed because C++ cannot overload on the
// return type alone, so the tag is what picks the table of one request.
const schema::Fields<SearchFilesRequest>& schema_table(core::json::Tag<SearchFilesRequest>);
const schema::Fields<ReadFileRequest>& schema_table(core::json::Tag<ReadFileRequest>);
const schema::Fields<GetFileInfoRequest>& schema_table(core::json::Tag<GetFileInfoRequest>);
const schema::Fields<ListRecentFilesRequest>& schema_table(core::json::Tag<ListRecentFilesRequest>);
const schema::Fields<ListFolderContentsRequest>& schema_table(core::json::Tag<ListFolderContentsRequest>);

// ---- Answers ---------------------------------------------------------------

struct FileCapabilities {
  bool can_read_content = false;
  bool can_extract_pages = false;
  bool has_embeddings = false;
  std::vector<std::string> supported_segments;
  static const core::json::Record<FileCapabilities>& json_table();
};

struct FileSearchResult {
  // For a OneDrive hit this is the rowid of its own row, so a number identifies a file only
  // together with the source that `file_path` shows.
  std::int64_t file_id = 0;
  std::string file_name;
  std::string file_path;
  // Hybrid hits without an extension are dropped when the search is narrowed by extension or type.
  std::optional<std::string> extension;
  std::int64_t size_bytes = 0;
  std::optional<std::string> modified_at;
  // A 32-bit score widened as it is: 0.95f is written 0.949999988079071.
  double relevance_score = 0.0;
  // The searches write "fts", "vector" or "hybrid" for the index that found the file, and "filter"
  // for a listing by type.
  std::string match_type;
  // For hits of the unified index this is the text of the hit itself, not the start of the file's
  // excerpt.
  std::optional<std::string> preview;
  std::optional<std::string> section_title;  // left out when absent
  std::optional<std::int32_t> page_number;   // left out when absent
  FileCapabilities capabilities;
  static const core::json::Record<FileSearchResult>& json_table();
};

struct SegmentInfo {
  std::optional<std::int64_t> total_pages;
  std::optional<std::int64_t> current_page;
  std::int64_t total_chars = 0;
  std::int64_t returned_chars = 0;
  std::vector<std::string> available_segments;
  static const core::json::Record<SegmentInfo>& json_table();
};

struct NextRead {
  // Has the name and type of the request's `offset`, as `limit` does, so both can be copied into
  // the next read_file call unchanged.
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::int64_t remaining_chars = 0;
  static const core::json::Record<NextRead>& json_table();
};

struct FileContentResponse {
  std::int64_t file_id = 0;
  std::string file_name;
  std::string file_path;
  std::string content;
  std::string segment;
  SegmentInfo segment_info;
  bool truncated = false;
  std::optional<std::string> truncation_message;
  std::optional<NextRead> next_read;  // left out when absent
  static const core::json::Record<FileContentResponse>& json_table();
};

struct FileInfoResponse {
  std::int64_t file_id = 0;
  std::string file_name;
  std::string file_path;
  std::optional<std::string> extension;
  std::int64_t size_bytes = 0;
  std::string size_human;
  std::optional<std::string> mime_type;
  std::optional<std::string> folder;
  std::optional<std::string> modified_at;
  bool has_embeddings = false;
  std::optional<std::string> excerpt_preview;
  FileCapabilities capabilities;
  static const core::json::Record<FileInfoResponse>& json_table();
};

struct FolderFileEntry {
  std::int64_t file_id = 0;
  std::string file_name;
  std::string file_path;
  std::optional<std::string> extension;
  std::int64_t size_bytes = 0;
  std::optional<std::string> modified_at;
  bool has_embeddings = false;
  static const core::json::Record<FolderFileEntry>& json_table();
};

struct FolderContentsResponse {
  std::string folder_path;
  std::int64_t total_files = 0;
  std::int64_t returned_files = 0;
  std::vector<FolderFileEntry> files;
  std::vector<std::string> subfolders;
  bool has_more = false;
  static const core::json::Record<FolderContentsResponse>& json_table();
};

struct FolderStats {
  std::string path;
  std::int64_t file_count = 0;
  std::int64_t size_bytes = 0;
  static const core::json::Record<FolderStats>& json_table();
};

struct FileTypeStats {
  std::string extension;
  std::string category;
  std::int64_t count = 0;
  std::int64_t total_size = 0;
  static const core::json::Record<FileTypeStats>& json_table();
};

struct DatabaseStatsResponse {
  std::int64_t total_files = 0;
  std::int64_t total_size_bytes = 0;
  std::string total_size_human;
  std::int64_t total_embeddings = 0;
  std::int64_t files_with_embeddings = 0;
  std::vector<FolderStats> indexed_folders;
  std::vector<FileTypeStats> file_types;
  static const core::json::Record<DatabaseStatsResponse>& json_table();
};

// ---- Shared values ---------------------------------------------------------

extern const std::vector<std::string_view> kTextExtensions;
// Like the other sets, a vector defined in a source file and filled at start-up. Static
// initialisers of other source files must not read it, because the order between them is not
// fixed.
extern const std::vector<std::string_view> kCodeExtensions;
extern const std::vector<std::string_view> kDocumentExtensions;
extern const std::vector<std::string_view> kSpreadsheetExtensions;
extern const std::vector<std::string_view> kPresentationExtensions;
extern const std::vector<std::string_view> kImageExtensions;

// Expects an extension that is already lower-cased, as `extension_of` returns it.
bool in_set(const std::vector<std::string_view>& set, std::string_view lower_ext);
// The office sets: documents, spreadsheets and presentations.
bool is_office_extension(std::string_view lower_ext);

// The search's type lists: the name is lower-cased; unknown names give none.
std::vector<std::string> extensions_for_file_type(std::string_view type_name);
// The recent-files lists: the name compares exactly.
std::optional<std::vector<std::string>> extensions_for_exact_type(std::string_view type_name);
// "document", ..., "text" or "other" for an extension in any case.
std::string file_category(std::string_view ext);

// `has_embeddings` comes from the caller; OneDrive results pass true without a lookup.
FileCapabilities capabilities_for(std::string_view ext, bool has_embeddings);

// "0 B", "1023 B", "1.5 KB", at most "GB".
std::string format_file_size(std::uint64_t bytes);
// The text after the last "." of the file name, lower-cased.
std::optional<std::string> extension_of(std::string_view path);

// The `modified_at` seconds in local time, or null.
std::optional<std::string> format_modified_at(const std::optional<std::int64_t>& seconds);
// The first 500 characters of an excerpt.
std::optional<std::string> excerpt_preview(const std::optional<std::string>& excerpt);

// A `files` row as a result of the given kind and score.
FileSearchResult result_from_file(const store::File& row, double score, std::string match_type);

// The JSON list of both list answers, members sorted.
nlohmann::json file_results_to_json(const std::vector<FileSearchResult>& files);

// Two-space indented; "{}" when the value cannot be written.
std::string answer_text(const nlohmann::ordered_json& value);
// For answers put together member by member: `ordered_json` keeps the order of insertion, so
// without the sorting the text would change with the order of the assignments.
std::string sorted_answer_text(const nlohmann::ordered_json& value);

}  // namespace velmor::mcp_servers::files
