/*
 * Checks the JSON schemas of the document tools' request records in three ways. A template
 * compares each listed record's schema with the field table that the JSON layer holds for the same
 * type, so that the two can't drift apart. A table of cases then pins chosen fragments by value:
 * nullability, number formats, required lists, shared definitions and the hand-written cell
 * schemas. The last test holds schema_of to returning the same object on repeated calls, which
 * lets the other tests keep references into it.
 */
#include "mcp_servers/internal/document_schemas.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velmor::mcp_servers {
namespace {

using nlohmann::json;

// Every property is a field of the record and every field has a property.
template <class R>
void expect_matches_record() {
  // The schema is read through a const reference, and nlohmann's const operator[] must not be
  // given an absent key. A schema without "properties" would therefore trip an assertion or
  // undefined behaviour here, not a tidy test failure.
  const json& s = schema::schema_of<R>();
  const auto& fields = core::json::detail::table_of<R>().info().fields;
  // Equal counts plus every field key being present make the two sets equal, as long as the field
  // keys are distinct. The loop alone would miss a property that has no field behind it.
  EXPECT_EQ(s["properties"].size(), fields.size()) << s["title"];
  for (const auto& f : fields) EXPECT_TRUE(s["properties"].contains(f.key)) << s["title"] << " " << f.key;
  EXPECT_EQ(s["type"], "object");
  EXPECT_EQ(s["$schema"], "https://json-schema.org/draft/2020-12/schema");
}

// The list is kept by hand, one line per record. A new request type is covered only once it gets
// its own line here.
TEST(DocumentSchemas, EveryRecordsSchemaListsExactlyItsFields) {
  expect_matches_record<ExcelCreateRequest>();
  expect_matches_record<ExcelReadRequest>();
  expect_matches_record<ExcelEditRequest>();
  expect_matches_record<ExcelFindRequest>();
  expect_matches_record<DocxCreateRequest>();
  expect_matches_record<DocxReadRequest>();
  expect_matches_record<DocxTableReadRequest>();
  expect_matches_record<DocxEditRequest>();
  expect_matches_record<PptxCreateRequest>();
  expect_matches_record<PptxReadRequest>();
  expect_matches_record<PptxEditRequest>();
  expect_matches_record<PdfReadRequest>();
  expect_matches_record<PdfMergeRequest>();
  expect_matches_record<PdfExtractPagesRequest>();
  expect_matches_record<PdfRotateRequest>();
  expect_matches_record<PdfDeletePagesRequest>();
  expect_matches_record<PdfReorderRequest>();
  expect_matches_record<PdfOcrRequest>();
  expect_matches_record<DescribeDocumentRequest>();
  expect_matches_record<DocxExtractImagesRequest>();
}

// Arrays compare in order, so the required lists also fix the sequence: "path" before "operations"
// is the declared order, where sorting would put "operations" first.
TEST(DocumentSchemas, OptionalFieldsAreNullableAndRequiredFollowsDeclaredOrder) {
  struct Case {
    std::string what;
    // A function, so that each schema fragment is looked up inside the loop and returned as a
    // copy. The expected side can then be a plain JSON value next to it.
    std::function<json()> actual;
    json expected;
  };
  // An empty required list is treated in two ways that both matter: the ExcelCellFormat definition
  // leaves the key out, while the slide items keep it as an empty array. Definitions under $defs
  // carry no title, unlike the top-level schema. An optional reference to a definition becomes an
  // anyOf with a nullable null, whereas an optional plain field just gains "nullable".
  const std::vector<Case> cases = {
      {"rotate required", [] { return schema::schema_of<PdfRotateRequest>()["required"]; }, json::array({"path"})},
      {"rotate pages", [] { return schema::schema_of<PdfRotateRequest>()["properties"]["pages"]; },
       {{"type", "array"},
        {"nullable", true},
        {"items", {{"type", "integer"}, {"format", "uint"}, {"minimum", 0}}},
        {"description", "List of 1-indexed page numbers to rotate (default: all pages)"}}},
      {"rotate angle", [] { return schema::schema_of<PdfRotateRequest>()["properties"]["angle"]; },
       {{"type", "integer"},
        {"format", "int32"},
        {"nullable", true},
        {"description", "Rotation angle in degrees: 90, 180, 270 (default: 90)"}}},
      {"edit required", [] { return schema::schema_of<ExcelEditRequest>()["required"]; },
       json::array({"path", "operations"})},
      {"edit operations", [] { return schema::schema_of<ExcelEditRequest>()["properties"]["operations"]["items"]; },
       {{"$ref", "#/$defs/ExcelEditOperation"}}},
      {"edit defs", [] {
         // Collects only the definition names. The object iterates in sorted key order, so the
         // expected array is alphabetical and says nothing about the order of declaration.
         json names = json::array();
         for (const auto& [k, v] : schema::schema_of<ExcelEditRequest>()["$defs"].items()) names.push_back(k);
         return names;
       },
       json::array({"ExcelCellFormat", "ExcelEditOperation"})},
      {"operation required",
       [] { return schema::schema_of<ExcelEditRequest>()["$defs"]["ExcelEditOperation"]["required"]; },
       json::array({"op_type"})},
      {"operation value is hand-written",
       [] { return schema::schema_of<ExcelEditRequest>()["$defs"]["ExcelEditOperation"]["properties"]["value"]; },
       excel_cell_value_schema()},
      {"operation data is hand-written",
       [] { return schema::schema_of<ExcelEditRequest>()["$defs"]["ExcelEditOperation"]["properties"]["data"]; },
       excel_data_rows_schema()},
      {"operation format",
       [] { return schema::schema_of<ExcelEditRequest>()["$defs"]["ExcelEditOperation"]["properties"]["format"]; },
       {{"anyOf", json::array({{{"$ref", "#/$defs/ExcelCellFormat"}}, {{"const", nullptr}, {"nullable", true}}})},
        {"description", "Cell formatting options (for format_cell, format_range)"}}},
      {"operation row",
       [] { return schema::schema_of<ExcelEditRequest>()["$defs"]["ExcelEditOperation"]["properties"]["row"]["format"]; },
       "uint32"},
      {"cell format has no required",
       [] { return json(schema::schema_of<ExcelEditRequest>()["$defs"]["ExcelCellFormat"].contains("required")); },
       false},
      {"defs carry no title",
       [] { return json(schema::schema_of<ExcelEditRequest>()["$defs"]["ExcelCellFormat"].contains("title")); }, false},
      {"describe", [] { return schema::schema_of<DescribeDocumentRequest>(); },
       {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
        {"title", "DescribeDocumentRequest"},
        {"type", "object"},
        {"properties", {{"path", {{"type", "string"}, {"description", "Path to the document file"}}}}},
        {"required", json::array({"path"})}}},
      {"slides keep their empty required",
       [] { return schema::schema_of<PptxCreateRequest>()["properties"]["slides"]["items"]["required"]; },
       json::array()},
      {"docx content is required", [] { return schema::schema_of<DocxCreateRequest>()["required"]; },
       json::array({"path", "content"})},
      {"ocr max pages", [] { return schema::schema_of<PdfOcrRequest>()["properties"]["max_pages"]["nullable"]; },
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual(), c.expected) << c.what;
}

// Both calls must yield the same address, so the schema is stored once and handed out by
// reference. Returning it by value would not even compile here.
TEST(DocumentSchemas, IsBuiltOncePerRecordType) {
  EXPECT_EQ(&schema::schema_of<PdfOcrRequest>(), &schema::schema_of<PdfOcrRequest>());
}

}  // namespace
}  // namespace velmor::mcp_servers
