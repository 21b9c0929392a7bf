/*
 * Plain structs hold the arguments of the Excel, Word, PowerPoint, PDF and describe tools, with no
 * behaviour beyond a static json_table accessor on each. A plain member has no "not given" state,
 * while std::optional keeps "not given" apart from false, zero, an empty string or an empty list.
 * The edit tools nest: a request holds a path and a vector of operation records. Parts whose shape
 * varies are held as nlohmann::json, so their layout is described by schema functions and not by a
 * C++ type.
 */
#pragma once
// The argument records of the document tools. One field table per record
// drives the reader, the request written to the handler scripts (declared
// order, fields not given as null) and the schema the model is shown.

#include "core/json_record.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmor::mcp_servers {

// Cells in data may be any JSON value, and nothing in the type ties the length of a row to headers
// or column_widths: headers of two names with a row of one cell still form a valid record.
struct ExcelSheetDefinition {
  std::string name;
  std::optional<std::vector<std::string>> headers;
  std::optional<std::vector<std::vector<nlohmann::json>>> data;
  std::optional<std::vector<double>> column_widths;
  std::optional<bool> bold_header;
  static const core::json::Record<ExcelSheetDefinition>& json_table();
};

// sheets is a plain vector, so the record itself cannot tell an omitted list from an empty one.
struct ExcelCreateRequest {
  std::string path;
  std::vector<ExcelSheetDefinition> sheets;
  static const core::json::Record<ExcelCreateRequest>& json_table();
};

// The four optionals are independent: the record can hold a range together with both row limits
// and sets no precedence among them. A limit of 0 is a held value and differs from no limit.
struct ExcelReadRequest {
  std::string path;
  std::optional<std::string> sheet;
  std::optional<std::string> range;
  std::optional<std::uint64_t> first_rows;
  std::optional<std::uint64_t> last_rows;
  static const core::json::Record<ExcelReadRequest>& json_table();
};

// Must stay above ExcelEditOperation, which holds it in a std::optional and so needs the complete
// type.
struct ExcelCellFormat {
  std::optional<bool> bold;
  std::optional<bool> italic;
  std::optional<std::string> color;
  std::optional<std::string> bg_color;
  std::optional<double> font_size;
  static const core::json::Record<ExcelCellFormat>& json_table();
};

// One flat record serves all op_type values, and members an operation does not use stay empty:
// set_column_width fills column and width and leaves cell, data and row unset. The descriptions in
// its schema_table say which members go with which operation, so change the two together.
struct ExcelEditOperation {
  std::string op_type;
  std::optional<std::string> sheet;
  std::optional<std::string> cell;
  // A held JSON null and an empty optional are two different states of this member.
  std::optional<nlohmann::json> value;
  std::optional<std::string> formula;
  std::optional<ExcelCellFormat> format;
  std::optional<std::string> column;
  std::optional<double> width;
  std::optional<std::string> name;
  std::optional<std::vector<std::vector<nlohmann::json>>> data;
  std::optional<std::vector<std::string>> headers;
  std::optional<std::vector<double>> column_widths;
  std::optional<bool> bold_header;
  std::optional<std::uint32_t> row;
  std::optional<std::uint32_t> count;
  std::optional<std::string> range;
  std::optional<std::string> source;
  static const core::json::Record<ExcelEditOperation>& json_table();
};

struct ExcelEditRequest {
  std::string path;
  std::vector<ExcelEditOperation> operations;
  static const core::json::Record<ExcelEditRequest>& json_table();
};

// mode and label_direction are free strings, so the type also accepts values that the schema text
// does not name.
struct ExcelFindRequest {
  std::string path;
  std::string query;
  std::optional<std::string> sheet;
  std::optional<std::string> mode;
  std::optional<std::string> label_direction;
  std::optional<std::uint64_t> max_results;
  static const core::json::Record<ExcelFindRequest>& json_table();
};

struct DocxCreateRequest {
  std::string path;
  std::optional<std::string> template_path;
  std::vector<nlohmann::json> content;
  static const core::json::Record<DocxCreateRequest>& json_table();
};

struct DocxReadRequest {
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  static const core::json::Record<DocxReadRequest>& json_table();
};

// table_index is a bare integer without an initialiser, so code that fills the record by hand must
// set it before anything reads it.
struct DocxTableReadRequest {
  std::string path;
  std::uint64_t table_index;
  std::optional<std::uint64_t> row_offset;
  std::optional<std::uint64_t> row_limit;
  static const core::json::Record<DocxTableReadRequest>& json_table();
};

// Flat like ExcelEditOperation: edit_table_cell, for example, uses table_index, row, col and text,
// and the rest stay empty.
struct DocxEditOperation {
  std::string op_type;
  std::optional<std::string> find;
  std::optional<std::string> replace;
  std::optional<std::string> text;
  std::optional<std::string> style;
  std::optional<std::uint64_t> index;
  std::optional<bool> bold;
  std::optional<bool> italic;
  std::optional<bool> underline;
  std::optional<double> font_size;
  std::optional<std::string> font_name;
  std::optional<std::string> color;
  std::optional<std::uint64_t> table_index;
  std::optional<std::uint64_t> row;
  std::optional<std::uint64_t> col;
  std::optional<std::vector<std::string>> headers;
  std::optional<std::vector<std::vector<std::string>>> rows;
  std::optional<std::string> image_path;
  std::optional<double> image_width;
  std::optional<double> image_height;
  static const core::json::Record<DocxEditOperation>& json_table();
};

struct DocxEditRequest {
  std::string path;
  std::vector<DocxEditOperation> operations;
  static const core::json::Record<DocxEditRequest>& json_table();
};

struct PptxCreateRequest {
  std::string path;
  std::optional<std::string> title;
  std::optional<std::string> template_path;
  std::vector<nlohmann::json> slides;
  static const core::json::Record<PptxCreateRequest>& json_table();
};

struct PptxReadRequest {
  std::string path;
  std::optional<std::uint64_t> slide_number;
  std::optional<bool> describe_layouts;
  static const core::json::Record<PptxReadRequest>& json_table();
};

struct PptxEditOperation {
  std::string op_type;
  std::optional<std::uint64_t> slide_number;
  std::optional<std::string> find;
  std::optional<std::string> replace;
  std::optional<std::string> text;
  std::optional<std::string> title;
  static const core::json::Record<PptxEditOperation>& json_table();
};

struct PptxEditRequest {
  std::string path;
  std::vector<PptxEditOperation> operations;
  static const core::json::Record<PptxEditRequest>& json_table();
};

struct PdfReadRequest {
  std::string path;
  std::optional<std::string> pages;
  std::optional<bool> include_metadata;
  static const core::json::Record<PdfReadRequest>& json_table();
};

struct PdfMergeRequest {
  std::string path;
  std::string merge_file;
  std::optional<std::string> position;
  std::optional<std::string> output_path;
  static const core::json::Record<PdfMergeRequest>& json_table();
};

struct PdfExtractPagesRequest {
  std::string path;
  std::vector<std::uint64_t> pages;
  std::optional<std::string> output_path;
  static const core::json::Record<PdfExtractPagesRequest>& json_table();
};

// An absent pages list is documented as meaning all pages. An empty vector is a separate state, so
// code that fills this record must not swap one for the other.
struct PdfRotateRequest {
  std::string path;
  std::optional<std::vector<std::uint64_t>> pages;
  std::optional<std::int32_t> angle;
  std::optional<std::string> output_path;
  static const core::json::Record<PdfRotateRequest>& json_table();
};

struct PdfDeletePagesRequest {
  std::string path;
  std::vector<std::uint64_t> pages;
  std::optional<std::string> output_path;
  static const core::json::Record<PdfDeletePagesRequest>& json_table();
};

// The order of the entries is the payload here, so page_order must not be sorted or stripped of
// repeats on the way through.
struct PdfReorderRequest {
  std::string path;
  std::vector<std::uint64_t> page_order;
  std::optional<std::string> output_path;
  static const core::json::Record<PdfReorderRequest>& json_table();
};

struct PdfOcrRequest {
  std::string path;
  std::optional<std::uint64_t> max_pages;
  std::optional<std::uint64_t> start_page;
  static const core::json::Record<PdfOcrRequest>& json_table();
};

struct DescribeDocumentRequest {
  std::string path;
  static const core::json::Record<DescribeDocumentRequest>& json_table();
};

struct DocxExtractImagesRequest {
  std::string path;
  std::optional<std::uint64_t> max_images;
  std::optional<std::uint64_t> page;
  static const core::json::Record<DocxExtractImagesRequest>& json_table();
};

}  // namespace velmor::mcp_servers
