/*
 * Draws PDF files with cairo from a PdfLayout and runs outside tools on them. text_pages builds
 * the layout that write_pdf draws, and encrypt_pdf passes a finished file to qpdf through
 * run_tool. The ASSERT macros return from the helper alone, so after a failure the calling test
 * goes on unless it checks for it.
 */
#include "text_extractors_v2/pdf_fixtures.h"

#include "core/process.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <gtest/gtest.h>

namespace velmor::testing {

void write_pdf(const std::filesystem::path& path, const PdfLayout& layout) {
  // 595 by 842 points is an A4 page.
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 595, 842);
  if (layout.title) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, layout.title->c_str());
  if (layout.author) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_AUTHOR, layout.author->c_str());
  if (layout.subject) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_SUBJECT, layout.subject->c_str());
  cairo_t* cr = cairo_create(surface);
  for (const PdfPageLayout& page : layout.pages) {
    if (page.drawing_only) {
      cairo_set_source_rgb(cr, 0.2, 0.4, 0.8);
      cairo_rectangle(cr, 50, 50, 400, 300);
      cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 11);
    double y = 60;
    for (const std::string& line : page.lines) {
      cairo_move_to(cr, 40, y);
      cairo_show_text(cr, line.c_str());
      y += 14;
    }
    // Ends the page even when nothing was drawn on it, which is how an empty `lines` becomes a
    // blank page.
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing writes the rest of the file, so the status is read after it to include write errors.
  // The assertion waits until the surface is destroyed, because it may return early.
  cairo_surface_finish(surface);
  const cairo_status_t status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  ASSERT_EQ(status, CAIRO_STATUS_SUCCESS) << cairo_status_to_string(status);
}

PdfLayout text_pages(const std::vector<std::string>& page_lines) {
  PdfLayout layout;
  for (const std::string& line : page_lines) {
    PdfPageLayout page;
    if (!line.empty()) page.lines.push_back(line);
    layout.pages.push_back(page);
  }
  return layout;
}

void run_tool(const std::string& program, const std::vector<std::string>& args) {
  core::ProcessOptions options;
  options.program = program;
  options.args = args;
  options.timeout = std::chrono::minutes(3);
  auto run = core::run_process(options);
  ASSERT_TRUE(run.ok()) << run.error().full_message();
  ASSERT_TRUE(run->success()) << program << " failed: " << run->stderr_text << run->stdout_text;
}

void encrypt_pdf(const std::filesystem::path& in, const std::filesystem::path& out, const std::string& user_password,
                 const std::string& owner_password) {
  // qpdf expects the user password before the owner password, then the key length, with "--"
  // closing the encryption options.
  run_tool("qpdf", {"--encrypt", user_password, owner_password, "256", "--", in.string(), out.string()});
}

}  // namespace velmor::testing
