/*
 * Describes the JSON form of the files tools' requests and answers, and holds the rules for
 * extensions, sizes, times and previews that the tools share. Each json_table ties JSON keys to
 * struct members, and the schema_table overloads add descriptive text for the request types. The
 * tables are function-local statics, built on the first call and returned by reference. Below
 * them, the extension lists feed both the type names and the capabilities, result_from_file
 * combines these helpers into one record, and the last functions turn records into JSON and text.
 */
#include "mcp_servers/internal/files/file_records.h"

#include "core/image_extensions.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"

#include <fmt/format.h>

namespace velmor::mcp_servers::files {

using core::json::FieldOptions;
using core::json::Record;

// The keys here and in the matching schema_table are written separately, so adding or renaming a
// field means changing both.
const Record<SearchFilesRequest>& SearchFilesRequest::json_table() {
  static const auto t = Record<SearchFilesRequest>("SearchFilesRequest")
                            .required("query", &SearchFilesRequest::query)
                            .optional("extension", &SearchFilesRequest::extension)
                            .optional("file_type", &SearchFilesRequest::file_type)
                            .optional("folder", &SearchFilesRequest::folder)
                            .optional("limit", &SearchFilesRequest::limit)
                            .optional("mode", &SearchFilesRequest::mode)
                            .optional("source", &SearchFilesRequest::source);
  return t;
}

const Record<ReadFileRequest>& ReadFileRequest::json_table() {
  static const auto t = Record<ReadFileRequest>("ReadFileRequest")
                            .required("path", &ReadFileRequest::path)
                            .optional("segment", &ReadFileRequest::segment)
                            .optional("page", &ReadFileRequest::page)
                            .optional("max_chars", &ReadFileRequest::max_chars)
                            .optional("line_start", &ReadFileRequest::line_start)
                            .optional("line_end", &ReadFileRequest::line_end)
                            .optional("with_line_numbers", &ReadFileRequest::with_line_numbers)
                            .optional("offset", &ReadFileRequest::offset)
                            .optional("limit", &ReadFileRequest::limit);
  return t;
}

const Record<GetFileInfoRequest>& GetFileInfoRequest::json_table() {
  static const auto t = Record<GetFileInfoRequest>("GetFileInfoRequest").required("file_id", &GetFileInfoRequest::file_id);
  return t;
}

// An absent file_type makes list_recent_files take files of every type, whereas an unknown one is
// an error.
const Record<ListRecentFilesRequest>& ListRecentFilesRequest::json_table() {
  static const auto t = Record<ListRecentFilesRequest>("ListRecentFilesRequest")
                            .optional("limit", &ListRecentFilesRequest::limit)
                            .optional("file_type", &ListRecentFilesRequest::file_type);
  return t;
}

// The optional keys get their defaults in list_folder_contents: 50 files, offset 0, not recursive,
// no extension filter.
const Record<ListFolderContentsRequest>& ListFolderContentsRequest::json_table() {
  static const auto t = Record<ListFolderContentsRequest>("ListFolderContentsRequest")
                            .required("folder_path", &ListFolderContentsRequest::folder_path)
                            .optional("recursive", &ListFolderContentsRequest::recursive)
                            .optional("extension", &ListFolderContentsRequest::extension)
                            .optional("limit", &ListFolderContentsRequest::limit)
                            .optional("offset", &ListFolderContentsRequest::offset);
  return t;
}

// The Tag argument is unnamed and serves to pick the overload for a request type. The file_type
// text repeats the six names of type_lists by hand, so a new type has to be added in both places.
const schema::Fields<SearchFilesRequest>& schema_table(core::json::Tag<SearchFilesRequest>) {
  static const auto f =
      schema::Fields<SearchFilesRequest>()
          .field("query", &SearchFilesRequest::query, "Search query text")
          .field("extension", &SearchFilesRequest::extension, "Filter by extension (e.g., 'pdf', 'docx')")
          .field("file_type", &SearchFilesRequest::file_type,
                 "Filter by type: document, spreadsheet, presentation, image, code, text")
          .field("folder", &SearchFilesRequest::folder, "Filter by folder path")
          .field("limit", &SearchFilesRequest::limit, "Max results (default: 20, max: 50)")
          .field("mode", &SearchFilesRequest::mode,
                 "Search mode: 'hybrid' (default), 'fts' (text only), 'semantic' (embeddings only)")
          .field("source", &SearchFilesRequest::source,
                 "Source filter: 'all' (default), 'local' (only local files), 'onedrive' (only OneDrive files)");
  return f;
}

// The descriptions promise details, such as 1-indexed lines and a 0-indexed offset, that the
// reading code has to keep; a changed default there needs a changed text here.
const schema::Fields<ReadFileRequest>& schema_table(core::json::Tag<ReadFileRequest>) {
  static const auto f =
      schema::Fields<ReadFileRequest>()
          .field("path", &ReadFileRequest::path, "Absolute file path to read")
          .field("segment", &ReadFileRequest::segment,
                 "Content segment: 'auto' (smart), 'full', 'start', 'end', 'page'")
          .field("page", &ReadFileRequest::page, "Page number when segment='page' (1-indexed)")
          .field("max_chars", &ReadFileRequest::max_chars,
                 "Hard cap on characters returned (default: 80000). Use offset/limit for pagination instead when "
                 "possible.")
          .field("line_start", &ReadFileRequest::line_start,
                 "Start line number (1-indexed, inclusive). For text/code files only.")
          .field("line_end", &ReadFileRequest::line_end, "End line number (1-indexed, inclusive). For text/code files only.")
          .field("with_line_numbers", &ReadFileRequest::with_line_numbers,
                 "Prefix each line with its line number (default: false)")
          .field("offset", &ReadFileRequest::offset,
                 "Character offset to start reading from (0-indexed). Use with `limit` to paginate large files. When "
                 "the response is truncated it returns `next_read` with the exact values to pass in the next call.")
          .field("limit", &ReadFileRequest::limit,
                 "Maximum characters to return starting from `offset` (default: 8000 when `offset` is set). Ignored "
                 "if `line_start`/`line_end` are set.");
  return f;
}

const schema::Fields<GetFileInfoRequest>& schema_table(core::json::Tag<GetFileInfoRequest>) {
  static const auto f =
      schema::Fields<GetFileInfoRequest>().field("file_id", &GetFileInfoRequest::file_id, "File ID from search results");
  return f;
}

// The 20 and 50 are text alone: list_recent_files expects a limit already defaulted and capped,
// and itself just raises values below one to one.
const schema::Fields<ListRecentFilesRequest>& schema_table(core::json::Tag<ListRecentFilesRequest>) {
  static const auto f = schema::Fields<ListRecentFilesRequest>()
                            .field("limit", &ListRecentFilesRequest::limit, "Max files to return (default: 20, max: 50)")
                            .field("file_type", &ListRecentFilesRequest::file_type, "Filter by file type category");
  return f;
}

// The default of 50 is applied in list_folder_contents, which also caps the page: a limit of 500
// gives at most 100 files.
const schema::Fields<ListFolderContentsRequest>& schema_table(core::json::Tag<ListFolderContentsRequest>) {
  static const auto f =
      schema::Fields<ListFolderContentsRequest>()
          .field("folder_path", &ListFolderContentsRequest::folder_path, "Folder path to list")
          .field("recursive", &ListFolderContentsRequest::recursive, "Include subfolders recursively (default: false)")
          .field("extension", &ListFolderContentsRequest::extension, "Filter by extension")
          .field("limit", &ListFolderContentsRequest::limit, "Max files to return (default: 50)")
          .field("offset", &ListFolderContentsRequest::offset, "Offset for pagination");
  return f;
}

// Filled by capabilities_for. has_embeddings is passed in by the caller, while the other fields
// follow from the extension.
const Record<FileCapabilities>& FileCapabilities::json_table() {
  static const auto t = Record<FileCapabilities>("FileCapabilities")
                            .required("can_read_content", &FileCapabilities::can_read_content)
                            .required("can_extract_pages", &FileCapabilities::can_extract_pages)
                            .required("has_embeddings", &FileCapabilities::has_embeddings)
                            .required("supported_segments", &FileCapabilities::supported_segments);
  return t;
}

// section_title and page_number carry skip_if_absent, unlike the nullable keys. result_from_file
// sets neither, so the results of list_recent_files come without them.
const Record<FileSearchResult>& FileSearchResult::json_table() {
  static const auto t = Record<FileSearchResult>("FileSearchResult")
                            .required("file_id", &FileSearchResult::file_id)
                            .required("file_name", &FileSearchResult::file_name)
                            .required("file_path", &FileSearchResult::file_path)
                            .nullable("extension", &FileSearchResult::extension)
                            .required("size_bytes", &FileSearchResult::size_bytes)
                            .nullable("modified_at", &FileSearchResult::modified_at)
                            .required("relevance_score", &FileSearchResult::relevance_score)
                            .required("match_type", &FileSearchResult::match_type)
                            .nullable("preview", &FileSearchResult::preview)
                            .optional("section_title", &FileSearchResult::section_title, FieldOptions{.skip_if_absent = true})
                            .optional("page_number", &FileSearchResult::page_number, FieldOptions{.skip_if_absent = true})
                            .required("capabilities", &FileSearchResult::capabilities);
  return t;
}

const Record<SegmentInfo>& SegmentInfo::json_table() {
  static const auto t = Record<SegmentInfo>("SegmentInfo")
                            .nullable("total_pages", &SegmentInfo::total_pages)
                            .nullable("current_page", &SegmentInfo::current_page)
                            .required("total_chars", &SegmentInfo::total_chars)
                            .required("returned_chars", &SegmentInfo::returned_chars)
                            .required("available_segments", &SegmentInfo::available_segments);
  return t;
}

// offset and limit carry the same names as in ReadFileRequest, so a caller can copy them into the
// next call; remaining_chars is no request key.
const Record<NextRead>& NextRead::json_table() {
  static const auto t = Record<NextRead>("NextRead")
                            .required("offset", &NextRead::offset)
                            .required("limit", &NextRead::limit)
                            .required("remaining_chars", &NextRead::remaining_chars);
  return t;
}

const Record<FileContentResponse>& FileContentResponse::json_table() {
  static const auto t = Record<FileContentResponse>("FileContentResponse")
                            .required("file_id", &FileContentResponse::file_id)
                            .required("file_name", &FileContentResponse::file_name)
                            .required("file_path", &FileContentResponse::file_path)
                            .required("content", &FileContentResponse::content)
                            .required("segment", &FileContentResponse::segment)
                            .required("segment_info", &FileContentResponse::segment_info)
                            .required("truncated", &FileContentResponse::truncated)
                            .nullable("truncation_message", &FileContentResponse::truncation_message)
                            .optional("next_read", &FileContentResponse::next_read, FieldOptions{.skip_if_absent = true});
  return t;
}

// has_embeddings appears here and again inside capabilities; get_file_info fills both from the
// same value, so they agree.
const Record<FileInfoResponse>& FileInfoResponse::json_table() {
  static const auto t = Record<FileInfoResponse>("FileInfoResponse")
                            .required("file_id", &FileInfoResponse::file_id)
                            .required("file_name", &FileInfoResponse::file_name)
                            .required("file_path", &FileInfoResponse::file_path)
                            .nullable("extension", &FileInfoResponse::extension)
                            .required("size_bytes", &FileInfoResponse::size_bytes)
                            .required("size_human", &FileInfoResponse::size_human)
                            .nullable("mime_type", &FileInfoResponse::mime_type)
                            .nullable("folder", &FileInfoResponse::folder)
                            .nullable("modified_at", &FileInfoResponse::modified_at)
                            .required("has_embeddings", &FileInfoResponse::has_embeddings)
                            .nullable("excerpt_preview", &FileInfoResponse::excerpt_preview)
                            .required("capabilities", &FileInfoResponse::capabilities);
  return t;
}

const Record<FolderFileEntry>& FolderFileEntry::json_table() {
  static const auto t = Record<FolderFileEntry>("FolderFileEntry")
                            .required("file_id", &FolderFileEntry::file_id)
                            .required("file_name", &FolderFileEntry::file_name)
                            .required("file_path", &FolderFileEntry::file_path)
                            .nullable("extension", &FolderFileEntry::extension)
                            .required("size_bytes", &FolderFileEntry::size_bytes)
                            .nullable("modified_at", &FolderFileEntry::modified_at)
                            .required("has_embeddings", &FolderFileEntry::has_embeddings);
  return t;
}

// total_files counts all matches and returned_files this page alone, so the next offset is the
// current one plus returned_files.
const Record<FolderContentsResponse>& FolderContentsResponse::json_table() {
  static const auto t = Record<FolderContentsResponse>("FolderContentsResponse")
                            .required("folder_path", &FolderContentsResponse::folder_path)
                            .required("total_files", &FolderContentsResponse::total_files)
                            .required("returned_files", &FolderContentsResponse::returned_files)
                            .required("files", &FolderContentsResponse::files)
                            .required("subfolders", &FolderContentsResponse::subfolders)
                            .required("has_more", &FolderContentsResponse::has_more);
  return t;
}

// get_statistics builds this type with braces, so the order of the members in the struct matters
// as well as the names here.
const Record<FolderStats>& FolderStats::json_table() {
  static const auto t = Record<FolderStats>("FolderStats")
                            .required("path", &FolderStats::path)
                            .required("file_count", &FolderStats::file_count)
                            .required("size_bytes", &FolderStats::size_bytes);
  return t;
}

const Record<FileTypeStats>& FileTypeStats::json_table() {
  static const auto t = Record<FileTypeStats>("FileTypeStats")
                            .required("extension", &FileTypeStats::extension)
                            .required("category", &FileTypeStats::category)
                            .required("count", &FileTypeStats::count)
                            .required("total_size", &FileTypeStats::total_size);
  return t;
}

// total_embeddings counts embedding rows and files_with_embeddings distinct files: one file with
// three rows adds 3 to the first and 1 to the second.
const Record<DatabaseStatsResponse>& DatabaseStatsResponse::json_table() {
  static const auto t = Record<DatabaseStatsResponse>("DatabaseStatsResponse")
                            .required("total_files", &DatabaseStatsResponse::total_files)
                            .required("total_size_bytes", &DatabaseStatsResponse::total_size_bytes)
                            .required("total_size_human", &DatabaseStatsResponse::total_size_human)
                            .required("total_embeddings", &DatabaseStatsResponse::total_embeddings)
                            .required("files_with_embeddings", &DatabaseStatsResponse::files_with_embeddings)
                            .required("indexed_folders", &DatabaseStatsResponse::indexed_folders)
                            .required("file_types", &DatabaseStatsResponse::file_types);
  return t;
}

// Entries are lower case and without a dot, because in_set compares exactly. These vectors are
// filled during static initialisation, so static initialisers of other source files must not read
// them.
const std::vector<std::string_view> kTextExtensions = {"txt", "md", "markdown", "rtf"};
const std::vector<std::string_view> kCodeExtensions = {"js",  "jsx",   "ts",  "tsx", "py", "java", "c",   "cpp", "h",
                                                       "hpp", "cs",    "go",  "rs",  "swift", "kt", "scala", "rb", "php",
                                                       "r",   "sh",    "bash", "zsh", "fish", "ps1", "bat", "cmd", "sql"};
const std::vector<std::string_view> kDocumentExtensions = {"pdf", "doc", "docx", "odt"};
const std::vector<std::string_view> kSpreadsheetExtensions = {"xls", "xlsx", "ods"};
const std::vector<std::string_view> kPresentationExtensions = {"ppt", "pptx", "odp"};
// Copied from the core list, so the type name "image" follows that list without an edit here.
const std::vector<std::string_view> kImageExtensions(core::kImageExtensions.begin(), core::kImageExtensions.end());

// The argument must already be lower case: "PDF" finds nothing.
bool in_set(const std::vector<std::string_view>& set, std::string_view lower_ext) {
  for (std::string_view e : set)
    if (e == lower_ext) return true;
  return false;
}

// Does not lower its argument, unlike file_category, so the caller has to. pdf counts as an office
// extension here since it sits in the document list.
bool is_office_extension(std::string_view lower_ext) {
  return in_set(kDocumentExtensions, lower_ext) || in_set(kSpreadsheetExtensions, lower_ext) ||
         in_set(kPresentationExtensions, lower_ext);
}

namespace {

// Holds pointers to the lists instead of copies, so each type has one place to edit. The order
// matters to file_category, which takes the first list that holds an extension.
const std::vector<std::pair<std::string_view, const std::vector<std::string_view>*>>& type_lists() {
  static const std::vector<std::pair<std::string_view, const std::vector<std::string_view>*>> lists = {
      {"document", &kDocumentExtensions}, {"spreadsheet", &kSpreadsheetExtensions},
      {"presentation", &kPresentationExtensions}, {"image", &kImageExtensions},
      {"code", &kCodeExtensions}, {"text", &kTextExtensions},
  };
  return lists;
}

}  // namespace

// Copies the views into owned strings, ready to be bound as query values. nullopt marks an unknown
// name, so a caller can report it; "Document" is unknown because the case must match.
std::optional<std::vector<std::string>> extensions_for_exact_type(std::string_view type_name) {
  for (const auto& [name, list] : type_lists())
    if (name == type_name) return std::vector<std::string>(list->begin(), list->end());
  return std::nullopt;
}

// The lenient form: "Document" works like "document", and an unknown name gives an empty list, for
// which list_files_by_extensions returns no files.
std::vector<std::string> extensions_for_file_type(std::string_view type_name) {
  return extensions_for_exact_type(core::to_ascii_lower(type_name)).value_or(std::vector<std::string>{});
}

// "XLSX" is lowered, found in the spreadsheet list and gives "spreadsheet"; an extension in no
// list gives "other".
std::string file_category(std::string_view ext) {
  const std::string lower = core::to_ascii_lower(ext);
  for (const auto& [name, list] : type_lists())
    if (in_set(*list, lower)) return std::string(name);
  return "other";
}

// Decides from the extension alone, without opening the file. docx gives auto, full, start, end
// and page; xlsx lacks page; png keeps just auto and full, with can_read_content false.
FileCapabilities capabilities_for(std::string_view ext, bool has_embeddings) {
  const std::string lower = core::to_ascii_lower(ext);
  FileCapabilities c;
  c.can_read_content = in_set(kDocumentExtensions, lower) || in_set(kSpreadsheetExtensions, lower) ||
                       in_set(kPresentationExtensions, lower) || in_set(kTextExtensions, lower) ||
                       in_set(kCodeExtensions, lower);
  // All five are in the document or presentation list, so "page" is offered only together with
  // "start" and "end". odt and odp are readable but offer no pages.
  c.can_extract_pages = lower == "pdf" || lower == "docx" || lower == "doc" || lower == "pptx" || lower == "ppt";
  c.has_embeddings = has_embeddings;
  c.supported_segments = {"auto", "full"};
  if (c.can_read_content) {
    c.supported_segments.push_back("start");
    c.supported_segments.push_back("end");
  }
  if (c.can_extract_pages) c.supported_segments.push_back("page");
  return c;
}

// Returning early below 1024 also guarantees that the loop runs at least once, so unit is never -1
// when it indexes kUnits.
std::string format_file_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB"};
  double value = static_cast<double>(bytes);
  int unit = -1;
  // 1536 is divided once to 1.5 with unit 0, giving "1.5 KB". The check on unit stops at GB, so
  // 2199023255552 bytes print as "2048.0 GB".
  while (value >= 1024.0 && unit < 2) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

// Looks for the dot after the last slash, so a dot in a folder name does not count: /a.b/c gives
// nullopt. x.tar.GZ gives gz, and a name ending in a dot gives an empty string, not nullopt.
std::optional<std::string> extension_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return core::to_ascii_lower(name.substr(dot + 1));
}

// Gives local time with its UTC offset, so the text depends on the time zone but still names the
// same instant. A stored 0 is a real time, distinct from NULL.
std::optional<std::string> format_modified_at(const std::optional<std::int64_t>& seconds) {
  if (!seconds) return std::nullopt;
  return core::format_time(core::to_local(core::Instant::from_unix(*seconds)), "%Y-%m-%dT%H:%M:%S%:z");
}

// Keeps at most 500 characters, as counted by truncate_chars, in a string of its own; a NULL
// excerpt stays absent.
std::optional<std::string> excerpt_preview(const std::optional<std::string>& excerpt) {
  if (!excerpt) return std::nullopt;
  return std::string(core::truncate_chars(*excerpt, 500));
}

// The score and match type come from the caller, since a row knows nothing of how it was found. A
// NULL size becomes 0 and a NULL embedding flag false; a NULL extension, time or excerpt stays
// absent.
FileSearchResult result_from_file(const store::File& row, double score, std::string match_type) {
  FileSearchResult r;
  r.file_id = row.id;
  r.file_name = row.name;
  r.file_path = row.path;
  r.extension = row.ext;
  r.size_bytes = row.size_bytes.value_or(0);
  r.modified_at = format_modified_at(row.modified_at);
  r.relevance_score = score;
  r.match_type = std::move(match_type);
  r.preview = excerpt_preview(row.text_excerpt);
  r.capabilities = capabilities_for(row.ext.value_or(""), row.has_embeddings.value_or(false));
  return r;
}

// Starting from array() makes an empty input come out as [] instead of null. nlohmann::json sorts
// object keys, so the field order of json_table is not kept in this list.
nlohmann::json file_results_to_json(const std::vector<FileSearchResult>& files) {
  nlohmann::json list = nlohmann::json::array();
  for (const FileSearchResult& f : files) list.push_back(nlohmann::json(core::json::to_value(f)));
  return list;
}

// Catches whatever dumping throws and answers with an empty object, so the caller gets JSON text
// in that case too and needs no handler of its own.
std::string answer_text(const nlohmann::ordered_json& value) {
  try {
    return core::json::dump(value, 2);
  } catch (...) {
    return "{}";
  }
}

// Takes an ordered value like answer_text but writes it through dump_sorted, for answers whose key
// order should not depend on insertion order.
std::string sorted_answer_text(const nlohmann::ordered_json& value) {
  try {
    return core::json::dump_sorted(value, 2);
  } catch (...) {
    return "{}";
  }
}

}  // namespace velmor::mcp_servers::files
