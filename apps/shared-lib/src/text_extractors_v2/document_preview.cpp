/*
 * Builds short views of documents for display: sheet previews, general document previews, slide
 * titles and a diagnostic answer for PDFs. Spreadsheets are read cell by cell through Workbook,
 * while the other views run extract_document_v2 with a token budget and then cut or pick from its
 * result. Failures are logged and returned with a prefixed cause, except in the debug functions,
 * which put the cause into the answer itself. The JSON objects are ordered, so their keys come out
 * in the order of assignment.
 */
#include "text_extractors_v2/document_preview.h"

#include "core/text.h"
#include "logger/logger.h"
#include "text_extractors_v2/document.h"
#include "text_extractors_v2/extract.h"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace velmor::text_extractors_v2 {
namespace {

constexpr std::string_view kPreviewModule = "document_preview";
constexpr std::string_view kDebugModule = "debug_pdf";
constexpr std::uint64_t kPreviewTokens = 1500;
// Slide titles and the debug answer use this larger budget, since they need more of the document
// than a preview does.
constexpr std::uint64_t kExtractionTokens = 30000;
constexpr std::size_t kPreviewChars = 10000;
constexpr std::size_t kMaxTitles = 20;

// A missing value is written as null rather than left out, so the key is present in each answer.
nlohmann::ordered_json nullable(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Lines as the content's reader counts them: a final line break ends the
// last line rather than starting an empty one.
std::size_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  // "a\nb" and "a\nb\n" both count as 2 lines, and a lone "\n" as 1.
  return text.back() == '\n' ? lines : lines + 1;
}

// The single place that shapes the debug answer. A null content means that no text was obtained:
// the counts are then 0 and the excerpts empty, but the keys stay the same as for a success.
nlohmann::ordered_json debug_answer(const std::string& path, bool exists, std::uint64_t size,
                                    const std::string* content, const std::string& method,
                                    const std::optional<std::string>& error) {
  nlohmann::ordered_json out;
  out["path"] = path;
  out["file_exists"] = exists;
  out["file_size"] = size;
  // This length and the trimmed one are in bytes, while the two excerpts below are cut by
  // characters, so the figures differ for text beyond ASCII.
  out["content_length"] = content ? content->size() : 0;
  out["content_lines"] = content ? line_count(*content) : 0;
  out["content_trimmed_length"] = content ? core::trim(*content).size() : 0;
  out["first_500_chars"] = content ? std::string(core::truncate_chars(*content, 500)) : std::string();
  out["first_500_chars_hex"] = content ? code_points_hex(*content, 50) : std::string();
  out["method"] = method;
  out["error"] = nullable(error);
  return out;
}

// Two decimals in exponent form: "5.00e-3", "1.23e6".
std::string exponent_form(double v) {
  std::string text = fmt::format("{:.2e}", v);
  const std::size_t e = text.find('e');
  // Infinity is printed as "inf", without an exponent, and is returned as it is.
  if (e == std::string::npos) return text;
  std::string exponent = text.substr(e + 1);
  const bool negative = !exponent.empty() && exponent.front() == '-';
  if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+')) exponent.erase(0, 1);
  // fmt pads the exponent to two digits. "03" loses its zero and becomes "3"; for "00" nothing but
  // zeros is found, and the size() - 1 limit keeps one digit, giving "0".
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return text.substr(0, e + 1) + (negative ? "-" : "") + exponent;
}

}  // namespace

std::string cell_to_string(const Cell& cell) {
  switch (cell.kind) {
    case CellKind::Empty: return {};
    case CellKind::Int: return std::to_string(cell.integer);
    case CellKind::Float: {
      const double v = cell.number;
      // Whole numbers come first, so 3.0 shows as "3" and 2000000.0 as "2000000", not in exponent
      // form. Zero also ends here and never reaches the test for small values.
      if (std::isfinite(v) && v == std::trunc(v)) return fmt::format("{:.0f}", v);
      const double a = std::fabs(v);
      // Two decimals would show 0.004 as "0.00", so small fractions switch to exponent form, as do
      // large ones: 1234567.5 gives "1.23e6". Values between, such as 2.5, give "2.50".
      if (a < 0.01 || a >= 1e6) return exponent_form(v);
      return fmt::format("{:.2f}", v);
    }
    case CellKind::Text:
      // The limit is in bytes, not characters. A longer text keeps at most 47 bytes, which with
      // the three dots stays within the same 50.
      if (cell.text.size() <= 50) return cell.text;
      return std::string(core::safe_truncate(cell.text, 47)) + "...";
    case CellKind::Bool: return cell.boolean ? "✓" : "✗";
    // The reader gives dates and times as text: an ISO date-time keeps its
    // date, a duration stays whole.
    case CellKind::DateTime: return cell.text.size() > 10 ? cell.text.substr(0, 10) : cell.text;
    case CellKind::Error: return "#ERROR";
  }
  // Reached only by a kind that no case above handles; it shows as an empty cell.
  return {};
}

nlohmann::ordered_json to_json(const ExcelPreviewData& data) {
  nlohmann::ordered_json sheets = nlohmann::ordered_json::array();
  for (const SheetPreview& s : data.sheets) {
    nlohmann::ordered_json sheet;
    sheet["name"] = s.name;
    sheet["headers"] = s.headers;
    sheet["rows"] = s.rows;
    sheet["total_rows"] = s.total_rows;
    sheet["total_cols"] = s.total_cols;
    sheets.push_back(std::move(sheet));
  }
  nlohmann::ordered_json out;
  out["sheets"] = std::move(sheets);
  out["total_sheets"] = data.total_sheets;
  out["file_name"] = data.file_name;
  return out;
}

core::Result<ExcelPreviewData> get_excel_preview(const std::string& path, ExcelPreviewLimits limits) {
  logger::write_log_entry(logger::kInfo, kPreviewModule, "get_excel_preview called for: " + path,
                          nlohmann::json{{"max_rows", limits.max_rows},
                                         {"max_cols", limits.max_cols},
                                         {"max_sheets", limits.max_sheets}});
  auto book = Workbook::open(path);
  if (!book.ok()) {
    const std::string cause = book.error().full_message();
    logger::error(kPreviewModule, fmt::format("Failed to open Excel file {}: {}", path, cause));
    return core::Error("Failed to open Excel file: " + cause);
  }
  ExcelPreviewData data;
  const std::vector<std::string>& names = book->sheet_names();
  // Counts the sheets of the whole workbook, so a reader can see that more exist than the preview
  // holds.
  data.total_sheets = names.size();
  data.file_name = file_name_or(path, "spreadsheet.xlsx");
  // Applies the column limit to headers and data rows alike, so they are cut at the same column.
  auto cut_row = [&](const std::vector<Cell>& row) {
    std::vector<std::string> out;
    for (std::size_t c = 0; c < row.size() && c < limits.max_cols; ++c) out.push_back(cell_to_string(row[c]));
    return out;
  };
  // The limit applies to the position in the workbook, not to the number of previews made: with a
  // limit of 3 and an unreadable second sheet, the result has two entries.
  for (std::size_t i = 0; i < names.size() && i < limits.max_sheets; ++i) {
    auto range = book->sheet_range(i);
    // One unreadable sheet does not fail the preview; it is skipped, and total_sheets still counts
    // it.
    if (!range.ok()) continue;
    SheetPreview sheet;
    sheet.name = names[i];
    // An empty sheet keeps its entry with its name, no headers and totals of 0. The check also
    // guards row(0) below.
    if (!range->empty()) {
      sheet.headers = cut_row(range->row(0));
      // Row 0 is the header and does not use up the limit: with max_rows 10, rows 1 to 10 are
      // taken.
      for (std::uint32_t r = 1; r < range->height() && r - 1 < limits.max_rows; ++r)
        sheet.rows.push_back(cut_row(range->row(r)));
      // The totals describe the full range before any cut, and the row total includes the header
      // row.
      sheet.total_rows = range->height();
      sheet.total_cols = range->width();
    }
    data.sheets.push_back(std::move(sheet));
  }
  logger::info(kPreviewModule, fmt::format("Excel preview generated: {} sheets processed, {} total", data.sheets.size(),
                                           data.total_sheets));
  return data;
}

nlohmann::ordered_json to_json(const DocumentPreview& p) {
  nlohmann::ordered_json out;
  out["title"] = nullable(p.title);
  out["author"] = nullable(p.author);
  out["subject"] = nullable(p.subject);
  out["keywords"] = nullable(p.keywords);
  out["content"] = p.content;
  out["page_count"] = p.page_count ? nlohmann::ordered_json(*p.page_count) : nlohmann::ordered_json(nullptr);
  out["created_date"] = nullable(p.created_date);
  out["modified_date"] = nullable(p.modified_date);
  out["format"] = p.format;
  return out;
}

std::string code_points_hex(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) {
    // Decodes from byte i and moves on by the length of that character, so max_chars counts
    // characters. "aé" gives "0061 00e9"; four digits are a minimum, and a code point above U+FFFF
    // takes five or six.
    const core::Utf8Char c = core::decode_utf8(text, i);
    if (!out.empty()) out += ' ';
    out += fmt::format("{:04x}", static_cast<std::uint32_t>(c.cp));
    i += c.len;
  }
  return out;
}

core::Result<DocumentPreview> get_document_preview(const std::string& path, core::TaskPool& pool) {
  logger::debug(kPreviewModule, "get_document_preview called for: " + path);
  const std::string ext = fs::path(path).extension().string();
  DocumentPreview preview;
  // extension() includes the dot, so ".pdf" gives "PDF". A size of 1 means the name ends in a bare
  // dot, which counts as having no extension.
  preview.format = ext.size() > 1 ? core::to_ascii_upper(ext.substr(1)) : "UNKNOWN";
  auto doc = extract_document_v2(path, ExtractionOptions{kPreviewTokens}, pool);
  if (!doc.ok()) {
    const std::string cause = doc.error().full_message();
    logger::error(kPreviewModule, fmt::format("Failed to extract document preview from {}: {}", path, cause));
    return core::Error("Failed to extract document preview: " + cause);
  }
  const DocumentMetadata& m = doc->metadata;
  preview.title = m.title;
  preview.author = m.author;
  preview.subject = m.subject;
  preview.keywords = m.keywords;
  // A second limit on top of the token budget: whatever length the extraction returns, at most
  // kPreviewChars characters are kept.
  preview.content = std::string(core::truncate_chars(doc->content, kPreviewChars));
  preview.page_count = m.page_count;
  preview.created_date = m.created;
  preview.modified_date = m.modified;
  return preview;
}

core::Result<std::vector<std::string>> get_powerpoint_slide_titles(const std::string& path, core::TaskPool& pool) {
  logger::debug(kPreviewModule, "get_powerpoint_slide_titles called for: " + path);
  auto doc = extract_document_v2(path, ExtractionOptions{kExtractionTokens}, pool);
  if (!doc.ok()) {
    const std::string cause = doc.error().full_message();
    logger::error(kPreviewModule, fmt::format("Failed to extract slide titles from {}: {}", path, cause));
    return core::Error("Failed to extract slide titles: " + cause);
  }
  std::vector<std::string> titles;
  // A page without a non-blank line adds no title, so a position in the result is not a slide
  // number. A document without pages gives an empty list, not an error.
  for (const DocumentPage& page : doc->pages) {
    if (titles.size() == kMaxTitles) break;
    std::string_view rest = page.text;
    // Takes one line per round and stops at the first that is not blank after trimming.
    while (true) {
      const std::size_t end = rest.find('\n');
      // On the last line end is npos, and substr then takes all that remains.
      const std::string_view line = core::trim(rest.substr(0, end));
      if (!line.empty()) {
        // The line is only a view into the page text, which is gone once the function returns, so
        // the title is stored as its own string. Lines of up to 100 bytes stay whole, the same
        // length a cut title can reach.
        titles.emplace_back(line.size() >= 101 ? std::string(core::safe_truncate(line, 97)) + "..." : std::string(line));
        break;
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return titles;
}

// Works without touching the file: file_exists is false and the size 0 whether or not the file is
// there, so the answer says nothing about the disk.
nlohmann::ordered_json debug_pdf_refused(const std::string& path, const std::string& cause) {
  logger::error(kDebugModule, "Refused: " + cause);
  return debug_answer(path, false, 0, nullptr, "", "Extraction error: " + cause);
}

nlohmann::ordered_json debug_pdf_extraction(const std::string& path, core::TaskPool& pool) {
  logger::info(kDebugModule, "Starting PDF debug for: " + path);
  std::error_code ec;
  // With the error code, exists() does not throw; a path that cannot be checked is answered like a
  // missing one.
  if (!fs::exists(path, ec)) return debug_answer(path, false, 0, nullptr, "", std::string("File does not exist"));
  const std::uintmax_t size = fs::file_size(path, ec);
  // On failure file_size returns the largest possible value, so it is replaced by 0 before it can
  // reach the answer.
  const std::uint64_t file_size = ec ? 0 : size;
  auto doc = extract_document_v2(path, ExtractionOptions{kExtractionTokens}, pool);
  if (!doc.ok()) {
    const std::string cause = doc.error().full_message();
    logger::error(kDebugModule, "v2 extraction failed: " + cause);
    // A failed extraction still reports that the file exists and how large it is, which sets it
    // apart from a missing file.
    return debug_answer(path, true, file_size, nullptr, "", "Extraction error: " + cause);
  }
  logger::write_log_entry(logger::kDebug, kDebugModule, "Extraction successful",
                          nlohmann::json{{"method", doc->method},
                                         {"content_length", doc->content.size()},
                                         {"token_count", doc->token_count}});
  // Passing the address is enough, because debug_answer copies what it needs into the JSON before
  // doc is destroyed.
  return debug_answer(path, true, file_size, &doc->content, doc->method, std::nullopt);
}

}  // namespace velmor::text_extractors_v2
