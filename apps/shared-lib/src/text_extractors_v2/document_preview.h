#pragma once
// What the file views show of a document without indexing it: the slide
// titles and the cut preview of any supported file, and the extraction
// facts of the debug command. Each runs the general extraction.

#include "core/result.h"
#include "core/task_pool.h"
#include "text_extractors_v2/spreadsheet.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmor::text_extractors_v2 {

struct DocumentPreview {
  std::optional<std::string> title, author, subject, keywords;
  std::string content;  // at most 10,000 characters
  std::optional<std::uint32_t> page_count;
  std::optional<std::string> created_date, modified_date;
  std::string format;  // the extension in upper case, "UNKNOWN" without one
};

nlohmann::ordered_json to_json(const DocumentPreview& preview);

// Extracts with the preview's limit of 1,500 tokens. "Failed to extract
// document preview: " + cause on failure.
core::Result<DocumentPreview> get_document_preview(const std::string& path,
                                                   core::TaskPool& pool = core::default_task_pool());

// The first non-blank line of each page, cut to 97 bytes + "..." when it
// has 101 bytes or more; at most 20. "Failed to extract slide titles: " + cause.
core::Result<std::vector<std::string>> get_powerpoint_slide_titles(const std::string& path,
                                                                   core::TaskPool& pool = core::default_task_pool());

struct SheetPreview {
  std::string name;
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
  std::uint64_t total_rows = 0;
  std::uint64_t total_cols = 0;
};

struct ExcelPreviewData {
  std::vector<SheetPreview> sheets;
  std::uint64_t total_sheets = 0;
  std::string file_name;
};

nlohmann::ordered_json to_json(const ExcelPreviewData& data);

struct ExcelPreviewLimits {
  std::uint64_t max_rows = 10;
  std::uint64_t max_cols = 8;
  std::uint64_t max_sheets = 3;
};

// The first rows and columns of the first sheets. The format comes from the
// extension as written (an upper-case one is not recognised). "Failed to
// open Excel file: " + cause when the workbook cannot be opened.
core::Result<ExcelPreviewData> get_excel_preview(const std::string& path, ExcelPreviewLimits limits);

// One cell as the preview shows it.
std::string cell_to_string(const Cell& cell);

// The answer of the PDF debug command; never a failure.
nlohmann::ordered_json debug_pdf_extraction(const std::string& path, core::TaskPool& pool = core::default_task_pool());

// The same answer for a path the caller refused to read.
nlohmann::ordered_json debug_pdf_refused(const std::string& path, const std::string& cause);

// The first `max_chars` characters as their code points in four-digit
// lower-case hexadecimal, separated by single blanks.
std::string code_points_hex(std::string_view text, std::size_t max_chars);

}  // namespace velmor::text_extractors_v2
