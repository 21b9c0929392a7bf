/*
 * Summarises a file as JSON without returning its whole content. describe_document_structure
 * resolves the path, reads the size and picks a reader by extension; each reader returns an object
 * of details or an error. describe_document_answer then puts the common fields and those details
 * into one text. A type without a reader still succeeds, with null details, while a reader's
 * failure fails the whole description.
 */
#include "mcp_servers/internal/document_description.h"

#include "core/paths.h"
#include "core/text.h"
#include "mcp_servers/internal/pdf_details.h"
#include "text_extractors_v2/pptx_extractor.h"
#include "text_extractors_v2/spreadsheet.h"
#include "text_extractors_v2/word_extractor.h"
#include "text_extractors_v2/zip_archive.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

namespace velmor::mcp_servers {
namespace fs = std::filesystem;
namespace tx = text_extractors_v2;
using nlohmann::json;
namespace {

constexpr std::size_t kTitlePreviewBytes = 80;

// Only "~" and "~/..." are expanded; "~name/x" stays as it is, as does any path when the home
// directory cannot be found. For "~/a.txt", substr(2) gives "a.txt"; keeping the slash would make
// the right side absolute, and the join would then drop the home directory.
fs::path expand_tilde(const std::string& path) {
  if (path == "~" || path.starts_with("~/")) {
    if (auto home = core::find_home_dir(); home.ok()) return path == "~" ? *home : *home / path.substr(2);
  }
  return path;
}

// Expects the extension in lower case and without its dot, as describe_document_structure prepares
// it.
bool is_text_extension(const std::string& ext) {
  static const std::set<std::string> text = {
      "txt", "md",  "csv", "json", "xml", "yaml", "yml", "toml", "rs",  "py",   "js",  "ts", "tsx",
      "jsx", "html", "css", "sh",  "bat", "ps1",  "sql", "c",    "cpp", "h",    "hpp", "java", "kt",
      "swift", "go", "rb",  "php", "r",   "lua",  "ini", "cfg",  "conf", "log", "env"};
  return text.contains(ext);
}

json cell_json(const tx::Cell& c) {
  switch (c.kind) {
    case tx::CellKind::Empty: return nullptr;
    case tx::CellKind::Int: return c.integer;
    case tx::CellKind::Float: return c.number;
    case tx::CellKind::Bool: return c.boolean;
    // The prefix keeps a failed cell apart from ordinary text in the headers.
    case tx::CellKind::Error: return "#ERROR: " + c.text;
    case tx::CellKind::Text:
    case tx::CellKind::DateTime: return c.text;
  }
  return nullptr;
}

core::Result<json> spreadsheet_details(const fs::path& path) {
  auto book = tx::Workbook::open_any(path);
  if (!book.ok()) return book.error().outermost();
  json sheets = json::array();
  for (std::size_t i = 0; i < book->sheet_names().size(); ++i) {
    auto range = book->sheet_range(i);
    if (!range.ok()) return range.error().outermost();
    json headers = json::array();
    // The first row of the range is taken as the headers, whatever it holds. An empty sheet has no
    // row 0 to read, so its headers stay an empty array.
    if (!range->empty())
      for (const auto& cell : range->row(0)) headers.push_back(cell_json(cell));
    sheets.push_back({{"cols", range->width()}, {"headers", headers}, {"name", book->sheet_names()[i]},
                      {"rows", range->height()}});
  }
  return json{{"sheets", sheets}};
}

core::Result<tx::ZipArchive> open_archive(const fs::path& path, const char* archive_error) {
  // Opening the file as a plain stream first lets a file that cannot be opened report the system's
  // reason, apart from a file that opens but is no valid archive.
  std::ifstream probe(path, std::ios::binary);
  if (!probe) return core::Error(fmt::format("Failed to open file: {}", std::error_code(errno, std::generic_category()).message()));
  auto zip = tx::ZipArchive::open(path);
  if (!zip.ok()) return zip.error().outermost().prefixed(archive_error);
  return zip;
}

core::Result<json> docx_details(const fs::path& path) {
  auto zip = open_archive(path, "Failed to open docx archive");
  if (!zip.ok()) return zip.error();
  auto content = tx::extract_docx(*zip);
  if (!content.ok()) return content.error().outermost().prefixed("Failed to open docx archive");

  json headings = json::array(), tables = json::array();
  std::uint64_t paragraphs = 0, images = 0, table_rows_total = 0, table_index = 0;
  std::uint64_t rows = 0, cols = 0;
  // The elements carry single rows, so a table is rebuilt from a run of neighbouring rows. Rows of
  // 2 and 3 cells followed by a paragraph give {"cols":3,"index":0,"rows":2}. With no rows
  // collected, the call adds nothing and uses up no index.
  auto close_table = [&] {
    if (rows > 0) tables.push_back({{"cols", cols}, {"index", table_index++}, {"rows", rows}});
    rows = cols = 0;
  };
  for (const auto& e : content->elements) {
    if (e.kind == tx::DocxElementKind::TableRow) {
      ++rows;
      ++table_rows_total;
      cols = std::max<std::uint64_t>(cols, e.cells.size());
      continue;
    }
    close_table();
    switch (e.kind) {
      case tx::DocxElementKind::Heading:
        headings.push_back({{"level", e.level}, {"text", e.text}});
        ++paragraphs;
        break;
      case tx::DocxElementKind::Paragraph:
      case tx::DocxElementKind::ListItem:
      // Headings, list items and page breaks count as paragraphs too; images and table rows do
      // not.
      case tx::DocxElementKind::PageBreak: ++paragraphs; break;
      case tx::DocxElementKind::Image: ++images; break;
      case tx::DocxElementKind::TableRow: break;
    }
  }
  // A document that ends with a table has no later element to close it.
  close_table();
  return json{{"headings", headings},
              {"images_count", images},
              {"pages_estimate", std::max<std::uint32_t>(content->page_count, 1)},
              {"paragraphs_count", paragraphs},
              {"table_rows_total", table_rows_total},
              {"tables", tables},
              {"tables_count", tables.size()}};
}

json optional_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

core::Result<json> pptx_details(const fs::path& path) {
  auto zip = open_archive(path, "Failed to open PPTX archive");
  if (!zip.ok()) return zip.error();
  auto content = tx::extract_pptx(*zip);
  if (!content.ok()) return content.error().outermost().prefixed("Failed to parse PPTX");
  json slides = json::array();
  for (const auto& slide : content->slides) {
    // The reader gives no title role: the slide's first paragraph stands for it.
    json preview = nullptr;
    if (!slide.paragraphs.empty()) {
      const std::string& title = slide.paragraphs.front();
      // The limit includes the dots: a 100-byte ASCII title is cut to 77 bytes plus "...", which
      // makes 80, while an 80-byte title stays whole.
      preview = title.size() <= kTitlePreviewBytes ? title
                                                   : std::string(core::safe_truncate(title, kTitlePreviewBytes - 3)) + "...";
    }
    slides.push_back({{"index", slide.number}, {"title_preview", preview}});
  }
  return json{{"author", optional_text(content->author)},
              {"slides", slides},
              {"title", optional_text(content->title)},
              {"total_slides", content->slides.size()}};
}

core::Result<json> text_details(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Error(fmt::format("Failed to read file: {}", std::error_code(errno, std::generic_category()).message()));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string text = bytes.str();
  // The whole file is checked before counting, so text in another encoding is an error and not a
  // wrong "utf-8" label.
  if (!core::is_valid_utf8(text)) return core::Error("Failed to read file: stream did not contain valid UTF-8");
  std::uint64_t lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  // A last line without a newline still counts: "a\nb" and "a\nb\n" both give 2, and an empty file
  // gives 0.
  if (!text.empty() && text.back() != '\n') ++lines;
  return json{{"encoding", "utf-8"}, {"line_count", lines}};
}

}  // namespace

core::Result<DocumentStructure> describe_document_structure(const std::string& requested) {
  const fs::path path = expand_tilde(requested);
  std::error_code ec;
  if (!fs::exists(path, ec)) return core::Error(fmt::format("File not found: {}", path.string()));
  const auto size = fs::file_size(path, ec);
  if (ec) return core::Error(fmt::format("Failed to read metadata: {}", ec.message()));

  // A name such as ".env" has no extension for std::filesystem and becomes "unknown", while
  // "prod.env" is read as text.
  std::string ext = core::to_ascii_lower(path.extension().string());
  if (!ext.empty()) ext.erase(0, 1);
  DocumentStructure out{path.string(), ext.empty() ? "unknown" : ext, size, nullptr};
  // Starts as a successful null, which is what a type without a reader keeps.
  core::Result<json> details = json(nullptr);
  if (ext == "xlsx" || ext == "xls") details = spreadsheet_details(path);
  else if (ext == "docx") details = docx_details(path);
  else if (ext == "pptx") details = pptx_details(path);
  else if (ext == "pdf") details = pdf_details(path);
  else if (is_text_extension(ext)) details = text_details(path);
  if (!details.ok()) return details.error();
  out.details = std::move(*details);
  return out;
}

std::string describe_document_answer(const DocumentStructure& s) {
  if (!s.details.is_object() && !s.details.is_null()) return "{}";
  // The ordered type keeps insertion order, so the three common fields come first; the plain json
  // type would sort them among the details.
  nlohmann::ordered_json out;
  out["path"] = s.path;
  out["file_type"] = s.file_type;
  out["file_size"] = s.file_size;
  if (s.details.is_object())
    for (const auto& [key, value] : s.details.items()) out[key] = value;
  // Bytes that are not valid UTF-8, possible in a path, are replaced; the default handler would
  // throw here.
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmor::mcp_servers
