// Decoding by extension within the allocation limit, and PNG encoding of
// every pixel layout.

#include "vision/image.h"
#include "vision/test_images.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace vision = velmor::vision;
using vision::PixelLayout;
using velmor::testing::test_images;

namespace {

// The tests run real image files through open_image_with_limits and check size, layout, sample
// values or error text; the last test goes the other way, encoding images built in memory and
// decoding the result again. They share one folder, made at the first test_images() call, and the
// encoder test writes its own file there too. The environment registered here deletes that folder
// after the tests have run. Googletest takes ownership of the raw pointer, so nothing here may
// delete it.
[[maybe_unused]] auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new velmor::testing::TestImagesCleanup);

// The index counts 16-bit samples, not pixels: sample 3 of a four-channel image is the first
// pixel's alpha, at bytes 6 and 7. Copying avoids reading the byte buffer through a misaligned or
// wrongly typed pointer.
std::uint16_t u16_at(const vision::Image& img, std::size_t sample) {
  std::uint16_t v;
  std::memcpy(&v, img.pixels.data() + sample * 2, 2);
  return v;
}

TEST(OpenImage, DecodesEachFormatInItsLayout) {
  struct Case {
    const char* file;
    std::uint32_t width, height;
    PixelLayout layout;
  };
  // photo.JPG has to decode as well, so the extension must match whatever its case.
  const Case cases[] = {
      {"grey8.png", 40, 30, PixelLayout::L8},         {"grey_alpha8.png", 40, 30, PixelLayout::La8},
      {"rgb8.png", 1920, 1080, PixelLayout::Rgb8},    {"rgba8.png", 300, 400, PixelLayout::Rgba8},
      {"grey16.png", 64, 48, PixelLayout::L16},       {"grey_alpha16.png", 64, 48, PixelLayout::La16},
      {"rgb16.png", 12, 10, PixelLayout::Rgb16},      {"rgba16.png", 12, 10, PixelLayout::Rgba16},
      {"photo.JPG", 1024, 768, PixelLayout::Rgb8},    {"grey.jpeg", 64, 64, PixelLayout::L8},
      {"banner.gif", 1000, 300, PixelLayout::Rgba8},  {"pic.webp", 320, 240, PixelLayout::Rgb8},
      {"scan.tiff", 1080, 1920, PixelLayout::Rgb8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto img = vision::open_image_with_limits(test_images() / c.file);
    ASSERT_TRUE(img.ok()) << img.error().full_message();
    EXPECT_EQ(img->width, c.width);
    EXPECT_EQ(img->height, c.height);
    EXPECT_EQ(img->layout, c.layout);
    // Rows lie back to back: rgb16.png takes 12 * 3 * 2 = 72 bytes a row and 720 in all.
    EXPECT_EQ(img->pixels.size(), img->row_bytes() * img->height);
  }
}

TEST(OpenImage, SamplesKeepTheirValues) {
  auto grey = vision::open_image_with_limits(test_images() / "grey16.png");
  ASSERT_TRUE(grey.ok());
  // A value squeezed through 8 bits would come back as a multiple of 257 or with a zero low byte;
  // 51234 is neither.
  EXPECT_EQ(u16_at(*grey, 0), 51234);
  auto rgba = vision::open_image_with_limits(test_images() / "rgba16.png");
  ASSERT_TRUE(rgba.ok());
  // 4660 is 0x1234, so swapped bytes would show up as 13330.
  EXPECT_EQ((std::vector<std::uint16_t>{u16_at(*rgba, 0), u16_at(*rgba, 1), u16_at(*rgba, 2), u16_at(*rgba, 3)}),
            (std::vector<std::uint16_t>{4660, 2, 3, 40000}));
  // The gradient's corners, in every lossless format.
  for (const char* file : {"rgba8.png", "pic.webp", "scan.tiff", "banner.gif"}) {
    SCOPED_TRACE(file);
    auto img = vision::open_image_with_limits(test_images() / file);
    ASSERT_TRUE(img.ok());
    const std::size_t ch = vision::channels(img->layout);
    // Stepping back by the channel count finds the last pixel only because these files decode to
    // one byte per sample: rgba8.png has 480000 bytes, so its last pixel starts at 479996.
    const std::uint8_t* last = img->pixels.data() + img->pixels.size() - ch;
    EXPECT_EQ(img->pixels[0], 0);
    EXPECT_EQ(img->pixels[1], 0);
    if (std::string(file) != "banner.gif") {  // the palette rounds the colours
      EXPECT_EQ(last[0], 255);
      EXPECT_EQ(last[1], 255);
    }
  }
}

TEST(OpenImage, Failures) {
  struct Case {
    const char* file;
    const char* error_start;
  };
  // The first case holds PNG data under a .jpg name, and its error names Jpeg: the extension picks
  // the decoder, not the content.
  const Case cases[] = {
      {"really_png.jpg", "Format error decoding Jpeg: "},
      {"huge.png", "Memory limit exceeded"},
      {"corrupt.png", "Format error decoding Png: "},
      {"missing.png", "No such file or directory"},
      {"grey8.bmp", "Unsupported image format: bmp"},
      {"noext", "Unsupported image format: (no extension)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto img = vision::open_image_with_limits(test_images() / c.file);
    ASSERT_FALSE(img.ok());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves room for the decoder's own detail.
    EXPECT_EQ(img.error().message().rfind(c.error_start, 0), 0u) << img.error().message();
  }
  // The limit is checked against the announced size, before decoding.
  EXPECT_TRUE(vision::open_image_with_limits(test_images() / "rgb8.png", 1920 * 1080 * 3).ok());
  // The limit is inclusive: 6220800 bytes pass above, and one byte less fails.
  auto over = vision::open_image_with_limits(test_images() / "rgb8.png", 1920 * 1080 * 3 - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "Memory limit exceeded");
}

TEST(EncodePng, EveryLayoutRoundTrips) {
  struct Case {
    PixelLayout in;
    PixelLayout out;
  };
  const Case cases[] = {
      {PixelLayout::L8, PixelLayout::L8},         {PixelLayout::La8, PixelLayout::La8},
      {PixelLayout::Rgb8, PixelLayout::Rgb8},     {PixelLayout::Rgba8, PixelLayout::Rgba8},
      {PixelLayout::L16, PixelLayout::L16},       {PixelLayout::La16, PixelLayout::La16},
      {PixelLayout::Rgb16, PixelLayout::Rgb16},   {PixelLayout::Rgba16, PixelLayout::Rgba16},
      {PixelLayout::Rgb32F, PixelLayout::Rgb16},  {PixelLayout::Rgba32F, PixelLayout::Rgba16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.in));
    vision::Image img;
    img.width = 5;
    img.height = 3;
    img.layout = c.in;
    // Width, height and layout must be set first, since the buffer size is derived from them.
    img.pixels.resize(img.row_bytes() * img.height);
    const std::size_t samples = img.pixels.size() / vision::bytes_per_sample(c.in);
    for (std::size_t i = 0; i < samples; ++i) {
      if (vision::bytes_per_sample(c.in) == 4) {
        const float v = static_cast<float>(i % 3) / 2.0f;  // 0, 0.5, 1
        std::memcpy(img.pixels.data() + i * 4, &v, 4);
      } else if (vision::bytes_per_sample(c.in) == 2) {
        const std::uint16_t v = static_cast<std::uint16_t>(i * 1000 + 7);
        std::memcpy(img.pixels.data() + i * 2, &v, 2);
      } else {
        // The cast wraps on purpose-free test data: with 60 samples in Rgba8, sample 52 gives 260,
        // stored as 4. The 16-bit values stay below 65536, at most 59007.
        img.pixels[i] = static_cast<std::uint8_t>(i * 5);
      }
    }
    auto png = vision::encode_image_png(img);
    ASSERT_TRUE(png.ok()) << png.error().message();
    ASSERT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
    const auto path = test_images() / "roundtrip.png";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is opened again.
    std::ofstream(path, std::ios::binary) << *png;
    auto back = vision::open_image_with_limits(path);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->layout, c.out);
    EXPECT_EQ(back->width, 5u);
    EXPECT_EQ(back->height, 3u);
    if (c.in == c.out) {
      EXPECT_EQ(back->pixels, img.pixels);
    } else {
      // PNG has no float samples, so floats return as 16-bit: 0.5 * 65535 = 32767.5 is expected to
      // round up to 32768.
      EXPECT_EQ((std::vector<std::uint16_t>{u16_at(*back, 0), u16_at(*back, 1), u16_at(*back, 2)}),
                (std::vector<std::uint16_t>{0, 32768, 65535}));
    }
  }
  vision::Image empty;
  EXPECT_FALSE(vision::encode_image_png(empty).ok());
}

}  // namespace
