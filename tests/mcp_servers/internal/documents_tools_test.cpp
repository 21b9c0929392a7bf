// The document tools through the router on Debian's python3 and our shipped
// handler scripts: files made by the create tools and by LibreOffice are
// read back, edited and checked with LibreOffice and poppler.
#include "core/process.h"
#include "mcp_servers/catalog/catalog.h"
#include "mcp_servers/internal/tool_error.h"
#include "python_runtime/app_runtime.h"
#include "python_runtime/slot.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include "support/temp_home.h"
#include "text_extractors_v2/office_fixtures.h"
#include "text_extractors_v2/pdf_fixtures.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velmor::mcp_servers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Binary mode keeps the bytes exact for comparison. A file that can't be opened gives an empty
// string, not an error.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The standard output of a poppler or LibreOffice tool.
std::string tool_output(const std::string& program, const std::vector<std::string>& args) {
  core::ProcessOptions options;
  options.program = program;
  options.args = args;
  options.timeout = std::chrono::minutes(3);
  auto ran = core::run_process(options);
  // EXPECT is used because gtest's ASSERT macros return without a value and so can't stand in a
  // function that returns a string. After a failure the caller still gets whatever output there
  // is, or an empty string when the process could not be run.
  EXPECT_TRUE(ran.ok() && ran->success()) << program << (ran.ok() ? ran->stderr_text : ran.error().message());
  return ran.ok() ? ran->stdout_text : "";
}

// The final "-" sends the text to standard output, where `tool_output` picks it up; without it
// pdftotext would write a file beside the PDF.
std::string pdf_text(const fs::path& pdf) { return tool_output("pdftotext", {"-layout", pdf.string(), "-"}); }

// Gives each test its own router and document folder, since gtest builds a new fixture object per
// test. Tests go through `call` when the tool should succeed, and use `router_` directly when the
// raw answer or an error is what they check.
class DocumentTools : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.home() / "docs";
    fs::create_directories(dir_);
    // The tools reach Python through this shared slot. It is filled before the catalog is built,
    // so the runtime is in place from the first call.
    auto slot = std::make_shared<python_runtime::PythonRuntimeSlot>();
    slot->put(std::make_shared<const python_runtime::PythonRuntime>(
        python_runtime::PythonRuntime{"/usr/bin/python3", python_runtime::source_scripts_dir()}));
    CatalogServices services;
    services.python = slot;
    services.data_dir = home_.data_dir();
    router_ = build_internal_tool_catalog(services, EnabledFeatures{});
  }

  // The tool's answer parsed; a failure to parse fails the test.
  json call(const std::string& tool, const json& arguments) {
    const std::string answer = router_->call_tool(tool, arguments, core::CancellationToken{});
    // With exceptions turned off, a bad answer comes back as a discarded value, which the next
    // line reports together with the tool's name and raw text.
    auto parsed = json::parse(answer, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << tool << ": " << answer;
    // An answer with an "error" member counts as a failure, so this helper can't be used for calls
    // that are meant to be refused.
    EXPECT_FALSE(parsed.contains("error")) << tool << ": " << answer;
    return parsed;
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Arguments written as JSON text; "@/" stands for the test's folder.
  json args(std::string text) const {
    // Just the "@" is replaced and the slash stays, so "@/plan.pptx" becomes the folder followed
    // by "/plan.pptx". The loop ends when no "@/" is left, which needs a folder path without that
    // pair. The path goes into the JSON unescaped, so it must hold no quotes or backslashes
    // either.
    for (std::size_t at; (at = text.find("@/")) != std::string::npos;) text.replace(at, 1, dir_.string());
    return json::parse(text);
  }

  // A PDF of our own made by LibreOffice from `document`.
  fs::path to_pdf(const fs::path& document) {
    const fs::path out = home_.root() / "pdf";
    // A LibreOffice profile under the test's own root keeps the conversion apart from the user's
    // settings and from the profile lock of an instance that is already running.
    tool_output("soffice", {"-env:UserInstallation=file://" + (home_.root() / "lo-profile").string(), "--headless",
                            "--norestore", "--convert-to", "pdf", "--outdir", out.string(), document.string()});
    // soffice names its output after the source file, so "informe.docx" gives "informe.pdf" in the
    // output folder.
    return out / fs::path(document).replace_extension(".pdf").filename();
  }

  velmor::testing::TempHome home_;
  fs::path dir_;
  std::shared_ptr<Router> router_;
};

TEST_F(DocumentTools, WorkbooksAreCreatedReadEditedAndSearched) {
  const std::string book = path("ventas.xlsx");
  // The raw string needs the "j" delimiter because the formula ends in `)"`, which would close a
  // plain `R"(` literal in the middle of the JSON.
  call("excel_create", args(R"j({"path": "@/ventas.xlsx", "sheets": [{"name": "Ventas",
      "headers": ["Región", "Total"], "data": [["Norte", 120], ["Sur", 80], ["Suma", "=SUM(B2:B3)"]],
      "bold_header": true}]})j"));
  json read = call("excel_read", {{"path", book}});
  EXPECT_EQ(read["sheets"][0]["name"], "Ventas");
  // The headers come back as row 0 of the data, so "Norte" is at index 1 and the "Suma" row at
  // index 3.
  EXPECT_EQ(read["data"][1], json::parse(R"(["Norte", 120])"));
  // The formula is read back as its text, not as the computed 200.
  EXPECT_EQ(read["data"][3][1], "=SUM(B2:B3)");

  // B3 is the total of "Sur", as row 1 holds the headers and "Norte" is in row 2. The rename comes
  // last, so the sheet still has its old name while the first two operations run.
  call("excel_edit", args(R"({"path": "@/ventas.xlsx", "operations": [
      {"op_type": "write_cell", "cell": "B3", "value": 95},
      {"op_type": "add_sheet", "name": "Notas", "headers": ["Texto"]},
      {"op_type": "rename_sheet", "sheet": "Ventas", "name": "Resumen"}]})"));
  read = call("excel_read", {{"path", book}, {"sheet", "Resumen"}, {"range", "A3:B3"}});
  EXPECT_EQ(read["data"], json::parse(R"([["Sur", 95]])"));
  // The sheet list covers the whole workbook even when one sheet and one range are asked for: the
  // renamed sheet and "Notas".
  EXPECT_EQ(read["sheets"].size(), 2u);

  // The lower-case query has to find the label "Norte", and the answer gives the value of the cell
  // beside it.
  const json found = call("excel_find", {{"path", book}, {"query", "norte"}, {"mode", "label"}});
  ASSERT_EQ(found["results"].size(), 1u) << found.dump();
  EXPECT_EQ(found["results"][0]["adjacent_value"], 120);

  // This workbook comes from LibreOffice, so the reader is also tried on a file that the create
  // tool did not make. `last_rows` of 1 must return the last row alone, with 2 as a number.
  const fs::path calc = velmor::testing::office_fixture("doc_tools_book.csv", "Nombre,Valor\nAlfa,1\nBeta,2\n", "xlsx");
  read = call("excel_read", {{"path", calc.string()}, {"last_rows", 1}});
  EXPECT_EQ(read["data"], json::parse(R"([["Beta", 2]])"));
}

TEST_F(DocumentTools, WordDocumentsAreCreatedReadEditedAndOpenInLibreOffice) {
  const std::string doc = path("informe.docx");
  call("docx_create", args(R"({"path": "@/informe.docx", "content": [
      {"type": "heading", "text": "Informe trimestral", "level": 1},
      {"type": "paragraph", "text": "Las ventas crecieron.", "bold": true},
      {"type": "table", "headers": ["Mes", "Total"], "rows": [["Enero", "10"], ["Febrero", "12"]]},
      {"type": "list", "items": ["uno", "dos"]}]})"));
  json read = call("docx_read", {{"path", doc}});
  EXPECT_EQ(read["content"][0]["type"], "heading");
  EXPECT_EQ(read["content"][0]["text"], "Informe trimestral");
  // Table rows count from the header row at 0, so index 2 is the second data row.
  EXPECT_EQ(read["content"][2]["rows"][2], json::parse(R"(["Febrero", "12"])"));

  // Row and column are zero-based with the header as row 0, so row 1, column 1 is Enero's total
  // and changes from "10" to "11".
  call("docx_edit", args(R"({"path": "@/informe.docx", "operations": [
      {"op_type": "replace_text", "find": "crecieron", "replace": "se duplicaron"},
      {"op_type": "edit_table_cell", "table_index": 0, "row": 1, "col": 1, "text": "11"},
      {"op_type": "append_paragraph", "text": "Fin del informe."}]})"));
  // An offset of 1 skips the header row, which leaves the two data rows with the edited cell
  // first.
  const json table = call("docx_table_read", {{"path", doc}, {"table_index", 0}, {"row_offset", 1}});
  EXPECT_EQ(table["rows"], json::parse(R"([["Enero", "11"], ["Febrero", "12"]])"));

  // The text is taken from LibreOffice's rendering, which shows that another program can open the
  // edited file and not just our own reader.
  const std::string text = pdf_text(to_pdf(doc));
  for (const char* expected : {"Informe trimestral", "Las ventas se duplicaron.", "Febrero", "Fin del informe."})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;

  const fs::path writer = velmor::testing::office_fixture("doc_tools_report.html", velmor::testing::kReportHtml, "docx");
  read = call("docx_read", {{"path", writer.string()}, {"offset", 0}, {"limit", 3}});
  EXPECT_EQ(read["content"][0]["text"], "Introducción");
  EXPECT_EQ(read["content"].size(), 3u);
  // The fallback is false, so an answer that leaves out "truncated" fails here. Three blocks were
  // asked for and the report has more.
  EXPECT_TRUE(read.value("truncated", false));
}

TEST_F(DocumentTools, PresentationsAreCreatedReadEditedAndOpenInLibreOffice) {
  const std::string deck = path("plan.pptx");
  call("pptx_create", args(R"({"path": "@/plan.pptx", "title": "Plan", "slides": [
      {"title": "Objetivos", "content": [{"type": "bullets", "items": ["Crecer", "Contratar"]}],
       "notes": "Hablar despacio"},
      {"title": "Cifras", "content": [{"type": "table", "headers": ["Año", "Ventas"], "rows": [["2025", "7"]]}]}]})"));
  // Slide numbers start at 1, so the notes go to "Cifras", which is index 1 in the read below.
  call("pptx_edit", args(R"({"path": "@/plan.pptx", "operations": [
      {"op_type": "replace_text", "find": "Contratar", "replace": "Formar"},
      {"op_type": "set_notes", "slide_number": 2, "text": "Revisar cifras"},
      {"op_type": "append_slide", "title": "Cierre", "text": "Gracias"}]})"));
  const json read = call("pptx_read", {{"path", deck}});
  ASSERT_EQ(read["slides"].size(), 3u) << read.dump();
  // The bullets of one text box come back as a single string joined by newlines, and the slide's
  // title is not repeated among them.
  EXPECT_EQ(read["slides"][0]["text"], json::parse(R"(["Crecer\nFormar"])"));
  EXPECT_EQ(read["slides"][0]["notes"], "Hablar despacio");
  // The first index picks the table and the second its row; row 0 holds the headers.
  EXPECT_EQ(read["slides"][1]["tables"][0][1], json::parse(R"(["2025", "7"])"));
  EXPECT_EQ(read["slides"][1]["notes"], "Revisar cifras");
  EXPECT_EQ(read["slides"][2]["title"], "Cierre");

  const std::string text = pdf_text(to_pdf(deck));
  for (const char* expected : {"Objetivos", "Formar", "Cifras", "2025", "Cierre", "Gracias"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;

  const fs::path impress = velmor::testing::office_fixture("doc_tools_deck.fodp", velmor::testing::kDeckFodp, "pptx");
  const json first = call("pptx_read", {{"path", impress.string()}, {"slide_number", 1}});
  // The whole slide is searched as JSON text, so the check doesn't depend on which member holds
  // the phrase. By default `dump` leaves "ñ" as UTF-8, so the literal matches.
  EXPECT_NE(first["slides"][0].dump().find("Objetivos del año"), std::string::npos) << first.dump();
  EXPECT_EQ(first["slides"][0]["notes"], "Recordar las cifras");
}

TEST_F(DocumentTools, PdfPageOperationsAreCheckedWithPoppler) {
  const fs::path a = dir_ / "a.pdf";
  const fs::path b = dir_ / "b.pdf";
  velmor::testing::write_pdf(a, velmor::testing::text_pages({"pagina uno", "pagina dos", "pagina tres"}));
  velmor::testing::write_pdf(b, velmor::testing::text_pages({"anexo"}));

  // An open range runs to the last page: "2-" on three pages gives pages 2 and 3, while
  // `page_count` still tells the size of the whole file.
  const json read = call("pdf_read", {{"path", a.string()}, {"pages", "2-"}});
  EXPECT_EQ(read["page_count"], 3);
  ASSERT_EQ(read["pages"].size(), 2u);
  EXPECT_NE(read["pages"][0]["text"].get<std::string>().find("pagina dos"), std::string::npos);

  // Each case: the tool's arguments and the text of the output's pages in order.
  struct Case {
    std::string tool;
    json arguments;
    std::vector<std::string> pages;
  };
  // The cases share one output path, so each call has to replace the file that the one before it
  // left. `a.pdf` stays the source throughout, which is why the rotation that changes it comes
  // after the loop.
  const std::string out = (dir_ / "out.pdf").string();
  // Page numbers start at 1 and the order given is the order written: extracting 3 and 1 puts
  // "pagina tres" first.
  const std::vector<Case> cases = {
      {"pdf_merge", {{"path", a.string()}, {"merge_file", b.string()}, {"position", "start"}, {"output_path", out}},
       {"anexo", "pagina uno", "pagina dos", "pagina tres"}},
      {"pdf_extract_pages", {{"path", a.string()}, {"pages", json::array({3, 1})}, {"output_path", out}},
       {"pagina tres", "pagina uno"}},
      {"pdf_delete_pages", {{"path", a.string()}, {"pages", json::array({2})}, {"output_path", out}},
       {"pagina uno", "pagina tres"}},
      {"pdf_reorder", {{"path", a.string()}, {"page_order", json::array({2, 3, 1})}, {"output_path", out}},
       {"pagina dos", "pagina tres", "pagina uno"}},
  };
  for (const auto& c : cases) {
    call(c.tool, c.arguments);
    const std::string info = tool_output("pdfinfo", {out});
    // The spaces match pdfinfo's padded columns, so they must stay exactly as they are.
    EXPECT_NE(info.find("Pages:           " + std::to_string(c.pages.size())), std::string::npos) << c.tool << info;
    for (std::size_t i = 0; i < c.pages.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      // Equal first and last page numbers limit pdftotext to one page. This checks the order of
      // the pages, which a search through the whole text would miss.
      const std::string page = tool_output("pdftotext", {"-f", n, "-l", n, out, "-"});
      EXPECT_NE(page.find(c.pages[i]), std::string::npos) << c.tool << " page " << n << ": " << page;
    }
  }

  // Without an `output_path` the rotation is written back to `a.pdf`, so pdfinfo inspects the
  // source file. Page 1 must stay at 0, as only page 2 was listed.
  call("pdf_rotate", {{"path", a.string()}, {"pages", json::array({2})}, {"angle", 180}});
  // The page range makes pdfinfo print a line for each page; without it there would be no per-page
  // "rot" lines to look for.
  const std::string info = tool_output("pdfinfo", {"-f", "1", "-l", "3", a.string()});
  EXPECT_NE(info.find("Page    1 rot:   0"), std::string::npos) << info;
  EXPECT_NE(info.find("Page    2 rot:   180"), std::string::npos) << info;
}

TEST_F(DocumentTools, ADamagedDocumentAnswersTheScriptsErrorAndStaysUnchanged) {
  struct Case {
    std::string tool;
    std::string file;
    json operations;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"docx_edit", "roto.docx", json::parse(R"([{"op_type": "append_paragraph", "text": "x"}])"),
       "Word requiere Python: "},
      {"excel_edit", "roto.xlsx", json::parse(R"([{"op_type": "write_cell", "cell": "A1", "value": 1}])"),
       "Excel requiere Python: "},
      {"pptx_edit", "roto.pptx", json::parse(R"([{"op_type": "set_notes", "slide_number": 1, "text": "x"}])"),
       "PowerPoint requiere Python: "},
  };
  for (const auto& c : cases) {
    const fs::path file = dir_ / c.file;
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // tool opens the file.
    std::ofstream(file, std::ios::binary) << "not an office file";
    // The router is called directly because `call` fails the test on an answer with an "error"
    // member, and an error is what is wanted here.
    const std::string answer =
        router_->call_tool(c.tool, {{"path", file.string()}, {"operations", c.operations}}, core::CancellationToken{});
    const json parsed = json::parse(answer);
    const std::string message = parsed.value("message", "");
    // `rfind` from position 0 can match just at the start, so the message must begin with the
    // format's prefix followed by the script's exit status.
    EXPECT_EQ(message.rfind(c.prefix + "Python script error (exit 1): ", 0), 0u) << answer;
    EXPECT_EQ(read_all(file), "not an office file") << c.tool;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
    // No entry starting with ".velmor-" may remain beside the document after the failed edit. The
    // folder is shared by the cases, so leftovers of an earlier one would show up too.
    for (const auto& name : left) EXPECT_EQ(name.rfind(".velmor-", 0), std::string::npos) << name;
  }
}

// What a writing tool made is reported, so the user may open it; a read or
// a refused write reports nothing.
TEST_F(DocumentTools, WrittenDocumentsAreReportedAndNothingElse) {
  // The callback below holds a reference to this vector, so it is declared before the router and
  // outlives it.
  std::vector<fs::path> reported;
  // The fixture's router has no `file_written` callback, so this test builds its own with the same
  // runtime.
  auto slot = std::make_shared<python_runtime::PythonRuntimeSlot>();
  slot->put(std::make_shared<const python_runtime::PythonRuntime>(
      python_runtime::PythonRuntime{"/usr/bin/python3", python_runtime::source_scripts_dir()}));
  CatalogServices services;
  services.python = slot;
  services.data_dir = home_.data_dir();
  services.file_written = [&](const fs::path& p) { reported.push_back(p); };
  auto router = build_internal_tool_catalog(services, EnabledFeatures{});
  std::ofstream(dir_ / "roto.docx", std::ios::binary) << "not an office file";
  struct Case {
    const char* tool;
    json arguments;
    std::vector<fs::path> reported;  // what the call adds
  };
  // The order matters: the read needs the `hecho.docx` that the first case creates. The last case
  // writes into the application's data folder, and that write must be refused and go unreported.
  const std::vector<Case> cases = {
      {"docx_create", args(R"({"path": "@/hecho.docx", "content": [{"type": "paragraph", "text": "Hola"}]})"),
       {dir_ / "hecho.docx"}},
      {"docx_read", args(R"({"path": "@/hecho.docx"})"), {}},
      {"docx_edit", args(R"({"path": "@/roto.docx", "operations": [{"op_type": "append_paragraph", "text": "x"}]})"), {}},
      {"docx_create", {{"path", (home_.data_dir() / "mio.docx").string()}, {"content", json::array()}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    // Clearing first means that the comparison sees just what this call reported. The tool's
    // answer is ignored, as two of the calls are meant to fail.
    reported.clear();
    (void)router->call_tool(c.tool, c.arguments, core::CancellationToken{});
    EXPECT_EQ(reported, c.reported);
  }
}

// One page of `width` x `height` points with a line of text.
void write_sized_pdf(const fs::path& path, double width, double height) {
  // The surface size becomes the page size in points, which is what the orientation and
  // `page_size` checks rely on.
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_move_to(cr, 20, 40);
  cairo_show_text(cr, "hoja");
  cairo_show_page(cr);
  // The context holds a reference to the surface, so both must be released before cairo finishes
  // the PDF and the file is complete.
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

TEST_F(DocumentTools, DescribeDocumentGivesEachFormatsStructure) {
  // These files fix how lines are counted: an empty file has 0, "a\nb\n" has 2, and "a\nb" also
  // has 2, because a last line without a newline still counts. `README` has no extension and must
  // come out as "unknown" with no further members.
  std::ofstream(dir_ / "empty.txt") << "";
  std::ofstream(dir_ / "two.md") << "a\nb\n";
  std::ofstream(dir_ / "open.log") << "a\nb";
  std::ofstream(dir_ / "README") << "x";
  write_sized_pdf(dir_ / "wide.pdf", 792, 612);
  write_sized_pdf(dir_ / "square.pdf", 500, 500);
  velmor::testing::PdfLayout scan;
  scan.pages = {{{}, true}};
  velmor::testing::write_pdf(dir_ / "scan.pdf", scan);
  velmor::testing::write_pdf(dir_ / "a4.pdf", velmor::testing::text_pages({"uno", "dos"}));
  // The two titles sit on either side of the preview limit. 100 characters are cut to 77 plus
  // "...", which makes 80, while a title of exactly 80 is kept whole.
  const std::string long_title(100, 't');
  const std::string exact_title(80, 'e');
  call("pptx_create", args(R"({"path": "@/deck.pptx", "slides": [{"title": ")" + long_title + R"("},
      {"title": ")" + exact_title + R"("}, {"content": []}]})"));
  // The expected row count is 3, as the header row counts along with the two data rows.
  call("excel_create", args(R"({"path": "@/book.xlsx", "sheets": [{"name": "Datos", "headers": ["Año", "Total"],
      "data": [[2024, 1.5], [2025, true]]}]})"));
  const fs::path report = velmor::testing::office_fixture("doc_tools_report.html", velmor::testing::kReportHtml, "docx");

  struct Case {
    std::string path;
    std::string type;
    json details;  // the members after the first three
  };
  // A page is landscape only when it is wider than high: 792 x 612 is, while the 500 x 500 square
  // must be reported as portrait. The third slide has no title, so its preview is null and not an
  // empty string.
  const std::vector<Case> cases = {
      {path("README"), "unknown", json::object()},
      {path("empty.txt"), "txt", {{"encoding", "utf-8"}, {"line_count", 0}}},
      {path("two.md"), "md", {{"encoding", "utf-8"}, {"line_count", 2}}},
      {path("open.log"), "log", {{"encoding", "utf-8"}, {"line_count", 2}}},
      {path("wide.pdf"), "pdf",
       {{"has_text", true}, {"orientation", "landscape"}, {"page_size", {{"height_pt", 612}, {"width_pt", 792}}},
        {"pages", 1}}},
      {path("square.pdf"), "pdf",
       {{"has_text", true}, {"orientation", "portrait"}, {"page_size", {{"height_pt", 500}, {"width_pt", 500}}},
        {"pages", 1}}},
      {path("scan.pdf"), "pdf",
       {{"has_text", false}, {"orientation", "portrait"}, {"page_size", {{"height_pt", 842}, {"width_pt", 595}}},
        {"pages", 1}}},
      {path("deck.pptx"), "pptx",
       {{"author", nullptr},
        {"slides",
         json::array({{{"index", 1}, {"title_preview", std::string(77, 't') + "..."}},
                      {{"index", 2}, {"title_preview", exact_title}},
                      {{"index", 3}, {"title_preview", nullptr}}})},
        {"title", nullptr},
        {"total_slides", 3}}},
      {path("book.xlsx"), "xlsx",
       {{"sheets", json::array({{{"cols", 2}, {"headers", {"Año", "Total"}}, {"name", "Datos"}, {"rows", 3}}})}}},
  };
  for (const auto& c : cases) {
    const std::string answer = router_->call_tool("describe_document", {{"path", c.path}}, core::CancellationToken{});
    // The ordered parser keeps the members as the answer wrote them. Plain `json` would sort them,
    // and "file_size" would come ahead of "path".
    const auto ordered = nlohmann::ordered_json::parse(answer);
    // This has to stop the test on failure, since the iterator steps below assume an object with
    // at least three members.
    ASSERT_TRUE(ordered.is_object()) << answer;
    auto it = ordered.begin();
    EXPECT_EQ(it.key(), "path");
    EXPECT_EQ(*it, c.path);
    EXPECT_EQ((++it).key(), "file_type");
    EXPECT_EQ(*it, c.type) << c.path;
    EXPECT_EQ((++it).key(), "file_size");
    EXPECT_EQ(*it, fs::file_size(c.path)) << c.path;
    // The remaining members are copied into a plain `json` object, so their order doesn't matter
    // in the comparison. Going through text converts each value from the ordered type.
    json rest = json::object();
    for (++it; it != ordered.end(); ++it) rest[it.key()] = json::parse(it.value().dump());
    EXPECT_EQ(rest, c.details) << c.path << "\n" << answer;
    // Position 1 is right after the opening brace, so this checks both the two-space indent and
    // that "path" is the first member.
    EXPECT_EQ(answer.find("\n  \"path\""), 1u) << "indented by two spaces: " << answer;
  }

  const json word = json::parse(router_->call_tool("describe_document", {{"path", report.string()}}, {}));
  EXPECT_EQ(word["file_type"], "docx");
  EXPECT_EQ(word["headings"][0], json({{"level", 1}, {"text", "Introducción"}}));
  EXPECT_EQ(word["tables_count"], 2);
  // Table indexes start at 0, so the second of the two tables has index 1.
  EXPECT_EQ(word["tables"][1]["index"], 1);
  EXPECT_EQ(word["table_rows_total"], 3);
  EXPECT_EQ(word["images_count"], 1);
  EXPECT_EQ(word["pages_estimate"], 2);

  // The whole answer is compared, so the wording and the error layout must both match what
  // `tool_error_json` builds.
  EXPECT_EQ(router_->call_tool("describe_document", {{"path", path("missing.pdf")}}, {}),
            tool_error_json("File not found: " + path("missing.pdf")));
  EXPECT_NE(router_->call_tool("describe_document", json::object(), {}).find("missing field `path`"), std::string::npos);
}

}  // namespace
}  // namespace velmor::mcp_servers
