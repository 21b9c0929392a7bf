// read_file on files made by the test: windows, line ranges, binary text,
// the size boundary, redirections, indexed pages and OneDrive chunks.

#include "files_fixture.h"

#include "core/text.h"
#include "mcp_servers/internal/files/read_file.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace velmor::mcp_servers::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Files with chosen bytes are written under a temporary root, read back through the read_file
// tool, and the parsed JSON answer is checked. A test calls make to write a file and get its path,
// then call with that path and the window, line or segment arguments. Refusals come back as JSON
// as well, so they are checked through their message field. The last tests add index rows, drive
// rows and chunks first, and use file_id to tell where a text came from. Exact messages matter
// because they tell the caller which tool or offset to use next.
class ReadFile : public testing::FilesFixture {
 protected:
  std::string make(const std::string& name, const std::string& content) {
    const fs::path p = root() / "r" / name;
    fs::create_directories(p.parent_path());
    // Binary mode keeps CRLF, NUL and invalid bytes as given. The stream is a temporary, so it is
    // flushed and closed at the end of this statement, before the path is handed to the tool.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  json call(json args) {
    // The server is new for each call and has hybrid search off. An answer that is not JSON makes
    // parse throw, which fails the test.
    return json::parse(make_files_server(state(false))->call_tool("read_file", args, {}));
  }
  static std::string digits(std::size_t n) {
    std::string s;
    // The character at position i is i modulo 10, so a window that starts one place off shows in
    // the content. A shift by a multiple of ten would change the length or the message instead.
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
    return s;
  }
};

TEST_F(ReadFile, CharacterWindows) {
  const std::string hundred = make("hundred.txt", digits(100));
  const std::string big = make("big.txt", digits(20000));
  std::string enes;
  // The letter takes two bytes in UTF-8, so the file has 20 bytes but 10 characters. A window
  // counted in bytes would cut a letter in half or report a wrong total.
  for (int i = 0; i < 10; ++i) enes += "ñ";
  const std::string multi = make("multi.md", enes);
  // The range in a message includes both ends, and next_read starts one past it: offset 2 with
  // limit 3 returns characters 2-4 of 10, goes on at 5 and leaves 5. An empty window is written as
  // 0-0, still counts as truncated and points back to the same offset. A window past the end is
  // empty but not truncated, since nothing remains to be read.
  const struct {
    const char* name;
    json args;
    std::string content;
    bool truncated;
    json message;
    json next_read;
  } cases[] = {
      {"offset without limit", {{"path", hundred}, {"offset", 40}}, digits(100).substr(40), false, nullptr, nullptr},
      {"max_chars caps the default window", {{"path", big}, {"max_chars", 5000}}, digits(5000), true,
       "Returned chars 0-4999 of 20000. To continue, call read_file with offset=5000, limit=5000.",
       {{"offset", 5000}, {"limit", 5000}, {"remaining_chars", 15000}}},
      {"empty window", {{"path", hundred}, {"offset", 0}, {"limit", 0}}, "", true,
       "Returned chars 0-0 of 100. To continue, call read_file with offset=0, limit=0.",
       {{"offset", 0}, {"limit", 0}, {"remaining_chars", 100}}},
      {"negative values count as zero", {{"path", hundred}, {"offset", -5}, {"limit", -1}}, "", true,
       "Returned chars 0-0 of 100. To continue, call read_file with offset=0, limit=0.",
       {{"offset", 0}, {"limit", 0}, {"remaining_chars", 100}}},
      {"window past the end", {{"path", hundred}, {"offset", 500}, {"limit", 10}}, "", false, nullptr, nullptr},
      {"characters, not bytes", {{"path", multi}, {"offset", 2}, {"limit", 3}}, "ñññ", true,
       "Returned chars 2-4 of 10. To continue, call read_file with offset=5, limit=3.",
       {{"offset", 5}, {"limit", 3}, {"remaining_chars", 5}}},
      {"negative max_chars leaves the text whole", {{"path", hundred}, {"max_chars", -1}}, digits(100), false, nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    const json r = call(c.args);
    EXPECT_EQ(r["content"], c.content) << c.name;
    EXPECT_EQ(r["truncated"], c.truncated) << c.name;
    EXPECT_EQ(r["truncation_message"], c.message) << c.name;
    // Reading a missing key of a const json with [] is undefined, so contains is asked first. An
    // absent next_read then counts the same as null.
    EXPECT_EQ(r.contains("next_read") ? r["next_read"] : json(nullptr), c.next_read) << c.name;
    // These files have no row in the index, and a file_id of 0 marks a text read straight from
    // disk.
    EXPECT_EQ(r["file_id"], 0) << c.name;
  }
  // Without any window the 100 characters come back whole. The page fields are present but null,
  // and "page" is not among the segments on offer.
  const json whole = call({{"path", hundred}});
  EXPECT_EQ(whole["segment_info"],
            (json{{"total_pages", nullptr}, {"current_page", nullptr}, {"total_chars", 100}, {"returned_chars", 100},
                  {"available_segments", {"full", "start", "end"}}}));
  EXPECT_EQ(whole["file_name"], "hundred.txt");
  EXPECT_EQ(whole["segment"], "auto");
}

TEST_F(ReadFile, LineRanges) {
  std::string ten;
  // The CRLF endings must not show up in the results: lines come back joined by a plain line feed.
  // The ending after line10 does not open an eleventh line either.
  for (int i = 1; i <= 10; ++i) ten += "line" + std::to_string(i) + "\r\n";
  const std::string p = make("ten.txt", ten);
  const struct {
    const char* name;
    json args;
    std::string content;
  } cases[] = {
      {"numbers on every line", {{"with_line_numbers", true}, {"line_start", 6}, {"line_end", 7}},
       "   6: line6\n   7: line7"},
      {"one line", {{"line_start", 3}, {"line_end", 3}}, "line3"},
      {"end beyond the last line", {{"line_start", 9}, {"line_end", 50}}, "line9\nline10"},
      {"values below one count as one", {{"line_start", -4}, {"line_end", 0}}, "line1"},
      {"reversed range is empty", {{"line_start", 8}, {"line_end", 5}}, ""},
      {"start beyond the text", {{"line_start", 40}}, ""},
  };
  for (const auto& c : cases) {
    json args = c.args;
    args["path"] = p;
    const json r = call(args);
    EXPECT_EQ(r["content"], c.content) << c.name;
    EXPECT_EQ(r["truncated"], false) << c.name;
    // A line range counts as complete even when the file has more lines, so no continuation is
    // offered.
    EXPECT_FALSE(r.contains("next_read")) << c.name;
  }
}

TEST_F(ReadFile, BinaryAndEncodingChecks) {
  std::string five_percent(100, 'a');
  // Five of 100 bytes, at positions 0, 20, 40, 60 and 80, are control bytes. That is exactly five
  // percent and still text; the sixth at position 99 goes over the limit.
  for (int i = 0; i < 5; ++i) five_percent[i * 20] = '\x01';
  std::string six_percent = five_percent;
  six_percent[99] = '\x02';
  // The explicit length 9 keeps the NUL and what follows, which a plain literal would drop. In the
  // last row five of ten bytes are tab, CR, LF, vertical tab or form feed, so it passes only
  // because those do not count as control bytes.
  const struct {
    const char* name;
    std::string content;
    bool binary;
  } cases[] = {
      {"one NUL", std::string("text\0more", 9), true},
      {"five percent control bytes", five_percent, false},
      {"more than five percent", six_percent, true},
      {"tabs and line ends", "a\tb\r\nc\vd\fe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_binary(c.content), c.binary) << c.name;
  const std::string bin = make("blob.dat", std::string("ab\0cd", 5));
  EXPECT_EQ(call({{"path", bin}})["message"],
            "File '" + bin + "' (5 B) appears to be binary. For Office files use docx_read / excel_read / pptx_read. "
            "For PDFs use pdf_read or pdf_ocr. If it is really a text file with unusual encoding, use shell_exec with "
            "'iconv' or 'file' to inspect it.");
  // In UTF-8 the byte 0xE9 opens a sequence of three bytes, and nothing follows it here. No NUL or
  // control byte is present, so the encoding check answers and not the binary one.
  const std::string latin = make("latin.txt", "caf\xe9");
  EXPECT_EQ(call({{"path", latin}})["message"],
            "File '" + latin + "' is not valid UTF-8. It may be binary or use a different encoding.");
}

TEST_F(ReadFile, SizeBoundary) {
  const std::string ok = make("at-cap.log", std::string(4096, 'a'));
  // Growing a file fills it with zero bytes. It still reads as text, so the binary check does not
  // take in the NULs behind the 4096 letters. The cap itself is allowed, and one byte more is
  // refused below.
  fs::resize_file(ok, kReadSizeCap);
  const json passed = call({{"path", ok}, {"limit", 10}});
  EXPECT_EQ(passed["content"], "aaaaaaaaaa");
  // The total covers the whole file although ten characters were asked for. The zero bytes count
  // as one character each.
  EXPECT_EQ(passed["segment_info"]["total_chars"], kReadSizeCap);
  const std::string over = make("it's big.log", std::string(4096, 'a'));
  fs::resize_file(over, kReadSizeCap + 1);
  // A single quote cannot stand inside a shell string in single quotes, so it is written as '\'':
  // close, escaped quote, open again. The suggested commands use this form, while the file name at
  // the start of the message stays raw.
  const std::string quoted = "'" + (root() / "r").string() + "/it'\\''s big.log'";
  EXPECT_EQ(call({{"path", over}})["message"],
            "File '" + over + "' is 10.0 MB (10485761 bytes), exceeding read_file's 10 MB cap. For files this large, "
            "use shell_exec with 'sed -n \"1,200p\" " + quoted + "' for line ranges, or 'head -c 80000 " + quoted +
            "' for the first N bytes. For structured search, use search_files.");
}

TEST_F(ReadFile, RedirectionsAndMissingFiles) {
  // The contents are a single letter, so the redirection goes by the extension alone, and .DOCX
  // shows that its case is ignored.
  const std::string word = make("report.DOCX", "x");
  const std::string pdf = make("scan.pdf", "x");
  const std::string sheet = make("data.xls", "x");
  const std::string deck = make("deck.pptx", "x");
  EXPECT_EQ(call({{"path", word}})["message"],
            "Para archivos Word usa docx_read en lugar de read_file. Cárgala con search_tools(query=\"docx\") si no "
            "está disponible. Ruta: " + word);
  EXPECT_EQ(call({{"path", pdf}})["message"],
            "Para archivos PDF usa pdf_read en lugar de read_file. Cárgala con search_tools(query=\"pdf\") si no está "
            "disponible. Para PDFs escaneados usa pdf_ocr. Ruta: " + pdf);
  EXPECT_TRUE(call({{"path", sheet}})["message"].get<std::string>().starts_with("Para archivos Excel usa excel_read"));
  EXPECT_TRUE(call({{"path", deck}})["message"].get<std::string>().starts_with("Para archivos PowerPoint usa pptx_read"));
  // OpenDocument files are not sent elsewhere: they go to extraction.
  const std::string odt = make("notes.odt", "x");
  EXPECT_FALSE(call({{"path", odt}}).value("message", "").starts_with("Para archivos"));
  EXPECT_EQ(call({{"path", (root() / "nope.txt").string()}})["message"], "File not found: " + (root() / "nope.txt").string());
  // An argument of the wrong type is answered as a JSON message too and does not escape as an
  // exception.
  EXPECT_EQ(call({{"path", 5}})["message"], "invalid type: integer `5`, expected a string");
}

// The program's own database and settings are not the model's to read; FIFOs
// and endless devices are refused before anything is read.
TEST_F(ReadFile, DataFolderAndFilesThatAreNotRegularAreRefused) {
  const char* old = std::getenv("XDG_DATA_HOME");
  // The value is copied because setenv may invalidate the pointer that getenv returned. An unset
  // variable is kept apart from an empty one, so that it can be unset again.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", (root() / "xdg").c_str(), 1);
  const fs::path data = root() / "xdg" / "Velmor";
  fs::create_directories(data);
  std::ofstream(data / "config.json") << "{\"clave\": \"secreta\"}";
  ::mkfifo((root() / "pipe.txt").c_str(), 0600);
  // The link has a harmless name and extension, so the refusal has to look at what it points to.
  // Reading /dev/zero would never reach an end.
  fs::create_symlink("/dev/zero", root() / "zero.txt");
  const auto config = call({{"path", (data / "config.json").string()}});
  // The "." segment stays in the string, so this names the same file by another spelling. A plain
  // text comparison with the data folder would miss it.
  const auto through = call({{"path", (root() / "xdg" / "." / "Velmor" / "config.json").string()}});
  // Opening a FIFO for reading blocks until a writer appears, and there is none here, so a late
  // check would hang the test.
  const auto fifo = call({{"path", (root() / "pipe.txt").string()}});
  const auto zero = call({{"path", (root() / "zero.txt").string()}});
  // The environment belongs to the whole process, so it is put back as soon as the answers are in,
  // before they are checked.
  if (saved) ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  EXPECT_THAT(config.value("message", ""), ::testing::HasSubstr("inside the application's data folder")) << config;
  EXPECT_THAT(through.value("message", ""), ::testing::HasSubstr("inside the application's data folder")) << through;
  EXPECT_THAT(fifo.value("message", ""), ::testing::HasSubstr("no es un archivo normal")) << fifo;
  EXPECT_THAT(zero.value("message", ""), ::testing::HasSubstr("no es un archivo normal")) << zero;
}

TEST_F(ReadFile, APathWithANulByteIsRefusedNotCutShort) {
  const std::string secret = make("secret.txt", "contenido secreto");
  // The length 5 keeps the leading NUL in the string. Anything that treated this path as a C
  // string would stop there and open secret.txt, which exists.
  const std::string cut = secret + std::string("\0.txt", 5);
  // The path is tried with and without a window, so both forms of the call have to refuse it.
  for (const json& args : {json{{"path", cut}}, json{{"path", cut}, {"offset", 0}, {"limit", 10}}}) {
    const auto answer = call(args);
    EXPECT_EQ(answer.value("error", false), true) << answer;
    EXPECT_EQ(answer.value("message", ""), "Invalid argument `path`: the path holds a NUL byte") << answer;
    // The whole answer is searched, so the text may not slip out through some other field either.
    EXPECT_EQ(answer.dump().find("contenido secreto"), std::string::npos) << answer;
  }
}

TEST_F(ReadFile, IndexedFilesPagesAndFallbacks) {
  add_file(1, "idx/table.csv", "a,b\n1,2\n", "a b", 10, true);
  add_file(2, "idx/notes.md", "hola\nmundo\n", "hola", 11, true);
  add_file(3, "idx/gone.md", std::nullopt, "x", 12);
  const std::string csv = (root() / "idx/table.csv").string();
  const json page = call({{"path", csv}, {"segment", "page"}, {"page", 1}});
  EXPECT_EQ(page["file_id"], 1);
  EXPECT_EQ(page["segment_info"]["total_pages"], 1);
  // Pages count from 1 and this csv has one, so the calls below try the page on either side of the
  // valid range.
  EXPECT_EQ(page["segment_info"]["current_page"], 1);
  EXPECT_EQ(call({{"path", csv}, {"segment", "page"}, {"page", 2}})["message"],
            "Page 2 does not exist. Document has 1 pages.");
  EXPECT_EQ(call({{"path", csv}, {"segment", "page"}, {"page", 0}})["message"],
            "Page 0 does not exist. Document has 1 pages.");
  // A text file of the index is read through its row.
  const json md = call({{"path", (root() / "idx/notes.md").string()}, {"segment", "end"}, {"max_chars", 6}});
  EXPECT_EQ(md["file_id"], 2);
  // The text has 11 characters, and the last 6 are "mundo" and its line feed.
  EXPECT_EQ(md["content"], "mundo\n");
  // A csv of the index cannot be read whole through its row: the disk read takes over.
  const json fallback = call({{"path", csv}});
  // The id tells the two routes apart: the page read above gave 1 for the same file.
  EXPECT_EQ(fallback["file_id"], 0);
  EXPECT_EQ(fallback["content"], "a,b\n1,2\n");
}

TEST_F(ReadFile, OneDriveChunksJoinWithEmptyLines) {
  add_drive(1, "Plan.docx", "/Docs/Plan.docx", "resumen");
  add_drive(2, "Solo.txt", "/Docs/Solo.txt", "solo el extracto");
  // The row is inserted by hand without an extract and has no chunks, so there is no stored text
  // to answer from.
  run("INSERT INTO onedrive_files (rowid, remote_id, name, remote_path, modified_at) VALUES (3, 'remote-3', 'Vacío.txt', "
      "'/Docs/Vacío.txt', 'x')");
  {
    embeddings::EmbeddedChunk a, b;
    a.text = "primera parte";
    a.vector = testing::direction(1, 0);
    a.chunk_index = 0;
    b.text = "segunda parte";
    b.vector = testing::direction(0, 1);
    b.chunk_index = 1;
    // The chunks are written under drive file 1, so Plan.docx has both chunks and an extract. The
    // answer below holds the chunks and not "resumen", while Solo.txt, without chunks, falls back
    // to its extract.
    ASSERT_TRUE(embeddings::write_content_chunks(*store_, "remote-1", embeddings_v2::SourceType::OneDriveFile, 1, {a, b}).ok());
  }
  const json chunks = call({{"path", "OneDrive:/Docs/Plan.docx"}});
  EXPECT_EQ(chunks["content"], "primera parte\n\nsegunda parte");
  EXPECT_EQ(chunks["file_id"], 1);
  EXPECT_EQ(chunks["file_name"], "Plan.docx");
  EXPECT_EQ(call({{"path", "OneDrive:/Docs/Solo.txt"}})["content"], "solo el extracto");
  const std::string no_session = "No se puede descargar el archivo de OneDrive: autenticación no disponible";
  // Asking for the full segment does not settle for stored chunks: it needs the download, which
  // fails here for lack of a session.
  EXPECT_EQ(call({{"path", "OneDrive:/Docs/Plan.docx"}, {"segment", "full"}})["message"], no_session);
  EXPECT_EQ(call({{"path", "OneDrive:/Docs/Vacío.txt"}})["message"], no_session);
  // A path with no row gets its own message, without the "OneDrive:" prefix, and not the one about
  // the session.
  EXPECT_EQ(call({{"path", "OneDrive:/Docs/Otro.txt"}})["message"], "OneDrive file not found: /Docs/Otro.txt");
}

}  // namespace
}  // namespace velmor::mcp_servers::files
