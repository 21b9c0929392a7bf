#pragma once
// The file extensions read as pictures, everywhere a file's kind is decided
// by its name.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace velmor::core {

// Lower case, without the dot.
inline constexpr std::array<std::string_view, 10> kImageExtensions = {"jpg",  "jpeg", "png", "gif",  "bmp",
                                                                       "webp", "svg",  "ico", "tiff", "heic"};

// `lower_ext` (lower case, without the dot) names a picture.
constexpr bool is_image_extension(std::string_view lower_ext) {
  return std::find(kImageExtensions.begin(), kImageExtensions.end(), lower_ext) != kImageExtensions.end();
}

namespace detail {
constexpr auto photo_extensions() {
  std::array<std::string_view, kImageExtensions.size() - 2> out{};
  std::size_t n = 0;
  for (std::string_view e : kImageExtensions)
    if (e != "svg" && e != "ico") out[n++] = e;
  return out;
}
}  // namespace detail

// The pictures whose name alone is worth a place in the search index when
// no text was read from them: svg drawings and ico icons are left out.
inline constexpr auto kPhotoExtensions = detail::photo_extensions();

// "LOWER(<column>) LIKE '%.png' OR ..." for each extension of `list`.
template <std::size_t N>
std::string sql_name_ends_with_any(std::string_view column, const std::array<std::string_view, N>& list) {
  std::string out;
  for (std::string_view e : list) {
    if (!out.empty()) out += " OR ";
    out.append("LOWER(").append(column).append(") LIKE '%.").append(e).append("'");
  }
  return out;
}

// "'jpg','jpeg',..." for a SQL IN list.
template <std::size_t N>
std::string sql_quoted_list(const std::array<std::string_view, N>& list) {
  std::string out;
  for (std::string_view e : list) {
    if (!out.empty()) out += ',';
    out.append("'").append(e).append("'");
  }
  return out;
}

}  // namespace velmor::core
