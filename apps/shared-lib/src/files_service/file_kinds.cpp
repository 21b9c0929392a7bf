/*
 * Sorts files into classes and media types by name alone, without opening them. lower_extension
 * produces the form the table lookups expect, lower case and without the dot; the lookups compare
 * exactly, so a caller that passes "PDF" or ".pdf" finds nothing. The class lists and the preview
 * table are independent of each other, while guess_media_type asks GIO instead of either.
 */
#include "files_service/file_kinds.h"

#include "core/image_extensions.h"
#include "core/text.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>

namespace velmor::files_service {
namespace {

// Entries must be in lower case, and the count in the type goes with them: too many entries fail
// to compile, too few leave empty ones at the end.
constexpr std::array<std::string_view, 53> kText = {
    "txt",  "md",   "markdown", "rtf",  "json", "yaml",  "yml",   "xml", "toml", "ini", "cfg",  "conf",
    "csv",  "tsv",  "js",       "jsx",  "ts",   "tsx",   "py",    "java", "c",   "cpp", "h",    "hpp",
    "cs",   "go",   "rs",       "swift", "kt",  "scala", "rb",    "php", "r",    "sh",  "bash", "zsh",
    "fish", "ps1",  "bat",      "cmd",  "sql",  "html",  "htm",   "xhtml", "css", "scss", "sass", "less",
    "vue",  "svelte", "log",    "out",  "err"};
constexpr std::array<std::string_view, 10> kDocument = {"pdf", "doc", "docx", "odt", "xls",
                                                        "xlsx", "ods", "ppt", "pptx", "odp"};

// The empty test comes first so that a file without an extension cannot match an empty entry.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view ext) {
  return !ext.empty() && std::find(list.begin(), list.end(), ext) != list.end();
}

// Both views point at string literals, so the type that preview_media_type answers stays valid for
// the whole run.
struct MediaRow {
  std::string_view ext;
  std::string_view type;
};
// A known class does not imply a row here: "odt" is a document for file_class but gets
// "application/octet-stream" as its preview type.
constexpr MediaRow kPreviewTypes[] = {
    {"pdf", "application/pdf"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"txt", "text/plain"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"xml", "application/xml"},
};

}  // namespace

std::string lower_extension(const std::filesystem::path& path) {
  // The standard rules apply: "a.tar.gz" gives ".gz", and a name such as ".bashrc" has no
  // extension.
  const std::string ext = path.filename().extension().string();
  // A size of 1 is the lone dot of a name that ends in one, such as "notes.".
  if (ext.size() <= 1 || !core::is_valid_utf8(ext)) return {};
  return core::to_ascii_lower(std::string_view(ext).substr(1));
}

bool is_text_extension(std::string_view lower_ext) { return listed(kText, lower_ext); }

// An extension found in more than one list takes the class tested first.
FileClass file_class(std::string_view lower_ext) {
  if (listed(kText, lower_ext)) return FileClass::Text;
  if (listed(kDocument, lower_ext)) return FileClass::Document;
  if (listed(core::kImageExtensions, lower_ext)) return FileClass::Image;
  return FileClass::Other;
}

std::string_view preview_media_type(std::string_view lower_ext) {
  for (const MediaRow& row : kPreviewTypes)
    if (row.ext == lower_ext) return row.type;
  return "application/octet-stream";
}

std::optional<std::string> guess_media_type(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty()) return std::nullopt;
  // With no data given, GIO goes by the name only. The returned string belongs to the caller, as
  // does the one from g_content_type_get_mime_type, so both are freed below; `out` holds its own
  // copy.
  gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, nullptr);
  std::optional<std::string> out;
  if (type) {
    gchar* mime = g_content_type_get_mime_type(type);
    // "application/octet-stream" is GIO's way of saying it does not know.
    if (mime && std::string_view(mime) != "application/octet-stream") out = mime;
    g_free(mime);
    g_free(type);
  }
  return out;
}

std::string file_name_or(const std::filesystem::path& path, std::string_view fallback) {
  // Empty for a path that ends in a slash, such as "/tmp/".
  const std::string name = path.filename().string();
  // chat_file_metadata puts the name into JSON, and nlohmann's dump throws by default on text that
  // is not UTF-8.
  if (name.empty() || !core::is_valid_utf8(name)) return std::string(fallback);
  return name;
}

}  // namespace velmor::files_service
