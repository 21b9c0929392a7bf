#pragma once
// The local vision model's image input: the HD transform into 336-pixel
// tiles (Lanczos-3 resize, white padding, mean/std normalisation), the
// "pixel_values" and "image_sizes" tensors and the number of image tokens.
// Pure computation; the model sessions take it from here.

#include "core/result.h"
#include "vision/image.h"

#include <array>
#include <cstdint>
#include <vector>

namespace velmor::vision {

inline constexpr std::uint32_t kPhi3Tile = 336;
inline constexpr std::array<float, 3> kPhi3Mean = {0.48145466f, 0.4578275f, 0.40821073f};
inline constexpr std::array<float, 3> kPhi3Std = {0.26862954f, 0.26130258f, 0.27577711f};

// Resizes 8-bit RGB with a separable Lanczos filter of radius 3 (stretched
// when shrinking, so every source pixel counts).
Image resize_lanczos3(const Image& rgb8, std::uint32_t width, std::uint32_t height);

struct Phi3ImageInput {
  // 1 x (num_crops + 1) x 3 x 336 x 336, the first crop all zeros.
  std::vector<float> pixel_values;
  std::array<std::int64_t, 5> pixel_values_shape{};
  // [[Hc, Wc]]: the padded canvas' height and width.
  std::array<std::int64_t, 2> image_sizes{};
  std::uint32_t num_img_tokens = 0;
  // The padded canvas before normalisation (8-bit RGB), Wc x Hc.
  Image canvas;
};

// A picture taller than wide is turned a quarter counter-clockwise before the
// landscape resize and back afterwards, so it keeps its proportions.
core::Result<Phi3ImageInput> phi3_image_input(const Image& image, std::uint32_t num_crops = 1);

// h x w x 144 + h x 12 + 157 for the canvas' tile grid.
std::uint32_t phi3_num_img_tokens(std::uint32_t canvas_width, std::uint32_t canvas_height, std::uint32_t num_crops);

}  // namespace velmor::vision
