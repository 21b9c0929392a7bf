/*
 * Declares how a C++ request type leads to the JSON schema of its fields. Each record has its own
 * schema_table overload, which returns the record's field table by reference, and the type of the
 * Tag argument selects the overload. Four further functions return finished JSON for fields whose
 * shape is written by hand. The tool definitions name only a request type and ask schema_of for
 * the schema that belongs to it.
 */
#pragma once
// The argument schemas of the document tools and the hand-written schemas of
// their free-form fields (content blocks, slides, data rows, cell values).

#include "mcp_servers/internal/document_records.h"
#include "mcp_servers/internal/schema.h"

namespace velmor::mcp_servers {

// Returned by value, so a caller owns the JSON it gets and can change it without touching what a
// later call returns.
nlohmann::json word_content_blocks_schema();
nlohmann::json pptx_slides_schema();
nlohmann::json excel_data_rows_schema();
nlohmann::json excel_cell_value_schema();

// C++ cannot overload on the return type alone, so the Tag parameter is what keeps these functions
// apart. In a new overload the record type has to change in both places.
const schema::Fields<ExcelCreateRequest>& schema_table(core::json::Tag<ExcelCreateRequest>);
const schema::Fields<ExcelSheetDefinition>& schema_table(core::json::Tag<ExcelSheetDefinition>);
const schema::Fields<ExcelReadRequest>& schema_table(core::json::Tag<ExcelReadRequest>);
const schema::Fields<ExcelEditRequest>& schema_table(core::json::Tag<ExcelEditRequest>);
// No tool is defined from this type directly, unlike ExcelEditRequest, yet it has a table of its
// own, as do the other operation records.
const schema::Fields<ExcelEditOperation>& schema_table(core::json::Tag<ExcelEditOperation>);
const schema::Fields<ExcelCellFormat>& schema_table(core::json::Tag<ExcelCellFormat>);
const schema::Fields<ExcelFindRequest>& schema_table(core::json::Tag<ExcelFindRequest>);
const schema::Fields<DocxCreateRequest>& schema_table(core::json::Tag<DocxCreateRequest>);
const schema::Fields<DocxReadRequest>& schema_table(core::json::Tag<DocxReadRequest>);
const schema::Fields<DocxTableReadRequest>& schema_table(core::json::Tag<DocxTableReadRequest>);
const schema::Fields<DocxEditRequest>& schema_table(core::json::Tag<DocxEditRequest>);
const schema::Fields<DocxEditOperation>& schema_table(core::json::Tag<DocxEditOperation>);
const schema::Fields<PptxCreateRequest>& schema_table(core::json::Tag<PptxCreateRequest>);
const schema::Fields<PptxReadRequest>& schema_table(core::json::Tag<PptxReadRequest>);
const schema::Fields<PptxEditRequest>& schema_table(core::json::Tag<PptxEditRequest>);
const schema::Fields<PptxEditOperation>& schema_table(core::json::Tag<PptxEditOperation>);
const schema::Fields<PdfReadRequest>& schema_table(core::json::Tag<PdfReadRequest>);
const schema::Fields<PdfMergeRequest>& schema_table(core::json::Tag<PdfMergeRequest>);
const schema::Fields<PdfExtractPagesRequest>& schema_table(core::json::Tag<PdfExtractPagesRequest>);
const schema::Fields<PdfRotateRequest>& schema_table(core::json::Tag<PdfRotateRequest>);
const schema::Fields<PdfDeletePagesRequest>& schema_table(core::json::Tag<PdfDeletePagesRequest>);
const schema::Fields<PdfReorderRequest>& schema_table(core::json::Tag<PdfReorderRequest>);
const schema::Fields<PdfOcrRequest>& schema_table(core::json::Tag<PdfOcrRequest>);
const schema::Fields<DescribeDocumentRequest>& schema_table(core::json::Tag<DescribeDocumentRequest>);
const schema::Fields<DocxExtractImagesRequest>& schema_table(core::json::Tag<DocxExtractImagesRequest>);

}  // namespace velmor::mcp_servers
