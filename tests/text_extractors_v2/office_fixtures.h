#pragma once
// Word and PowerPoint files made at test time by LibreOffice headless from
// HTML and flat ODF sources written here. Conversions are kept in the build
// folder by source content, and made under a file lock, so parallel test
// processes convert each source once.

#include <filesystem>
#include <string>

namespace velmor::testing {

// The HTML of the Word fixture: headings, runs with edge spaces, a list, two
// tables (one of a single row), a picture, a page break and properties.
extern const char* const kReportHtml;
// The flat ODF presentation: a slide with text and notes, a picture-only
// slide, a slide with a table and notes, and properties.
extern const char* const kDeckFodp;

// Converts `source_text` (saved as `source_name`) to `target_ext` ("docx",
// "pptx", "pdf") and answers the converted file's path.
std::filesystem::path office_fixture(const std::string& source_name, const std::string& source_text,
                                     const std::string& target_ext);

}  // namespace velmor::testing
