// Renders the program's SVG icon as PNG files for the icon theme, one per
// size, through gdk-pixbuf's SVG loader:
//
//   velmor_icon_sizes <icon.svg> <theme folder> <name> <size>...
//
// writes <theme folder>/<size>x<size>/apps/<name>.png for each size.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <icon.svg> <theme folder> <name> <size>...\n", argv[0]);
    return 2;
  }
  const std::filesystem::path theme = argv[2];
  const std::string name = argv[3];
  for (int i = 4; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    if (size <= 0) {
      std::fprintf(stderr, "not a size: %s\n", argv[i]);
      return 2;
    }
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(argv[1], size, size, FALSE, &error);
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    const std::filesystem::path out = theme / folder / "apps" / (name + ".png");
    std::error_code ec;
    std::filesystem::create_directories(out.parent_path(), ec);
    if (pixbuf != nullptr && !gdk_pixbuf_save(pixbuf, out.c_str(), "png", &error, nullptr)) {
      g_object_unref(pixbuf);
      pixbuf = nullptr;
    }
    if (pixbuf == nullptr) {
      std::fprintf(stderr, "%s: %s\n", out.c_str(), error != nullptr ? error->message : "cannot render the icon");
      if (error != nullptr) g_error_free(error);
      return 1;
    }
    g_object_unref(pixbuf);
  }
  return 0;
}
