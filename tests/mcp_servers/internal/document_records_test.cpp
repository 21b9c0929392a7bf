/*
 * Feeds JSON literals through `core::json::from_value` into the document tools' request records
 * and checks which ones read, what error text the others give and what the fields then hold. The
 * first test is a table whose rows go through `read_error`, which turns a result into plain text.
 * The last test goes the other way, writing a record back with `to_value` and comparing the exact
 * output. No script runs here, so these tests pin just the argument format.
 */
#include "mcp_servers/internal/document_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velmor::mcp_servers {
namespace {

using nlohmann::json;

// An empty string stands for a successful read, so one string comparison covers both outcomes in
// the table below.
template <class R>
std::string read_error(const json& value) {
  auto r = core::json::from_value<R>(value);
  return r.ok() ? std::string() : r.error().message();
}

TEST(DocumentRecords, ReaderAcceptsExactlyTheDeclaredKinds) {
  // The read is wrapped in a function because the record type is a template argument: each row
  // fixes its own type at compile time, yet the loop can treat the rows alike.
  struct Case {
    std::string what;
    std::function<std::string()> read;  // the error text, empty when it read
    std::string error_has;               // empty: must read
  };
  const std::vector<Case> cases = {
      {"count 5", [] { return read_error<PdfOcrRequest>({{"path", "/a.pdf"}, {"max_pages", 5}}); }, ""},
      {"count 5.0", [] { return read_error<PdfOcrRequest>({{"path", "/a.pdf"}, {"max_pages", 5.0}}); },
       "invalid type"},
      {"count as text", [] { return read_error<PdfOcrRequest>({{"path", "/a.pdf"}, {"max_pages", "5"}}); },
       "invalid type"},
      {"count null", [] { return read_error<PdfOcrRequest>({{"path", "/a.pdf"}, {"max_pages", nullptr}}); }, ""},
      {"negative count",
       [] { return read_error<DocxTableReadRequest>({{"path", "/a.docx"}, {"table_index", -1}}); },
       "invalid value"},
      {"required count absent", [] { return read_error<DocxTableReadRequest>({{"path", "/a.docx"}}); },
       "missing field `table_index`"},
      {"optional list null", [] { return read_error<PdfRotateRequest>({{"path", "/a.pdf"}, {"pages", nullptr}}); },
       ""},
      {"required list null",
       [] { return read_error<PdfDeletePagesRequest>({{"path", "/a.pdf"}, {"pages", nullptr}}); }, "invalid type"},
      {"negative angle", [] { return read_error<PdfRotateRequest>({{"path", "/a.pdf"}, {"angle", -90}}); }, ""},
      {"angle error before path's",
       [] { return read_error<PdfRotateRequest>({{"path", 7}, {"angle", "ninety"}}); }, "string \"ninety\""},
      {"capital Path is unknown", [] { return read_error<DescribeDocumentRequest>({{"Path", "/a.pdf"}}); },
       "missing field `path`"},
      {"not an object", [] { return read_error<DescribeDocumentRequest>("x"); },
       "expected struct DescribeDocumentRequest"},
      {"array of all fields", [] { return read_error<PdfOcrRequest>(json::array({"/a.pdf", 3, 1})); }, ""},
      {"short array", [] { return read_error<PdfOcrRequest>(json::array({"/a.pdf", 3})); },
       "invalid length 2, expected struct PdfOcrRequest with 3 elements"},
      {"operation with only op_type",
       [] { return read_error<ExcelEditRequest>({{"path", "/a.xlsx"}, {"operations", {{{"op_type", "add_sheet"}}}}}); },
       ""},
      {"operation without op_type",
       [] { return read_error<ExcelEditRequest>({{"path", "/a.xlsx"}, {"operations", {{{"cell", "A1"}}}}}); },
       "missing field `op_type`"},
      {"row count above u32",
       [] {
         // 4294967296 is 2^32, one more than an unsigned 32-bit integer can hold, so the read has
         // to refuse it and not wrap it to 0.
         return read_error<ExcelEditOperation>({{"op_type", "insert_rows"}, {"row", 4294967296ULL}});
       },
       "invalid value"},
      {"unknown keys nested",
       [] {
         return read_error<ExcelCreateRequest>(
             {{"path", "/a.xlsx"}, {"extra", 1}, {"sheets", {{{"name", "S"}, {"colour", "red"}}}}});
       },
       ""},
  };
  for (const auto& c : cases) {
    const std::string error = c.read();
    // The empty case needs its own branch: searching for an empty string succeeds at position 0,
    // so the substring check would pass on whatever error came back.
    if (c.error_has.empty())
      EXPECT_EQ(error, "") << c.what;
    else
      EXPECT_NE(error.find(c.error_has), std::string::npos) << c.what << ": " << error;
  }
}

TEST(DocumentRecords, ValuesKeepTheirKindAndNullMeansNotGiven) {
  auto op = core::json::from_value<ExcelEditOperation>({{"op_type", "write_cell"}, {"value", 12}});
  ASSERT_TRUE(op.ok());
  ASSERT_TRUE(op->value.has_value());
  // The value must stay an integer: 12 may not turn into 12.0 or "12" on the way through the
  // record.
  EXPECT_TRUE(op->value->is_number_integer());
  op = core::json::from_value<ExcelEditOperation>({{"op_type", "write_cell"}, {"value", true}});
  ASSERT_TRUE(op.ok());
  EXPECT_TRUE(op->value->is_boolean());
  op = core::json::from_value<ExcelEditOperation>({{"op_type", "write_cell"}, {"value", nullptr}});
  ASSERT_TRUE(op.ok());
  // A JSON null leaves the optional empty; it does not become a held null value.
  EXPECT_FALSE(op->value.has_value());

  // An array fills the fields by position, so 3 lands in `max_pages` and 1 in `start_page`.
  auto ocr = core::json::from_value<PdfOcrRequest>(json::array({"/a.pdf", 3, 1}));
  ASSERT_TRUE(ocr.ok());
  EXPECT_EQ(ocr->max_pages, 3u);
  EXPECT_EQ(ocr->start_page, 1u);
}

TEST(DocumentRecords, ScriptRequestHasEveryFieldInDeclaredOrderWithNullForNotGiven) {
  auto request = core::json::from_value<PdfMergeRequest>({{"path", "/a.pdf"}, {"merge_file", "/b.pdf"}, {"x", 1}});
  ASSERT_TRUE(request.ok());
  // `nlohmann::json` would sort the keys and put "merge_file" first. The expected text has "path"
  // first, so the written value must keep declaration order. The unknown "x" is gone.
  EXPECT_EQ(core::json::to_value(*request).dump(),
            R"({"path":"/a.pdf","merge_file":"/b.pdf","position":null,"output_path":null})");

  auto edit = core::json::from_value<ExcelEditRequest>(
      {{"path", "/a.xlsx"}, {"operations", {{{"op_type", "format_cell"}, {"format", {{"bold", true}}}}}}});
  ASSERT_TRUE(edit.ok());
  const auto written = core::json::to_value(*edit);
  const auto& format = written["operations"][0]["format"];
  EXPECT_EQ(format.dump(), R"({"bold":true,"italic":null,"color":null,"bg_color":null,"font_size":null})");
  // Just two members were given, yet all 17 are written, the others as null.
  EXPECT_EQ(written["operations"][0].size(), 17u);
  // Sorted keys would put "format" ahead of "op_type", so this check fails if the order is lost in
  // nested records.
  EXPECT_EQ(written["operations"][0].begin().key(), "op_type");
}

}  // namespace
}  // namespace velmor::mcp_servers
