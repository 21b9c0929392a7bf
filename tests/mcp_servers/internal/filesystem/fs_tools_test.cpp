// Writing and editing files: refusals, atomic replacement, the positional
// diff and dry runs, on files written by the test.

#include "mcp_servers/internal/filesystem/fs_tools.h"

#include "core/json.h"
#include "mcp_servers/internal/golden_definitions.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace velmor::mcp_servers::filesystem {
namespace {

namespace fs = std::filesystem;
using velmor::testing::read_text_file;

// Binary mode keeps "\r\n" and raw bytes such as 0xe9 exactly as given, which the line-ending and
// Latin-1 cases rely on. The temporary stream closes at the end of the statement, so the text is
// on disk before the next call reads it.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Uses EXPECT and not ASSERT because ASSERT can only return from a void function. Text that is not
// JSON is recorded as a failure and gives a null value.
nlohmann::json parsed(const std::string& text) {
  auto v = core::json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : nlohmann::json();
}

// Both ends are included: numbered(1, 3) gives "line1\nline2\nline3\n", with a line feed after the
// last line too. A from above to gives an empty string.
std::string numbered(int from, int to, const char* prefix = "line") {
  std::string out;
  for (int i = from; i <= to; ++i) out += std::string(prefix) + std::to_string(i) + "\n";
  return out;
}

// state_ takes its data directory from home_, so home_ has to stay declared before it: members are
// built in declaration order. The files under test live in "work", which SetUp creates before each
// test.
class FsTools : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return home_.root() / "work" / name; }
  nlohmann::json edit(const fs::path& p, std::vector<FsEditOperation> ops, bool dry_run = false) {
    return parsed(fs_edit_file(state_, FsEditFileRequest{p.string(), std::move(ops), dry_run}));
  }
  void SetUp() override { fs::create_directories(home_.root() / "work"); }

  velmor::testing::TempHome home_;
  FilesystemServerState state_{home_.data_dir()};
};

// The extension is matched without regard to case but quoted back as typed. The files to edit are
// never created, so a refusal here also shows that the name is judged before the file is read;
// otherwise the answer would be a read error. PDF is refused for editing only: writing "x" to
// notes.pdf is accepted and counts 1 byte.
TEST_F(FsTools, DocumentRefusalsShowTheExtensionAsWritten) {
  const struct {
    bool write;
    const char* name;
    std::optional<std::string> message;
  } cases[] = {
      {true, "Informe.DOCX",
       "Los archivos .DOCX son binarios y no se pueden crear con fs_write_file. Usa la herramienta especializada: "
       "docx_create"},
      {true, "libro.xlsx",
       "Los archivos .xlsx son binarios y no se pueden crear con fs_write_file. Usa la herramienta especializada: "
       "excel_create"},
      {false, "deck.Pptx",
       "Los archivos .Pptx son binarios y no se pueden editar con fs_edit_file. Usa la herramienta especializada: "
       "pptx_edit"},
      {false, "scan.pdf",
       "Los archivos .pdf son binarios y no se pueden editar con fs_edit_file. Usa la herramienta especializada: "
       "pdf_read, pdf_merge, pdf_extract_pages, pdf_rotate, pdf_delete_pages, pdf_reorder"},
      {true, "notes.pdf", std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path p = at(c.name);
    const auto answer = c.write ? parsed(fs_write_file(state_, FsWriteFileRequest{p.string(), "x"}))
                                : edit(p, {{"a", "b"}});
    if (c.message) {
      EXPECT_EQ(answer["message"], *c.message) << c.name;
      EXPECT_FALSE(fs::exists(p));
    } else {
      EXPECT_EQ(answer["bytes_written"], 1) << c.name;
    }
  }
}

// "añadir" has six characters but counts 7 bytes, as ñ takes two in UTF-8. Neither a nor a/b
// exists beforehand, so the write has to create both.
TEST_F(FsTools, WriteCreatesParentsCountsBytesAndKeepsMode) {
  const fs::path p = at("a/b/c.txt");
  const auto answer = fs_write_file(state_, FsWriteFileRequest{p.string(), "añadir"});
  // Compared as raw text and not as parsed JSON, which pins the key order and the two-space indent
  // as well.
  EXPECT_EQ(answer, "{\n  \"path\": \"" + p.string() + "\",\n  \"bytes_written\": 7\n}");
  EXPECT_EQ(read_text_file(p), "añadir");

  const fs::path script = at("run.sh");
  write(script, "old");
  ::chmod(script.c_str(), 0750);
  // The new content must arrive with the old file's permission bits. 0750 is set by hand so that
  // the check doesn't depend on the mode a newly created file gets.
  fs_write_file(state_, FsWriteFileRequest{script.string(), "new"});
  struct stat st {};
  ::stat(script.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(read_text_file(script), "new");
  // Nothing is left beside the file.
  std::size_t entries = 0;
  // at("") is the work directory itself. The walk doesn't descend, so a/ counts once, and a
  // temporary file left next to run.sh would make the count 3.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(at(""))) ++entries;
  EXPECT_EQ(entries, 2u);  // a/ and run.sh
}

// Replacing the path as given would turn link.txt into a plain file and leave "before" in
// real.txt. The two checks together show that the link is followed first and its target replaced.
TEST_F(FsTools, WriteThroughSymlinkReplacesTheTarget) {
  const fs::path real = at("real.txt");
  write(real, "before");
  fs::create_symlink(real, at("link.txt"));
  fs_write_file(state_, FsWriteFileRequest{at("link.txt").string(), "after"});
  EXPECT_TRUE(fs::is_symlink(at("link.txt")));
  EXPECT_EQ(read_text_file(real), "after");
}

// The write goes in through a link with a harmless name, the edit through the real path. Both must
// be refused, and the final read shows that neither changed config.json before answering with an
// error.
TEST_F(FsTools, DataDirectoryIsRefusedEvenThroughALink) {
  fs::create_directories(home_.data_dir());
  write(home_.data_dir() / "config.json", "{}");
  fs::create_directory_symlink(home_.data_dir(), at("innocent"));
  const auto written = parsed(fs_write_file(state_, FsWriteFileRequest{(at("innocent") / "config.json").string(), "x"}));
  EXPECT_EQ(written["error"], true);
  const auto edited = edit(home_.data_dir() / "config.json", {{"{}", "[]"}});
  EXPECT_EQ(edited["error"], true);
  EXPECT_EQ(read_text_file(home_.data_dir() / "config.json"), "{}");
}

TEST_F(FsTools, TildeAndRelativePaths) {
  EXPECT_EQ(expand_tilde_path("~"), home_.home());
  EXPECT_EQ(expand_tilde_path("~/notes/a.md"), home_.home() / "notes/a.md");
  // Only "~" alone or before a slash stands for the home directory. "~bob" is an ordinary name, so
  // the path counts as relative and is joined to the current directory.
  EXPECT_EQ(expand_tilde_path("~bob/a"), fs::current_path() / "~bob/a");
  EXPECT_EQ(expand_tilde_path("/abs/x"), fs::path("/abs/x"));
}

TEST_F(FsTools, EditsApplyInOrderFirstOccurrenceOnly) {
  const fs::path p = at("t.txt");
  write(p, "uno dos uno\n");
  // Each edit works on the result of the one before: "uno dos uno" becomes "tres dos uno", then
  // "cuatro uno". The second pattern exists only after the first edit. The third is not found, so
  // it is skipped without an error and not counted, which leaves 2.
  const auto answer = edit(p, {{"uno", "tres"}, {"tres dos", "cuatro"}, {"ausente", "x"}});
  EXPECT_EQ(answer["edits_applied"], 2);
  EXPECT_EQ(read_text_file(p), "cuatro uno\n");
  const auto none = edit(p, {{"ausente", "x"}});
  EXPECT_EQ(none["edits_applied"], 0);
  EXPECT_EQ(none["diff"], "No changes.");
  EXPECT_EQ(edit(at("missing.txt"), {{"a", "b"}})["message"], "Failed to read file: No such file or directory");
  // A lone 0xe9 byte is not valid UTF-8, so the file counts as unreadable, with the same prefix as
  // a missing file. The wording after the prefix is left open.
  write(at("latin1.txt"), "caf\xe9");
  EXPECT_EQ(edit(at("latin1.txt"), {{"a", "b"}})["message"].get<std::string>().rfind("Failed to read file: ", 0), 0u);
}

TEST_F(FsTools, PositionalDiffs) {
  const std::string ten = numbered(1, 10);
  std::string middle = ten;
  middle.replace(middle.find("line5"), 5, "LINE5");
  std::string top = ten;
  top.insert(top.find("line2"), "inserted\n");
  const struct {
    const char* name;
    std::string before, after, diff;
  } cases[] = {
      {"middle line", ten, middle,
       "--- /f\n+++ /f\n@@ -2,7 +2,7 @@\n line2\n line3\n line4\n-line5\n+LINE5\n line6\n line7\n line8\n"},
      {"insertion near the top", numbered(1, 5), "line1\ninserted\nline2\nline3\nline4\nline5\n",
       "--- /f\n+++ /f\n@@ -1,5 +1,6 @@\n line1\n-line2\n+inserted\n-line3\n+line2\n-line4\n+line3\n-line5\n+line4\n"
       "+line5\n"},
      {"two changes far apart", numbered(1, 12), [] {
         std::string s = numbered(1, 12);
         s.replace(s.find("line1\n"), 5, "L1");
         s.replace(s.find("line12"), 6, "L12");
         return s;
       }(),
       "--- /f\n+++ /f\n@@ -1,4 +1,4 @@\n-line1\n+L1\n line2\n line3\n line4\n@@ -9,4 +9,4 @@\n line9\n line10\n"
       " line11\n-line12\n+L12\n"},
      {"changes three apart join", numbered(1, 8), "X1\nline2\nline3\nline4\nX5\nline6\nline7\nline8\n",
       "--- /f\n+++ /f\n@@ -1,8 +1,8 @@\n-line1\n+X1\n line2\n line3\n line4\n-line5\n+X5\n line6\n line7\n line8\n"},
      {"removed last line", "a\nb\n", "a\n", "--- /f\n+++ /f\n@@ -1,2 +1,1 @@\n a\n-b\n"},
      {"final line feed only", "a\nb", "a\nb\n", "No changes."},
      {"crlf", "one\r\ntwo\r\nthree\r\n", "one\r\n2\r\nthree\r\n", "--- /f\n+++ /f\n@@ -1,3 +1,3 @@\n one\n-two\n+2\n three\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(positional_diff("/f", c.before, c.after), c.diff) << c.name;
}

// The diff leaves out the carriage returns, but the file on disk must keep them, also around the
// replaced word.
TEST_F(FsTools, CrlfFileKeepsItsLineEndings) {
  const fs::path p = at("win.txt");
  write(p, "one\r\ntwo\r\nthree\r\n");
  const auto answer = edit(p, {{"two", "dos"}});
  EXPECT_EQ(answer["diff"], "--- " + p.string() + "\n+++ " + p.string() + "\n@@ -1,3 +1,3 @@\n one\n-two\n+dos\n three\n");
  EXPECT_EQ(read_text_file(p), "one\r\ndos\r\nthree\r\n");
}

TEST_F(FsTools, DryRunAnswersTheSameDiffAndWritesNothing) {
  const fs::path p = at("d.txt");
  write(p, numbered(1, 10));
  // The dry run has to come first: it needs the untouched file, and the real edit afterwards must
  // then produce the same diff from the same content.
  const auto dry = edit(p, {{"line5", "cinco"}}, true);
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(read_text_file(p), numbered(1, 10));
  const auto real = edit(p, {{"line5", "cinco"}}, false);
  EXPECT_EQ(real["diff"], dry["diff"]);
  EXPECT_NE(read_text_file(p), numbered(1, 10));
  // An empty edit list is accepted and answers "No changes.". Parsing into ordered_json and
  // dumping with indent -1 removes the whitespace but keeps the keys in the order the tool wrote
  // them.
  EXPECT_EQ(core::json::dump(nlohmann::ordered_json::parse(fs_edit_file(state_, {p.string(), {}, false})), -1),
            "{\"path\":\"" + p.string() + "\",\"edits_applied\":0,\"dry_run\":false,\"diff\":\"No changes.\"}");
}

TEST(FsServer, DefinitionsAndArguments) {
  velmor::testing::TempHome home;
  auto server = make_filesystem_server(home.data_dir());
  golden::expect_golden_definitions(*server, fs::path(VELMOR_GOLDEN_DIR) / "filesystem.json");
  const auto missing = parsed(server->call_tool("fs_edit_file", {{"path", "/x"}}, {}));
  EXPECT_EQ(missing["message"], "missing field `edits`");
  // The nested braces make edits an array with one object that has old_text only, so the missing
  // field is reported from inside the list element. Neither failing call gets as far as touching
  // /x.
  const auto wrong = parsed(server->call_tool("fs_edit_file", {{"path", "/x"}, {"edits", {{{"old_text", "a"}}}}}, {}));
  EXPECT_EQ(wrong["message"], "missing field `new_text`");
  const fs::path p = home.root() / "w.txt";
  // The unknown argument "extra" is ignored and does not fail the call.
  const auto ok = parsed(server->call_tool("fs_write_file", {{"path", p.string()}, {"content", "hi"}, {"extra", 1}}, {}));
  EXPECT_EQ(ok["bytes_written"], 2);
}

}  // namespace
}  // namespace velmor::mcp_servers::filesystem
