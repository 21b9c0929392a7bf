#pragma once
// Local files as the window sees them: images and videos of answers served
// from a few of the user's folders, files dropped on the window, and text
// files written where the user chose in the save dialog.

#include "core/result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::shell {

// The page's route: kLocalFilePrefix followed by the percent-encoded path.
inline constexpr std::string_view kLocalFilePrefix = "/local-file/";

// "%2Fhome%2Fana%2Fa%20b.png" -> "/home/ana/a b.png"; nullopt-like empty
// string for a broken escape or a NUL byte.
std::string percent_decode(std::string_view text);

struct LocalFileAnswer {
  int status = 404;              // 200, 403, 404 or 405
  std::filesystem::path file;    // canonical, when 200
  std::string_view media_type;  // when 200
};

// What the route answers for `method` and the request's path (beginning
// with kLocalFilePrefix): only GET, only canonical regular files inside one
// of `roots`, only image and video types (never SVG or HTML).
LocalFileAnswer resolve_local_file(std::string_view method, std::string_view request_path,
                                   const std::vector<std::filesystem::path>& roots);

// The local paths of a drag's "text/uri-list": file URIs of this machine,
// comments and other schemes left out.
std::vector<std::filesystem::path> paths_from_uri_list(std::string_view uri_list);

// The regular files among `paths`, canonical.
std::vector<std::filesystem::path> regular_files(const std::vector<std::filesystem::path>& paths);

// Writes `contents` to `path`, replacing a regular file but never writing
// through a link or into anything else.
core::Status write_text_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace velmor::shell
