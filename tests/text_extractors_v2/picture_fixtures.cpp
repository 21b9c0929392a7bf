/*
 * Makes one-colour pictures on disk for tests and reads a PNG's size from its header bytes,
 * without decoding the picture. A failed save is a fatal gtest failure, which returns only from
 * the writer: the calling test runs on.
 */
#include "text_extractors_v2/picture_fixtures.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstring>

namespace velmor::testing {

void write_png(const std::filesystem::path& path, int width, int height) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.9, 0.3, 0.1);
  cairo_paint(cr);
  cairo_destroy(cr);
  ASSERT_EQ(cairo_surface_write_to_png(surface, path.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(surface);
}

void write_jpeg(const std::filesystem::path& path, int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  // New pixbuf memory is not initialised, so it is filled before saving.
  gdk_pixbuf_fill(pixbuf, 0x3366ccff);
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "jpeg", &error, "quality", "90", nullptr);
  g_object_unref(pixbuf);
  ASSERT_TRUE(saved) << (error ? error->message : "");
}

std::optional<std::pair<int, int>> png_size(const std::string& bytes) {
  // The IHDR chunk follows the 8-byte signature: length, "IHDR", width, height.
  if (bytes.size() < 24 || std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) != 0 ||
      std::memcmp(bytes.data() + 12, "IHDR", 4) != 0)
    return std::nullopt;
  // PNG integers are big-endian: 00 00 01 2C gives 300. The casts stop bytes from 0x80 up from
  // being sign-extended.
  auto be32 = [&](std::size_t at) {
    return int((unsigned char)bytes[at] << 24 | (unsigned char)bytes[at + 1] << 16 |
               (unsigned char)bytes[at + 2] << 8 | (unsigned char)bytes[at + 3]);
  };
  return std::make_pair(be32(16), be32(20));
}

}  // namespace velmor::testing
