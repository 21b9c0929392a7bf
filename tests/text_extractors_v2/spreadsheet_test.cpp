/*
 * Checks that workbooks in several formats give the same Markdown, and that cell kinds, row caps,
 * repeat limits and format detection hold at their edges. Workbooks come from LibreOffice, from a
 * node script or from XML parts zipped here; each is written to a temporary folder and read
 * through Workbook, for sheets and ranges, or through extract_spreadsheet, for the finished
 * document. The LibreOffice and node tests share one expected text and are skipped when their tool
 * is missing; the others need no outside program.
 */
#include "text_extractors_v2/data_files.h"
#include "text_extractors_v2/spreadsheet.h"

#include "core/process.h"
#include "text_extractors_v2/node_reference.h"
#include "text_extractors_v2/zip_writer.h"

#include <gtest/gtest.h>

namespace tx = velmor::text_extractors_v2;
using velmor::testing::TempDir;
using velmor::testing::zip_bytes;

namespace {

// Everything after the marker line.
std::string body(const std::string& content) { return content.substr(content.find('\n') + 1); }

// Gives an empty string when n is 0 or less. The line must bring its own line break.
std::string repeat_lines(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

// The Markdown that the workbook of the fixtures gives, in every format: a
// data sheet, an empty sheet and a sheet of 600 rows.
std::string fixture_golden(const std::string& name, const std::string& data_rows) {
  // Only the file name and the rows of the first sheet vary. The third sheet has 600 rows: the
  // header, 500 printed rows and 600 - 1 - 500 = 99 that are only counted in the closing note.
  return "# " + name +
         "\n\n**Tipo:** Hoja de cálculo Excel | **Hojas:** 3\n\n---\n\n"
         "## Hoja 1: Datos\n\n## Contenido de la Hoja de Cálculo\n\n" +
         data_rows +
         "\n"
         "## Hoja 2: Vacía\n\n## Contenido de la Hoja de Cálculo\n\n*Hoja vacía*\n\n"
         "## Hoja 3: Mucho\n\n## Contenido de la Hoja de Cálculo\n\n| n |\n| --- |\n" +
         repeat_lines("| 7 |\n", 500) + "\n*... 99 filas adicionales omitidas ...*\n\n";
}

// The source that LibreOffice converts. The cells are picked for their edges: a pipe that would
// break a Markdown table, a cell of two paragraphs, a number with three decimals and a last row
// one cell short. The date carries style ce1 because xlsx and xls keep a date as a plain number
// that only its number format marks as a date. In the last sheet one row repeated 599 times
// follows the header, which makes 600.
const char* kFods = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
<office:automatic-styles>
<number:date-style style:name="N1"><number:year number:style="long"/><number:text>-</number:text><number:month number:style="long"/><number:text>-</number:text><number:day number:style="long"/></number:date-style>
<style:style style:name="ce1" style:family="table-cell" style:data-style-name="N1"/>
</office:automatic-styles>
<office:body><office:spreadsheet>
<table:table table:name="Datos">
<table:table-row><table:table-cell office:value-type="string"><text:p>Nombre</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>Valor</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>Fecha</text:p></table:table-cell></table:table-row>
<table:table-row><table:table-cell office:value-type="string"><text:p>a|b</text:p></table:table-cell><table:table-cell office:value-type="float" office:value="2"><text:p>2</text:p></table:table-cell><table:table-cell table:style-name="ce1" office:value-type="date" office:date-value="2024-03-15"><text:p>2024-03-15</text:p></table:table-cell></table:table-row>
<table:table-row><table:table-cell office:value-type="string"><text:p>línea</text:p><text:p>dos</text:p></table:table-cell><table:table-cell office:value-type="float" office:value="2.345"><text:p>2.345</text:p></table:table-cell></table:table-row>
</table:table>
<table:table table:name="Vacía"><table:table-row><table:table-cell/></table:table-row></table:table>
<table:table table:name="Mucho">
<table:table-row><table:table-cell office:value-type="string"><text:p>n</text:p></table:table-cell></table:table-row>
<table:table-row table:number-rows-repeated="599"><table:table-cell office:value-type="float" office:value="7"><text:p>7</text:p></table:table-cell></table:table-row>
</table:table>
</office:spreadsheet></office:body></office:document>
)";

// One source converted to three formats must give one text, so a difference between the readers
// shows up as a failure for that format's file.
TEST(Spreadsheet, WorkbooksWrittenByLibreOfficeGiveTheGolden) {
  if (!std::filesystem::exists("/usr/bin/soffice")) GTEST_SKIP() << "LibreOffice is not installed";
  TempDir dir;
  const auto fods = dir.write("book.fods", kFods);
  for (const char* format : {"xlsx", "xls", "ods"}) {
    velmor::core::ProcessOptions opts;
    opts.program = "/usr/bin/soffice";
    opts.args = {"-env:UserInstallation=file://" + (dir.path() / "profile").string(), "--headless", "--convert-to",
                 format, "--outdir", (dir.path() / "out").string(), fods.string()};
    opts.environment["HOME"] = dir.path().string();
    opts.timeout = std::chrono::milliseconds(100'000);
    const auto r = velmor::core::run_process(opts);
    // Two things can go wrong: the program does not run, or it ends with a failure. Either one
    // stops the test, since the loop below reads the converted files.
    ASSERT_TRUE(r.ok() && r->success()) << format << ": " << (r.ok() ? r->stderr_text : r.error().message());
  }
  // The pipe is escaped, the two paragraphs are joined by a space, 2.345 is shown with two
  // decimals as 2.35, and the short last row is filled up to the width of the header.
  const std::string rows =
      "| Nombre | Valor | Fecha |\n| --- | --- | --- |\n| a\\|b | 2 | 2024-03-15 |\n| línea dos | 2.35 |  |\n";
  for (const char* name : {"book.xlsx", "book.xls", "book.ods"}) {
    SCOPED_TRACE(name);
    const auto doc = tx::extract_spreadsheet(dir.path() / "out" / name, 0);
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    // The first line of the content is left out of the comparison, since the expected text begins
    // at the title.
    EXPECT_EQ(body(doc->content), fixture_golden(name, rows));
    EXPECT_EQ(doc->method, "spreadsheet-excel-v2");
    EXPECT_EQ(doc->metadata.document_type, "Excel Spreadsheet");
    EXPECT_EQ(doc->metadata.page_count, 3u);
    EXPECT_FALSE(doc->metadata.title);
    ASSERT_EQ(doc->pages.size(), 3u);
    // A page holds the bare table, without the sheet heading. For the empty sheet it is an empty
    // string, while the content says "*Hoja vacía*".
    EXPECT_EQ(doc->pages[0].text, rows);
    EXPECT_EQ(doc->pages[1].text, "");
    EXPECT_EQ(doc->pages[1].length, 0u);
    EXPECT_EQ(doc->pages[2].page_number, 3u);
    EXPECT_EQ(doc->pages[2].length, doc->pages[2].text.size());
  }
}

// Covers xlsb with a first sheet of its own: besides text and decimals it has a negative and a
// large integer, both booleans, and a date with and without a time of day. The other two sheets
// must match those of the LibreOffice workbook.
TEST(Spreadsheet, XlsbWrittenByTheSpreadsheetPackage) {
  if (!velmor::testing::node_package_available("xlsx")) GTEST_SKIP() << "node or the xlsx package is missing";
  TempDir dir;
  const auto path = dir.path() / "book.xlsb";
  // Without the file there is nothing to open, so a script that fails ends the test here.
  ASSERT_TRUE(velmor::testing::run_node_script("make_xlsb.cjs", {path.string()}));
  const auto wb = tx::Workbook::open(path);
  ASSERT_TRUE(wb.ok()) << wb.error().message();
  // Names must come in workbook order and keep their accents; the empty sheet is listed as well.
  EXPECT_EQ(wb->sheet_names(), (std::vector<std::string>{"Datos", "Vacía", "Mucho"}));
  const auto doc = tx::extract_spreadsheet(path, 0);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(body(doc->content),
            fixture_golden("book.xlsb", "| Nombre | Valor | Entero | Activo | Fecha |\n| --- | --- | --- | --- | --- |\n"
                                        "| a\\|b | 2 | -7 | true | 2024-03-15 |\n"
                                        "| línea dos | 2.35 | 123456 | false | 2024-03-15 18:00:00 |\n"));
}

// A small xlsx package written part by part.
std::string xlsx_package(const std::vector<std::pair<std::string, std::string>>& sheets, const std::string& shared,
                         const std::string& styles) {
  // Each sheet is a pair of name and row XML. Sheet 1 is tied together by rId1: the workbook names
  // the id, the relationships map it to worksheets/sheet1.xml, and the part is stored under xl/.
  // The strings go in unescaped, so callers must pass valid XML, with no single quote in a sheet
  // name.
  std::string wb = "<workbook xmlns:r='http://schemas.openxmlformats.org/officeDocument/2006/relationships'><sheets>";
  std::string rels = "<Relationships>";
  velmor::testing::ZipParts parts;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    wb += "<sheet name='" + sheets[i].first + "' sheetId='" + n + "' r:id='rId" + n + "'/>";
    rels += "<Relationship Id='rId" + n + "' Target='worksheets/sheet" + n + ".xml'/>";
    parts.push_back({"xl/worksheets/sheet" + n + ".xml", "<worksheet><sheetData>" + sheets[i].second + "</sheetData></worksheet>"});
  }
  wb += "</sheets></workbook>";
  // One target is relative to xl/ and the other starts at the package root, so both ways of
  // writing a target are resolved whenever a test needs strings and styles.
  rels += "<Relationship Id='rS' Target='sharedStrings.xml'/><Relationship Id='rT' Target='/xl/styles.xml'/></Relationships>";
  parts.push_back({"xl/workbook.xml", wb});
  parts.push_back({"xl/_rels/workbook.xml.rels", rels});
  parts.push_back({"xl/sharedStrings.xml", "<sst>" + shared + "</sst>"});
  parts.push_back({"xl/styles.xml", "<styleSheet>" + styles + "</styleSheet>"});
  return zip_bytes(parts);
}

TEST(Spreadsheet, XlsxCellKindsAndTheUsedRange) {
  TempDir dir;
  // String 1 is split into runs and must read "rich " with its trailing space; the phonetic text
  // in rPh is a reading aid and no part of the value.
  const std::string shared =
      "<si><t>plain</t></si>"
      "<si><r><t>ri</t></r><r><t xml:space='preserve'>ch </t></r><rPh><t>PHONETIC</t></rPh></si>";
  // A cell's s attribute counts from 0 in cellXfs: 1 is a date, 2 a date with time, 3 elapsed
  // hours, 4 a number, 5 a time. The entry in cellStyleXfs must not be counted, or each index
  // would be off by one. In format 166 the d is quoted text, so 2.5 must stay a number and not
  // become a date.
  const std::string styles =
      "<numFmts><numFmt numFmtId='164' formatCode='dd/mm/yyyy'/><numFmt numFmtId='165' formatCode='[h]:mm:ss'/>"
      "<numFmt numFmtId='166' formatCode='&quot;d&quot;0.00'/></numFmts>"
      "<cellStyleXfs><xf numFmtId='14'/></cellStyleXfs>"
      "<cellXfs><xf numFmtId='0'/><xf numFmtId='164'/><xf numFmtId='22'/><xf numFmtId='165'/><xf numFmtId='166'/>"
      "<xf numFmtId='21'/></cellXfs>";
  // The range starts at B2; C3 is written without its reference.
  const std::string sheet =
      "<row r='2'><c r='B2' t='s'><v>0</v></c><c r='C2' t='s'><v>1</v></c><c r='D2' t='inlineStr'><is><t>in|line</t></is></c></row>"
      "<row r='3'><c r='B3' s='1'><v>45366</v></c><c>  <v>3</v></c><c r='E3' t='b'><v>1</v></c></row>"
      "<row r='4'><c r='B4' s='2'><v>45366.5</v></c><c r='C4' s='3'><v>1.1041666666666667</v></c>"
      "<c r='D4' s='4'><v>2.5</v></c><c r='E4' t='e'><v>#DIV/0!</v></c></row>"
      "<row r='5'><c r='B5' s='5'><v>0.75</v></c><c r='C5' t='str'><f>A1</f><v>fórmula</v></c><c r='D5'/><c r='E5' t='s'><v>99</v></c></row>";
  const auto path = dir.write("kinds.xlsx", xlsx_package({{"Uno", sheet}}, shared, styles));
  const auto wb = tx::Workbook::open(path);
  ASSERT_TRUE(wb.ok()) << wb.error().message();
  // The range is the box around the used cells, B2 to E5, not one that starts at A1: rows 2 to 5
  // and columns B to E give 4 by 4.
  const auto range = wb->sheet_range(0);
  ASSERT_TRUE(range.ok()) << range.error().message();
  EXPECT_EQ(range->height(), 4u);
  EXPECT_EQ(range->width(), 4u);
  const auto doc = tx::extract_spreadsheet(path, 0);
  ASSERT_TRUE(doc.ok());
  // The cell without a reference follows B3 and so lands in C3, which leaves D3 blank. Serial
  // 45366.5 is noon of its day; 1.1041666666666667 days are 26.5 hours, shown as 26:30:00 without
  // wrapping at 24; 0.75 is 18:00:00. A formula cell gives its stored result. D5 has no value and
  // E5 asks for string 99 of a list of two: both come out blank.
  EXPECT_EQ(doc->pages.at(0).text,
            "| plain | rich  | in\\|line |  |\n"
            "| --- | --- | --- | --- |\n"
            "| 2024-03-15 | 3 |  | true |\n"
            "| 2024-03-15 12:00:00 | 26:30:00 | 2.50 | #ERROR:DIV/0 |\n"
            "| 18:00:00 | fórmula |  |  |\n");
}

TEST(Spreadsheet, RowCapAndEmptyWorkbooks) {
  TempDir dir;
  // Each row holds its own number in column A, so the last number printed tells how far the output
  // went.
  auto rows = [](int n) {
    std::string out;
    for (int r = 1; r <= n; ++r) out += "<row r='" + std::to_string(r) + "'><c r='A" + std::to_string(r) + "'><v>" + std::to_string(r) + "</v></c></row>";
    return out;
  };
  // 501 rows: the first row and 500 more, no note.
  const auto exact = tx::extract_spreadsheet(dir.write("exact.xlsx", xlsx_package({{"S", rows(501)}}, "", "")), 0);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->content.find("filas adicionales"), std::string::npos);
  // Row 501 directly followed by a blank line shows that the last row was printed and that the
  // table ends there.
  EXPECT_NE(exact->content.find("| 501 |\n\n"), std::string::npos);

  // A sheet without rows and one whose only row has no cells both count as empty. When that holds
  // for the whole workbook, the extraction still succeeds and the message stands in the content.
  const auto empty = tx::extract_spreadsheet(dir.write("empty.xlsx", xlsx_package({{"A", ""}, {"B", "<row r='1'/>"}}, "", "")), 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->method, "spreadsheet-empty");
  EXPECT_TRUE(empty->content.ends_with("**Error:** No meaningful content extracted from spreadsheet\n"));
}

TEST(Spreadsheet, OdsRepeatsExpandOnlyUpToFilledCellsAndWithinTheLimits) {
  TempDir dir;
  // Wraps one table in the smallest package these cases need. The namespace prefixes are bound to
  // "o", "t" and "x" instead of the standard URIs, so the reader has to accept them by prefix.
  auto ods = [](const std::string& table) {
    return zip_bytes({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                      {"content.xml",
                       "<office:document-content xmlns:office='o' xmlns:table='t' xmlns:text='x'><office:body><office:spreadsheet>"
                       "<table:table table:name='H'>" + table + "</table:table></office:spreadsheet></office:body></office:document-content>"}});
  };
  // Trailing empty repeats (as office suites write them) add nothing.
  const auto fine = tx::Workbook::open(dir.write("fine.ods", ods(
      "<table:table-row><table:table-cell table:number-columns-repeated='2' office:value-type='float' office:value='1'/>"
      "<table:table-cell table:number-columns-repeated='16000'/></table:table-row>"
      "<table:table-row table:number-rows-repeated='1048000'><table:table-cell table:number-columns-repeated='1024'/></table:table-row>")));
  // Expanding the empty repeats would make more than a billion cells, as the last row alone stands
  // for 1048000 x 1024. Only the two filled cells may count.
  ASSERT_TRUE(fine.ok()) << fine.error().message();
  const auto range = fine->sheet_range(0);
  ASSERT_TRUE(range.ok());
  EXPECT_EQ(range->height(), 1u);
  EXPECT_EQ(range->width(), 2u);

  // These repeats carry a value, so they cannot be dropped as empty. The third case has fewer rows
  // and fewer columns than the two refused before it; its product, 16 billion cells, is what goes
  // too far.
  const std::pair<const char*, std::string> bombs[] = {
      {"columns past the limit", "<table:table-row><table:table-cell table:number-columns-repeated='20000' office:value-type='float' office:value='1'/></table:table-row>"},
      {"rows past the limit", "<table:table-row table:number-rows-repeated='2000000'><table:table-cell office:value-type='float' office:value='1'/></table:table-row>"},
      {"cells past the limit", "<table:table-row table:number-rows-repeated='1000000'><table:table-cell table:number-columns-repeated='16000' office:value-type='float' office:value='1'/></table:table-row>"},
  };
  for (const auto& [name, table] : bombs) {
    const auto doc = tx::extract_spreadsheet(dir.write(std::string(name) + ".ods", ods(table)), 0);
    ASSERT_FALSE(doc.ok()) << name;
    // The prefix shows that the file was refused while it was being opened, before any Markdown
    // was made.
    EXPECT_TRUE(doc.error().message().starts_with("Failed to open workbook: ")) << doc.error().message();
  }
}

TEST(Spreadsheet, FormatByExtension) {
  TempDir dir;
  // The same bytes are written under each name, so only the extension can make a difference.
  const auto xlsx = xlsx_package({{"S", "<row r='1'><c r='A1'><v>1</v></c></row>"}}, "", "");
  // Exact extension for the preview reader; the extractor also takes upper case and tries every format.
  const auto upper = dir.write("BOOK.XLSX", xlsx);
  const auto unknown = dir.write("book.data", xlsx);
  const auto wrong = tx::Workbook::open(upper);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "Cannot detect file format");
  EXPECT_TRUE(tx::Workbook::open_any(upper).ok());
  // The extension says nothing here, so the format has to be found from the contents.
  const auto guessed = tx::Workbook::open_any(unknown);
  ASSERT_TRUE(guessed.ok());
  EXPECT_EQ(guessed->format(), tx::WorkbookFormat::Xlsx);
  for (const char* ext : {"xlsm", "xlam"}) EXPECT_TRUE(tx::Workbook::open(dir.write(std::string("b.") + ext, xlsx)).ok()) << ext;
}

// The date system counts 1 as 1 January 1900 and gives 60 to 29 February 1900, a day that did not
// exist; that is why 59 and 61 are neighbouring days. The fraction is the part of the day: .25 is
// six in the morning.
TEST(SerialDates, TextForms) {
  using K = tx::SerialKind;
  EXPECT_EQ(tx::serial_date_text(45366, K::Date), "2024-03-15");
  EXPECT_EQ(tx::serial_date_text(45366.25, K::DateTime), "2024-03-15 06:00:00");
  EXPECT_EQ(tx::serial_date_text(1, K::Date), "1900-01-01");
  EXPECT_EQ(tx::serial_date_text(59, K::Date), "1900-02-28");
  EXPECT_EQ(tx::serial_date_text(61, K::Date), "1900-03-01");
  // With the last argument set, days are counted from 1904 and 0 is the first day.
  EXPECT_EQ(tx::serial_date_text(0, K::Date, true), "1904-01-01");
  EXPECT_EQ(tx::serial_date_text(0.5, K::Time), "12:00:00");
  // A duration keeps whole days as hours: 1.5 days are 36 hours, where a time of day would show
  // 12.
  EXPECT_EQ(tx::serial_date_text(1.5, K::Duration), "36:00:00");
}

}  // namespace
