// The thumbnail and desktop-viewer commands through the dispatcher: pictures
// and PDFs rendered in process, other kinds through a thumbnailer entry the
// test installs in its own XDG data folder (the system's folders stay in
// view: they hold the MIME database), xdg-open replaced by a recording script first on the PATH,
// and the private temporary folder left empty.

#include "commands/commands.h"
#include "config/app_config.h"
#include "config/config_access.h"
#include "core/encoding.h"
#include "core/task_pool.h"
#include "ipc/dispatcher.h"
#include "ipc_support.h"
#include "logger/log_state.h"
#include "mcp_servers/internal/filesystem/fs_tools.h"
#include "shell/picked_paths.h"
#include "state/app_state.h"
#include "store/store_test_support.h"
#include "support/temp_home.h"
#include "text_extractors_v2/pdf_fixtures.h"
#include "text_extractors_v2/picture_fixtures.h"

#include <gtest/gtest.h>

#include <future>
#include <fstream>

namespace fs = std::filesystem;
namespace ipc = velmor::ipc;
using nlohmann::json;
using velmor::testing::ScopedEnv;

namespace {

// Thumbnails reach the page as a data URL; what follows this prefix is the base64 text of the PNG.
constexpr std::string_view kDataUrlPrefix = "data:image/png;base64,";

// Each test gets a home folder with "docs", which is a configured folder, "elsewhere", which is
// not, and a private "tmp". Commands go through dispatcher_ and may read a file only when the
// configuration, the files table or app_->picked_by_user lets them. External programs are replaced
// by shell scripts under "bin", which write down their arguments so a test can see how they were
// called.
class NativePreviewTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, so home_ must stay first: tmp_env_ needs its
  // root. TMPDIR is set before the body creates the folder it names.
  NativePreviewTest()
      : pool_(velmor::core::TaskPoolOptions{.workers = 2}),
        dispatcher_(registry_, states_, pool_),
        tmp_env_("TMPDIR", (home_.root() / "tmp").string()) {
    // The log lives in this test's home.
    velmor::logger::reset_for_tests();
    fs::create_directories(home_.root() / "tmp");
    fs::create_directories(docs());
    fs::create_directories(elsewhere());
    auto app = std::make_shared<velmor::state::AppState>();
    velmor::config::AppConfig config = velmor::config::AppConfig::default_config();
    velmor::config::FolderConfig folder;
    // The only configured folder. Files in elsewhere() therefore need another reason to be opened.
    folder.path = docs().string();
    folder.name = "docs";
    config.folders.push_back(folder);
    app->config = std::make_shared<velmor::config::LockedConfig>(
        config, [](const velmor::config::AppConfig&) { return velmor::core::ok(); });
    auto store = velmor::testing::open_store(home_.root() / "velmor.db");
    // ASSERT macros contain a return statement and cannot be used in a constructor, hence EXPECT.
    EXPECT_TRUE(store.ok());
    // The schema includes the files table, where one test adds the row that makes a file count as
    // indexed.
    velmor::testing::create_full_schema(*store);
    app->store = std::make_shared<velmor::store::Store>(std::move(store).value());
    app_ = app;
    states_.manage(app);
    velmor::commands::register_native_preview_commands(registry_);
  }

  // A destructor's body runs before the members are destroyed, so the logger is reset while the
  // home folder with its log still exists.
  ~NativePreviewTest() override { velmor::logger::reset_for_tests(); }

  fs::path docs() const { return home_.root() / "docs"; }
  fs::path elsewhere() const { return home_.root() / "elsewhere"; }
  fs::path tmp() const { return home_.root() / "tmp"; }

  velmor::testing::IpcAnswer call(std::string name, json payload) {
    return velmor::testing::call_command(dispatcher_, std::move(name), std::move(payload));
  }

  // The PNG bytes of a successful answer.
  std::string png_of(const velmor::testing::IpcAnswer& a) {
    EXPECT_TRUE(a.ok) << a.value;
    // A failed or non-string answer has already been reported above; returning early keeps
    // get<std::string>() from throwing and hiding that report.
    if (!a.ok || !a.value.is_string()) return {};
    const std::string url = a.value.get<std::string>();
    EXPECT_EQ(url.substr(0, kDataUrlPrefix.size()), kDataUrlPrefix);
    auto bytes = velmor::core::base64_decode(url.substr(kDataUrlPrefix.size()));
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? *bytes : std::string();
  }

  void expect_tmp_empty() {
    // The streamed part is evaluated only when the check fails. That matters because on an empty
    // folder the iterator is the end iterator and must not be dereferenced.
    EXPECT_TRUE(fs::is_empty(tmp())) << "left behind: " << fs::directory_iterator(tmp())->path();
  }

  fs::path write_script(const std::string& name, const std::string& body) {
    const fs::path path = home_.root() / "bin" / name;
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before anything runs it.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    // Includes the execute permission, without which the script could not be started as a program.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  void install_thumbnailer(const std::string& mime, const std::string& exec) {
    const fs::path dir = home_.root() / "xdg" / "thumbnailers";
    fs::create_directories(dir);
    // In a thumbnailer entry, TryExec names a program that must exist for the entry to count, and
    // MimeType is a list in which each item ends with a semicolon. The file name is fixed, so a
    // second call replaces the first entry.
    std::ofstream(dir / "test.thumbnailer") << "[Thumbnailer Entry]\nTryExec=sh\nExec=" << exec
                                            << "\nMimeType=" << mime << ";\n";
  }

  velmor::testing::TempHome home_;
  ipc::CommandRegistry registry_;
  ipc::ManagedStates states_;
  velmor::core::TaskPool pool_;
  ipc::Dispatcher dispatcher_;
  ScopedEnv tmp_env_;
  std::shared_ptr<velmor::state::AppState> app_;
};

TEST_F(NativePreviewTest, PicturesAndPdfsAreRenderedAtTheAskedSize) {
  velmor::testing::write_png(docs() / "wide.png", 1200, 600);
  velmor::testing::write_jpeg(docs() / "small.photo.jpg", 300, 200);
  velmor::testing::write_pdf(docs() / "report.pdf", velmor::testing::text_pages({"First page", "Second page"}));
  // The size asked for limits the longer side and the shape is kept. For wide.png, 1200 by 600 at
  // the default of 800 gives 800 by 400, and at 300 gives 300 by 150. An A4 page of 595 by 842
  // points at 400 gives a width of 400 * 595 / 842 = 282.7, rounded to 283.
  struct Case {
    std::string file;
    json max_size;  // null: the default
    std::pair<int, int> size;
  };
  const std::vector<Case> cases = {
      {"wide.png", nullptr, {800, 400}},
      {"wide.png", 300, {300, 150}},
      {"small.photo.jpg", nullptr, {300, 200}},  // never enlarged
      {"report.pdf", 400, {283, 400}},           // A4 portrait
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.max_size.dump());
    // A new capture for each case, so that the counts of one below do not include messages of
    // earlier cases.
    velmor::testing::LogCapture log;
    json args{{"filePath", (docs() / c.file).string()}};
    // The argument is left out for a null size, because the default applies to a missing value.
    if (!c.max_size.is_null()) args["maxSize"] = c.max_size;
    const std::string png = png_of(call("generate_preview_thumbnail", args));
    EXPECT_EQ(velmor::testing::png_size(png), c.size);
    expect_tmp_empty();
    // The logged name drops only the last extension; the size asked for is logged.
    const auto started = log.find("Generating thumbnail for: " + (docs() / c.file).string());
    ASSERT_EQ(started.size(), 1u);
    // Cutting at the last dot turns "small.photo.jpg" into "small.photo", so the expected name is
    // "small.photo_thumbnail.png" and the inner dot survives.
    const std::string stem = c.file.substr(0, c.file.rfind('.'));
    const std::string logged = started[0]["data"]["thumbnail_path"];
    EXPECT_EQ(logged.substr(logged.rfind('/') + 1), stem + "_thumbnail.png");
    // With no size in the call, the log must show the default that was applied, 800.
    EXPECT_EQ(started[0]["data"]["max_size"], c.max_size.is_null() ? json(800) : c.max_size);
    EXPECT_EQ(log.count("Thumbnail generated successfully"), 1u);
  }
}

TEST_F(NativePreviewTest, TwoFilesWithTheSameNameAtOnceGetTheirOwnThumbnails) {
  fs::create_directories(docs() / "a");
  fs::create_directories(docs() / "b");
  velmor::testing::write_png(docs() / "a" / "same.png", 100, 50);
  velmor::testing::write_png(docs() / "b" / "same.png", 60, 120);
  // The two calls overlap on the pool's two workers. Both files have the stem "same", so a shared
  // output name would let one thumbnail overwrite the other.
  auto first = std::async(std::launch::async, [&] {
    return call("generate_preview_thumbnail", json{{"filePath", (docs() / "a" / "same.png").string()}});
  });
  auto second = std::async(std::launch::async, [&] {
    return call("generate_preview_thumbnail", json{{"filePath", (docs() / "b" / "same.png").string()}});
  });
  // The two pictures have different shapes, so an exchanged or overwritten thumbnail shows up as a
  // wrong size. The checks inside png_of run on the test's own thread, after each future is done.
  EXPECT_EQ(velmor::testing::png_size(png_of(first.get())), std::make_pair(100, 50));
  EXPECT_EQ(velmor::testing::png_size(png_of(second.get())), std::make_pair(60, 120));
  expect_tmp_empty();
}

TEST_F(NativePreviewTest, OtherKindsGoToTheDesktopsThumbnailer) {
  const fs::path picture = home_.root() / "made-by-thumbnailer.png";
  // Larger than the size asked for below, and the script copies it unchanged. The expected 256 by
  // 128 therefore shows that the application scales down what a thumbnailer returns.
  velmor::testing::write_png(picture, 1000, 500);
  const fs::path args_file = home_.root() / "thumbnailer-args";
  std::ofstream(docs() / "notes.txt") << "plain text notes\n";
  // The length is given because the data begins with a zero byte; without it the string would end
  // there and the file would be empty.
  std::ofstream(docs() / "blob.bin", std::ios::binary) << std::string("\x00\x01\x02\xff\xfe", 5);

  struct Case {
    std::string name;
    std::string script;  // empty: no thumbnailer entry
    std::string file;
    bool ok;
    std::string error_prefix;
  };
  // Writes each argument on a line of its own. With the entry's "%i %o %s" that gives the input
  // path, the output path and the size, and makes "$2" the output in the scripts below.
  const std::string record = "printf '%s\\n' \"$@\" > '" + args_file.string() + "'\n";
  const std::vector<Case> cases = {
      {"writes", record + "cp '" + picture.string() + "' \"$2\"\n", "notes.txt", true, ""},
      {"fails", record + "echo 'cannot render' >&2\nexit 3\n", "notes.txt", false,
       "Thumbnail generation failed: cannot render\n"},
      {"writes nothing", record + "exit 0\n", "notes.txt", false, "Failed to read generated thumbnail: "},
      {"no entry", "", "blob.bin", false, "Thumbnail generation failed: no thumbnailer for application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both leftovers have to go: an old argument file could pass for this case's call, and an old
    // entry would give the "no entry" case a thumbnailer.
    fs::remove(args_file);
    fs::remove(home_.root() / "xdg" / "thumbnailers" / "test.thumbnailer");
    if (!c.script.empty())
      install_thumbnailer("text/plain", write_script("thumb.sh", c.script).string() + " %i %o %s");
    const auto a = call("generate_preview_thumbnail", json{{"filePath", (docs() / c.file).string()}, {"maxSize", 256}});
    if (c.ok) {
      EXPECT_EQ(velmor::testing::png_size(png_of(a)), std::make_pair(256, 128));
    } else {
      EXPECT_FALSE(a.ok);
      // Only the start is compared, since a message may go on with details such as a path.
      EXPECT_EQ(a.value.get<std::string>().substr(0, c.error_prefix.size()), c.error_prefix) << a.value;
    }
    // Without a script nothing was recorded, so there is no argument file to read.
    if (!c.script.empty()) {
      // Input canonical and absolute, output inside the private folder, size.
      const std::string recorded = velmor::testing::read_text_file(args_file);
      EXPECT_EQ(recorded.substr(0, recorded.find('\n')), (docs() / c.file).string());
      EXPECT_NE(recorded.find(tmp().string() + "/velmor-thumb-"), std::string::npos) << recorded;
      // The text ends with a newline. Searching back from two characters before the end skips it
      // and finds the newline in front of the last line, so "in\nout\n256\n" gives "256\n".
      EXPECT_EQ(recorded.substr(recorded.rfind('\n', recorded.size() - 2) + 1), "256\n");
    }
    expect_tmp_empty();
  }
}

TEST_F(NativePreviewTest, OnlyIndexedOrConfiguredRegularFilesAreOpened) {
  velmor::testing::write_png(elsewhere() / "outside.png", 10, 10);
  velmor::testing::write_png(elsewhere() / "indexed.png", 10, 10);
  velmor::testing::write_png(home_.root() / "docs-sibling.png", 10, 10);
  // "docsx" begins with the name of the configured folder. A check that compared paths as plain
  // text would let its files through.
  fs::create_directories(home_.root() / "docsx");
  velmor::testing::write_png(home_.root() / "docsx" / "prefix.png", 10, 10);
  // The link lies in the configured folder but leads to a file outside it, so the path has to be
  // resolved before it is checked.
  fs::create_symlink(elsewhere() / "outside.png", docs() / "link-out.png");
  // This row is the only reason indexed.png may be opened; outside.png, in the same folder, has
  // none and is refused.
  ASSERT_TRUE(app_->store->execute("INSERT INTO files (path, name) VALUES (?1, 'indexed.png')",
                                   {(elsewhere() / "indexed.png").string()}).ok());
  // What the user chose in the open dialog: one file, and a folder with what it holds.
  velmor::testing::write_png(elsewhere() / "picked.png", 10, 10);
  fs::create_directories(elsewhere() / "chosen");
  velmor::testing::write_png(elsewhere() / "chosen" / "inner.png", 10, 10);
  velmor::testing::write_png(elsewhere() / "chosenx.png", 10, 10);
  auto picked = std::make_shared<velmor::shell::PickedPaths>();
  // A picked file admits itself and a picked folder admits what it holds. "chosenx.png" only
  // shares the folder's first letters and must stay refused.
  picked->add({elsewhere() / "picked.png", elsewhere() / "chosen"});
  app_->picked_by_user = [picked](const fs::path& path) { return picked->admits(path); };
  const fs::path recorder = write_script("xdg-open", "exit 0\n");
  // PATH holds nothing but the script's folder, so the desktop's own xdg-open cannot be started by
  // the test.
  ScopedEnv path_env("PATH", recorder.parent_path().string());

  struct Case {
    fs::path path;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {elsewhere() / "outside.png", false},
      {elsewhere() / "picked.png", true},
      {elsewhere() / "chosen" / "inner.png", true},
      {elsewhere() / "chosenx.png", false},
      {elsewhere() / "indexed.png", true},
      {docs() / "link-out.png", false},  // the link's target decides
      {home_.root() / "docsx" / "prefix.png", false},
      {docs(), false},  // not a regular file
      {docs() / "missing.png", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    // Both commands must reach the same decision for a path, so each case runs the two of them.
    const auto thumb = call("generate_preview_thumbnail", json{{"filePath", c.path.string()}});
    const auto open = call("show_native_preview", json{{"filePath", c.path.string()}});
    EXPECT_EQ(thumb.ok, c.allowed) << thumb.value;
    EXPECT_EQ(open.ok, c.allowed) << open.value;
    if (!c.allowed) {
      // The refusal carries each command's own prefix; the rest of the message is left open.
      EXPECT_EQ(thumb.value.get<std::string>().rfind("Failed to generate thumbnail: ", 0), 0u) << thumb.value;
      EXPECT_EQ(open.value.get<std::string>().rfind("Failed to launch QuickLook: ", 0), 0u) << open.value;
    }
  }
}

// A file the program's own tools wrote (once the user let the call run) is
// the user's to open, in this run and after a restart; a call that wrote
// nothing adds nothing.
TEST_F(NativePreviewTest, FilesTheToolsWroteOpenNowAndAfterARestart) {
  const fs::path list = home_.data_dir() / "tool_written_files.txt";
  fs::create_directories(home_.data_dir());
  auto picked = std::make_shared<velmor::shell::PickedPaths>();
  // Tells the set which file keeps the written paths. The second half of the test hands the same
  // list to a new set.
  picked->keep_written_in(list);
  // Captures the pointer variable by reference, as does the tool callback below. When picked is
  // replaced later, the commands ask the new set without being wired again.
  app_->picked_by_user = [&picked](const fs::path& path) { return picked->admits(path); };
  auto tools = velmor::mcp_servers::filesystem::make_filesystem_server(
      home_.data_dir(), [&picked](const fs::path& path) { picked->add_written(path); });
  std::ofstream(elsewhere() / "editado.txt") << "uno dos";
  std::ofstream(elsewhere() / "intacto.txt") << "uno dos";
  const fs::path recorder = write_script("xdg-open", "exit 0\n");
  ScopedEnv path_env("PATH", recorder.parent_path().string());

  struct Case {
    const char* tool;
    json arguments;
    fs::path file;
    // Tells whether the file may be opened once all the calls have run, not what this row's call
    // did. The dry run writes nothing, yet its file is admitted because of the earlier edit.
    bool admitted;
  };
  // The order matters: the first edit turns "dos" into "tres" in editado.txt, and the dry run
  // further down looks for "tres".
  const std::vector<Case> cases = {
      {"fs_write_file", {{"path", (elsewhere() / "out" / "resumen.md").string()}, {"content", "# Resumen"}},
       elsewhere() / "out" / "resumen.md", true},
      {"fs_edit_file",
       {{"path", (elsewhere() / "editado.txt").string()}, {"edits", {{{"old_text", "dos"}, {"new_text", "tres"}}}}},
       elsewhere() / "editado.txt", true},
      // Nothing matched, nothing written.
      {"fs_edit_file",
       {{"path", (elsewhere() / "intacto.txt").string()}, {"edits", {{{"old_text", "cinco"}, {"new_text", "seis"}}}}},
       elsewhere() / "intacto.txt", false},
      {"fs_edit_file",
       {{"path", (elsewhere() / "editado.txt").string()},
        {"edits", {{{"old_text", "tres"}, {"new_text", "cuatro"}}}},
        {"dry_run", true}},
       elsewhere() / "editado.txt", true},
      // Refused: no file of the data folder becomes the user's.
      {"fs_write_file", {{"path", (home_.data_dir() / "nota.txt").string()}, {"content", "x"}},
       home_.data_dir() / "nota.txt", false},
  };
  velmor::core::CancellationToken token;
  // Results are ignored because some calls are meant to change nothing or be refused; what counts
  // is which files can be opened afterwards.
  for (const Case& c : cases) (void)tools->call_tool(c.tool, c.arguments, token);
  // Used twice with the same table, so the run that wrote the files and the one after the restart
  // have to agree on every file.
  auto expect_admitted = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.file.string());
      EXPECT_EQ(call("show_native_preview", json{{"filePath", c.file.string()}}).ok, c.admitted);
    }
  };
  expect_admitted("this run");
  // A restart: a new set reads what the list kept.
  picked = std::make_shared<velmor::shell::PickedPaths>();
  // Before the list is read, the new set refuses the file. This shows that the admission seen next
  // comes from the list and not from memory.
  EXPECT_EQ(call("show_native_preview", json{{"filePath", (elsewhere() / "out" / "resumen.md").string()}}).ok, false);
  picked->keep_written_in(list);
  expect_admitted("after a restart");
}

TEST_F(NativePreviewTest, NativePreviewRunsXdgOpenWithTheCanonicalPath) {
  velmor::testing::write_png(docs() / "real.png", 10, 10);
  // The link's name starts with a dash, which a program could take for an option. The command has
  // to pass the resolved path of real.png instead.
  fs::create_symlink(docs() / "real.png", docs() / "-link.png");
  const fs::path args_file = home_.root() / "xdg-open-args";
  struct Case {
    std::string name;
    std::optional<std::string> script;  // nothing: no xdg-open on the PATH
    bool ok;
    std::string error;
  };
  const std::string record = "printf '%s\\n' \"$@\" > '" + args_file.string() + "'\n";
  const std::vector<Case> cases = {
      {"opens", record + "exit 0\n", true, ""},
      {"fails", record + "echo 'no viewer' >&2\nexit 4\n", false, "QuickLook failed: no viewer\n"},
      {"missing", std::nullopt, false, "Failed to launch QuickLook: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the script of the previous case; otherwise the "missing" case would still find an
    // xdg-open.
    fs::remove_all(home_.root() / "bin");
    fs::remove(args_file);
    if (c.script) write_script("xdg-open", *c.script);
    // write_script creates the folder only when there is a script. Creating it here lets PATH name
    // an existing, empty folder in the "missing" case.
    fs::create_directories(home_.root() / "bin");
    // Set again for each case and undone at the end of the iteration. The scripts still run with
    // this short PATH because they name /bin/sh in full and use only shell built-ins.
    ScopedEnv path_env("PATH", (home_.root() / "bin").string());
    const auto a = call("show_native_preview", json{{"filePath", (docs() / "-link.png").string()}});
    EXPECT_EQ(a.ok, c.ok) << a.value;
    if (c.ok) {
      EXPECT_EQ(a.value, nullptr);
    } else {
      // For a failing script the text holds its error output; for a missing program only the start
      // is fixed, and what follows may vary.
      EXPECT_EQ(a.value.get<std::string>().substr(0, c.error.size()), c.error) << a.value;
    }
    // The whole file is compared, so xdg-open must have been given exactly one argument, the
    // absolute path of the link's target. This holds for the failing script too, as it records
    // before it exits.
    if (c.script) EXPECT_EQ(velmor::testing::read_text_file(args_file), (docs() / "real.png").string() + "\n");
  }
}

}  // namespace
