/*
 * Decodes PNG, JPEG, GIF, WebP and TIFF files into one Image form, and turns an Image into RGB8 or
 * into PNG bytes. open_image_with_limits picks a decoder by extension; each decoder reads the
 * header, passes the decoded size to check_limit and only then has blank allocate the pixels.
 * Samples wider than a byte are kept in host byte order, which sample and the PNG byte swaps
 * depend on. libpng and libjpeg report errors by a longjmp back into the calling function, the
 * other libraries by return values.
 */
#include "vision/image.h"

#include "core/text.h"

#include <fmt/format.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

namespace velmor::vision {
namespace {

constexpr std::size_t kReadBuffer = 8192;

// unique_ptr does not call its deleter on a null pointer, so fclose never sees one after a failed
// fopen.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The file with an 8 KiB read buffer.
core::Result<FilePtr> open_file(const std::filesystem::path& path) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) return core::Error(std::strerror(errno), core::ErrorKind::Io);
  // setvbuf has to come before the first read; the null buffer lets stdio allocate its own.
  std::setvbuf(f.get(), nullptr, _IOFBF, kReadBuffer);
  return f;
}

// Bounds the decoded pixel bytes, not the file size, so a small file that expands hugely is
// refused before anything is allocated. The zero test must stay first because `width` is a divisor
// below. With a limit of 100 and four bytes per pixel, 5x5 passes (25 against 25) and 6x5 fails
// (30 against 25).
core::Status check_limit(std::uint64_t width, std::uint64_t height, PixelLayout layout, std::uint64_t limit) {
  if (width == 0 || height == 0) return core::Error("Image has no pixels", core::ErrorKind::Parse);
  const std::uint64_t per_pixel = channels(layout) * bytes_per_sample(layout);
  // Checked in steps so the product cannot wrap.
  if (width > limit || height > limit / width || width * height > limit / per_pixel)
    return core::Error("Memory limit exceeded", core::ErrorKind::InvalidInput);
  return {};
}

// The zero fill matters to decode_gif, where pixels that are never painted must stay transparent.
// Callers run check_limit first, as nothing is checked here.
Image blank(std::uint32_t w, std::uint32_t h, PixelLayout layout) {
  Image img;
  img.width = w;
  img.height = h;
  img.layout = layout;
  img.pixels.assign(img.row_bytes() * h, 0);
  return img;
}

// ---- PNG ------------------------------------------------------------------

struct PngError {
  std::jmp_buf jump;
  std::string message;
};

// libpng requires that an error handler does not return, hence the jump. The message is copied
// first, because the landing code destroys the png struct before it formats the text.
void png_error_fn(png_structp png, png_const_charp message) {
  auto* err = static_cast<PngError*>(png_get_error_ptr(png));
  err->message = message;
  std::longjmp(err->jump, 1);
}
// Replaces the default handler, which prints to stderr; a warning does not stop the decode.
void png_warning_fn(png_structp, png_const_charp) {}

core::Result<Image> decode_png(const std::filesystem::path& path, std::uint64_t limit) {
  VELMOR_ASSIGN_OR_RETURN(FilePtr file, open_file(path));
  PngError err;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, png_error_fn, png_warning_fn);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    // Either pointer may be null at this point, which the destroy call accepts.
    png_destroy_read_struct(&png, &info, nullptr);
    return core::Error("Out of memory");
  }
  // Everything libpng-owned is released on both paths; the image lives outside.
  Image img;
  std::vector<png_bytep> rows;
  core::Status status;
  // setjmp returns zero when first called and non-zero when png_error_fn jumps back, so this block
  // is the error exit for the libpng calls below it.
  if (setjmp(err.jump) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return core::Error(fmt::format("Format error decoding Png: {}", err.message), core::ErrorKind::Parse);
  }
  png_init_io(png, file.get());
  // Raises libpng's own width and height caps to 2^31 - 1, leaving check_limit to decide what is
  // too large.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  // These transforms bring each file to grey or RGB, with or without alpha, at 8 or 16 bits, which
  // are the layouts the switch below knows. They must be set before png_read_update_info, which
  // applies them to what the info struct reports.
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  // PNG stores 16-bit samples with the high byte first; the swap gives the little-endian order
  // that sample reads through memcpy.
  if (depth == 16) png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  // Asked again after the transforms: a palette file now reports RGB, or RGBA if it had a tRNS
  // chunk. That is why the palette type has no case below.
  const int out_color = png_get_color_type(png, info);
  const bool wide = png_get_bit_depth(png, info) == 16;
  PixelLayout layout;
  switch (out_color) {
    case PNG_COLOR_TYPE_GRAY: layout = wide ? PixelLayout::L16 : PixelLayout::L8; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: layout = wide ? PixelLayout::La16 : PixelLayout::La8; break;
    case PNG_COLOR_TYPE_RGB: layout = wide ? PixelLayout::Rgb16 : PixelLayout::Rgb8; break;
    default: layout = wide ? PixelLayout::Rgba16 : PixelLayout::Rgba8; break;
  }
  const auto w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  status = check_limit(w, h, layout, limit);
  // A refused size skips the reading but still passes through the destroy call below.
  if (status.ok()) {
    img = blank(w, h, layout);
    rows.resize(h);
    // These pointers lead straight into img.pixels, so that vector must not be resized before
    // png_read_image is done.
    for (std::uint32_t y = 0; y < h; ++y) rows[y] = img.pixels.data() + y * img.row_bytes();
    png_read_image(png, rows.data());
    // Reads the chunks after the pixel data too, so a fatal error found there rejects the image.
    png_read_end(png, nullptr);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (!status.ok()) return std::move(status).error();
  return img;
}

// Collects the output of encode_image_png in memory; flush has nothing to do because no file is
// behind it.
struct PngOut {
  std::string bytes;
  static void write(png_structp png, png_bytep data, png_size_t n) {
    static_cast<PngOut*>(png_get_io_ptr(png))->bytes.append(reinterpret_cast<const char*>(data), n);
  }
  static void flush(png_structp) {}
};

// ---- JPEG -----------------------------------------------------------------

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

// Takes the place of libjpeg's default handler, which would end the process. The text is formatted
// before the jump, while cinfo is still intact.
void jpeg_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}
// Silences warnings that libjpeg would print to stderr. It treats some damaged data as a warning
// only, so such a file can still yield an image.
void jpeg_no_output(j_common_ptr) {}

core::Result<Image> decode_jpeg(const std::filesystem::path& path, std::uint64_t limit) {
  VELMOR_ASSIGN_OR_RETURN(FilePtr file, open_file(path));
  jpeg_decompress_struct cinfo{};
  JpegError err;
  // The error manager is set before jpeg_create_decompress because that call can already report an
  // error. The zeroed cinfo lets the destroy call work even if creation fails, as it skips a null
  // memory manager.
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  err.mgr.output_message = jpeg_no_output;
  Image img;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return core::Error(fmt::format("Format error decoding Jpeg: {}", err.message), core::ErrorKind::Parse);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, file.get());
  jpeg_read_header(&cinfo, TRUE);
  PixelLayout layout = PixelLayout::Rgb8;
  if (cinfo.jpeg_color_space == JCS_GRAYSCALE) {
    cinfo.out_color_space = JCS_GRAYSCALE;
    layout = PixelLayout::L8;
  } else if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
    // libjpeg can turn YCCK into CMYK but does not produce RGB from either, so the last step is
    // done by hand. `layout` stays Rgb8, which is the size that check_limit and blank work with.
    cinfo.out_color_space = JCS_CMYK;  // converted to RGB below
  } else {
    cinfo.out_color_space = JCS_RGB;
  }
  if (auto st = check_limit(cinfo.image_width, cinfo.image_height, layout, limit); !st.ok()) {
    jpeg_destroy_decompress(&cinfo);
    return std::move(st).error();
  }
  jpeg_start_decompress(&cinfo);
  img = blank(cinfo.output_width, cinfo.output_height, layout);
  // Scratch space for one CMYK row of four bytes per pixel; its being non-empty is also the sign
  // below that conversion is needed.
  std::vector<std::uint8_t> cmyk(cinfo.out_color_space == JCS_CMYK ? std::size_t(cinfo.output_width) * 4 : 0);
  while (cinfo.output_scanline < cinfo.output_height) {
    // Computed before the read, because jpeg_read_scanlines advances output_scanline.
    std::uint8_t* row = img.pixels.data() + std::size_t(cinfo.output_scanline) * img.row_bytes();
    JSAMPROW target = cmyk.empty() ? row : cmyk.data();
    jpeg_read_scanlines(&cinfo, &target, 1);
    if (!cmyk.empty()) {
      // Adobe writes inverted CMYK; this is the usual reading of it.
      for (std::size_t x = 0; x < cinfo.output_width; ++x) {
        // With inverted values 255 means no ink, so each colour is scaled by k: 200 with k = 128
        // gives 200 * 128 / 255 = 100, and k = 0 gives black.
        const unsigned k = cmyk[x * 4 + 3];
        for (int c = 0; c < 3; ++c) row[x * 3 + c] = static_cast<std::uint8_t>(cmyk[x * 4 + c] * k / 255);
      }
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return img;
}

// ---- GIF ------------------------------------------------------------------

int gif_read(GifFileType* gif, GifByteType* buf, int n) {
  return static_cast<int>(std::fread(buf, 1, static_cast<std::size_t>(n), static_cast<std::FILE*>(gif->UserData)));
}

// Paints the first image of the file onto a transparent canvas of the full screen size, so an
// animation yields its first frame only. Pixels outside that image's rectangle stay transparent.
core::Result<Image> decode_gif(const std::filesystem::path& path, std::uint64_t limit) {
  VELMOR_ASSIGN_OR_RETURN(FilePtr file, open_file(path));
  int error = 0;
  GifFileType* gif = DGifOpen(file.get(), gif_read, &error);
  if (gif == nullptr) return core::Error(fmt::format("Format error decoding Gif: {}", GifErrorString(error)), core::ErrorKind::Parse);
  // `gif` is a raw pointer with no owner, so each way out after this point has to call close once.
  auto close = [&] {
    int e = 0;
    DGifCloseFile(gif, &e);
  };
  if (auto st = check_limit(gif->SWidth, gif->SHeight, PixelLayout::Rgba8, limit); !st.ok()) {
    close();
    return std::move(st).error();
  }
  // Reads records up to the first image only.
  Image img = blank(gif->SWidth, gif->SHeight, PixelLayout::Rgba8);
  int transparent = -1;
  GifRecordType record;
  bool done = false;
  while (!done) {
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) break;
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) break;
      while (ext != nullptr) {
        // ext[0] is the block length, bit 0 of ext[1] says that a transparent colour is set, and
        // ext[4] is its index. The length test makes sure that ext[4] belongs to the block.
        if (code == GRAPHICS_EXT_FUNC_CODE && ext[0] >= 4 && (ext[1] & 1)) transparent = ext[4];
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) { ext = nullptr; break; }
        // Later sub-blocks of the same extension are plain data; clearing the code keeps them from
        // being read as another graphics control block.
        code = 0;
      }
    } else if (record == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif) == GIF_ERROR) break;
      const GifImageDesc& d = gif->Image;
      // An image's own colour table takes precedence over the file-wide one; with neither, the
      // indices have no colours and decoding stops.
      const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
      if (map == nullptr || d.Width <= 0 || d.Height <= 0) break;
      std::vector<GifPixelType> line(static_cast<std::size_t>(d.Width));
      std::vector<int> order(static_cast<std::size_t>(d.Height));
      if (d.Interlace) {
        int i = 0;
        // Four passes: every 8th row from 0, every 8th from 4, every 4th from 2, every 2nd from 1.
        static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
        // For a height of 10 this gives 0, 8, 4, 2, 6, 1, 3, 5, 7, 9, so the third line read
        // belongs in row 4. Each row appears exactly once, which fills `order` completely.
        for (int pass = 0; pass < 4; ++pass)
          for (int y = kStart[pass]; y < d.Height; y += kStep[pass]) order[i++] = y;
      } else {
        for (int y = 0; y < d.Height; ++y) order[y] = y;
      }
      bool ok = true;
      for (int row = 0; row < d.Height && ok; ++row) {
        // The line is read even if its row turns out to lie off the canvas, because the compressed
        // data can only be consumed in sequence.
        if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) { ok = false; break; }
        // The image's rectangle may stick out of the screen, so rows and columns are tested
        // against the canvas before anything is written.
        const int y = d.Top + order[row];
        if (y < 0 || y >= gif->SHeight) continue;
        for (int x = 0; x < d.Width; ++x) {
          const int px = d.Left + x;
          if (px < 0 || px >= gif->SWidth) continue;
          const int idx = line[x];
          // Leaves the pixel transparent for the transparent index and for an index beyond the
          // colour table, which would otherwise read past its end.
          if (idx == transparent || idx >= map->ColorCount) continue;
          std::uint8_t* p = img.pixels.data() + (std::size_t(y) * img.width + px) * 4;
          p[0] = map->Colors[idx].Red;
          p[1] = map->Colors[idx].Green;
          p[2] = map->Colors[idx].Blue;
          p[3] = 255;
        }
      }
      if (!ok) break;
      close();
      return img;
    } else if (record == TERMINATE_RECORD_TYPE) {
      done = true;
    }
  }
  // Saved before close frees `gif`. It is zero if the file simply ended without an image, which
  // selects the "no image" text.
  const int code = gif->Error;
  close();
  return core::Error(fmt::format("Format error decoding Gif: {}", code ? GifErrorString(code) : "no image"),
                     core::ErrorKind::Parse);
}

// ---- WebP -----------------------------------------------------------------

core::Result<Image> decode_webp(const std::filesystem::path& path, std::uint64_t limit) {
  VELMOR_ASSIGN_OR_RETURN(FilePtr file, open_file(path));
  // The header alone tells the size: read the rest only when it fits.
  std::string data(64, '\0');
  // A file shorter than 64 bytes shrinks the buffer to what was really read, so no padding is
  // taken for data.
  data.resize(std::fread(data.data(), 1, data.size(), file.get()));
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &features) != VP8_STATUS_OK)
    return core::Error("Format error decoding WebP: not a WebP image", core::ErrorKind::Parse);
  const PixelLayout layout = features.has_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  VELMOR_TRY(check_limit(features.width, features.height, layout, limit));
  char buf[kReadBuffer];
  // Carries on from the current file position, so these bytes follow the header bytes already in
  // `data` and together they make up the whole file.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file.get())) > 0;) data.append(buf, n);
  Image img = blank(features.width, features.height, layout);
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  const int stride = static_cast<int>(img.row_bytes());
  const bool ok = features.has_alpha
                      ? WebPDecodeRGBAInto(in, data.size(), img.pixels.data(), img.pixels.size(), stride) != nullptr
                      : WebPDecodeRGBInto(in, data.size(), img.pixels.data(), img.pixels.size(), stride) != nullptr;
  if (!ok) return core::Error("Format error decoding WebP: corrupt data", core::ErrorKind::Parse);
  return img;
}

// ---- TIFF -----------------------------------------------------------------

thread_local std::string tiff_last_error;
// libtiff's handler is set for the whole process and has no link to a particular decode; the
// thread-local string keeps messages of parallel decodes apart.
void tiff_error(const char*, const char* fmt, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  tiff_last_error = buf;
}
void tiff_warning(const char*, const char*, va_list) {}

core::Result<Image> decode_tiff(const std::filesystem::path& path, std::uint64_t limit) {
  // The initialiser of a function-local static runs once, even with several threads arriving, so
  // the handlers are installed a single time.
  static const bool handlers = [] {
    TIFFSetErrorHandler(tiff_error);
    TIFFSetWarningHandler(tiff_warning);
    return true;
  }();
  (void)handlers;
  // Without this, a message left by an earlier file on the same thread could be reported for this
  // one.
  tiff_last_error.clear();
  // Prefers libtiff's own message and uses `what` only when it gave none.
  auto fail = [](std::string_view what) {
    return core::Error(fmt::format("Format error decoding Tiff: {}", tiff_last_error.empty() ? what : tiff_last_error),
                       core::ErrorKind::Parse);
  };
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(path.c_str(), "r"), TIFFClose);
  if (!tif) return fail("cannot open");
  // A file without size tags leaves these at zero, and check_limit then refuses it.
  std::uint32_t w = 0, h = 0;
  std::uint16_t spp = 1, bps = 1, planar = PLANARCONFIG_CONTIG, photometric = PHOTOMETRIC_RGB, format = SAMPLEFORMAT_UINT;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);

  // Plain grey and RGB(A) layouts keep their depth; everything else goes
  // through libtiff's RGBA reader.
  const bool plain = planar == PLANARCONFIG_CONTIG && format == SAMPLEFORMAT_UINT && (bps == 8 || bps == 16) &&
                     ((photometric == PHOTOMETRIC_MINISBLACK && (spp == 1 || spp == 2)) ||
                      (photometric == PHOTOMETRIC_RGB && (spp == 3 || spp == 4)));
  if (plain) {
    static constexpr PixelLayout narrow[] = {PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb8, PixelLayout::Rgba8};
    static constexpr PixelLayout wide[] = {PixelLayout::L16, PixelLayout::La16, PixelLayout::Rgb16, PixelLayout::Rgba16};
    // `plain` allows only 1 to 4 samples per pixel, so the index stays in range: 16 bits with 3
    // samples picks Rgb16. No swap is needed, as libtiff delivers 16-bit samples in host order.
    const PixelLayout layout = (bps == 8 ? narrow : wide)[spp - 1];
    VELMOR_TRY(check_limit(w, h, layout, limit));
    Image img = blank(w, h, layout);
    // TIFFReadScanline writes as many bytes as libtiff thinks a row has; a larger count than
    // row_bytes would run past the buffer on the last row.
    if (static_cast<std::size_t>(TIFFScanlineSize(tif.get())) != img.row_bytes()) return fail("unexpected row size");
    for (std::uint32_t y = 0; y < h; ++y)
      if (TIFFReadScanline(tif.get(), img.pixels.data() + y * img.row_bytes(), y, 0) < 0) return fail("corrupt data");
    return img;
  }
  // The RGBA reader produces 8-bit RGBA whatever the source holds, so the limit is checked for
  // that layout.
  VELMOR_TRY(check_limit(w, h, PixelLayout::Rgba8, limit));
  Image img = blank(w, h, PixelLayout::Rgba8);
  // Asks for the top row first, as the other decoders deliver it. The final 0 tells libtiff not to
  // stop at the first error but to go on with the data it can read.
  if (!TIFFReadRGBAImageOriented(tif.get(), w, h, reinterpret_cast<std::uint32_t*>(img.pixels.data()),
                                 ORIENTATION_TOPLEFT, 0))
    return fail("unsupported layout");
  // libtiff packs ABGR in a native u32: on little-endian that is R, G, B, A bytes.
  return img;
}

// Maps any sample to the range 0 to 1. `index` counts samples, not pixels or bytes. The wider
// types are copied out with memcpy because the pixels are a plain byte buffer.
float sample(const Image& img, std::size_t index) {
  switch (bytes_per_sample(img.layout)) {
    case 1: return img.pixels[index] / 255.0f;
    case 2: {
      std::uint16_t v;
      std::memcpy(&v, img.pixels.data() + index * 2, 2);
      return v / 65535.0f;
    }
    default: {
      float v;
      std::memcpy(&v, img.pixels.data() + index * 4, 4);
      // Float samples may lie outside the range; clamping them keeps the integer conversions in
      // to_rgb8 and encode_image_png from overflowing.
      return std::clamp(v, 0.0f, 1.0f);
    }
  }
}

}  // namespace

// Layouts not named here count as four channels, so a new one with fewer needs its own case, or
// the buffer sizes computed from this come out wrong.
std::size_t channels(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::L8:
    case PixelLayout::L16: return 1;
    case PixelLayout::La8:
    case PixelLayout::La16: return 2;
    case PixelLayout::Rgb8:
    case PixelLayout::Rgb16:
    case PixelLayout::Rgb32F: return 3;
    default: return 4;
  }
}

std::size_t bytes_per_sample(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::L8:
    case PixelLayout::La8:
    case PixelLayout::Rgb8:
    case PixelLayout::Rgba8: return 1;
    case PixelLayout::Rgb32F:
    case PixelLayout::Rgba32F: return 4;
    default: return 2;
  }
}

// Chooses by extension, not content, so a PNG named "a.jpg" goes to the JPEG decoder and fails
// there. Case does not matter: "A.JPG" works.
core::Result<Image> open_image_with_limits(const std::filesystem::path& path, std::uint64_t limit) {
  // extension() includes the dot, which is cut off only when there is one, as substr(1) on an
  // empty string would throw.
  const std::string ext = core::to_ascii_lower(path.extension().string().substr(path.has_extension() ? 1 : 0));
  if (ext == "png") return decode_png(path, limit);
  if (ext == "jpg" || ext == "jpeg") return decode_jpeg(path, limit);
  if (ext == "gif") return decode_gif(path, limit);
  if (ext == "webp") return decode_webp(path, limit);
  if (ext == "tif" || ext == "tiff") return decode_tiff(path, limit);
  return core::Error(fmt::format("Unsupported image format: {}", ext.empty() ? "(no extension)" : ext),
                     core::ErrorKind::Unsupported);
}

Image to_rgb8(const Image& image) {
  if (image.layout == PixelLayout::Rgb8) return image;
  Image out = blank(image.width, image.height, PixelLayout::Rgb8);
  const std::size_t ch = channels(image.layout);
  const std::size_t n = std::size_t(image.width) * image.height;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      // Grey images repeat their first channel in all three outputs. Alpha is dropped without
      // blending, so a transparent pixel shows whatever colour is stored under it.
      const std::size_t src = ch >= 3 ? c : 0;
      // Bytes are copied unchanged; wider samples go through sample and are rounded, so a 16-bit
      // 32768 becomes 128.
      out.pixels[i * 3 + c] =
          bytes_per_sample(image.layout) == 1
              ? image.pixels[i * ch + src]
              : static_cast<std::uint8_t>(std::lround(sample(image, i * ch + src) * 255.0f));
    }
  }
  return out;
}

// Nothing that setjmp returns through is changed after it is set.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wclobbered"
core::Result<std::string> encode_image_png(const Image& image) {
  // The buffer size must match exactly, because the row pointers below are computed from the width
  // and height alone.
  if (image.width == 0 || image.height == 0 || image.pixels.size() != image.row_bytes() * image.height)
    return core::Error("Image has no pixels or a wrong buffer size", core::ErrorKind::InvalidInput);
  // Floats go out as 16-bit samples.
  const Image* src = &image;
  // Declared outside the if because `src` may point to it until the encoding ends.
  Image wide;
  if (bytes_per_sample(image.layout) == 4) {
    wide = blank(image.width, image.height, image.layout == PixelLayout::Rgb32F ? PixelLayout::Rgb16 : PixelLayout::Rgba16);
    const std::size_t n = std::size_t(image.width) * image.height * channels(image.layout);
    for (std::size_t i = 0; i < n; ++i) {
      const auto v = static_cast<std::uint16_t>(std::lround(sample(image, i) * 65535.0f));
      std::memcpy(wide.pixels.data() + i * 2, &v, 2);
    }
    src = &wide;
  }
  static constexpr int kColor[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                   PNG_COLOR_TYPE_RGB_ALPHA};
  PngError err;
  PngOut out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err, png_error_fn, png_warning_fn);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    return core::Error("Out of memory");
  }
  std::vector<png_bytep> rows(src->height);
  // Set after `rows`, `wide` and `out` exist, so an error jump does not cross their construction.
  if (setjmp(err.jump) != 0) {
    png_destroy_write_struct(&png, &info);
    return core::Error(fmt::format("Encoding error: {}", err.message));
  }
  png_set_write_fn(png, &out, PngOut::write, PngOut::flush);
  const bool sixteen = bytes_per_sample(src->layout) == 2;
  // The table is indexed by channel count less one, so La8 with two channels takes the grey-alpha
  // entry.
  png_set_IHDR(png, info, src->width, src->height, sixteen ? 16 : 8, kColor[channels(src->layout) - 1],
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Turns host-order samples into PNG's high-byte-first order. On the write side such a transform
  // is set after png_write_info, so it affects the rows and not the header.
  if (sixteen) png_set_swap(png);
  for (std::uint32_t y = 0; y < src->height; ++y)
    rows[y] = const_cast<png_bytep>(src->pixels.data() + y * src->row_bytes());
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // The move is written out because `bytes` is a member of a local, which a return statement would
  // otherwise copy.
  return std::move(out.bytes);
}
#pragma GCC diagnostic pop

}  // namespace velmor::vision
