#pragma once
// Decoded images: the decoder is chosen by the file's extension, and the
// size a decoder announces is checked against the allocation limit before
// any pixel is decoded. PNG out for the page images sent to vision models.

#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmor::vision {

// 16-bit samples are native-endian u16, float samples native f32.
enum class PixelLayout { L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16, Rgb32F, Rgba32F };

std::size_t channels(PixelLayout layout);
std::size_t bytes_per_sample(PixelLayout layout);

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgba8;
  std::vector<std::uint8_t> pixels;  // rows top to bottom, no padding

  std::size_t row_bytes() const { return std::size_t(width) * channels(layout) * bytes_per_sample(layout); }
};

// The most a decoder may allocate for one image (512 MiB).
inline constexpr std::uint64_t kImageAllocationLimit = 536'870'912;

// Decodes by extension (png; jpg, jpeg; gif: the first frame on its
// screen; webp; tif, tiff). Errors name the cause: "Memory limit exceeded"
// when the announced pixels would pass `limit`, "Unsupported image format: x",
// or the decoder's own message.
core::Result<Image> open_image_with_limits(const std::filesystem::path& path,
                                           std::uint64_t limit = kImageAllocationLimit);

// PNG with libpng's default compression and filters; float images are
// written as 16-bit.
core::Result<std::string> encode_image_png(const Image& image);

// 8-bit RGB of any layout (alpha dropped; 16-bit and float scaled).
Image to_rgb8(const Image& image);

}  // namespace velmor::vision
