#pragma once
// Pictures made at test time (PNG through cairo, JPEG through gdk-pixbuf)
// and the size of a PNG held in memory.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace velmor::testing {

void write_png(const std::filesystem::path& path, int width, int height);
void write_jpeg(const std::filesystem::path& path, int width, int height);

// Width and height of PNG bytes; nothing when they are not a PNG.
std::optional<std::pair<int, int>> png_size(const std::string& bytes);

}  // namespace velmor::testing
