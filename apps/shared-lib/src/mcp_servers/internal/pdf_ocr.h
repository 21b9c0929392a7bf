#pragma once
// pdf_ocr: scanned PDFs read in process. Each page is rendered through
// poppler and cairo (annotations and form fields drawn) to an RGBA image at
// a bounded size, and a vision engine writes down its text; the pages are
// answered as one Markdown text.

#include "core/cancellation.h"
#include "core/result.h"
#include "mcp_servers/internal/document_records.h"
#include "vision/image.h"

#include <filesystem>
#include <functional>
#include <string>

namespace velmor::mcp_servers {

inline constexpr std::uint64_t kOcrDefaultPages = 5;
inline constexpr std::uint64_t kOcrMostPages = 10;

// The page images' size: 1275 pixels wide (landscape pages turned upright),
// at most 1650 tall; 32-bit float arithmetic, halves away from zero.
struct RenderSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool landscape = false;
};
RenderSize ocr_render_size(double width_pt, double height_pt);

struct OcrEngine {
  std::string name;  // shown in the header line
  std::function<core::Result<std::string>(const vision::Image& page)> recognise;
};

// Steps from opening the document to the answer, with the engine chosen.
// `sent_path` is the path as the model sent it (the answer's "path").
// A cancel stops it before the next page.
std::string ocr_document(const PdfOcrRequest& request, const std::filesystem::path& document,
                         const OcrEngine& engine,
                         const core::CancellationToken& cancel = core::CancellationToken::none());

// Renders page `index` (from 0) of the PDF at `document`.
core::Result<vision::Image> render_pdf_page_for_ocr(const std::filesystem::path& document, int index);

}  // namespace velmor::mcp_servers
