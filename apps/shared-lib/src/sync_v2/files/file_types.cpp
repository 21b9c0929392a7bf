/*
 * Sorts files by extension and name from fixed tables, without touching the disk. The three
 * yes-or-no tests share one lookup that accepts a leading dot and upper-case letters. The
 * media-type lookup compares its argument as given, so a path goes through lower_extension first,
 * which yields the form it needs.
 */
#include "sync_v2/files/file_types.h"

#include "core/image_extensions.h"
#include "core/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace velmor::sync_v2::files {
namespace {

// Drops one leading dot and lowers the letters before a linear search, so .PDF, PDF and pdf all
// find the entry pdf. List entries must be lower case without a dot, or they can never match.
template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view ext) {
  const std::string e = core::to_ascii_lower(ext.starts_with('.') ? ext.substr(1) : ext);
  return std::find(list.begin(), list.end(), e) != list.end();
}

constexpr auto kMarkup = std::to_array<std::string_view>({
    "txt",  "md",    "markdown", "rtf",  "json", "yaml", "yml",   "xml",  "toml", "ini",  "cfg", "conf",
    "csv",  "tsv",   "js",       "jsx",  "ts",   "tsx",  "py",    "java", "c",    "cpp",  "h",   "hpp",
    "cs",   "go",    "rs",       "swift", "kt",  "scala", "rb",   "php",  "r",    "sh",   "bash", "zsh",
    "fish", "ps1",   "bat",      "cmd",  "sql",  "html", "htm",   "xhtml", "css", "scss", "sass", "less",
    "vue",  "svelte", "log",     "out",  "err"});
constexpr auto kListed = std::to_array<std::string_view>({"pdf", "doc", "docx", "odt", "xls",
                                                      "xlsx", "ods", "ppt", "pptx", "odp"});

}  // namespace

bool is_image_extension(std::string_view ext) { return !ext.empty() && in(core::kImageExtensions, ext); }
bool is_markup_or_log_extension(std::string_view ext) { return !ext.empty() && in(kMarkup, ext); }
bool is_listed_extension(std::string_view ext) { return !ext.empty() && in(kListed, ext); }

// Cuts at the last dot of the file name, so archive.tar.GZ gives gz.
std::optional<std::string> lower_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // A dot at position 0 starts a name such as .env, and a dot in last place leaves nothing after
  // it; an extension that is returned is therefore never empty.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  const std::string ext = name.substr(dot + 1);
  // Only the extension is checked: a name with broken bytes before the dot still yields one.
  if (!core::is_valid_utf8(ext)) return std::nullopt;
  return core::to_ascii_lower(ext);
}

std::string file_name_or_unknown(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // A path ending in a slash has an empty last component, and the two dot names stand for
  // directories.
  if (name.empty() || name == "." || name == ".." || !core::is_valid_utf8(name)) return "unknown";
  return name;
}

std::optional<std::string> mime_for_extension(std::string_view ext) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"txt", "text/plain"},
      {"md", "text/markdown"},
      {"markdown", "text/markdown"},
      {"rtf", "application/rtf"},
      {"json", "application/json"},
      {"yaml", "application/yaml"},
      {"yml", "application/yaml"},
      {"xml", "application/xml"},
      {"toml", "application/toml"},
      {"csv", "text/csv"},
      {"tsv", "text/tab-separated-values"},
      {"js", "text/javascript"},
      {"ts", "video/mp2t"},
      {"py", "text/x-python"},
      {"java", "text/x-java-source"},
      {"c", "text/x-c"},
      {"cpp", "text/x-c"},
      {"h", "text/x-c"},
      {"sh", "application/x-sh"},
      {"sql", "application/sql"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"xhtml", "application/xhtml+xml"},
      {"css", "text/css"},
      {"log", "text/plain"},
      {"pdf", "application/pdf"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"odp", "application/vnd.oasis.opendocument.presentation"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"tiff", "image/tiff"},
      {"heic", "image/heic"},
      {"zip", "application/zip"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
  };
  // The comparison is exact: pdf is found, PDF and .pdf are not.
  for (const auto& [e, type] : kTypes)
    if (e == ext) return std::string(type);
  // An extension can be in kMarkup and still have no type here, as jsx does, so callers must
  // handle the absent answer.
  return std::nullopt;
}

}  // namespace velmor::sync_v2::files
