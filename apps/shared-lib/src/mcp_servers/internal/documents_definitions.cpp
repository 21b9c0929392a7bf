/*
 * Holds the fixed catalogue of document tools: for each one a name, the prose a model reads to
 * choose it, and a schema generated from the tool's C++ request type. The list is built once, on
 * first use, and then shared by reference. make_documents_server looks entries up by name while it
 * registers the handlers, so a name and its request type have to agree between this list and that
 * registration. Nothing checks the pairing at compile time.
 */
#include "mcp_servers/internal/document_schemas.h"
#include "mcp_servers/internal/documents_server.h"

#include <stdexcept>

namespace velmor::mcp_servers {
namespace {

// Request appears in no parameter, so it cannot be deduced and each entry has to spell it out.
// That type alone decides the schema: naming the wrong request still compiles, but the tool would
// then advertise another tool's arguments.
template <class Request>
mcp::McpToolInfo document_definition(std::string name, std::string description) {
  // The strings arrive by value and are moved on, so the long description is not copied again
  // here. The second member stays empty for each tool in this list.
  return mcp::McpToolInfo{std::move(name), std::nullopt, std::move(description), schema::schema_of<Request>()};
}

}  // namespace

// Returns the shared list itself, not a copy. It is const, so its elements never move, and a
// reference to one stays good until static objects are destroyed at exit.
const std::vector<mcp::McpToolInfo>& documents_tool_definitions() {
  // A function-local static is initialised on the first call, and the language makes other threads
  // wait until that is done. Building it here also avoids depending on the initialisation order of
  // static objects in other source files. The caps and defaults quoted in the texts are plain
  // words, tied to no constant: a changed limit, such as kOcrMostPages in the OCR tool, needs its
  // description edited by hand.
  static const std::vector<mcp::McpToolInfo> tools = {
      document_definition<ExcelCreateRequest>(
          "excel_create",
          "Create a new Excel (.xlsx) workbook with one or more sheets containing headers, data, and optional "
          "formatting. Supports numbers, text, booleans, and formulas (prefix with '='). Use bold_header=true to "
          "bold the header row."),
      document_definition<ExcelReadRequest>(
          "excel_read",
          "Read an Excel (.xlsx) workbook. Returns sheet list with dimensions. Optionally reads data from a "
          "specific sheet. Default cap: 200 rows. Use 'first_rows' for the first N rows, 'last_rows' for the last "
          "N rows, or 'range' for cell ranges (e.g. 'A1:D10') to control what data is returned. Response includes "
          "'truncated' and 'hint' when data exceeds the cap."),
      document_definition<ExcelEditRequest>(
          "excel_edit",
          "Edit an existing Excel (.xlsx) workbook. Supports operations: write_cell (set value/formula), "
          "write_rows (bulk 2D data at position), format_cell (bold, italic, colors, font size), format_range "
          "(format a cell range), set_column_width, add_sheet (with optional headers/data/widths), copy_sheet "
          "(duplicate sheet), delete_sheet, rename_sheet, delete_rows, insert_rows, clear_range. Multiple "
          "operations in one call."),
      document_definition<ExcelFindRequest>(
          "excel_find",
          "Search for values in an Excel (.xlsx) workbook. Two modes: 'value' (default) finds cells containing "
          "the query text (case-insensitive partial match), 'label' finds a label cell and returns the adjacent "
          "value cell (use label_direction: 'right', 'below', or 'any'). Use 'sheet' to search a specific sheet."),
      document_definition<DocxCreateRequest>(
          "docx_create",
          "Create a new Word (.docx) document with structured content blocks: headings, paragraphs, tables, "
          "lists, images, and page breaks."),
      document_definition<DocxReadRequest>(
          "docx_read",
          "Read a Word (.docx) document. Returns indexed content blocks (paragraphs, headings, tables, images). "
          "Default cap: 100 elements. Use 'offset' and 'limit' to paginate (e.g. offset=100, limit=100 for the "
          "next batch). Tables with more than 50 rows are returned truncated with row_count, col_count and "
          "table_index — use docx_table_read to read them. Response includes 'truncated' and 'hint' when content "
          "exceeds the cap."),
      document_definition<DocxTableReadRequest>(
          "docx_table_read",
          "Read a specific range of rows from a table inside a Word (.docx) document. Use this after docx_read "
          "or describe_document indicates a large table. Params: path, table_index (0-based), row_offset "
          "(default 0), row_limit (default 50). Returns rows as [[cell, cell, ...], ...]."),
      document_definition<DocxEditRequest>(
          "docx_edit",
          "Edit an existing Word (.docx) document. Supports: replace_text, append_paragraph, insert_paragraph, "
          "delete_paragraph, format_text, insert_table, edit_table_cell, add_table_row, delete_table_row, "
          "insert_page_break, insert_image."),
      document_definition<PptxCreateRequest>(
          "pptx_create",
          "Create a new PowerPoint (.pptx) presentation with slides containing text, bullet points, numbered "
          "lists, and tables. Each slide has a title and content blocks."),
      document_definition<PptxReadRequest>(
          "pptx_read",
          "Read a PowerPoint (.pptx) presentation. Returns slides with text content, speaker notes, and tables. "
          "Default cap: 30 slides. Use 'slide_number' to read a specific slide. Response includes 'truncated' and "
          "'hint' when slides exceed the cap."),
      document_definition<PptxEditRequest>(
          "pptx_edit",
          "Edit an existing PowerPoint (.pptx) presentation. Supports operations: replace_text (find/replace in "
          "slide text), append_slide (add new slide with title and text), set_notes (set speaker notes for a "
          "slide). Multiple operations per call."),
      document_definition<PdfReadRequest>(
          "pdf_read",
          "Read a PDF file and extract text (layout-aware) plus any detected tables, per page. Pages with tables "
          "include a 'tables' field (array of row arrays). Default cap: 30 pages. Use 'pages' parameter for "
          "specific page ranges (e.g. '1-5', '31-60'). Response includes 'truncated' and 'hint' when pages exceed "
          "the cap. For scanned/image-only PDFs, use pdf_ocr instead."),
      document_definition<PdfMergeRequest>(
          "pdf_merge", "Merge two PDF files into one. Inserts the second PDF at the start or end of the first."),
      document_definition<PdfExtractPagesRequest>(
          "pdf_extract_pages",
          "Extract specific pages from a PDF into a new file. Provide a list of 1-indexed page numbers."),
      document_definition<PdfRotateRequest>(
          "pdf_rotate",
          "Rotate pages in a PDF by 90, 180, or 270 degrees. Rotates all pages by default, or specify page "
          "numbers."),
      document_definition<PdfDeletePagesRequest>(
          "pdf_delete_pages", "Delete specific pages from a PDF. Provide a list of 1-indexed page numbers to remove."),
      document_definition<PdfReorderRequest>(
          "pdf_reorder",
          "Reorder pages in a PDF. Provide the new page order as a list of 1-indexed page numbers (e.g. [3, 1, 2] "
          "puts page 3 first)."),
      document_definition<PdfOcrRequest>(
          "pdf_ocr",
          "Extract text from a scanned/image-only PDF using AI vision OCR. Renders pages to images locally, then "
          "sends to vision model for text extraction. Max 10 pages per call. Use start_page to begin from a "
          "specific page."),
      document_definition<DescribeDocumentRequest>(
          "describe_document",
          "Get document structure and metadata without loading full content. Works with Excel (.xlsx), Word "
          "(.docx), PowerPoint (.pptx), PDF, and text files. Returns file type, size, and format-specific details "
          "(sheet names, headings, slide titles, page count, etc)."),
      document_definition<DocxExtractImagesRequest>(
          "docx_extract_images",
          "Extract and describe images embedded in a .docx file using AI vision. Returns AI-generated "
          "descriptions of each image including tables, charts, and text with page numbers. Use 'page' parameter "
          "to extract images from a specific page only. Use when read_file shows [Imagen incrustada: ...] markers "
          "in a Word document."),
  };
  // Once the list is built, a call costs little more than the check that initialisation has
  // happened, so callers need not cache the result.
  return tools;
}

// Gives a reference into the static list, so the caller may keep it without copying. An unknown
// name ends in an exception instead of an empty result, which spares the registration code a check
// on each lookup.
const mcp::McpToolInfo& documents_tool_definition(const std::string& name) {
  // A linear scan with an exact, case-sensitive comparison: "excel_read" is found at the second
  // entry, while "Excel_Read" matches none. If two entries shared a name, the first would win and
  // the second could not be reached from here.
  for (const auto& tool : documents_tool_definitions())
    if (tool.name == name) return tool;
  // A missing name is a programming mistake, not bad input, because the server passes literals.
  // make_documents_server does not catch this, so a misspelt name stops the whole server from
  // being built instead of leaving out one tool.
  throw std::logic_error("no documents tool " + name);
}

}  // namespace velmor::mcp_servers
