/*
 * Reads a PDF with qpdf and reports its page count, whether its first pages refer to fonts, and
 * the size and orientation of page one. Size and orientation are left out when the page box is
 * missing or malformed; an exception from qpdf becomes an error result.
 */
#include "mcp_servers/internal/pdf_details.h"

#include <fmt/format.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <cmath>
#include <exception>
#include <string>

namespace velmor::mcp_servers {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Fonts stand in for text: the page's content is not decoded.
bool mentions_font(QPDFObjectHandle page) {
  if (page.unparse().find("/Font") != std::string::npos) return true;
  // Resources are often an indirect object: look one reference further.
  QPDFObjectHandle resources = page.getKey("/Resources");
  return resources.isDictionary() && resources.unparseResolved().find("/Font") != std::string::npos;
}

}  // namespace

core::Result<json> pdf_details(const fs::path& path) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(path.c_str());
    auto pages = QPDFPageDocumentHelper(pdf).getAllPages();
    json details = {{"pages", pages.size()}};
    bool has_text = false;
    // Looks at three pages at most and stops at the first hit, which keeps long files cheap.
    for (std::size_t i = 0; i < pages.size() && i < 3 && !has_text; ++i)
      has_text = mentions_font(pages[i].getObjectHandle());
    details["has_text"] = has_text;
    if (!pages.empty()) {
      QPDFObjectHandle box = pages[0].getObjectHandle().getKey("/MediaBox");
      if (box.isArray() && box.getArrayNItems() >= 4) {
        double v[4];
        bool numbers = true;
        for (int i = 0; i < 4; ++i) {
          QPDFObjectHandle item = box.getArrayItem(i);
          numbers = numbers && item.isNumber();
          // Once one entry is not a number, the rest are not read and the size is omitted.
          v[i] = numbers ? item.getNumericValue() : 0;
        }
        if (numbers) {
          // The corners may come in either order, hence fabs. [0 0 612 792] gives 612 by 792,
          // portrait; a square is portrait too.
          const double width = std::fabs(v[2] - v[0]);
          const double height = std::fabs(v[3] - v[1]);
          details["page_size"] = {{"height_pt", height}, {"width_pt", width}};
          details["orientation"] = width > height ? "landscape" : "portrait";
        }
      }
    }
    return details;
  } catch (const std::exception& e) {
    return core::Error(fmt::format("Failed to open PDF: {}", e.what()));
  }
}

}  // namespace velmor::mcp_servers
