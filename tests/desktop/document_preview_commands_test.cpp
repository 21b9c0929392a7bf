// The document preview commands and the extraction debug command through
// the dispatcher, over files written by the test.

#include "commands/commands.h"
#include "config/app_config.h"
#include "config/config_access.h"
#include "core/task_pool.h"
#include "core/text.h"
#include "ipc/dispatcher.h"
#include "ipc_support.h"
#include "state/app_state.h"
#include "text_extractors_v2/office_packages.h"
#include "text_extractors_v2/pdf_fixtures.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace ipc = velmor::ipc;
using nlohmann::json;
using nlohmann::ordered_json;
using velmor::testing::ap;
using velmor::testing::slide_xml;
using velmor::testing::text_shape;
using velmor::testing::wp;

namespace {

// Drives document commands by name with JSON payloads and compares the JSON that comes back, so
// argument names, key order, limits and error texts are all pinned. A test writes its input into
// dir_, turns the name into a full path with path(), and sends it through call(), whose answer
// holds an ok flag and a value. On failure the value is the error string. Members are built in
// declaration order, so dispatcher_ comes last, after the registry, states and pool it is
// constructed from, and is destroyed first.
class DocumentPreviewTest : public ::testing::Test {
 protected:
  // The dispatcher is constructed while the registry and the states are still empty; the body then
  // fills both, before a test makes its first call.
  DocumentPreviewTest() : pool_(velmor::core::TaskPoolOptions{.workers = 2}), dispatcher_(registry_, states_, pool_) {
    // The files live in a configured folder, as the path rule asks.
    auto app = std::make_shared<velmor::state::AppState>();
    velmor::config::AppConfig config = velmor::config::AppConfig::default_config();
    velmor::config::FolderConfig folder;
    // The folder is the temporary directory itself, so whatever path() returns lies inside a
    // configured folder.
    folder.path = dir_.path().string();
    folder.name = "Pruebas";
    config.folders.push_back(folder);
    // The callback accepts whatever configuration it is handed and does nothing else with it.
    app->config = std::make_shared<velmor::config::LockedConfig>(
        config, [](const velmor::config::AppConfig&) { return velmor::core::ok(); });
    states_.manage(app);
    velmor::commands::register_document_preview_commands(registry_);
    velmor::commands::register_pdf_debug_command(registry_);
  }
  velmor::testing::IpcAnswer call(std::string name, json payload) {
    return velmor::testing::call_command(dispatcher_, std::move(name), std::move(payload));
  }
  std::string path(const std::string& name) { return (dir_.path() / name).string(); }

  velmor::testing::TempDir dir_;
  ipc::CommandRegistry registry_;
  ipc::ManagedStates states_;
  velmor::core::TaskPool pool_;
  ipc::Dispatcher dispatcher_;
};

// Covers one full DOCX answer, then files that still answer ok with a message or plain text as
// content, then the length cap, and last a path with no file, where the command itself fails.
TEST_F(DocumentPreviewTest, DocumentPreviewOfEachKind) {
  // There is no modified date among these properties, which is why modified_date is expected as
  // null further down instead of being absent.
  const std::string core = velmor::testing::core_xml(
      "<dc:title>Acta</dc:title><dc:creator>Usuaria Seis</dc:creator><dc:subject>Reunión</dc:subject>"
      "<cp:keywords>acta</cp:keywords><dcterms:created>2024-05-01T10:00:00Z</dcterms:created>");
  dir_.write("acta.docx", velmor::testing::docx_package(wp("Orden del día"), core));
  dir_.write("README", "sin extensión");
  dir_.write("viejo.doc", "\xd0\xcf\x11\xe0");
  dir_.write("notas.Txt", "Texto plano");
  std::string spaces;
  // Each round adds 61 characters, 183,000 in total, so the text is far longer than the preview
  // may be.
  for (int i = 0; i < 3000; ++i) spaces += std::string(60, ' ') + "x";
  dir_.write("largo.txt", spaces);

  const auto acta = call("get_document_preview", json{{"file_path", path("acta.docx")}});
  ASSERT_TRUE(acta.ok) << acta.value;
  std::vector<std::string> keys;
  for (const auto& item : acta.value.items()) keys.push_back(item.key());
  // Comparing the whole list fixes the order of the keys as well as their names, and fails if a
  // key is added.
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "author", "subject", "keywords", "content", "page_count",
                                            "created_date", "modified_date", "format"}));
  EXPECT_EQ(acta.value["title"], "Acta");
  EXPECT_EQ(acta.value["keywords"], "acta");
  EXPECT_EQ(acta.value["page_count"], 1);
  EXPECT_EQ(acta.value["created_date"], "2024-05-01T10:00:00Z");
  EXPECT_EQ(acta.value["modified_date"], nullptr);
  EXPECT_EQ(acta.value["format"], "DOCX");
  EXPECT_NE(acta.value["content"].get<std::string>().find("Orden del día"), std::string::npos);

  struct Case {
    std::string file;
    std::string format;
    std::string content_holds;
  };
  // An unsupported or legacy file is not a command error: ok stays true and the explanation
  // travels in content. The mixed-case extension of notas.Txt must still be recognised as TXT.
  const std::vector<Case> cases = {
      {"README", "UNKNOWN", "**Error:** Unsupported file type: "},
      {"viejo.doc", "DOC", "Legacy .doc format not supported"},
      {"notas.Txt", "TXT", "Texto plano"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto a = call("get_document_preview", json{{"file_path", path(c.file)}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value["format"], c.format);
    EXPECT_NE(a.value["content"].get<std::string>().find(c.content_holds), std::string::npos) << a.value;
  }

  // 1,500 tokens of long blank runs are more than 10,000 characters.
  const auto big = call("get_document_preview", json{{"file_path", path("largo.txt")}});
  ASSERT_TRUE(big.ok);
  // The cap is exact and counted in characters. This text is pure ASCII, so bytes and characters
  // agree here.
  EXPECT_EQ(velmor::core::char_count(big.value["content"].get<std::string>()), 10000u);

  const auto missing = call("get_document_preview", json{{"file_path", path("nada.txt")}});
  EXPECT_FALSE(missing.ok);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(missing.value.get<std::string>().rfind("Failed to extract document preview: ", 0), 0u) << missing.value;
}

// Twenty-five slides go in and at most twenty titles come out; the odd slides at places 2, 3 and 4
// test which paragraph becomes the title and how it is shortened.
TEST_F(DocumentPreviewTest, SlideTitles) {
  velmor::testing::ZipParts parts;
  const std::string long_title = std::string(95, 'a') + "ñandú largo";  // 108 bytes
  for (int i = 1; i <= 25; ++i) {
    std::string shapes;
    if (i == 2) shapes = "";  // no text: no title
    else if (i == 3) shapes = text_shape(ap(long_title) + ap("segunda línea"));
    else if (i == 4) shapes = text_shape("<a:p><a:r><a:t>  </a:t></a:r></a:p>" + ap("  Tras un blanco  "));
    else shapes = text_shape(ap("Diapositiva " + std::to_string(i)));
    parts.push_back({"ppt/slides/slide" + std::to_string(i) + ".xml", slide_xml(shapes)});
  }
  dir_.write("deck.pptx", velmor::testing::zip_bytes(parts));
  const auto a = call("get_powerpoint_slide_titles", json{{"file_path", path("deck.pptx")}});
  ASSERT_TRUE(a.ok) << a.value;
  // The limit counts titles, not slides. Slide 2 gives none and uses no place, so the twenty
  // titles cover slides 1 to 21 and the last is "Diapositiva 21". Sorting the part names as text
  // would put slide 10 right after slide 1 and break the indexes below.
  ASSERT_EQ(a.value.size(), 20u);
  EXPECT_EQ(a.value[0], "Diapositiva 1");
  // The kept part is 95 bytes of "a" plus the two bytes of "ñ", 97 in all, and the three dots
  // bring it to 100 bytes.
  EXPECT_EQ(a.value[1], std::string(95, 'a') + "\xc3\xb1" + "...");  // cut at a character boundary
  EXPECT_EQ(a.value[2], "Tras un blanco");
  EXPECT_EQ(a.value[3], "Diapositiva 5");
  EXPECT_EQ(a.value[19], "Diapositiva 21");

  dir_.write("viejo.ppt", "\xd0\xcf\x11\xe0");
  const auto legacy = call("get_powerpoint_slide_titles", json{{"file_path", path("viejo.ppt")}});
  ASSERT_TRUE(legacy.ok);
  // A legacy presentation yields an empty list and success, unlike the damaged package below,
  // which makes the command fail.
  EXPECT_EQ(legacy.value, ordered_json::array());

  dir_.write("roto.pptx", "PK\x03\x04 cut");
  const auto broken = call("get_powerpoint_slide_titles", json{{"file_path", path("roto.pptx")}});
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.value.get<std::string>().rfind("Failed to extract slide titles: ", 0), 0u) << broken.value;
}

// This command takes its argument as filePath, while the preview commands take file_path. Problems
// with the file are reported in the error field and ok stays true.
TEST_F(DocumentPreviewTest, PdfDebugReportsTheExtraction) {
  dir_.write("hola.txt", "Hola mundo\nsegunda línea\n");
  dir_.write("acta.docx", velmor::testing::docx_package(wp("Acta")));
  velmor::testing::write_pdf(dir_.path() / "informe.pdf", velmor::testing::text_pages({"Página de prueba"}));
  dir_.write("roto.docx", "not a zip");

  const auto missing = call("debug_pdf_extraction", json{{"filePath", path("nada.pdf")}});
  ASSERT_TRUE(missing.ok);
  // Comparing the dumped text also pins the key order and the value types, such as 0 and "" where
  // null might be expected.
  EXPECT_EQ(missing.value.dump(),
            ordered_json({{"path", path("nada.pdf")}, {"file_exists", false}, {"file_size", 0}, {"content_length", 0},
                          {"content_lines", 0}, {"content_trimmed_length", 0}, {"first_500_chars", ""},
                          {"first_500_chars_hex", ""}, {"method", ""}, {"error", "File does not exist"}})
                .dump());

  const auto text = call("debug_pdf_extraction", json{{"filePath", path("hola.txt")}});
  ASSERT_TRUE(text.ok);
  EXPECT_EQ(text.value["file_exists"], true);
  EXPECT_EQ(text.value["file_size"], 26);
  // Lengths are in bytes: 10 for "Hola mundo", a newline, 14 for the second line because "í" takes
  // two, and a newline make 26, though there are only 25 characters.
  EXPECT_EQ(text.value["content_length"], 26);
  EXPECT_EQ(text.value["content_lines"], 2);
  // Trimming drops the one trailing newline, so 26 becomes 25; the newline between the lines
  // stays.
  EXPECT_EQ(text.value["content_trimmed_length"], 25);
  EXPECT_EQ(text.value["first_500_chars"], "Hola mundo\nsegunda línea\n");
  EXPECT_EQ(text.value["first_500_chars_hex"].get<std::string>().rfind("0048 006f 006c 0061 0020 006d", 0), 0u);
  // Each group is a code value, not a UTF-8 byte: "í" appears as the single group 00ed instead of
  // its two bytes c3 and ad.
  EXPECT_NE(text.value["first_500_chars_hex"].get<std::string>().find(" 00ed "), std::string::npos);  // í
  EXPECT_EQ(text.value["error"], nullptr);

  struct Case {
    std::string file;
    std::string method;
  };
  for (const Case& c : std::vector<Case>{{"acta.docx", "native-docx-v2"}, {"informe.pdf", "pdfium-v2"}}) {
    const auto a = call("debug_pdf_extraction", json{{"filePath", path(c.file)}});
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value["method"], c.method) << c.file;
    EXPECT_GT(a.value["content_length"].get<int>(), 0);
  }

  const auto broken = call("debug_pdf_extraction", json{{"filePath", path("roto.docx")}});
  ASSERT_TRUE(broken.ok);  // never fails as a command
  EXPECT_EQ(broken.value["file_exists"], true);
  // "not a zip" is 9 bytes. The size is still reported when extraction fails, while method stays
  // empty.
  EXPECT_EQ(broken.value["file_size"], 9);
  EXPECT_EQ(broken.value["method"], "");
  EXPECT_EQ(broken.value["error"].get<std::string>().rfind("Extraction error: ", 0), 0u) << broken.value;
}

}  // namespace

namespace {

using velmor::testing::xlsx_text_row;

TEST_F(DocumentPreviewTest, ExcelPreview) {
  // Each cell's text names its own place, such as "r11c1" for row 11, column 1, so a wrong offset
  // shows directly in a failed comparison.
  auto rows = [](int count, int cols) {
    std::string xml;
    for (int r = 1; r <= count; ++r) {
      std::vector<std::string> cells;
      for (int c = 1; c <= cols; ++c) cells.push_back("r" + std::to_string(r) + "c" + std::to_string(c));
      xml += xlsx_text_row(r, cells);
    }
    return xml;
  };
  // The first sheet exceeds the default row and column limits, the five sheets exceed the sheet
  // limit, and "Tres" has no rows at all.
  dir_.write("cinco.xlsx", velmor::testing::xlsx_package({{"Uno", rows(200, 12)},
                                                          {"Dos", rows(1, 2)},
                                                          {"Tres", std::string()},
                                                          {"Cuatro", rows(1, 1)},
                                                          {"Cinco", rows(1, 1)}}));
  dir_.write("hueco.xlsx", velmor::testing::xlsx_package({{"A", rows(1, 1)}, {"Rota", std::nullopt}, {"C", rows(1, 1)}}));
  dir_.write("MAYUS.XLSX", velmor::testing::xlsx_package({{"A", rows(1, 1)}}));

  const auto a = call("get_excel_preview", json{{"file_path", path("cinco.xlsx")}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["total_sheets"], 5);
  EXPECT_EQ(a.value["file_name"], "cinco.xlsx");
  ASSERT_EQ(a.value["sheets"].size(), 3u);
  const auto& first = a.value["sheets"][0];
  EXPECT_EQ(first.dump().substr(0, 9), "{\"name\":\"");
  EXPECT_EQ(first["name"], "Uno");
  EXPECT_EQ(first["headers"].size(), 8u);
  EXPECT_EQ(first["headers"][7], "r1c8");
  // Row 1 becomes the headers and ten data rows follow, so index 9 is sheet row 11. The totals
  // below describe the whole sheet, header row included, not the part that was returned.
  ASSERT_EQ(first["rows"].size(), 10u);
  EXPECT_EQ(first["rows"][9][0], "r11c1");
  EXPECT_EQ(first["total_rows"], 200);
  EXPECT_EQ(first["total_cols"], 12);
  EXPECT_EQ(a.value["sheets"][1]["headers"], ordered_json({"r1c1", "r1c2"}));
  // The only row of this sheet went to the headers, so no data rows remain although total_rows is
  // 1.
  EXPECT_EQ(a.value["sheets"][1]["rows"], ordered_json::array());
  EXPECT_EQ(a.value["sheets"][1]["total_rows"], 1);
  EXPECT_EQ(a.value["sheets"][2].dump(),
            R"({"name":"Tres","headers":[],"rows":[],"total_rows":0,"total_cols":0})");

  const auto limited = call("get_excel_preview", json{{"file_path", path("cinco.xlsx")}, {"max_rows", 2},
                                                      {"max_cols", 1}, {"max_sheets", 1}});
  ASSERT_TRUE(limited.ok);
  ASSERT_EQ(limited.value["sheets"].size(), 1u);
  // max_rows does not count the header, so a limit of 2 gives sheet rows 2 and 3. The inner braces
  // hold one string each and become arrays; with two strings each, nlohmann would build an object
  // instead.
  EXPECT_EQ(limited.value["sheets"][0]["rows"], ordered_json({{"r2c1"}, {"r3c1"}}));

  // A sheet that cannot be read is left out but still uses up its place.
  const auto holed = call("get_excel_preview", json{{"file_path", path("hueco.xlsx")}, {"max_sheets", 2}});
  ASSERT_TRUE(holed.ok) << holed.value;
  // The limit of 2 is spent on "A" and the unreadable "Rota", so "C" is not reached, yet
  // total_sheets still counts all three.
  ASSERT_EQ(holed.value["sheets"].size(), 1u);
  EXPECT_EQ(holed.value["sheets"][0]["name"], "A");
  EXPECT_EQ(holed.value["total_sheets"], 3);

  // The package is built like the others and only the upper-case name differs; here the
  // extension's case matters, unlike notas.Txt in the document preview.
  const auto upper = call("get_excel_preview", json{{"file_path", path("MAYUS.XLSX")}});
  EXPECT_FALSE(upper.ok);
  EXPECT_EQ(upper.value, "Failed to open Excel file: Cannot detect file format");
}

}  // namespace
