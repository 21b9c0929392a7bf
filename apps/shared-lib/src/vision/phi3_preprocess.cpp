/*
 * Turns a decoded picture into the normalised float tiles, the sizes and the token count for the
 * vision model. The picture becomes 8-bit RGB, is laid on its side if portrait, resized to the box
 * hd_box picks, centred on a white canvas of whole tiles, turned back and cut up. The resize
 * builds one weight table per axis and applies them in two passes. No state outlives a call. The
 * pixel helpers index three bytes per pixel without checking the layout, so conversion has to come
 * first.
 */
#include "vision/phi3_preprocess.h"

#include <algorithm>
#include <cmath>

namespace velmor::vision {
namespace {

constexpr double kPi = 3.14159265358979323846;

double sinc(double x) {
  // The limit of sin(x)/x at zero; dividing there would give NaN.
  if (x == 0.0) return 1.0;
  x *= kPi;
  return std::sin(x) / x;
}

double lanczos3(double x) { return (x > -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0; }

// The taps of each output position along one axis.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<double> weights;  // `width` weights per output
  std::size_t width = 0;
};

// Maps each output pixel's centre into the source and weighs the source pixels around it.
// Shrinking 672 to 336 gives scale 2, support 6 and width 13; output 100 has its centre at 201, lo
// 195 and hi 207, so 12 taps. When enlarging, filter_scale stays 1 and the support stays at 3
// source pixels.
Taps taps(std::uint32_t in, std::uint32_t out) {
  const double scale = static_cast<double>(in) / out;
  const double filter_scale = std::max(scale, 1.0);
  const double support = 3.0 * filter_scale;
  Taps t;
  t.width = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
  t.first.resize(out);
  t.count.resize(out);
  t.weights.assign(t.width * out, 0.0);
  for (std::uint32_t o = 0; o < out; ++o) {
    const double center = (o + 0.5) * scale;
    // Both ends are clamped to the source, so outputs near an edge get fewer taps and never index
    // outside the picture.
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support + 0.5)));
    const auto hi = static_cast<std::int64_t>(std::min<double>(in, std::floor(center + support + 0.5)));
    double sum = 0.0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(hi - lo, static_cast<std::int64_t>(t.width)));
    for (std::size_t k = 0; k < n; ++k) {
      const double w = lanczos3((lo + static_cast<double>(k) - center + 0.5) / filter_scale);
      t.weights[o * t.width + k] = w;
      sum += w;
    }
    // Scaling the weights to a total of 1 keeps a flat colour flat, also at the edges where taps
    // were cut off.
    if (sum != 0.0)
      for (std::size_t k = 0; k < n; ++k) t.weights[o * t.width + k] /= sum;
    t.first[o] = static_cast<std::uint32_t>(lo);
    t.count[o] = static_cast<std::uint32_t>(n);
  }
  return t;
}

// Lanczos weights can be negative, so a sum may overshoot next to a sharp edge: -4.2 becomes 0 and
// 258.7 becomes 255 instead of wrapping.
std::uint8_t clamp_u8(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

Image blank_rgb(std::uint32_t w, std::uint32_t h, std::uint8_t fill) {
  Image img;
  img.width = w;
  img.height = h;
  img.layout = PixelLayout::Rgb8;
  img.pixels.assign(std::size_t(w) * h * 3, fill);
  return img;
}

// (x, y) goes to (y, W - 1 - x): a quarter turn counter-clockwise.
Image rotate_ccw(const Image& src) {
  // Width and height swap. In a picture 2 wide and 3 high, (0, 0) lands on (0, 1), the bottom left
  // corner; rotate_cw takes it back to (0, 0).
  Image out = blank_rgb(src.height, src.width, 0);
  for (std::uint32_t y = 0; y < src.height; ++y)
    for (std::uint32_t x = 0; x < src.width; ++x)
      std::copy_n(&src.pixels[(std::size_t(y) * src.width + x) * 3], 3,
                  &out.pixels[(std::size_t(src.width - 1 - x) * out.width + y) * 3]);
  return out;
}

// (x, y) goes to (H - 1 - y, x): a quarter turn clockwise.
Image rotate_cw(const Image& src) {
  Image out = blank_rgb(src.height, src.width, 0);
  for (std::uint32_t y = 0; y < src.height; ++y)
    for (std::uint32_t x = 0; x < src.width; ++x)
      std::copy_n(&src.pixels[(std::size_t(y) * src.width + x) * 3], 3,
                  &out.pixels[(std::size_t(x) * out.width + (src.height - 1 - y)) * 3]);
  return out;
}

struct Box {
  std::uint32_t width;
  std::uint32_t height;
};

// Steps 1 to 3 of the transform: the landscape box the image is resized to.
Box hd_box(std::uint32_t w, std::uint32_t h, std::uint32_t num_crops) {
  // Longer side over shorter, so the ratio is at least 1 and a picture and its quarter turn get
  // the same box.
  const float ratio = static_cast<float>(std::max(w, h)) / static_cast<float>(std::min(w, h));
  // Looks for the widest grid that fits num_crops. With ratio 2 and 4 crops, s = 2 needs 2 x 1
  // tiles and s = 3 needs 3 x 2 = 6, which ends the loop; scale is 2 and the box 672 x 336.
  std::uint32_t s = 1;
  while (s * static_cast<std::uint32_t>(std::ceil(s / ratio)) <= num_crops) ++s;
  const std::uint32_t scale = std::max<std::uint32_t>(s - 1, 1);
  const std::uint32_t new_w = scale * kPhi3Tile;
  // An extreme strip would round to no rows at all; it keeps one.
  const auto new_h = std::max<std::uint32_t>(static_cast<std::uint32_t>(static_cast<float>(new_w) / ratio), 1);
  return {new_w, new_h};
}

}  // namespace

Image resize_lanczos3(const Image& rgb8, std::uint32_t width, std::uint32_t height) {
  const Taps tx = taps(rgb8.width, width);
  const Taps ty = taps(rgb8.height, height);
  // Horizontal pass, then vertical; bytes in between, as Pillow does.
  std::vector<std::uint8_t> mid(std::size_t(width) * rgb8.height * 3);
  for (std::uint32_t y = 0; y < rgb8.height; ++y) {
    const std::uint8_t* row = &rgb8.pixels[std::size_t(y) * rgb8.width * 3];
    for (std::uint32_t x = 0; x < width; ++x) {
      double acc[3] = {0, 0, 0};
      const double* w = &tx.weights[x * tx.width];
      const std::uint8_t* p = row + std::size_t(tx.first[x]) * 3;
      for (std::uint32_t k = 0; k < tx.count[x]; ++k, p += 3)
        for (int c = 0; c < 3; ++c) acc[c] += w[k] * p[c];
      for (int c = 0; c < 3; ++c) mid[(std::size_t(y) * width + x) * 3 + c] = clamp_u8(acc[c]);
    }
  }
  Image out = blank_rgb(width, height, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    const double* w = &ty.weights[y * ty.width];
    for (std::uint32_t x = 0; x < width; ++x) {
      double acc[3] = {0, 0, 0};
      for (std::uint32_t k = 0; k < ty.count[y]; ++k) {
        // The first vertical tap is a row of mid, which already has the output's width but still
        // the source's height.
        const std::uint8_t* p = &mid[(std::size_t(ty.first[y] + k) * width + x) * 3];
        for (int c = 0; c < 3; ++c) acc[c] += w[k] * p[c];
      }
      for (int c = 0; c < 3; ++c) out.pixels[(std::size_t(y) * width + x) * 3 + c] = clamp_u8(acc[c]);
    }
  }
  return out;
}

// Derives the box again from the canvas size. A 672 x 336 canvas with 4 crops has h = 1 and w = 2,
// giving 288 + 12 + 157 = 457.
std::uint32_t phi3_num_img_tokens(std::uint32_t canvas_width, std::uint32_t canvas_height, std::uint32_t num_crops) {
  const Box box = hd_box(canvas_width, canvas_height, num_crops);
  const std::uint32_t h = (box.height + kPhi3Tile - 1) / kPhi3Tile;
  const std::uint32_t w = box.width / kPhi3Tile;
  return h * w * 144 + h * 12 + 157;
}

core::Result<Phi3ImageInput> phi3_image_input(const Image& image, std::uint32_t num_crops) {
  if (image.width == 0 || image.height == 0) return core::Error("Image has no pixels", core::ErrorKind::InvalidInput);
  const bool portrait = image.width < image.height;
  // Large 8-bit RGB pictures are resized in place, without a copy.
  Image converted;
  // rgb points at the caller's image until a step needs a changed copy. Rotating converted into
  // itself works because rotate_ccw returns a finished new image before the assignment replaces
  // the old one.
  const Image* rgb = &image;
  if (image.layout != PixelLayout::Rgb8) rgb = &(converted = to_rgb8(image));
  if (portrait) rgb = &(converted = rotate_ccw(*rgb));

  const Box box = hd_box(image.width, image.height, num_crops);
  const Image resized = resize_lanczos3(*rgb, box.width, box.height);
  // Rounds the height up to whole tiles; the width already is a multiple. A box 168 high gets a
  // canvas of 336 with top = 84, and an odd remainder leaves the extra white row at the bottom.
  const std::uint32_t canvas_h = (box.height + kPhi3Tile - 1) / kPhi3Tile * kPhi3Tile;
  Image canvas = blank_rgb(box.width, canvas_h, 255);
  const std::uint32_t top = (canvas_h - box.height) / 2;
  for (std::uint32_t y = 0; y < box.height; ++y)
    std::copy_n(&resized.pixels[std::size_t(y) * box.width * 3], std::size_t(box.width) * 3,
                &canvas.pixels[std::size_t(top + y) * box.width * 3]);
  if (portrait) canvas = rotate_cw(canvas);

  Phi3ImageInput in;
  const std::uint32_t wc = canvas.width, hc = canvas.height;
  const std::size_t tile_floats = std::size_t(3) * kPhi3Tile * kPhi3Tile;
  in.pixel_values.assign((num_crops + 1) * tile_floats, 0.0f);  // slot 0 stays the zero crop
  const std::uint32_t tiles_x = wc / kPhi3Tile, tiles_y = hc / kPhi3Tile;
  std::uint32_t slot = 1;
  // Tiles fill the slots row by row from slot 1. A grid smaller than num_crops leaves the
  // remaining slots at zero, and the slot test keeps writes inside pixel_values.
  for (std::uint32_t ty = 0; ty < tiles_y && slot <= num_crops; ++ty) {
    for (std::uint32_t tx = 0; tx < tiles_x && slot <= num_crops; ++tx, ++slot) {
      float* dst = &in.pixel_values[slot * tile_floats];
      for (std::uint32_t y = 0; y < kPhi3Tile; ++y) {
        // The canvas interleaves its channels while the tensor stores each channel as its own 336
        // x 336 plane, hence the different index order. A red byte of 255 becomes (1 - 0.481) /
        // 0.269, about 1.93.
        const std::uint8_t* src = &canvas.pixels[(std::size_t(ty * kPhi3Tile + y) * wc + tx * kPhi3Tile) * 3];
        for (std::uint32_t x = 0; x < kPhi3Tile; ++x)
          for (int c = 0; c < 3; ++c)
            dst[(std::size_t(c) * kPhi3Tile + y) * kPhi3Tile + x] =
                (src[x * 3 + c] / 255.0f - kPhi3Mean[c]) / kPhi3Std[c];
      }
    }
  }
  in.pixel_values_shape = {1, num_crops + 1, 3, kPhi3Tile, kPhi3Tile};
  in.image_sizes = {hc, wc};
  in.num_img_tokens = phi3_num_img_tokens(wc, hc, num_crops);
  in.canvas = std::move(canvas);
  return in;
}

}  // namespace velmor::vision
