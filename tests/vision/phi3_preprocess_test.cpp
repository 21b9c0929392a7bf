// The local vision model's image input: tile canvas, padding, orientation,
// normalisation, tensor shapes and the image token count.

#include "vision/image.h"
#include "vision/phi3_preprocess.h"
#include "vision/test_images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace vision = velmor::vision;
using velmor::testing::test_images;

namespace {

vision::Image solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> top,
                    std::array<std::uint8_t, 3> bottom) {
  vision::Image img;
  img.width = w;
  img.height = h;
  img.layout = vision::PixelLayout::Rgb8;
  img.pixels.resize(std::size_t(w) * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) img.pixels[(std::size_t(y) * w + x) * 3 + c] = (y < h / 2 ? top : bottom)[c];
  return img;
}

const std::uint8_t* at(const vision::Image& img, std::uint32_t x, std::uint32_t y) {
  return &img.pixels[(std::size_t(y) * img.width + x) * 3];
}

TEST(Phi3Input, CanvasPaddingAndTensors) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    std::uint32_t white_above;  // rows (or, for portraits, columns on the right)
  };
  const Case cases[] = {{"1920x1080", 1920, 1080, 73}, {"336x336", 336, 336, 0}, {"1000x300: 100 rows", 1000, 300, 118}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = vision::phi3_image_input(solid(c.w, c.h, {0, 0, 0}, {0, 0, 0}));
    ASSERT_TRUE(in.ok()) << in.error().message();
    EXPECT_EQ(in->canvas.width, 336u);
    EXPECT_EQ(in->canvas.height, 336u);
    EXPECT_EQ(in->image_sizes, (std::array<std::int64_t, 2>{336, 336}));
    EXPECT_EQ(in->pixel_values_shape, (std::array<std::int64_t, 5>{1, 2, 3, 336, 336}));
    EXPECT_EQ(in->num_img_tokens, 313u);
    ASSERT_EQ(in->pixel_values.size(), 2u * 3 * 336 * 336);
    const std::size_t tile = 3 * 336 * 336;
    EXPECT_TRUE(std::all_of(in->pixel_values.begin(), in->pixel_values.begin() + tile, [](float v) { return v == 0.0f; }));
    // White above the picture, the picture from the first row after.
    for (std::uint32_t y : {0u, c.white_above}) {
      const bool white = y < c.white_above;
      EXPECT_EQ(at(in->canvas, 100, y)[0], white ? 255 : 0) << "row " << y;
      for (int ch = 0; ch < 3; ++ch) {
        const float expected = ((white ? 1.0f : 0.0f) - vision::kPhi3Mean[ch]) / vision::kPhi3Std[ch];
        EXPECT_FLOAT_EQ(in->pixel_values[tile + (std::size_t(ch) * 336 + y) * 336 + 100], expected);
      }
    }
  }
}

TEST(Phi3Input, PortraitKeepsItsOrientation) {
  // Red above, blue below: after the transform red is still on top.
  auto in = vision::phi3_image_input(solid(1080, 1920, {255, 0, 0}, {0, 0, 255}));
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in->image_sizes, (std::array<std::int64_t, 2>{336, 336}));
  EXPECT_EQ(in->num_img_tokens, 313u);
  const auto& cv = in->canvas;
  EXPECT_EQ(std::vector<int>(at(cv, 168, 20), at(cv, 168, 20) + 3), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(std::vector<int>(at(cv, 168, 315), at(cv, 168, 315) + 3), (std::vector<int>{0, 0, 255}));
  // The padding is at the sides, and the picture keeps its width of 189 columns.
  EXPECT_EQ(std::vector<int>(at(cv, 0, 20), at(cv, 0, 20) + 3), (std::vector<int>{255, 255, 255}));
  EXPECT_EQ(std::vector<int>(at(cv, 335, 300), at(cv, 335, 300) + 3), (std::vector<int>{255, 255, 255}));
  int picture_columns = 0;
  for (std::uint32_t x = 0; x < 336; ++x) picture_columns += at(cv, x, 20)[1] == 0 ? 1 : 0;
  EXPECT_EQ(picture_columns, 189);
}

TEST(Phi3Input, TokenCounts) {
  EXPECT_EQ(vision::phi3_num_img_tokens(336, 336, 1), 313u);
  // A larger crop budget lets the canvas grow in tiles.
  EXPECT_EQ(vision::phi3_num_img_tokens(672, 336, 4), 2u * 144 + 12 + 157);
}

TEST(Lanczos, CloseToPillow) {
  auto src = vision::open_image_with_limits(test_images() / "grad.png");
  auto ref = vision::open_image_with_limits(test_images() / "grad_lanczos.png");
  ASSERT_TRUE(src.ok() && ref.ok());
  const auto ours = vision::resize_lanczos3(*src, 336, 252);
  ASSERT_EQ(ours.pixels.size(), ref->pixels.size());
  int worst = 0;
  for (std::size_t i = 0; i < ours.pixels.size(); ++i)
    worst = std::max(worst, std::abs(int(ours.pixels[i]) - int(ref->pixels[i])));
  EXPECT_LE(worst, 2);
  // The same size changes nothing; a flat image stays flat.
  EXPECT_EQ(vision::resize_lanczos3(*src, 640, 480).pixels, src->pixels);
  const auto flat = vision::resize_lanczos3(solid(999, 777, {7, 80, 200}, {7, 80, 200}), 100, 33);
  EXPECT_TRUE(std::all_of(flat.pixels.begin(), flat.pixels.end(), [i = 0](std::uint8_t v) mutable {
    return v == std::array<int, 3>{7, 80, 200}[i++ % 3];
  }));
}

}  // namespace
