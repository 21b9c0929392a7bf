/*
 * Turns PDF pages into images and has an engine read their text. Poppler opens the document and
 * draws each page through cairo, the pixels are converted to plain RGBA, and ocr_document joins
 * the recognised pages into one Markdown text inside a JSON answer. Size and drawing share
 * ocr_scale, so the drawn page fits the surface made for it. Handles from glib, poppler and cairo
 * are released on each way out.
 */
#include "mcp_servers/internal/pdf_ocr.h"

#include "logger/logger.h"
#include "mcp_servers/internal/tool_error.h"

#include <cairo.h>
#include <fmt/format.h>
#include <glib.h>
#include <poppler.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace velmor::mcp_servers {
namespace fs = std::filesystem;
namespace {

constexpr const char* kPdfOcrModule = "pdf_ocr";
constexpr float kTargetWidth = 1275.0f;
constexpr float kMaxHeight = 1650.0f;

// Lets unique_ptr give up the reference that poppler hands over with each new document or page.
struct GObjectFree {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
using Document = std::unique_ptr<PopplerDocument, GObjectFree>;
using Page = std::unique_ptr<PopplerPage, GObjectFree>;

std::uint32_t pixels(float v) { return static_cast<std::uint32_t>(std::lround(v)); }

// Fits the width first and falls back to the height when the page would be too tall. For 595 by
// 842 points, 1275/595 would make it about 1804 high, so the scale becomes 1650/842 and the image
// 1166 by 1650.
float ocr_scale(float w, float h) {
  float scale = kTargetWidth / w;
  if (h * scale > kMaxHeight) scale = kMaxHeight / h;
  return scale;
}

// Poppler takes a URI, and glib builds one only from an absolute path.
core::Result<Document> open_document(const fs::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(fs::absolute(path).c_str(), nullptr, &error);
  if (!uri) {
    // The message is copied before g_error_free releases the memory it points into.
    std::string message = error ? error->message : "invalid path";
    if (error) g_error_free(error);
    return core::Error(message);
  }
  PopplerDocument* doc = poppler_document_new_from_file(uri, nullptr, &error);
  g_free(uri);
  if (!doc) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return core::Error(message);
  }
  return Document(doc);
}

core::Result<vision::Image> render(PopplerPage* page) {
  double w = 0, h = 0;
  poppler_page_get_size(page, &w, &h);
  const RenderSize size = ocr_render_size(w, h);
  // Catches pages without a usable size, and also very thin ones whose shorter side rounds to 0
  // pixels.
  if (size.width == 0 || size.height == 0) return core::Error("Failed to render page: empty page");
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(size.width),
                                                        static_cast<int>(size.height));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    const std::string why = cairo_status_to_string(cairo_surface_status(surface));
    cairo_surface_destroy(surface);
    return core::Error(fmt::format("Failed to render page: {}", why));
  }
  cairo_t* cr = cairo_create(surface);
  // A new surface is transparent and a PDF page need not paint its own background, so white paper
  // is laid down first.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  const float scale = ocr_scale(static_cast<float>(w), static_cast<float>(h));
  // Cairo applies the last transformation first: a point is scaled, turned, then shifted right by
  // the image width. The turn alone would put the page at negative x; with the shift, its top left
  // corner lands at the top right.
  if (size.landscape) {
    // A quarter turn clockwise brings a landscape page upright.
    cairo_translate(cr, size.width, 0);
    cairo_rotate(cr, M_PI / 2);
  }
  cairo_scale(cr, scale, scale);
  // The printing render draws annotations and form fields as well.
  poppler_page_render_for_printing(page, cr);
  cairo_destroy(cr);
  // Cairo requires a flush before the pixel memory is read directly.
  cairo_surface_flush(surface);

  vision::Image image{size.width, size.height, vision::PixelLayout::Rgba8, {}};
  image.pixels.resize(std::size_t(size.width) * size.height * 4);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  if (!data) {
    cairo_surface_destroy(surface);
    return core::Error("Failed to convert rendered page to RGBA image");
  }
  for (std::uint32_t y = 0; y < size.height; ++y) {
    // Rows are stepped by stride, which may be larger than width * 4. Each pixel is a 32-bit word
    // in native byte order, so the channels are taken by shifts and not by byte position.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
    for (std::uint32_t x = 0; x < size.width; ++x) {
      const std::uint32_t argb = row[x];
      std::uint8_t a = argb >> 24, r = (argb >> 16) & 0xff, g = (argb >> 8) & 0xff, b = argb & 0xff;
      // Alpha 0 is left out because it would divide by zero, and 255 needs no change. With alpha
      // 128, a stored 64 becomes 64 * 255 / 128 = 127.
      if (a != 0 && a != 255) {  // cairo keeps colours premultiplied
        r = static_cast<std::uint8_t>(std::min(255u, r * 255u / a));
        g = static_cast<std::uint8_t>(std::min(255u, g * 255u / a));
        b = static_cast<std::uint8_t>(std::min(255u, b * 255u / a));
      }
      std::uint8_t* out = &image.pixels[(std::size_t(y) * size.width + x) * 4];
      out[0] = r;
      out[1] = g;
      out[2] = b;
      out[3] = a;
    }
  }
  cairo_surface_destroy(surface);
  return image;
}

}  // namespace

RenderSize ocr_render_size(double width_pt, double height_pt) {
  const float w = static_cast<float>(width_pt);
  const float h = static_cast<float>(height_pt);
  // Written as a negation so that NaN is refused along with zero and negative sizes.
  if (!(w > 0) || !(h > 0)) return {};
  const float scale = ocr_scale(w, h);
  const bool landscape = w > h;
  // The scale comes from the unturned width, so the long side becomes 1275 and ends up as the
  // height: 842 by 595 points gives an image 901 wide and 1275 high.
  if (landscape) return {pixels(h * scale), pixels(w * scale), true};
  return {pixels(w * scale), pixels(h * scale), false};
}

// Opens the document anew for each call. The index counts from 0, while the error message counts
// from 1.
core::Result<vision::Image> render_pdf_page_for_ocr(const fs::path& document, int index) {
  auto doc = open_document(document);
  if (!doc.ok()) return doc.error().outermost().prefixed("Failed to open PDF");
  Page page(poppler_document_get_page(doc->get(), index));
  if (!page) return core::Error(fmt::format("Failed to get page {}: no such page", index + 1));
  return render(page.get());
}

std::string ocr_document(const PdfOcrRequest& request, const fs::path& document, const OcrEngine& engine,
                         const core::CancellationToken& cancel) {
  // Five pages when nothing is asked for, and never more than ten.
  const std::uint64_t budget = request.max_pages ? std::min(*request.max_pages, kOcrMostPages) : kOcrDefaultPages;
  auto doc = open_document(document);
  if (!doc.ok()) return tool_error_json(fmt::format("Failed to open PDF: {}", doc.error().message()));
  const std::uint64_t count = static_cast<std::uint64_t>(std::max(0, poppler_document_get_n_pages(doc->get())));
  std::uint64_t first = 0;
  // start_page counts from 1; 0 is taken as 1, and a number past the end as the last page. With 12
  // pages, start 10 and a budget of 5, first is 9 and end is 12, so pages 10 to 12 are read.
  if (request.start_page) first = std::min(*request.start_page == 0 ? 0 : *request.start_page - 1, count == 0 ? 0 : count - 1);
  const std::uint64_t end = std::min(count, first + budget);

  std::string name = document.filename().string();
  // The name goes into the JSON answer, and dump() throws on invalid UTF-8, so an unusable name is
  // replaced here.
  if (name.empty() || !g_utf8_validate(name.c_str(), static_cast<gssize>(name.size()), nullptr)) name = "document.pdf";
  std::string out = fmt::format("# OCR: {}\n\n", name);
  out += fmt::format("*Páginas {}-{} de {} total (motor: {})*\n", first + 1, end, count, engine.name);
  for (std::uint64_t i = first; i < end; ++i) {
    const std::uint64_t n = i + 1;
    if (cancel.is_cancelled()) return tool_error_json("OCR cancelled");
    logger::info(kPdfOcrModule, fmt::format("Processing page {}/{}", n, end));
    Page page(poppler_document_get_page(doc->get(), static_cast<int>(i)));
    // A page that cannot be loaded or rendered ends the whole call, as a cancel does, and the text
    // gathered so far is dropped.
    if (!page) return tool_error_json(fmt::format("Failed to get page {}: the page cannot be loaded", n));
    auto image = render(page.get());
    if (!image.ok()) return tool_error_json(image.error().message());
    auto text = engine.recognise(*image);
    if (text.ok()) {
      out += fmt::format("\n---\n\n## Página {}\n\n{}\n", n, *text);
    } else {
      // An engine failure costs only its own page: the error is written in that page's section and
      // the loop goes on.
      logger::error(kPdfOcrModule, fmt::format("Failed to OCR page {}: {}", n, text.error().message()));
      out += fmt::format("\n---\n\n## Página {}\n\n*Error al procesar esta página: {}*\n", n, text.error().message());
    }
  }
  logger::info(kPdfOcrModule, fmt::format("OCR complete: {} chars extracted", out.size()));
  nlohmann::ordered_json answer;
  answer["content"] = out;
  answer["path"] = request.path;
  answer["type"] = "pdf_ocr";
  try {
    return answer.dump(2);
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

}  // namespace velmor::mcp_servers
