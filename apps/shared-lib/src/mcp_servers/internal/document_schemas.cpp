/*
 * Builds the JSON Schema pieces and the field tables that describe the document tools' arguments
 * to the model. Each schema_table overload pairs the JSON name of every member of its record with
 * a member pointer, in the order the record declares them. Members that hold nlohmann::json have
 * no shape in their C++ type, so they go through custom with one of the four schema functions at
 * the top. Each result is built on first use in a function-local static and only read afterwards,
 * so no call order is needed and the language handles concurrent first calls.
 */
#include "mcp_servers/internal/document_schemas.h"

namespace velmor::mcp_servers {

// Describes DocxCreateRequest::content. One object shape covers all block types: only type is
// required, and the descriptions alone say which other fields go with which type. So
// {"type":"list","items":["a","b"]} matches, {"text":"a"} does not, and a table block without rows
// still matches. A new block type has to be added to the enum and also to the description that
// lists the types.
nlohmann::json word_content_blocks_schema() {
  // The raw string lets JSON quotes stand unescaped. Its content must be strict JSON, without
  // comments or trailing commas: a mistake still compiles, but parse throws on the first call, and
  // the static is tried again on the next one. Take care with items and type, which occur both as
  // schema keywords and as field names under properties; the inner items is the list field of a
  // block.
  static const nlohmann::json schema = nlohmann::json::parse(R"json({
    "type": "array",
    "description": "Content blocks to add to the document, in order",
    "items": {
      "type": "object",
      "description": "A content block. 'type' determines which fields are used. Types: 'heading', 'paragraph', 'table', 'list', 'image', 'page_break'",
      "required": ["type"],
      "properties": {
        "type": {"type": "string", "enum": ["heading", "paragraph", "table", "list", "image", "page_break"], "description": "Block type"},
        "text": {"type": "string", "description": "Text content (for heading and paragraph)"},
        "level": {"type": "integer", "description": "Heading level 1-6 (for heading type only)"},
        "bold": {"type": "boolean", "description": "Bold text (for paragraph type, default: false)"},
        "italic": {"type": "boolean", "description": "Italic text (for paragraph type, default: false)"},
        "alignment": {"type": "string", "enum": ["left", "center", "right", "justify"], "description": "Text alignment (for paragraph type, default: left)"},
        "font_name": {"type": "string", "description": "Font name e.g. 'Arial' (for paragraph type)"},
        "font_size": {"type": "number", "description": "Font size in points (for paragraph type)"},
        "color": {"type": "string", "description": "Font color as hex e.g. 'FF0000' (for paragraph type)"},
        "hyperlink": {"type": "string", "description": "URL to create a hyperlink (for paragraph type, text becomes the link label)"},
        "headers": {"type": "array", "items": {"type": "string"}, "description": "Column headers (for table type)"},
        "rows": {"type": "array", "items": {"type": "array", "items": {"type": "string"}}, "description": "Table data rows (for table type)"},
        "items": {"type": "array", "items": {"type": "string"}, "description": "List items (for list type)"},
        "ordered": {"type": "boolean", "description": "Numbered list if true, bullet list if false (for list type, default: false)"},
        "path": {"type": "string", "description": "Absolute path to image file (for image type)"},
        "width": {"type": "number", "description": "Image width in inches (for image type)"},
        "height": {"type": "number", "description": "Image height in inches (for image type)"}
      }
    }
  })json");
  // Returned by value, so each caller gets its own deep copy and can change it without touching
  // the static one.
  return schema;
}

// Describes PptxCreateRequest::slides, with objects nested three deep: slide, content block, chart
// series. What is required differs by level: a slide requires nothing, so {} matches, a block
// requires type, and a series requires both name and values.
nlohmann::json pptx_slides_schema() {
  // Parallel arrays are not tied together by the schema: three categories with a series of two
  // values still match. placeholders is an open map, since its keys are the idx values of whatever
  // template is in use and cannot be listed here. The block types stand in both the enum and the
  // description above it, so a new one belongs in both.
  static const nlohmann::json schema = nlohmann::json::parse(R"json({
    "type": "array",
    "description": "Array of slide definitions",
    "items": {
      "type": "object",
      "description": "A slide definition with title, content blocks, and optional speaker notes",
      "required": [],
      "properties": {
        "title": {"type": "string", "description": "Slide title"},
        "layout": {"type": "string", "description": "Slide layout name: 'Title Slide', 'Title and Content', 'Blank', 'Section Header', 'Two Content'. Default: 'Title and Content'"},
        "background_color": {"type": "string", "description": "Slide background color as hex RGB (e.g., '003366'). Title text auto-switches to white on dark backgrounds."},
        "title_color": {"type": "string", "description": "Title text color as hex RGB (e.g., 'FFFFFF'). Auto-detected from background if omitted."},
        "title_font": {"type": "string", "description": "Title font family (e.g., 'Calibri', 'Arial')"},
        "content": {
          "type": "array",
          "description": "Content blocks for the slide (used when NOT using placeholders)",
          "items": {
            "type": "object",
            "description": "Content block. Types: 'text', 'bullets', 'numbered', 'table', 'image', 'chart', 'shape'",
            "required": ["type"],
            "properties": {
              "type": {"type": "string", "enum": ["text", "bullets", "numbered", "table", "image", "chart", "shape"], "description": "Block type"},
              "text": {"type": "string", "description": "Text content (for 'text' type, or optional text inside a 'shape')"},
              "items": {"type": "array", "items": {"type": "string"}, "description": "List items (for 'bullets' and 'numbered' types)"},
              "headers": {"type": "array", "items": {"type": "string"}, "description": "Table column headers (for 'table' type)"},
              "rows": {"type": "array", "items": {"type": "array", "items": {"type": "string"}}, "description": "Table data rows (for 'table' type)"},
              "path": {"type": "string", "description": "Absolute path to image file (for 'image' type)"},
              "width": {"type": "number", "description": "Width in inches (for 'image', 'chart', or 'shape' type)"},
              "height": {"type": "number", "description": "Height in inches (for 'image', 'chart', or 'shape' type)"},
              "left": {"type": "number", "description": "Left position in inches (for 'chart' or 'shape' type, overrides auto-positioning)"},
              "top": {"type": "number", "description": "Top position in inches (for 'chart' or 'shape' type, overrides auto-positioning)"},
              "chart_type": {"type": "string", "enum": ["bar", "column", "line", "pie", "doughnut"], "description": "Chart type (for 'chart' type). 'bar' = horizontal bars, 'column' = vertical bars."},
              "categories": {"type": "array", "items": {"type": "string"}, "description": "Category labels for chart X-axis (for 'chart' type)"},
              "series": {
                "type": "array",
                "description": "Data series for chart (for 'chart' type)",
                "items": {
                  "type": "object",
                  "properties": {
                    "name": {"type": "string", "description": "Series name"},
                    "values": {"type": "array", "items": {"type": "number"}, "description": "Numeric values"}
                  },
                  "required": ["name", "values"]
                }
              },
              "chart_title": {"type": "string", "description": "Chart title (for 'chart' type)"},
              "shape_type": {"type": "string", "enum": ["rectangle", "rounded_rectangle", "oval", "line", "arrow"], "description": "Shape type (for 'shape' type)"},
              "fill_color": {"type": "string", "description": "Shape fill color as hex RGB (for 'shape' type)"},
              "border_color": {"type": "string", "description": "Shape border color as hex RGB (for 'shape' type)"},
              "border_width": {"type": "number", "description": "Shape border width in points (for 'shape' type)"},
              "font_name": {"type": "string", "description": "Font family (e.g., 'Arial', 'Calibri')"},
              "font_size": {"type": "number", "description": "Font size in points (e.g., 18.0)"},
              "bold": {"type": "boolean", "description": "Bold text"},
              "italic": {"type": "boolean", "description": "Italic text"},
              "color": {"type": "string", "description": "Font color as hex RGB (e.g., 'FF0000' for red)"},
              "alignment": {"type": "string", "enum": ["left", "center", "right", "justify"], "description": "Text alignment"}
            }
          }
        },
        "placeholders": {"type": "object", "additionalProperties": true, "description": "Map of placeholder idx (from describe_layouts) to content. Use this instead of 'content' when working with templates. Value can be a string (plain text) or an object with 'text', 'items' (for bullets), 'font_size', 'bold', 'italic', 'color', 'font_name'."},
        "notes": {"type": "string", "description": "Speaker notes for this slide"}
      }
    }
  })json");
  return schema;
}

// Shared by ExcelSheetDefinition::data and ExcelEditOperation::data, so a change here reaches both
// the create and the edit arguments. The outer array holds rows and the inner one cells:
// [["a","b"],["c","=A1"]] is two rows of two cells. No lengths are set, so [] and rows of uneven
// length match too.
nlohmann::json excel_data_rows_schema() {
  static const nlohmann::json schema = nlohmann::json::parse(R"json({
    "type": "array",
    "description": "Data rows as 2D array. Each cell can be: string, number, boolean, null, or formula (string starting with '=')",
    "items": {
      "type": "array",
      "description": "A row of cell values",
      "items": {"type": "string", "description": "Cell value: text, number, or formula starting with '='"}
    }
  })json");
  return schema;
}

// Describes ExcelEditOperation::value, a single cell. The schema asks for a string, so 42 is to be
// sent as "42" and true as "true", while the member itself is an nlohmann::json and can hold other
// kinds of value.
nlohmann::json excel_cell_value_schema() {
  static const nlohmann::json schema = nlohmann::json::parse(R"json({
    "type": "string",
    "description": "Cell value (string, number as string, or boolean as string) for write_cell"
  })json");
  return schema;
}

// The Tag parameter is unnamed and never read; it only selects the overload for a record.
// Argument-dependent lookup also searches the namespace of a template argument, so an unqualified
// call with Tag<ExcelCreateRequest> finds this function. A new record therefore needs its overload
// in this same namespace.
const schema::Fields<ExcelCreateRequest>& schema_table(core::json::Tag<ExcelCreateRequest>) {
  // The JSON name is a separate string, so renaming the C++ member does not rename the argument,
  // and the compiler does not catch a typo in it. The member pointer, in contrast, is checked
  // against the record. Plain auto makes fields an object of its own, even if the last call in the
  // chain yields a reference to the temporary; declaring it as a reference could leave it
  // dangling.
  static const auto fields = schema::Fields<ExcelCreateRequest>()
      .field("path", &ExcelCreateRequest::path, "Absolute path for the new .xlsx file (parent dirs created automatically)")
      .field("sheets", &ExcelCreateRequest::sheets, "Sheets to create with their data and formatting");
  // The static lives until the program ends, so handing out a reference is valid and costs no
  // copy.
  return fields;
}

// Describes one element of ExcelCreateRequest::sheets. data is registered with custom because its
// cells are nlohmann::json. custom takes no text, so the description the model needs has to be
// inside the schema that excel_data_rows_schema returns. The function itself is passed there, not
// its result.
const schema::Fields<ExcelSheetDefinition>& schema_table(core::json::Tag<ExcelSheetDefinition>) {
  static const auto fields = schema::Fields<ExcelSheetDefinition>()
      .field("name", &ExcelSheetDefinition::name, "Sheet name")
      .field("headers", &ExcelSheetDefinition::headers, "Column headers (first row)")
      .custom("data", &ExcelSheetDefinition::data, excel_data_rows_schema)
      .field("column_widths", &ExcelSheetDefinition::column_widths, "Column widths in character units (e.g. [20, 12, 12])")
      .field("bold_header", &ExcelSheetDefinition::bold_header, "Bold the header row (default: false)");
  return fields;
}

// The texts carry the meaning of an empty optional: no sheet stands for the first sheet and no
// range for all data. The record does not fill in these defaults, so the code that acts on the
// request has to apply the same ones, and a change of default must be made in both places.
const schema::Fields<ExcelReadRequest>& schema_table(core::json::Tag<ExcelReadRequest>) {
  static const auto fields = schema::Fields<ExcelReadRequest>()
      .field("path", &ExcelReadRequest::path, "Absolute path to the .xlsx file")
      .field("sheet", &ExcelReadRequest::sheet, "Sheet name to read (default: first sheet)")
      .field("range", &ExcelReadRequest::range, "Cell range to read, e.g. 'A1:D10'. Omit to read all data")
      .field("first_rows", &ExcelReadRequest::first_rows, "Return only the first N rows")
      .field("last_rows", &ExcelReadRequest::last_rows, "Return only the last N rows");
  return fields;
}

// The text for operations covers the list only; the fields of its elements are described in the
// ExcelEditOperation table. A new operation is therefore added there and leaves this table as it
// is.
const schema::Fields<ExcelEditRequest>& schema_table(core::json::Tag<ExcelEditRequest>) {
  static const auto fields = schema::Fields<ExcelEditRequest>()
      .field("path", &ExcelEditRequest::path, "Absolute path to the .xlsx file to edit")
      .field("operations", &ExcelEditRequest::operations, "List of operations to apply");
  return fields;
}

// A single flat table covers all operations, and some fields change role with op_type. To rename
// sheet Q1 to Q2, sheet is Q1 and name is Q2, but to delete Q1 the sheet goes in name. Rows count
// from 1, so delete_rows with row 3 and count 2 means rows 3 and 4.
const schema::Fields<ExcelEditOperation>& schema_table(core::json::Tag<ExcelEditOperation>) {
  // op_type is a plain string whose accepted names appear only in its description, without an
  // enum. Adding an operation means extending this text and the "for ..." part of each field the
  // operation uses, or the model is not told about it.
  static const auto fields = schema::Fields<ExcelEditOperation>()
      .field("op_type", &ExcelEditOperation::op_type, "Operation type: 'write_cell', 'write_rows', 'format_cell', 'format_range', 'set_column_width', 'add_sheet', 'copy_sheet', 'delete_sheet', 'rename_sheet', 'delete_rows', 'insert_rows', 'clear_range'")
      .field("sheet", &ExcelEditOperation::sheet, "Target sheet name (default: first sheet). For rename_sheet: current name")
      .field("cell", &ExcelEditOperation::cell, "Cell reference like 'A1', 'B2' (for write_cell, format_cell, write_rows start position)")
      .custom("value", &ExcelEditOperation::value, excel_cell_value_schema)
      .field("formula", &ExcelEditOperation::formula, "Formula string (e.g. '=SUM(A1:A10)') for write_cell")
      .field("format", &ExcelEditOperation::format, "Cell formatting options (for format_cell, format_range)")
      .field("column", &ExcelEditOperation::column, "Column letter (e.g. 'A', 'B') for set_column_width")
      .field("width", &ExcelEditOperation::width, "Column width in character units for set_column_width")
      .field("name", &ExcelEditOperation::name, "Sheet name: new name for add_sheet/copy_sheet/rename_sheet, or sheet to delete for delete_sheet")
      .custom("data", &ExcelEditOperation::data, excel_data_rows_schema)
      .field("headers", &ExcelEditOperation::headers, "Column headers for add_sheet (written as bold first row)")
      .field("column_widths", &ExcelEditOperation::column_widths, "Column widths array for add_sheet")
      .field("bold_header", &ExcelEditOperation::bold_header, "Bold first row (for write_rows, add_sheet header). Default: false")
      .field("row", &ExcelEditOperation::row, "Row number (1-indexed) for delete_rows, insert_rows")
      .field("count", &ExcelEditOperation::count, "Number of rows for delete_rows, insert_rows (default: 1)")
      .field("range", &ExcelEditOperation::range, "Cell range like 'A2:D50' for clear_range, format_range")
      .field("source", &ExcelEditOperation::source, "Source sheet name for copy_sheet");
  return fields;
}

// Describes the nested ExcelEditOperation::format object. The texts name no defaults: a format
// that holds just bold leaves the other four members empty, which is not the same as setting
// italic to false.
const schema::Fields<ExcelCellFormat>& schema_table(core::json::Tag<ExcelCellFormat>) {
  static const auto fields = schema::Fields<ExcelCellFormat>()
      .field("bold", &ExcelCellFormat::bold, "Bold text")
      .field("italic", &ExcelCellFormat::italic, "Italic text")
      .field("color", &ExcelCellFormat::color, "Font color as ARGB hex (e.g. 'FF0000' for red)")
      .field("bg_color", &ExcelCellFormat::bg_color, "Background color as ARGB hex")
      .field("font_size", &ExcelCellFormat::font_size, "Font size in points");
  return fields;
}

// Leaving out sheet means all sheets here, whereas in the read and edit tables it means the first
// one. label_direction is tied to label mode by its text alone. With a label in A5, 'right' looks
// for the value in B5 and 'below' in A6, while 'any' tries B5 first and then A6.
const schema::Fields<ExcelFindRequest>& schema_table(core::json::Tag<ExcelFindRequest>) {
  static const auto fields = schema::Fields<ExcelFindRequest>()
      .field("path", &ExcelFindRequest::path, "Absolute path to the .xlsx file")
      .field("query", &ExcelFindRequest::query, "Text to search for (case-insensitive partial match)")
      .field("sheet", &ExcelFindRequest::sheet, "Sheet name to search in (default: all sheets)")
      .field("mode", &ExcelFindRequest::mode, "Search mode: 'value' (search cell contents, default) or 'label' (find label and return adjacent cell value)")
      .field("label_direction", &ExcelFindRequest::label_direction, "For label mode: direction to look for the value relative to the label. 'right' (default), 'below', or 'any' (tries right then below)")
      .field("max_results", &ExcelFindRequest::max_results, "Max results to return (default: 20)");
  return fields;
}

// Creation and editing express headings differently, so a block cannot be reused as an edit
// operation: a second-level heading is {"type":"heading","level":2} in content, but style
// 'Heading2' in DocxEditOperation. content needs custom because the record keeps its blocks as raw
// JSON.
const schema::Fields<DocxCreateRequest>& schema_table(core::json::Tag<DocxCreateRequest>) {
  static const auto fields = schema::Fields<DocxCreateRequest>()
      .field("path", &DocxCreateRequest::path, "Absolute path for the new .docx file (parent dirs created automatically)")
      .field("template_path", &DocxCreateRequest::template_path, "Optional path to a .docx template file to use as base (inherits its styles)")
      .custom("content", &DocxCreateRequest::content, word_content_blocks_schema);
  return fields;
}

// offset and limit form a window for paging: offset 10 with limit 5 covers positions 10 to 14, and
// the next call starts at 15. Without a limit the stated default is everything, so a long document
// comes back in one answer.
const schema::Fields<DocxReadRequest>& schema_table(core::json::Tag<DocxReadRequest>) {
  static const auto fields = schema::Fields<DocxReadRequest>()
      .field("path", &DocxReadRequest::path, "Absolute path to the .docx file")
      .field("offset", &DocxReadRequest::offset, "Paragraph index to start from (0-based, default: 0)")
      .field("limit", &DocxReadRequest::limit, "Maximum number of elements to return (default: all)");
  return fields;
}

// In contrast to DocxReadRequest, an omitted limit does not mean all: the stated default is 50
// rows. A table of 120 rows then takes three calls, with row_offset 0, 50 and 100, or one call
// with a larger row_limit. table_index is a plain member and has no default at all.
const schema::Fields<DocxTableReadRequest>& schema_table(core::json::Tag<DocxTableReadRequest>) {
  static const auto fields = schema::Fields<DocxTableReadRequest>()
      .field("path", &DocxTableReadRequest::path, "Absolute path to the .docx file")
      .field("table_index", &DocxTableReadRequest::table_index, "0-based index of the table in the document (from describe_document or docx_read)")
      .field("row_offset", &DocxTableReadRequest::row_offset, "First row to read (0-based, default: 0)")
      .field("row_limit", &DocxTableReadRequest::row_limit, "Maximum number of rows to return (default: 50)");
  return fields;
}

// Only the file and the list are described here. What each operation needs is in the
// DocxEditOperation table, which has its own overload.
const schema::Fields<DocxEditRequest>& schema_table(core::json::Tag<DocxEditRequest>) {
  static const auto fields = schema::Fields<DocxEditRequest>()
      .field("path", &DocxEditRequest::path, "Absolute path to the .docx file to edit")
      .field("operations", &DocxEditRequest::operations, "List of operations to apply");
  return fields;
}

// row and col count from 0, unlike the 1-indexed row of ExcelEditOperation, so the top left cell
// is row 0, col 0. rows holds strings only, which its C++ type already expresses, and so it uses
// field where the Excel data needs custom. It stays two-dimensional for add_table_row as well: a
// single new row is written [["a","b"]].
const schema::Fields<DocxEditOperation>& schema_table(core::json::Tag<DocxEditOperation>) {
  // The operation names are listed in text only, as for Excel. index, table_index and row are
  // separate members with separate meanings: index picks an element of the document, table_index
  // picks a table, and row counts inside that table.
  static const auto fields = schema::Fields<DocxEditOperation>()
      .field("op_type", &DocxEditOperation::op_type, "Operation type: 'replace_text', 'append_paragraph', 'insert_paragraph', 'delete_paragraph', 'format_text', 'insert_table', 'edit_table_cell', 'add_table_row', 'delete_table_row', 'insert_page_break', 'insert_image'")
      .field("find", &DocxEditOperation::find, "Text to find (for replace_text)")
      .field("replace", &DocxEditOperation::replace, "Replacement text (for replace_text)")
      .field("text", &DocxEditOperation::text, "Text content (for append/insert_paragraph, edit_table_cell)")
      .field("style", &DocxEditOperation::style, "Style: 'Normal', 'Heading1'-'Heading6', 'List Bullet', 'List Number' (for append/insert_paragraph)")
      .field("index", &DocxEditOperation::index, "Element index from docx_read (for insert/delete_paragraph, format_text, insert_table, insert_page_break, insert_image)")
      .field("bold", &DocxEditOperation::bold, "Bold (for format_text)")
      .field("italic", &DocxEditOperation::italic, "Italic (for format_text)")
      .field("underline", &DocxEditOperation::underline, "Underline (for format_text)")
      .field("font_size", &DocxEditOperation::font_size, "Font size in points (for format_text)")
      .field("font_name", &DocxEditOperation::font_name, "Font name e.g. 'Arial' (for format_text)")
      .field("color", &DocxEditOperation::color, "Font color as hex e.g. 'FF0000' (for format_text)")
      .field("table_index", &DocxEditOperation::table_index, "Table index from docx_read (for edit_table_cell, add_table_row, delete_table_row)")
      .field("row", &DocxEditOperation::row, "Row index, 0-based (for edit_table_cell, delete_table_row)")
      .field("col", &DocxEditOperation::col, "Column index, 0-based (for edit_table_cell)")
      .field("headers", &DocxEditOperation::headers, "Table headers (for insert_table)")
      .field("rows", &DocxEditOperation::rows, "Table rows as 2D array (for insert_table, add_table_row)")
      .field("image_path", &DocxEditOperation::image_path, "Absolute path to the image file (for insert_image)")
      .field("image_width", &DocxEditOperation::image_width, "Image width in inches (for insert_image)")
      .field("image_height", &DocxEditOperation::image_height, "Image height in inches (for insert_image)");
  return fields;
}

// template_path and the slides depend on each other: the keys of a slide's placeholders map are
// the idx values of the template's layouts. They are obtained by first reading that template with
// describe_layouts set, which PptxReadRequest offers.
const schema::Fields<PptxCreateRequest>& schema_table(core::json::Tag<PptxCreateRequest>) {
  static const auto fields = schema::Fields<PptxCreateRequest>()
      .field("path", &PptxCreateRequest::path, "Absolute path for the new .pptx file")
      .field("title", &PptxCreateRequest::title, "Presentation title")
      .field("template_path", &PptxCreateRequest::template_path, "Absolute path to a .pptx template file. If provided, the template's slide layouts, masters, themes, and colors are used instead of creating from scratch.")
      .custom("slides", &PptxCreateRequest::slides, pptx_slides_schema);
  return fields;
}

// Slides count from 1, so 0 names no slide even though the unsigned type can hold it. Leaving out
// slide_number is the way to ask for all slides.
const schema::Fields<PptxReadRequest>& schema_table(core::json::Tag<PptxReadRequest>) {
  static const auto fields = schema::Fields<PptxReadRequest>()
      .field("path", &PptxReadRequest::path, "Absolute path to the .pptx file")
      .field("slide_number", &PptxReadRequest::slide_number, "Read only this slide number (1-indexed). Omit for all slides.")
      .field("describe_layouts", &PptxReadRequest::describe_layouts, "Set to true to include available slide layouts and their placeholders. Use this when reading a template file to understand its structure before creating slides with pptx_create.");
  return fields;
}

// Has the same two-part shape as the Excel and Word edit requests, so per-operation rules belong
// in the PptxEditOperation table.
const schema::Fields<PptxEditRequest>& schema_table(core::json::Tag<PptxEditRequest>) {
  static const auto fields = schema::Fields<PptxEditRequest>()
      .field("path", &PptxEditRequest::path, "Absolute path to the .pptx file to edit")
      .field("operations", &PptxEditRequest::operations, "List of operations to apply");
  return fields;
}

// slide_number plays a different part in each operation: set_notes needs it, replace_text takes it
// as a filter, and append_slide is not mentioned for it. The member is optional in all cases, so
// the requirement of set_notes is stated to the model here but not enforced by the type.
const schema::Fields<PptxEditOperation>& schema_table(core::json::Tag<PptxEditOperation>) {
  static const auto fields = schema::Fields<PptxEditOperation>()
      .field("op_type", &PptxEditOperation::op_type, "Operation type: 'replace_text' (find/replace across all or specific slide), 'append_slide' (add slide with text), 'set_notes' (set speaker notes for a slide)")
      .field("slide_number", &PptxEditOperation::slide_number, "Target slide number (1-indexed). Required for set_notes, optional for replace_text.")
      .field("find", &PptxEditOperation::find, "Text to find (for replace_text)")
      .field("replace", &PptxEditOperation::replace, "Replacement text (for replace_text)")
      .field("text", &PptxEditOperation::text, "Text content (for append_slide or set_notes)")
      .field("title", &PptxEditOperation::title, "Slide title (for append_slide)");
  return fields;
}

// pages is a string here, whereas the extract, rotate and delete tables take lists of numbers. The
// string form can leave the end open: '2-5' means pages 2, 3, 4 and 5, and '3-' runs to the last
// page without the caller knowing the page count.
const schema::Fields<PdfReadRequest>& schema_table(core::json::Tag<PdfReadRequest>) {
  static const auto fields = schema::Fields<PdfReadRequest>()
      .field("path", &PdfReadRequest::path, "Absolute path to the PDF file")
      .field("pages", &PdfReadRequest::pages, "Page range to read: '3', '2-5', '3-' (1-indexed). If omitted, reads all pages")
      .field("include_metadata", &PdfReadRequest::include_metadata, "Include metadata (title, author, subject) and bookmarks (default: false)");
  return fields;
}

// path is the base file and, when output_path is left out, also the file written to. For a base of
// 3 pages and a merge_file of 2, 'start' puts the merged pages at 1-2 and moves the base to 3-5,
// while 'end' keeps the base at 1-3 and adds the merged pages as 4-5.
const schema::Fields<PdfMergeRequest>& schema_table(core::json::Tag<PdfMergeRequest>) {
  static const auto fields = schema::Fields<PdfMergeRequest>()
      .field("path", &PdfMergeRequest::path, "Absolute path to the base PDF file")
      .field("merge_file", &PdfMergeRequest::merge_file, "Absolute path to the PDF file to merge")
      .field("position", &PdfMergeRequest::position, "Where to insert the merged file: 'start' or 'end' (default: 'end')")
      .field("output_path", &PdfMergeRequest::output_path, "Output path (default: overwrites the base file)");
  return fields;
}

// The 1-indexed rule is stated in the text only. The unsigned elements can also hold 0, a repeated
// number or one past the last page, and this table checks none of that.
const schema::Fields<PdfExtractPagesRequest>& schema_table(core::json::Tag<PdfExtractPagesRequest>) {
  static const auto fields = schema::Fields<PdfExtractPagesRequest>()
      .field("path", &PdfExtractPagesRequest::path, "Absolute path to the source PDF file")
      .field("pages", &PdfExtractPagesRequest::pages, "List of 1-indexed page numbers to extract")
      .field("output_path", &PdfExtractPagesRequest::output_path, "Output path for the new PDF with extracted pages");
  return fields;
}

// With both optionals left out the request means all pages turned by 90 degrees. The permitted
// angles are listed in the text alone: the member is a signed integer, so 45 or -90 also fits the
// type.
const schema::Fields<PdfRotateRequest>& schema_table(core::json::Tag<PdfRotateRequest>) {
  static const auto fields = schema::Fields<PdfRotateRequest>()
      .field("path", &PdfRotateRequest::path, "Absolute path to the PDF file")
      .field("pages", &PdfRotateRequest::pages, "List of 1-indexed page numbers to rotate (default: all pages)")
      .field("angle", &PdfRotateRequest::angle, "Rotation angle in degrees: 90, 180, 270 (default: 90)")
      .field("output_path", &PdfRotateRequest::output_path, "Output path (default: overwrites the input file)");
  return fields;
}

// pages has no "all pages" default, unlike in the rotate table, because the member is not
// optional. Without output_path the input is overwritten, so the deleted pages are then gone from
// that file.
const schema::Fields<PdfDeletePagesRequest>& schema_table(core::json::Tag<PdfDeletePagesRequest>) {
  static const auto fields = schema::Fields<PdfDeletePagesRequest>()
      .field("path", &PdfDeletePagesRequest::path, "Absolute path to the PDF file")
      .field("pages", &PdfDeletePagesRequest::pages, "List of 1-indexed page numbers to delete")
      .field("output_path", &PdfDeletePagesRequest::output_path, "Output path (default: overwrites the input file)");
  return fields;
}

// Each position in page_order is the new place and each value the old page: with [3, 1, 2], old
// page 1 becomes the second page and old page 2 the third. The type does not demand a full
// permutation, so [3, 1] and [1, 1, 2] can be held as well.
const schema::Fields<PdfReorderRequest>& schema_table(core::json::Tag<PdfReorderRequest>) {
  static const auto fields = schema::Fields<PdfReorderRequest>()
      .field("path", &PdfReorderRequest::path, "Absolute path to the PDF file")
      .field("page_order", &PdfReorderRequest::page_order, "New page order as list of 1-indexed page numbers (e.g. [3, 1, 2] puts page 3 first)")
      .field("output_path", &PdfReorderRequest::output_path, "Output path (default: overwrites the input file)");
  return fields;
}

// The last page is start_page + max_pages - 1, hence 5 + 3 - 1 = 7 in the example. The default and
// the maximum are only told to the model; this table does not clamp the number. The arrow in the
// text is not ASCII, so keep the file in UTF-8: nlohmann::json by default throws when it dumps a
// string that is not valid UTF-8.
const schema::Fields<PdfOcrRequest>& schema_table(core::json::Tag<PdfOcrRequest>) {
  static const auto fields = schema::Fields<PdfOcrRequest>()
      .field("path", &PdfOcrRequest::path, "Absolute path to the PDF file")
      .field("max_pages", &PdfOcrRequest::max_pages, "Max pages to OCR (default 5, max 10). Each page requires one AI vision API call")
      .field("start_page", &PdfOcrRequest::start_page, "Start page number (1-indexed, default 1). Example: start_page=5, max_pages=3 → OCR pages 5-7");
  return fields;
}

// The text names no file type, whereas the path texts of the other tables name an extension or
// PDF.
const schema::Fields<DescribeDocumentRequest>& schema_table(core::json::Tag<DescribeDocumentRequest>) {
  static const auto fields = schema::Fields<DescribeDocumentRequest>()
      .field("path", &DescribeDocumentRequest::path, "Path to the document file");
  return fields;
}

// page narrows where images are taken from, and max_images limits how many are described. On a
// page with 8 images and no max_images, the stated default means 5 of them. As with PdfOcrRequest,
// the limits are text here and are not applied by the table.
const schema::Fields<DocxExtractImagesRequest>& schema_table(core::json::Tag<DocxExtractImagesRequest>) {
  static const auto fields = schema::Fields<DocxExtractImagesRequest>()
      .field("path", &DocxExtractImagesRequest::path, "Absolute path to the .docx file")
      .field("max_images", &DocxExtractImagesRequest::max_images, "Max images to describe (default 5, max 10). Each image requires one AI vision API call")
      .field("page", &DocxExtractImagesRequest::page, "Extract images only from this page number (1-indexed). If omitted, extracts from all pages");
  return fields;
}

}  // namespace velmor::mcp_servers
