/*
 * Maps the JSON arguments of the Excel, Word, PowerPoint and PDF tools to C++ records. Each
 * json_table() describes one record by tying a JSON key to a member and marking it required or
 * optional. The tables hold no rules that link one key to another and no number ranges, so such
 * checks belong to the code that uses the filled record. The functions do not depend on each other
 * and can be called in any order.
 */
#include "mcp_servers/internal/document_records.h"

namespace velmor::mcp_servers {

// The table is a function-local static: it is built on the first call, C++ makes that safe when
// several threads arrive at once, and later calls return the same object. Building it on demand
// also avoids relying on the order in which static objects of different source files are set up.
const core::json::Record<ExcelSheetDefinition>& ExcelSheetDefinition::json_table() {
  // Plain auto stores the result of the chain by value, so the table does not depend on the
  // temporary that the chain starts from. The key strings are what callers send; renaming a C++
  // member must leave them unchanged, or existing calls stop matching.
  static const auto table = core::json::Record<ExcelSheetDefinition>("ExcelSheetDefinition")
      .required("name", &ExcelSheetDefinition::name)
      .optional("headers", &ExcelSheetDefinition::headers)
      .optional("data", &ExcelSheetDefinition::data)
      .optional("column_widths", &ExcelSheetDefinition::column_widths)
      .optional("bold_header", &ExcelSheetDefinition::bold_header)
      .accept_array();
  return table;
}

// Both keys are required, so a call has to name the target and its sheets; leaving out "sheets" is
// not a way to ask for an empty workbook.
const core::json::Record<ExcelCreateRequest>& ExcelCreateRequest::json_table() {
  static const auto table = core::json::Record<ExcelCreateRequest>("ExcelCreateRequest")
      .required("path", &ExcelCreateRequest::path)
      .required("sheets", &ExcelCreateRequest::sheets)
      .accept_array();
  return table;
}

// The table does not make "range", "first_rows" and "last_rows" exclude each other. A call may
// carry all three or none, and the reading code has to settle which one counts.
const core::json::Record<ExcelReadRequest>& ExcelReadRequest::json_table() {
  static const auto table = core::json::Record<ExcelReadRequest>("ExcelReadRequest")
      .required("path", &ExcelReadRequest::path)
      .optional("sheet", &ExcelReadRequest::sheet)
      .optional("range", &ExcelReadRequest::range)
      .optional("first_rows", &ExcelReadRequest::first_rows)
      .optional("last_rows", &ExcelReadRequest::last_rows)
      .accept_array();
  return table;
}

// With no required key, even {} is a valid format. A member that was not given has to remain
// distinguishable from one that was, if an edit is to leave that property alone.
const core::json::Record<ExcelCellFormat>& ExcelCellFormat::json_table() {
  static const auto table = core::json::Record<ExcelCellFormat>("ExcelCellFormat")
      .optional("bold", &ExcelCellFormat::bold)
      .optional("italic", &ExcelCellFormat::italic)
      .optional("color", &ExcelCellFormat::color)
      .optional("bg_color", &ExcelCellFormat::bg_color)
      .optional("font_size", &ExcelCellFormat::font_size)
      .accept_array();
  return table;
}

// One record serves all the kinds of edit, so only "op_type" can be required here. An operation
// that names its kind but lacks, say, "cell" still passes this table; the code that runs the
// operation has to check for the keys its kind needs. A new kind of edit that needs another
// argument gets another optional key, since a required one would break the existing kinds.
const core::json::Record<ExcelEditOperation>& ExcelEditOperation::json_table() {
  static const auto table = core::json::Record<ExcelEditOperation>("ExcelEditOperation")
      .required("op_type", &ExcelEditOperation::op_type)
      .optional("sheet", &ExcelEditOperation::sheet)
      .optional("cell", &ExcelEditOperation::cell)
      .optional("value", &ExcelEditOperation::value)
      .optional("formula", &ExcelEditOperation::formula)
      .optional("format", &ExcelEditOperation::format)
      .optional("column", &ExcelEditOperation::column)
      .optional("width", &ExcelEditOperation::width)
      .optional("name", &ExcelEditOperation::name)
      .optional("data", &ExcelEditOperation::data)
      .optional("headers", &ExcelEditOperation::headers)
      .optional("column_widths", &ExcelEditOperation::column_widths)
      .optional("bold_header", &ExcelEditOperation::bold_header)
      .optional("row", &ExcelEditOperation::row)
      .optional("count", &ExcelEditOperation::count)
      .optional("range", &ExcelEditOperation::range)
      .optional("source", &ExcelEditOperation::source)
      .accept_array();
  return table;
}

// "operations" has to be present, but the table does not ask for a minimum number of entries, so
// the editing code must cope with an empty list.
const core::json::Record<ExcelEditRequest>& ExcelEditRequest::json_table() {
  static const auto table = core::json::Record<ExcelEditRequest>("ExcelEditRequest")
      .required("path", &ExcelEditRequest::path)
      .required("operations", &ExcelEditRequest::operations)
      .accept_array();
  return table;
}

// The path and the query are enough for a search; the remaining keys narrow or steer it, and their
// defaults are not set in this table.
const core::json::Record<ExcelFindRequest>& ExcelFindRequest::json_table() {
  static const auto table = core::json::Record<ExcelFindRequest>("ExcelFindRequest")
      .required("path", &ExcelFindRequest::path)
      .required("query", &ExcelFindRequest::query)
      .optional("sheet", &ExcelFindRequest::sheet)
      .optional("mode", &ExcelFindRequest::mode)
      .optional("label_direction", &ExcelFindRequest::label_direction)
      .optional("max_results", &ExcelFindRequest::max_results)
      .accept_array();
  return table;
}

// The optional template stands between two required keys: whether a key must be present depends on
// the method that adds it, not on its place in the chain.
const core::json::Record<DocxCreateRequest>& DocxCreateRequest::json_table() {
  static const auto table = core::json::Record<DocxCreateRequest>("DocxCreateRequest")
      .required("path", &DocxCreateRequest::path)
      .optional("template_path", &DocxCreateRequest::template_path)
      .required("content", &DocxCreateRequest::content)
      .accept_array();
  return table;
}

// Both paging keys are optional, so a call with a path alone is valid, and an offset may come
// without a limit.
const core::json::Record<DocxReadRequest>& DocxReadRequest::json_table() {
  static const auto table = core::json::Record<DocxReadRequest>("DocxReadRequest")
      .required("path", &DocxReadRequest::path)
      .optional("offset", &DocxReadRequest::offset)
      .optional("limit", &DocxReadRequest::limit)
      .accept_array();
  return table;
}

// Unlike the paging keys, "table_index" is required: a document can hold several tables, and no
// default is assumed. A number past the last table still passes here and has to be caught by the
// reader.
const core::json::Record<DocxTableReadRequest>& DocxTableReadRequest::json_table() {
  static const auto table = core::json::Record<DocxTableReadRequest>("DocxTableReadRequest")
      .required("path", &DocxTableReadRequest::path)
      .required("table_index", &DocxTableReadRequest::table_index)
      .optional("row_offset", &DocxTableReadRequest::row_offset)
      .optional("row_limit", &DocxTableReadRequest::row_limit)
      .accept_array();
  return table;
}

// As with the Excel edits, one flat record covers every kind of operation. Text, formatting, table
// and image keys can therefore arrive together in one entry, and nothing here rejects a mixture
// that makes no sense for its "op_type".
const core::json::Record<DocxEditOperation>& DocxEditOperation::json_table() {
  static const auto table = core::json::Record<DocxEditOperation>("DocxEditOperation")
      .required("op_type", &DocxEditOperation::op_type)
      .optional("find", &DocxEditOperation::find)
      .optional("replace", &DocxEditOperation::replace)
      .optional("text", &DocxEditOperation::text)
      .optional("style", &DocxEditOperation::style)
      .optional("index", &DocxEditOperation::index)
      .optional("bold", &DocxEditOperation::bold)
      .optional("italic", &DocxEditOperation::italic)
      .optional("underline", &DocxEditOperation::underline)
      .optional("font_size", &DocxEditOperation::font_size)
      .optional("font_name", &DocxEditOperation::font_name)
      .optional("color", &DocxEditOperation::color)
      .optional("table_index", &DocxEditOperation::table_index)
      .optional("row", &DocxEditOperation::row)
      .optional("col", &DocxEditOperation::col)
      .optional("headers", &DocxEditOperation::headers)
      .optional("rows", &DocxEditOperation::rows)
      .optional("image_path", &DocxEditOperation::image_path)
      .optional("image_width", &DocxEditOperation::image_width)
      .optional("image_height", &DocxEditOperation::image_height)
      .accept_array();
  return table;
}

const core::json::Record<DocxEditRequest>& DocxEditRequest::json_table() {
  static const auto table = core::json::Record<DocxEditRequest>("DocxEditRequest")
      .required("path", &DocxEditRequest::path)
      .required("operations", &DocxEditRequest::operations)
      .accept_array();
  return table;
}

// "title" is optional but "slides" is not, so a call with only a path and a title is refused.
const core::json::Record<PptxCreateRequest>& PptxCreateRequest::json_table() {
  static const auto table = core::json::Record<PptxCreateRequest>("PptxCreateRequest")
      .required("path", &PptxCreateRequest::path)
      .optional("title", &PptxCreateRequest::title)
      .optional("template_path", &PptxCreateRequest::template_path)
      .required("slides", &PptxCreateRequest::slides)
      .accept_array();
  return table;
}

// A call without "slide_number" is valid, so the reading code must treat a missing number as a
// case of its own and not as a slide.
const core::json::Record<PptxReadRequest>& PptxReadRequest::json_table() {
  static const auto table = core::json::Record<PptxReadRequest>("PptxReadRequest")
      .required("path", &PptxReadRequest::path)
      .optional("slide_number", &PptxReadRequest::slide_number)
      .optional("describe_layouts", &PptxReadRequest::describe_layouts)
      .accept_array();
  return table;
}

// "slide_number" is optional for the operation as a whole; a kind of edit that works on one slide
// has to check that it was given.
const core::json::Record<PptxEditOperation>& PptxEditOperation::json_table() {
  static const auto table = core::json::Record<PptxEditOperation>("PptxEditOperation")
      .required("op_type", &PptxEditOperation::op_type)
      .optional("slide_number", &PptxEditOperation::slide_number)
      .optional("find", &PptxEditOperation::find)
      .optional("replace", &PptxEditOperation::replace)
      .optional("text", &PptxEditOperation::text)
      .optional("title", &PptxEditOperation::title)
      .accept_array();
  return table;
}

const core::json::Record<PptxEditRequest>& PptxEditRequest::json_table() {
  static const auto table = core::json::Record<PptxEditRequest>("PptxEditRequest")
      .required("path", &PptxEditRequest::path)
      .required("operations", &PptxEditRequest::operations)
      .accept_array();
  return table;
}

// "pages" may be left out when reading, while extracting and deleting require it.
const core::json::Record<PdfReadRequest>& PdfReadRequest::json_table() {
  static const auto table = core::json::Record<PdfReadRequest>("PdfReadRequest")
      .required("path", &PdfReadRequest::path)
      .optional("pages", &PdfReadRequest::pages)
      .optional("include_metadata", &PdfReadRequest::include_metadata)
      .accept_array();
  return table;
}

// The two input files are required. "position" and "output_path" are optional, so the merging code
// must decide where the pages go and which file is written when they are missing.
const core::json::Record<PdfMergeRequest>& PdfMergeRequest::json_table() {
  static const auto table = core::json::Record<PdfMergeRequest>("PdfMergeRequest")
      .required("path", &PdfMergeRequest::path)
      .required("merge_file", &PdfMergeRequest::merge_file)
      .optional("position", &PdfMergeRequest::position)
      .optional("output_path", &PdfMergeRequest::output_path)
      .accept_array();
  return table;
}

// Requiring "pages" makes the caller say what to take out; a missing selection is an error and
// does not quietly mean the whole file.
const core::json::Record<PdfExtractPagesRequest>& PdfExtractPagesRequest::json_table() {
  static const auto table = core::json::Record<PdfExtractPagesRequest>("PdfExtractPagesRequest")
      .required("path", &PdfExtractPagesRequest::path)
      .required("pages", &PdfExtractPagesRequest::pages)
      .optional("output_path", &PdfExtractPagesRequest::output_path)
      .accept_array();
  return table;
}

// Only the path is required, so both the page selection and the angle need a default outside this
// table. The table also accepts an angle of any size, such as 45, so a limit to quarter turns has
// to be enforced where the rotation is done.
const core::json::Record<PdfRotateRequest>& PdfRotateRequest::json_table() {
  static const auto table = core::json::Record<PdfRotateRequest>("PdfRotateRequest")
      .required("path", &PdfRotateRequest::path)
      .optional("pages", &PdfRotateRequest::pages)
      .optional("angle", &PdfRotateRequest::angle)
      .optional("output_path", &PdfRotateRequest::output_path)
      .accept_array();
  return table;
}

// "pages" is required here, so a forgotten key cannot be taken as a request to delete everything.
const core::json::Record<PdfDeletePagesRequest>& PdfDeletePagesRequest::json_table() {
  static const auto table = core::json::Record<PdfDeletePagesRequest>("PdfDeletePagesRequest")
      .required("path", &PdfDeletePagesRequest::path)
      .required("pages", &PdfDeletePagesRequest::pages)
      .optional("output_path", &PdfDeletePagesRequest::output_path)
      .accept_array();
  return table;
}

// The order must be given, but the table cannot tell whether it names a page twice or leaves one
// out.
const core::json::Record<PdfReorderRequest>& PdfReorderRequest::json_table() {
  static const auto table = core::json::Record<PdfReorderRequest>("PdfReorderRequest")
      .required("path", &PdfReorderRequest::path)
      .required("page_order", &PdfReorderRequest::page_order)
      .optional("output_path", &PdfReorderRequest::output_path)
      .accept_array();
  return table;
}

// "start_page" and "max_pages" are independent: either may come alone, and a start beyond the last
// page is not noticed here.
const core::json::Record<PdfOcrRequest>& PdfOcrRequest::json_table() {
  static const auto table = core::json::Record<PdfOcrRequest>("PdfOcrRequest")
      .required("path", &PdfOcrRequest::path)
      .optional("max_pages", &PdfOcrRequest::max_pages)
      .optional("start_page", &PdfOcrRequest::start_page)
      .accept_array();
  return table;
}

// The path is the sole argument, because the kind of document is worked out from the file's
// extension.
const core::json::Record<DescribeDocumentRequest>& DescribeDocumentRequest::json_table() {
  static const auto table = core::json::Record<DescribeDocumentRequest>("DescribeDocumentRequest")
      .required("path", &DescribeDocumentRequest::path)
      .accept_array();
  return table;
}

// "max_images" and "page" can be combined or left out, so the extracting code has to handle all
// four cases.
const core::json::Record<DocxExtractImagesRequest>& DocxExtractImagesRequest::json_table() {
  static const auto table = core::json::Record<DocxExtractImagesRequest>("DocxExtractImagesRequest")
      .required("path", &DocxExtractImagesRequest::path)
      .optional("max_images", &DocxExtractImagesRequest::max_images)
      .optional("page", &DocxExtractImagesRequest::page)
      .accept_array();
  return table;
}

}  // namespace velmor::mcp_servers
