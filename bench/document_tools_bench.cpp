// Per-call time of each Python document tool through the tool router, beside
// the same handler script run directly (`python3 script op < request.json`)
// with the same request, in the same run.

#include "core/json_record.h"
#include "core/process.h"
#include "mcp_servers/catalog/catalog.h"
#include "mcp_servers/internal/document_records.h"
#include "python_runtime/app_runtime.h"
#include "python_runtime/slot.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
namespace mcp = velmor::mcp_servers;
namespace py = velmor::python_runtime;
namespace core = velmor::core;
using nlohmann::json;

namespace {

// The routed calls and the direct runs of a tool are each repeated this many times, and the
// printed figure is the plain mean. No warm-up round is dropped, so a slow first call counts for a
// fifth of the result.
constexpr int kRounds = 5;

// One row of the table in main, filled by position, so the order of the fields must match the
// braces there. The name serves twice: the router looks the tool up by it, and the request file of
// the direct run is called after it.
struct Tool {
  std::string name;
  std::string script;
  std::string operation;
  json arguments;
  std::function<std::string(const json&)> request;  // the script's request text
};

template <class R>
std::function<std::string(const json&)> request_of() {
  // The arguments go through the record type R and back to text, so the script reads the fields as
  // R writes them and not the raw argument object. The arguments of a row must therefore fit its
  // R.
  return [](const json& arguments) { return core::json::to_text(*core::json::from_value<R>(arguments)); };
}

// The steady clock is not moved by changes to the system time, and the double keeps fractions of a
// millisecond.
double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/velmor-doc-tools-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const std::string d = dir.string();

  auto slot = std::make_shared<py::PythonRuntimeSlot>();
  // The direct runs below use the same interpreter path and the same scripts folder, so the two
  // columns differ by the route taken and not by the Python behind it.
  slot->put(std::make_shared<const py::PythonRuntime>(py::PythonRuntime{"/usr/bin/python3", py::source_scripts_dir()}));
  mcp::CatalogServices services;
  services.python = slot;
  auto router = mcp::build_internal_tool_catalog(services, mcp::EnabledFeatures{});

  // A ten-page PDF made by PyMuPDF for the PDF tools.
  {
    core::ProcessOptions make;
    make.program = "/usr/bin/python3";
    // fmt fills in the folder at the braces and leaves %d for Python. The PDF rows need all ten
    // pages, since pdf_reorder names pages 10 down to 1.
    make.args = {"-c", fmt::format("import fitz\nd = fitz.open()\nfor i in range(10):\n    p = d.new_page()\n"
                                   "    p.insert_text((72, 72), 'pagina %d' % (i + 1))\nd.save('{}/f.pdf')\n", d)};
    auto made = core::run_process(make);
    if (!made.ok() || !made->success()) return 1;
  }
  json rows = json::array();
  // Row 29, for example, is "fila 29", 29, 43.5. The text that excel_find looks for also begins
  // the first cell of rows 290 to 299.
  for (int i = 0; i < 300; ++i) rows.push_back({fmt::format("fila {}", i), i, i * 1.5});
  // The order of the rows matters: the create row of a format comes before the rows that read or
  // edit its file. The PDF rows that change pages name an output_path other than f.pdf, because
  // later rows still need the ten-page input. docx_edit replaces a word with itself, so a repeated
  // call finds the same text again.
  const std::vector<Tool> tools = {
      {"excel_create", "excel_handler.py", "create",
       {{"path", d + "/b.xlsx"}, {"sheets", json::array({{{"name", "Datos"}, {"headers", {"a", "b", "c"}}, {"data", rows}}})}},
       request_of<mcp::ExcelCreateRequest>()},
      {"excel_read", "excel_handler.py", "read", {{"path", d + "/b.xlsx"}}, request_of<mcp::ExcelReadRequest>()},
      {"excel_find", "excel_handler.py", "find", {{"path", d + "/b.xlsx"}, {"query", "fila 29"}},
       request_of<mcp::ExcelFindRequest>()},
      {"excel_edit", "excel_handler.py", "edit",
       {{"path", d + "/b.xlsx"}, {"operations", json::array({{{"op_type", "write_cell"}, {"cell", "A1"}, {"value", "x"}}})}},
       request_of<mcp::ExcelEditRequest>()},
      {"docx_create", "docx_handler.py", "create",
       {{"path", d + "/d.docx"},
        {"content", json::array({{{"type", "heading"}, {"text", "Informe"}, {"level", 1}},
                                 {{"type", "paragraph"}, {"text", "Texto del informe."}},
                                 {{"type", "table"}, {"headers", {"a", "b"}}, {"rows", {{"1", "2"}, {"3", "4"}}}}})}},
       request_of<mcp::DocxCreateRequest>()},
      {"docx_read", "docx_handler.py", "read", {{"path", d + "/d.docx"}}, request_of<mcp::DocxReadRequest>()},
      {"docx_table_read", "docx_handler.py", "table_read", {{"path", d + "/d.docx"}, {"table_index", 0}},
       request_of<mcp::DocxTableReadRequest>()},
      {"docx_edit", "docx_handler.py", "edit",
       {{"path", d + "/d.docx"},
        {"operations", json::array({{{"op_type", "replace_text"}, {"find", "Texto"}, {"replace", "Texto"}}})}},
       request_of<mcp::DocxEditRequest>()},
      {"pptx_create", "pptx_handler.py", "create",
       {{"path", d + "/p.pptx"},
        {"slides", json::array({{{"title", "Uno"}, {"content", json::array({{{"type", "bullets"}, {"items", {"a", "b"}}}})}},
                                {{"title", "Dos"}}})}},
       request_of<mcp::PptxCreateRequest>()},
      {"pptx_read", "pptx_handler.py", "read", {{"path", d + "/p.pptx"}}, request_of<mcp::PptxReadRequest>()},
      {"pptx_edit", "pptx_handler.py", "edit",
       {{"path", d + "/p.pptx"},
        {"operations", json::array({{{"op_type", "set_notes"}, {"slide_number", 1}, {"text", "nota"}}})}},
       request_of<mcp::PptxEditRequest>()},
      {"pdf_read", "pdf_handler.py", "read", {{"path", d + "/f.pdf"}}, request_of<mcp::PdfReadRequest>()},
      {"pdf_merge", "pdf_handler.py", "merge",
       {{"path", d + "/f.pdf"}, {"merge_file", d + "/f.pdf"}, {"output_path", d + "/m.pdf"}},
       request_of<mcp::PdfMergeRequest>()},
      {"pdf_extract_pages", "pdf_handler.py", "extract_pages",
       {{"path", d + "/f.pdf"}, {"pages", {1, 3}}, {"output_path", d + "/e.pdf"}},
       request_of<mcp::PdfExtractPagesRequest>()},
      {"pdf_rotate", "pdf_handler.py", "rotate", {{"path", d + "/f.pdf"}, {"output_path", d + "/r.pdf"}},
       request_of<mcp::PdfRotateRequest>()},
      {"pdf_delete_pages", "pdf_handler.py", "delete_pages",
       {{"path", d + "/f.pdf"}, {"pages", {2}}, {"output_path", d + "/x.pdf"}},
       request_of<mcp::PdfDeletePagesRequest>()},
      {"pdf_reorder", "pdf_handler.py", "reorder",
       {{"path", d + "/f.pdf"}, {"page_order", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}}, {"output_path", d + "/o.pdf"}},
       request_of<mcp::PdfReorderRequest>()},
  };

  fmt::print("{:<18} {:>12} {:>12}\n", "tool", "router ms", "direct ms");
  for (const auto& tool : tools) {
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) {
      const std::string answer = router->call_tool(tool.name, tool.arguments, core::CancellationToken{});
      // A failed call may return early and give a flattering time, so it ends the run. Failure is
      // recognised by this exact spelling, with one space after the colon.
      if (answer.find("\"error\": true") != std::string::npos) {
        fmt::print(stderr, "{} failed: {}\n", tool.name, answer);
        return 1;
      }
    }
    const double routed = ms_since(start) / kRounds;

    const fs::path request = dir / (tool.name + ".json");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell opens it.
    std::ofstream(request) << tool.request(tool.arguments);
    core::ProcessOptions options;
    options.program = "/bin/sh";
    // The shell is there for the redirections, so a direct run pays for starting a shell and a new
    // interpreter. The output is thrown away, which leaves the exit status as the sign of failure.
    options.args = {"-c", fmt::format("/usr/bin/python3 '{}' {} < '{}' > /dev/null",
                                      (py::source_scripts_dir() / tool.script).string(), tool.operation,
                                      request.string())};
    // The clock starts after the request file and the command line are ready, so neither counts as
    // time of the direct run.
    const auto direct_start = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) {
      auto ran = core::run_process(options);
      if (!ran.ok() || !ran->success()) return 1;
    }
    const double direct = ms_since(direct_start) / kRounds;
    fmt::print("{:<18} {:>12.1f} {:>12.1f}\n", tool.name, routed, direct);
  }
  fs::remove_all(dir);
  return 0;
}
