#pragma once
// The built UI, embedded in the program and served on the app's own scheme.

#include <span>
#include <string_view>

namespace velmor::shell {

struct EmbeddedAsset {
  std::string_view path;  // absolute within the page's origin: "/index.html"
  std::string_view data;
};

// Every embedded file (generated from the UI build).
std::span<const EmbeddedAsset> embedded_assets();

// The file served for a request path: "/" is "/index.html"; null when the
// path names no embedded file.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path);

// The media type for a path's extension ("application/octet-stream" when
// unknown).
std::string_view media_type_for(std::string_view path);

}  // namespace velmor::shell
