#pragma once
// What a file is by its extension: the text, document and image classes the
// file commands share, and the media types they answer.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::files_service {

enum class FileClass { Text, Document, Image, Other };

// The lower-case extension of the path's file name, without the dot; empty
// when there is none or it is not valid UTF-8.
std::string lower_extension(const std::filesystem::path& path);

// Tried in the order text, document, image.
FileClass file_class(std::string_view lower_ext);
bool is_text_extension(std::string_view lower_ext);

// The preview table of the base64 commands; "application/octet-stream"
// for anything it does not list.
std::string_view preview_media_type(std::string_view lower_ext);

// The desktop's content type for the file name (shared-mime-info through
// GIO), judged by name alone; none when the name says nothing.
std::optional<std::string> guess_media_type(const std::filesystem::path& path);

// The last path component as text, or `fallback` when there is none or it
// is not valid UTF-8.
std::string file_name_or(const std::filesystem::path& path, std::string_view fallback);

}  // namespace velmor::files_service
