// The shell's local files: the route that shows images and videos of
// answers, the paths of a drop, the save dialog's one-shot targets and the
// shell's own messages.

#include "shell/assets.h"
#include "shell/local_files.h"
#include "shell/open_dialog.h"
#include "shell/picked_paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
namespace shell = velmor::shell;

namespace {

// The tests run the shell's file handling against a real directory tree that the fixture builds
// afresh for each case that uses it. Pictures and Descargas act as the permitted folders and
// "outside" as the forbidden one, with a link leading from the first into the last. One test turns
// paths into request routes and checks the status that comes back; others feed in drop lists and
// save targets and look at the paths or file contents that result. The message test at the end
// needs no files and works on JSON text alone.
class LocalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmor-local-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and tmpl
    // holds the real directory name only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Expected paths are built from root_ and compared with resolved ones, so a temp directory
    // that is itself reached through a link has to be resolved first.
    root_ = fs::canonical(tmpl);
    for (const char* dir : {"Pictures/sub", "outside", "Descargas"}) fs::create_directories(root_ / dir);
    // Every file holds the single byte "x", so an expected type such as image/png can only come
    // from the file's name, not from its contents.
    for (const char* file : {"Pictures/a b.png", "Pictures/sub/clip.webm", "Pictures/cara.JPG", "Pictures/logo.svg",
                             "Pictures/page.html", "Pictures/notes.txt", "outside/secret.png", "Descargas/v.mp4"})
      std::ofstream(root_ / file) << "x";
    // The link has a permitted extension and sits in a permitted folder; only following it to its
    // target shows that it leads outside.
    fs::create_symlink(root_ / "outside" / "secret.png", root_ / "Pictures" / "link.png");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Escapes every byte except letters, digits, dot, dash and underscore. The slash is escaped too,
  // so a whole path becomes one segment after the prefix: "/tmp/a b.png" turns into
  // "%2Ftmp%2Fa%20b.png".
  std::string route(const fs::path& path) const {
    std::string out(shell::kLocalFilePrefix);
    // The bytes are taken as unsigned because isalnum is undefined for negative values and fmt_hex
    // uses the two halves as array indexes.
    for (unsigned char c : path.string()) {
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_') out.push_back(static_cast<char>(c));
      else out += fmt_hex(c);
    }
    return out;
  }
  static std::string fmt_hex(unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The high four bits give the first digit and the low four the second: '/' is 0x2F, so 2 and
    // 15 give "%2F".
    return {'%', kHex[c >> 4], kHex[c & 15]};
  }

  fs::path root_;
};

TEST_F(LocalFiles, TheRouteServesOnlyImagesAndVideosInsideTheFolders) {
  // The empty third root must not widen access: the refusals below are expected with it in the
  // list.
  const std::vector<fs::path> roots = {root_ / "Pictures", root_ / "Descargas", fs::path()};
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string_view type;
  };
  // A ".." that stays inside a folder is fine, and the extension matches in any letter case. A
  // path that resolves outside, or a type that is not allowed, gives 403; something that is no
  // readable route or no regular file gives 404; a method other than GET gives 405 even for a file
  // that GET would serve.
  const std::vector<Case> cases = {
      {"GET", route(root_ / "Pictures/a b.png"), 200, "image/png"},
      {"GET", route(root_ / "Pictures/sub/clip.webm"), 200, "video/webm"},
      {"GET", route(root_ / "Pictures/cara.JPG"), 200, "image/jpeg"},
      {"GET", route(root_ / "Descargas/v.mp4"), 200, "video/mp4"},
      {"GET", route(root_ / "Pictures/sub/../a b.png"), 200, "image/png"},
      // Outside the folders, directly, through "..", or through a link.
      {"GET", route(root_ / "outside/secret.png"), 403, ""},
      {"GET", route(root_ / "Pictures/../outside/secret.png"), 403, ""},
      {"GET", route(root_ / "Pictures/link.png"), 403, ""},
      {"GET", route("/etc/passwd"), 403, ""},
      // Types a page could run or be fooled by.
      {"GET", route(root_ / "Pictures/logo.svg"), 403, ""},
      {"GET", route(root_ / "Pictures/page.html"), 403, ""},
      {"GET", route(root_ / "Pictures/notes.txt"), 403, ""},
      // Not a file, not absolute, broken escapes, other methods.
      {"GET", route(root_ / "Pictures/sub"), 404, ""},
      {"GET", route(root_ / "Pictures/none.png"), 404, ""},
      {"GET", std::string(shell::kLocalFilePrefix) + "Pictures%2Fa.png", 404, ""},
      {"GET", std::string(shell::kLocalFilePrefix) + "%2Fetc%2", 404, ""},
      {"GET", std::string(shell::kLocalFilePrefix) + "%2Fetc%00%2Fpasswd", 404, ""},
      {"POST", route(root_ / "Pictures/a b.png"), 405, ""},
      {"GET", "/index.html", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto answer = shell::resolve_local_file(c.method, c.path, roots);
    EXPECT_EQ(answer.status, c.status);
    // The media type is compared only for served files; for refusals the empty type in the table
    // is a filler.
    if (c.status == 200) EXPECT_EQ(answer.media_type, c.type);
  }
}

TEST_F(LocalFiles, ADropGivesTheRegularLocalFilesOfItsUriList) {
  struct Case {
    std::string uri_list;
    std::vector<fs::path> paths;
  };
  const std::string a = "file://" + (root_ / "Pictures/a%20b.png").string();
  // Entries end with CRLF, though the last may lack it; lines starting with # are skipped,
  // "localhost" counts as this machine and the scheme matches in any letter case. Unusable entries
  // are dropped without an error.
  const std::vector<Case> cases = {
      {a + "\r\n", {root_ / "Pictures/a b.png"}},
      {"# a comment\r\n" + a + "\r\nfile://localhost" + (root_ / "Descargas/v.mp4").string() + "\r\n",
       {root_ / "Pictures/a b.png", root_ / "Descargas/v.mp4"}},
      {"FILE://" + (root_ / "Descargas/v.mp4").string(), {root_ / "Descargas/v.mp4"}},
      // Another machine, another scheme, a broken escape, a NUL byte.
      {"file://otra-maquina/tmp/x.png\r\nhttps://x.example/a.png\r\nfile:///tmp/%zz\r\nfile:///tmp/%00x", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri_list);
    EXPECT_EQ(shell::paths_from_uri_list(c.uri_list), c.paths);
  }
  // Folders, missing files and links to nothing are not attached.
  fs::create_symlink(root_ / "none", root_ / "Pictures/dangling.png");
  // Only the last of the four paths survives, and it comes back with "sub/.." folded away.
  EXPECT_EQ(shell::regular_files({root_ / "Pictures", root_ / "Pictures/none.png", root_ / "Pictures/dangling.png",
                                  root_ / "Pictures/sub/../a b.png"}),
            std::vector<fs::path>{root_ / "Pictures/a b.png"});
}

TEST_F(LocalFiles, ASaveDialogAnswerIsWrittenOnceAndNeverThroughALink) {
  shell::PickedPaths picked;
  const fs::path chosen = root_ / "Descargas" / "velmor_logs_1.json";
  // The target is added with a "." in its path and taken without it, so the two spellings must
  // compare as equal.
  picked.add_save_target(root_ / "Descargas" / "." / "velmor_logs_1.json");
  picked.add_save_target("relative.json");
  EXPECT_FALSE(picked.take_save_target(root_ / "Descargas" / "otro.json"));
  // A relative path is refused even though the same text was added just before.
  EXPECT_FALSE(picked.take_save_target("relative.json"));
  EXPECT_TRUE(picked.take_save_target(chosen));
  // The first take uses the target up, so the same path is refused the second time.
  EXPECT_FALSE(picked.take_save_target(chosen));
  // A target is no file the commands may read.
  EXPECT_FALSE(picked.admits(chosen));

  ASSERT_TRUE(shell::write_text_file(chosen, "{\"a\":1}").ok());
  // The second text is shorter than the first, 2 bytes against 7, so leftovers of the old contents
  // would show up in the read below.
  ASSERT_TRUE(shell::write_text_file(chosen, "{}").ok());
  std::ifstream in(chosen);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{}");
  fs::create_symlink(root_ / "outside/secret.png", root_ / "Descargas/trap.json");
  // The write has to fail, and the read that follows proves that the link's target still holds its
  // "x".
  EXPECT_FALSE(shell::write_text_file(root_ / "Descargas/trap.json", "no").ok());
  std::ifstream secret(root_ / "outside/secret.png");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "x");
  EXPECT_FALSE(shell::write_text_file(root_ / "Descargas", "no").ok());
}

TEST(ShellRequests, TheShellsOwnMessagesAreTakenWithTheirFields) {
  struct Case {
    const char* text;
    bool taken;
    shell::ShellRequestKind kind;
  };
  using K = shell::ShellRequestKind;
  // A request counts only with a known name at the top level and its success and failure ids; a
  // name inside the payload does not count. The payload may be absent, as the open dialog row
  // shows.
  const Case cases[] = {
      {R"({"name":"shell_save_dialog","payload":{"defaultName":"a.json","title":"T"},"success":1,"failure":2})", true,
       K::SaveDialog},
      {R"({"name":"shell_write_text_file","payload":{"path":"/x","contents":"y"},"success":3,"failure":4})", true,
       K::WriteTextFile},
      {R"({"name":"shell_restart","payload":{},"success":5,"failure":6})", true, K::Restart},
      {R"({"name":"shell_open_dialog","success":7,"failure":8})", true, K::OpenDialog},
      {R"({"name":"shell_format_disk","success":7,"failure":8})", false, K::OpenDialog},
      {R"({"name":"shell_restart"})", false, K::Restart},
      {R"({"name":"get_config","payload":{"x":"shell_restart"},"success":1,"failure":2})", false, K::OpenDialog},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto request = shell::read_shell_request(c.text);
    ASSERT_EQ(request.has_value(), c.taken);
    // Refused texts have no kind to compare, so the kind in those rows is a filler.
    if (!request) continue;
    EXPECT_EQ(request->kind, c.kind);
    // Only the open dialog goes the open dialog's way.
    EXPECT_EQ(shell::read_dialog_request(c.text).has_value(), c.kind == K::OpenDialog);
  }
  // The field checks reuse rows 0 and 1, so the save and write requests must stay first in the
  // table.
  const auto save = shell::read_shell_request(cases[0].text);
  EXPECT_EQ(save->default_name, "a.json");
  EXPECT_EQ(save->title, "T");
  const auto write = shell::read_shell_request(cases[1].text);
  EXPECT_EQ(write->path, "/x");
  EXPECT_EQ(write->contents, "y");
}

}  // namespace
