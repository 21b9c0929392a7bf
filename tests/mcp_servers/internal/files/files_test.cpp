// The files tools over a small real index: tables of calls compared with
// golden answers (the temporary root written as <root>), and the shared
// values they are built from.

#include "files_fixture.h"

#include "core/json.h"
#include "mcp_servers/internal/files/file_queries.h"
#include "mcp_servers/internal/files/file_search.h"
#include "mcp_servers/internal/golden_definitions.h"
#include "support/log_since.h"

#include <fstream>
#include <sstream>

namespace velmor::mcp_servers::files {
namespace {

using embeddings_v2::SourceType;
namespace fs = std::filesystem;

// Answers of the files tools come from a real server over a small index and are held against
// golden JSON or values written in place. SetUp fills the store with rows and embedded chunks,
// then rebuilds the keyword index. The table tests pass their calls to expect_golden_answers,
// which puts the real root into the arguments, calls the tool, makes root and timings stable, and
// compares by name. Other fixture tests look at one property, such as key order or literal folder
// matching. The FilesValues tests skip the fixture and check helper functions, an empty database
// and the log.
class IndexedFiles : public testing::FilesFixture {
 protected:
  void SetUp() override {
    FilesFixture::SetUp();
    // The times differ from row to row, so an order by time has no ties whose outcome could change
    // a golden answer.
    add_file(1, "docs/presupuesto.md", "# Presupuesto\nlinea", "presupuesto anual del proyecto", 1700000300, true);
    add_file(2, "docs/sub/ventas.txt", "ventas", "informe de ventas y presupuesto", 1700000200, true);
    add_file(3, "docs/calc.py", "def f(): pass\n", "def presupuesto(): pass", 1700000100);
    // The folder name docsextra begins with the text "docs", so a folder filter that compared raw
    // prefixes would let this row into the answers for <root>/docs.
    add_file(4, "docsextra/hermano.md", "x", "presupuesto hermano", 1700000050);
    add_file(5, "docs/oculto.md", "x", "presupuesto oculto", 1700000500, true, true);
    add_file(6, "docs/Informe.pdf", std::nullopt, "presupuesto en pdf", 1700000400, true, false, 2048);
    add_file(7, "docs/sinext", "x", "notas presupuesto", 1700000010);
    add_drive(1, "Budget.pdf", "/Shared/Budget.pdf", "presupuesto en la nube");
    add_drive(2, "README", "/Shared/README", "léeme");
    add_drive(3, "plan.PDF", "/Shared/plan.PDF", "plan");
    // Taken as two components, the vectors make different angles with the first axis: cosine 1 for
    // file 1, about 0.995 for file 5, 0.95 for file 6, 0.89 for the drive row and 0.71 for file 2.
    // Changing one can reorder the ranked golden answers.
    add_chunk(path(1), SourceType::LocalFile, 1, "presupuesto anual del proyecto", testing::direction(1, 0),
              "Introducción", 1);
    add_chunk(path(2), SourceType::LocalFile, 2, "informe de ventas y presupuesto", testing::direction(1, 1));
    add_chunk(path(5), SourceType::LocalFile, 5, "presupuesto oculto", testing::direction(1, 0.1f));
    add_chunk("remote-1", SourceType::OneDriveFile, 1, "presupuesto en la nube", testing::direction(1, 0.5f));
    add_chunk(path(6), SourceType::LocalFile, 6, "presupuesto pdf", testing::direction(0.9f, 0.3f), std::nullopt, 2);
    // This comes last because the index is rebuilt from rows that must already be in the store.
    rebuild_keyword_index();
  }

  std::string path(int id) const {
    // The empty first entry lets the file ids of SetUp serve as indexes directly. The id must lie
    // between 1 and 7; rows a test adds later, such as 20 and 21, have no entry here.
    static const char* rel[] = {"", "docs/presupuesto.md", "docs/sub/ventas.txt", "docs/calc.py", "docsextra/hermano.md",
                                "docs/oculto.md", "docs/Informe.pdf", "docs/sinext"};
    return (root() / rel[id]).string();
  }

  // The answer as JSON with the temporary root and the timings made stable.
  nlohmann::json normalized(std::string text) const {
    const std::string r = root().string();
    // The replacement works on the raw text before parsing, so it also reaches roots inside
    // messages. The search resumes at the replaced spot, and the inserted <root> cannot match an
    // absolute path again, so the loop moves on.
    for (std::size_t at = text.find(r); at != std::string::npos; at = text.find(r, at)) text.replace(at, r.size(), "<root>");
    auto value = nlohmann::json::parse(text);
    // Answers without this member pass through unchanged. The timings are zeroed and not removed,
    // so the golden file still shows that the fields exist.
    if (value.contains("pipeline_metadata")) {
      auto& m = value["pipeline_metadata"];
      m["total_elapsed_ms"] = 0;
      for (auto& stage : m["stages"]) stage["elapsed_ms"] = 0;
    }
    return value;
  }

  nlohmann::json args_with_root(nlohmann::json args) const {
    // Strings at the top level of the arguments are looked at, not nested ones. The marker is 6
    // characters long, so "<root>/docs" becomes the real root followed by "/docs".
    for (auto& [k, v] : args.items())
      if (v.is_string() && v.get<std::string>().starts_with("<root>"))
        v = root().string() + v.get<std::string>().substr(6);
    return args;
  }

  // The name is the key of the answer in the golden file, so it must be unique within a table: a
  // second call of the same name would overwrite the first answer. The hybrid flag is handed to
  // state() when the server is made.
  struct Call {
    const char* name;
    bool hybrid;
    const char* tool;
    nlohmann::json args;
  };

  void expect_golden_answers(const std::vector<Call>& calls, const std::string& file) {
    nlohmann::json answers = nlohmann::json::object();
    for (const Call& c : calls) {
      // A new server is made for each call, so nothing held in a server object carries over to the
      // next row of the table.
      auto server = make_files_server(state(c.hybrid));
      answers[c.name] = normalized(server->call_tool(c.tool, args_with_root(c.args), {}));
    }
    const fs::path golden = fs::path(VELMOR_GOLDEN_DIR) / file;
    // The variable counts as set even when its value is empty. The golden file is then rewritten
    // whole from this table and the test returns without comparing, so the new file has to be read
    // through before it is kept.
    if (std::getenv("VELMOR_UPDATE_GOLDEN")) {
      std::ofstream(golden) << answers.dump(2) << "\n";
      return;
    }
    std::ifstream in(golden);
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, an absent or malformed golden file gives a discarded value here.
    // The value() call below then throws because that is not an object, so the test still fails.
    const auto expected = nlohmann::json::parse(text.str(), nullptr, false);
    // The loop follows the table, so a golden entry whose call was removed goes unnoticed, while a
    // call without an entry is compared with null.
    for (const Call& c : calls)
      EXPECT_EQ(answers[c.name], expected.value(c.name, nlohmann::json())) << c.name << "\n" << answers[c.name].dump(2);
  }
};

// The flag after the name says whether the server has hybrid search, so the same query can be
// asked on both routes. Several rows are near pairs: source "local" against "LOCAL", or a folder
// filter under hybrid and under keyword search.
TEST_F(IndexedFiles, SearchFilesAnswers) {
  
  expect_golden_answers(
      {
          {"hybrid by default", true, "search_files", {{"query", "presupuesto"}}},
          {"hybrid, local only", true, "search_files", {{"query", "presupuesto"}, {"source", "local"}}},
          {"hybrid, onedrive only", true, "search_files", {{"query", "presupuesto"}, {"source", "onedrive"}}},
          {"hybrid, LOCAL drops nothing", true, "search_files", {{"query", "presupuesto"}, {"source", "LOCAL"}}},
          {"hybrid, folder by whole segments", true, "search_files",
           {{"query", "presupuesto"}, {"folder", "<root>/docs"}}},
          {"hybrid, limit 2", true, "search_files", {{"query", "presupuesto"}, {"limit", 2}}},
          {"hybrid, nothing found", true, "search_files", {{"query", "zzzz"}, {"mode", "hybrid"}}},
          {"semantic", true, "search_files", {{"query", "ventas"}, {"mode", "semantic"}, {"limit", 3}}},
          {"vector, query not embedded", true, "search_files", {{"query", "otra"}, {"mode", "vector"}}},
          {"semantic without hybrid search", false, "search_files", {{"query", "ventas"}, {"mode", "semantic"}}},
          {"fts without hybrid search", false, "search_files", {{"query", "presupuesto"}}},
          {"fts, folder by whole segments", false, "search_files",
           {{"query", "presupuesto"}, {"folder", "<root>/docs"}}},
          {"fts asked with hybrid search present", true, "search_files", {{"query", "ventas"}, {"mode", "fts"}}},
          {"fts, no word survives", false, "search_files", {{"query", "¿? !!"}}},
          {"extension .PDF through hybrid", true, "search_files", {{"query", "presupuesto"}, {"extension", ".PDF"}}},
          {"extension with no hybrid hit lists by type", true, "search_files",
           {{"query", "presupuesto"}, {"extension", "py"}}},
          {"file type listing with OneDrive rows", false, "search_files",
           {{"query", "p"}, {"file_type", "Document"}}},
          {"file type listing with terms", false, "search_files", {{"query", "nube pdf"}, {"file_type", "document"}}},
          {"unknown file type", false, "search_files", {{"query", "x"}, {"file_type", "images"}}},
          {"limit must be an integer", false, "search_files", {{"query", "x"}, {"limit", 1.5}}},
      },
      "files_search_answers.json");
}

// Folder rows build on the layout of SetUp: docs/sub/ventas.txt lies one level below docs and is
// what a recursive listing can add, while <root>/doc is a mere prefix of a real folder name.
TEST_F(IndexedFiles, OtherToolAnswers) {
  // File 4 loses its size before the first call, giving the "size unknown" row its null. It lies
  // outside docs, so the folder listings are not affected, but the statistics are taken with that
  // null present.
  run("UPDATE files SET size_bytes = NULL, mime = 'text/markdown' WHERE id = 4");
  expect_golden_answers(
      {
          {"file info", false, "get_file_info", {{"file_id", 1}}},
          {"file info, size unknown", false, "get_file_info", {{"file_id", 4}}},
          {"file info, missing id", false, "get_file_info", {{"file_id", 999}}},
          {"file info, id as text", false, "get_file_info", {{"file_id", "1"}}},
          {"recent files", false, "list_recent_files", nlohmann::json::object()},
          {"recent files, limit 2", false, "list_recent_files", {{"limit", 2}}},
          {"recent code files", false, "list_recent_files", {{"file_type", "code"}}},
          {"recent files, type compares exactly", false, "list_recent_files", {{"file_type", "Document"}}},
          {"folder", false, "list_folder_contents", {{"folder_path", "<root>/docs"}}},
          {"folder, recursive", false, "list_folder_contents", {{"folder_path", "<root>/docs"}, {"recursive", true}}},
          {"folder, md only, paged", false, "list_folder_contents",
           {{"folder_path", "<root>/docs"}, {"extension", "md"}, {"limit", 1}, {"offset", 0}}},
          {"folder, second page", false, "list_folder_contents",
           {{"folder_path", "<root>/docs"}, {"limit", 2}, {"offset", 2}}},
          {"folder, prefix is no folder", false, "list_folder_contents", {{"folder_path", "<root>/doc"}}},
          {"statistics", false, "get_statistics", {{"anything", [] { return 1; }()}}},
      },
      "files_other_answers.json");
}

TEST_F(IndexedFiles, DirectAnswersKeepDeclaredOrder) {
  auto server = make_files_server(state(false));
  // The golden comparison uses nlohmann::json, which sorts object keys and so cannot see their
  // order. The ordered_json type keeps the order of the text, which is what this test is about.
  auto keys = [](const std::string& text) {
    std::vector<std::string> out;
    const auto value = nlohmann::ordered_json::parse(text);
    for (auto it = value.begin(); it != value.end(); ++it) out.push_back(it.key());
    return out;
  };
  EXPECT_EQ(keys(server->call_tool("get_file_info", {{"file_id", 1}}, {})),
            (std::vector<std::string>{"file_id", "file_name", "file_path", "extension", "size_bytes", "size_human",
                                      "mime_type", "folder", "modified_at", "has_embeddings", "excerpt_preview",
                                      "capabilities"}));
  // The file holds 19 characters, so a limit of 3 cuts it short and makes the answer carry
  // next_read as its last key.
  EXPECT_EQ(keys(server->call_tool("read_file", {{"path", path(1)}, {"limit", 3}}, {})),
            (std::vector<std::string>{"file_id", "file_name", "file_path", "content", "segment", "segment_info",
                                      "truncated", "truncation_message", "next_read"}));
  EXPECT_EQ(keys(server->call_tool("list_folder_contents", {{"folder_path", root().string()}}, {})),
            (std::vector<std::string>{"folder_path", "total_files", "returned_files", "files", "subfolders", "has_more"}));
}

// In an SQL LIKE pattern an underscore matches any one character, so an unescaped "a_b" would also
// find axb/y.md. The query function and the tool are both checked.
TEST_F(IndexedFiles, FolderPatternsAreLiteral) {
  add_file(20, "a_b/x.md", "x", "e", 1);
  add_file(21, "axb/y.md", "y", "e", 2);
  auto rows = list_files_by_extensions(*store_, {"md"}, (root() / "a_b").string(), std::nullopt, 10, 0);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().id, 20);
  const auto listed = nlohmann::json::parse(
      make_files_server(state(false))->call_tool("list_folder_contents", {{"folder_path", (root() / "a_b").string()}}, {}));
  // The total is checked apart from the rows above, since a count that matched too widely would
  // give 2 even with a correct list.
  EXPECT_EQ(listed["total_files"], 1);
}

TEST_F(IndexedFiles, DuplicateHitsOfOneFileMergeByPath) {
  // A second content of file 1 that matches better than its first.
  add_chunk("extra-content-of-1", SourceType::LocalFile, 1, "ventas ventas ventas", testing::direction(0, 1));
  auto answer = nlohmann::json::parse(
      make_files_server(state(true))->call_tool("search_files", {{"query", "ventas"}, {"limit", 5}}, {}));
  std::vector<std::string> paths;
  for (const auto& f : answer["files"]) paths.push_back(f["file_path"]);
  // Exactly one is asked for, so the test fails when the two contents appear as two entries and
  // also when merging loses the file.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), path(1)), 1);
}

TEST_F(IndexedFiles, Definitions) {
  golden::expect_golden_definitions(*make_files_server(state(false)), fs::path(VELMOR_GOLDEN_DIR) / "files.json");
}

// The upper-case "PDF" shows that case is ignored. In these rows "page" is offered just where
// pages can be extracted, and "start" and "end" just where the content can be read; "auto" and
// "full" stay even for an empty extension.
TEST(FilesValues, CapabilitiesByExtension) {
  const struct {
    const char* ext;
    bool read, pages;
    std::vector<std::string> segments;
  } cases[] = {
      {"PDF", true, true, {"auto", "full", "start", "end", "page"}},
      {"png", false, false, {"auto", "full"}},
      {"md", true, false, {"auto", "full", "start", "end"}},
      {"ods", true, false, {"auto", "full", "start", "end"}},
      {"ppt", true, true, {"auto", "full", "start", "end", "page"}},
      {"", false, false, {"auto", "full"}},
  };
  for (const auto& c : cases) {
    const FileCapabilities caps = capabilities_for(c.ext, true);
    EXPECT_EQ(caps.can_read_content, c.read) << c.ext;
    EXPECT_EQ(caps.can_extract_pages, c.pages) << c.ext;
    EXPECT_EQ(caps.supported_segments, c.segments) << c.ext;
  }
}

TEST(FilesValues, SizesCategoriesTypesAndScores) {
  // Units step by 1024: 1023 stays in bytes and 1536 / 1024 gives 1.5 KB. GB is the largest unit,
  // so 5 * 2^40 bytes come out as 5120.0 GB.
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1536, "1.5 KB"}, {10485761, "10.0 MB"}, {5ull << 40, "5120.0 GB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(format_file_size(bytes), text);
  EXPECT_EQ(file_category("TXT"), "text");
  EXPECT_EQ(file_category("unknown"), "other");
  EXPECT_EQ(extensions_for_file_type("Image"),
            (std::vector<std::string>{"jpg", "jpeg", "png", "gif", "bmp", "webp", "svg", "ico", "tiff", "heic"}));
  EXPECT_TRUE(extensions_for_file_type("images").empty());
  // The same "Image" that the lookup above accepts is refused here, because this one compares case
  // exactly. It answers nullopt, where the other gives an empty list for an unknown type.
  EXPECT_EQ(extensions_for_exact_type("Image"), std::nullopt);
  EXPECT_EQ(extension_of("/a/b/Report.DOCX"), "docx");
  // A leading dot makes a hidden name, not an extension, and the next line shows that a dot in a
  // folder name does not count either.
  EXPECT_EQ(extension_of("/a/.bashrc"), std::nullopt);
  EXPECT_EQ(extension_of("/a.d/README"), std::nullopt);
  FileSearchResult r;
  // The nearest float to 0.95 is slightly smaller, and widening it to double keeps that
  // difference. The expected digits therefore show 0.949999988079071 and not 0.95.
  r.relevance_score = static_cast<double>(0.95f);
  r.extension = std::nullopt;
  const std::string text = file_results_to_json({r}).dump();
  EXPECT_NE(text.find("\"relevance_score\":0.949999988079071"), std::string::npos) << text;
  EXPECT_NE(text.find("\"extension\":null"), std::string::npos);
  // Two kinds of absence are kept apart: an empty extension is written as null, while a section
  // title that was never set leaves no key at all.
  EXPECT_EQ(text.find("section_title"), std::string::npos);
  // JSON has no notation for NaN, so the score has to come out as null for the answer to stay
  // parseable.
  r.relevance_score = std::nan("");
  EXPECT_NE(file_results_to_json({r}).dump().find("\"relevance_score\":null"), std::string::npos);
  // The filter knows its values in lower case. "LOCAL" is not recognised and so filters nothing,
  // which is why a OneDrive path passes.
  EXPECT_TRUE(source_filter_accepts("LOCAL", "OneDrive:/x"));
  EXPECT_FALSE(source_filter_accepts("local", "OneDrive:/x"));
  EXPECT_TRUE(path_in_folder("/a/b/c.md", "/a/b/"));
  // Folders compare by whole segments: "/a/bc" starts with the text "/a/b" but is another folder.
  // The line before shows that a trailing slash makes no difference.
  EXPECT_FALSE(path_in_folder("/a/bc/c.md", "/a/b"));
}

TEST(FilesValues, StatisticsOfAnEmptyDatabase) {
  velmor::testing::TempDir dir;
  auto s = velmor::testing::open_store(dir.path() / "velmor.db");
  ASSERT_TRUE(s.ok());
  velmor::testing::create_full_schema(*s);
  auto state = std::make_shared<FilesServerState>(FilesServerState{*s});
  // The raw text is compared, which fixes key order and the indent of two spaces too. With no rows
  // the sums must be 0 and the lists empty, not null, and null arguments are accepted.
  EXPECT_EQ(make_files_server(state)->call_tool("get_statistics", nullptr, {}),
            "{\n  \"total_files\": 0,\n  \"total_size_bytes\": 0,\n  \"total_size_human\": \"0 B\",\n"
            "  \"total_embeddings\": 0,\n  \"files_with_embeddings\": 0,\n  \"indexed_folders\": [],\n"
            "  \"file_types\": []\n}");
}

TEST(FilesValues, ACallLogsItsArgumentsAndItsAnswer) {
  velmor::testing::TempDir dir;
  auto s = velmor::testing::open_store(dir.path() / "velmor.db");
  ASSERT_TRUE(s.ok());
  velmor::testing::create_full_schema(*s);
  auto server = make_files_server(std::make_shared<FilesServerState>(FilesServerState{*s}));
  // It is created after the server and right before the call, so messages from the set-up stay out
  // of the exact lists compared below.
  velmor::testing::LogSince log;
  const std::string answer = server->call_tool("get_statistics", {{"x", 1}}, {});
  EXPECT_EQ(log.messages("files_server", "INFO"), std::vector<std::string>{R"(call_tool: get_statistics with args: {"x":1})"});
  // The answer is short enough for the preview to hold it whole. The number is answer.size(),
  // which counts bytes although the message says chars.
  EXPECT_EQ(log.messages("files_server", "DEBUG"),
            std::vector<std::string>{"call_tool result for get_statistics: " + std::to_string(answer.size()) +
                                     " chars, preview: " + answer});
}

}  // namespace
}  // namespace velmor::mcp_servers::files
