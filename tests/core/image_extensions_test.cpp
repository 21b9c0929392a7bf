/*
 * Pins down which file extensions count as images, which of those are also photos, and the exact
 * SQL text built from a list of them.
 */
#include "core/image_extensions.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmor::core {
namespace {

TEST(ImageExtensions, PhotosAreThePicturesWithoutDrawingsAndIcons) {
  for (std::string_view e : {"jpg", "jpeg", "png", "gif", "bmp", "webp", "tiff", "heic"}) {
    EXPECT_TRUE(is_image_extension(e)) << e;
    EXPECT_NE(std::find(kPhotoExtensions.begin(), kPhotoExtensions.end(), e), kPhotoExtensions.end()) << e;
  }
  for (std::string_view e : {"svg", "ico"}) {
    EXPECT_TRUE(is_image_extension(e)) << e;
    EXPECT_EQ(std::find(kPhotoExtensions.begin(), kPhotoExtensions.end(), e), kPhotoExtensions.end()) << e;
  }
  // Matching is exact: upper case, a leading dot or the short form `tif` all fail, so callers must
  // pass a bare extension in lower case.
  for (std::string_view e : {"", "JPG", ".jpg", "pdf", "tif"}) EXPECT_FALSE(is_image_extension(e)) << e;
}

TEST(ImageExtensions, SqlFormsNameEachExtensionOnce) {
  const std::array<std::string_view, 2> two = {"png", "gif"};
  EXPECT_EQ(sql_name_ends_with_any("name", two), "LOWER(name) LIKE '%.png' OR LOWER(name) LIKE '%.gif'");
  EXPECT_EQ(sql_quoted_list(two), "'png','gif'");
}

}  // namespace
}  // namespace velmor::core
