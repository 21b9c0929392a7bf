#pragma once
// PDF files made at test time with cairo's PDF surface: pages of text (an
// empty text gives a blank page), optional Info title/author/subject, and
// pages that hold only a drawing (no text layer).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmor::testing {

struct PdfPageLayout {
  std::vector<std::string> lines;  // empty: blank page
  bool drawing_only = false;       // a filled shape and no text
};

struct PdfLayout {
  std::vector<PdfPageLayout> pages;
  std::optional<std::string> title, author, subject;
};

void write_pdf(const std::filesystem::path& path, const PdfLayout& layout);

// Pages holding one line of text each (empty lines give blank pages).
PdfLayout text_pages(const std::vector<std::string>& page_lines);

// Runs a program from the PATH and fails the test when it does not exit 0.
void run_tool(const std::string& program, const std::vector<std::string>& args);

// The file encrypted with `qpdf --encrypt` (AES-256).
void encrypt_pdf(const std::filesystem::path& in, const std::filesystem::path& out,
                 const std::string& user_password, const std::string& owner_password);

}  // namespace velmor::testing
