#pragma once
// Small tests on a file's extension, and the media type it suggests.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::sync_v2::files {

// Extensions are compared in lower case, without the dot.
bool is_image_extension(std::string_view ext);
bool is_markup_or_log_extension(std::string_view ext);
bool is_listed_extension(std::string_view ext);

// The lower-case extension without the dot; absent when there is none or it
// is not valid UTF-8. A name whose only dot leads ("".env"") has none.
std::optional<std::string> lower_extension(const std::filesystem::path& path);

// The last component as text; "unknown" when there is none or it is not UTF-8.
std::string file_name_or_unknown(const std::filesystem::path& path);

// The usual media type of a lower-case extension; absent when none is known.
std::optional<std::string> mime_for_extension(std::string_view lower_ext);

}  // namespace velmor::sync_v2::files
