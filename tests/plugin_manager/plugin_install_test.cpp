/*
 * Installs plugins for real into a temporary folder and looks at the files, records and messages
 * that result. For binary plugins, serve() publishes an archive or a raw file on a local HTTP
 * server and builds a manager whose catalogue points there, so it has to run before a test touches
 * the manager. For Python plugins, small shell scripts on a private search path stand in for uv
 * and uvx. The two tests at the end need no server: one checks the progress payload, the other a
 * remote plugin that is merely recorded.
 */
#include "plugin_test_support.h"

#include "core/hash.h"
#include "plugin_manager/plugin_actions.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"

#include <atomic>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace velmor::plugin_manager {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmor::testing::FakeHttpResponse;
using velmor::testing::FakeHttpServer;

constexpr const char* kPlatform = "linux-x86_64";
const std::string kScript = "#!/bin/sh\necho tool\n";

// Asks for exactly 0755, not just an execute bit: a file left at 0700 or 0777 counts as wrong.
bool executable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & 0777) == 0755;
}

// Every file under `root` with an execute bit.
std::vector<fs::path> executables_under(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A root that cannot be opened yields the end iterator, so the result is then an empty list.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && (fs::status(it->path()).permissions() & fs::perms::owner_exec) != fs::perms::none)
      out.push_back(it->path());
  return out;
}

// Members are destroyed in reverse order, so the manager goes before the server it downloads from
// and the clock it holds a pointer to, and the folder goes last. Keep the manager declared after
// them.
class BinaryInstallTest : public ::testing::Test {
 protected:
  // A catalogue of one binary plugin served by the fake server.
  void serve(ArchiveKind kind, const std::string& bytes, std::optional<std::string> digest = std::nullopt) {
    // The handler runs after serve() has returned, so it captures the bytes by copy; a reference
    // could outlive the caller's string.
    server.on("GET", "/tool", [bytes](const auto&) {
      FakeHttpResponse r;
      r.content_type = "application/octet-stream";
      r.body = bytes;
      return r;
    });
    PluginDefinition entry;
    entry.id = "tool-plugin";
    entry.name = "Tool";
    entry.version = "1.2.3";
    entry.server_name = "tool";
    entry.kind = PluginKind::Binary;
    // The digest defaults to the true SHA-256 of the bytes, so a test passes one only when it
    // wants a mismatch.
    entry.platforms[kPlatform] = {server.url("/tool"), "tool", digest.value_or(core::sha256_hex(bytes)), kind};
    PluginManagerOptions o;
    o.plugins_dir = dir.path() / "plugins";
    o.catalog = {entry};
    o.secrets = std::make_shared<secrets::MemorySecretStore>();
    // Fixed here so that the result does not depend on the machine that runs the tests.
    o.platform = kPlatform;
    o.download.clock = &clock;
    manager = std::make_unique<PluginManager>(o);
  }
  // Runs `fn` while moving the clock past every back-off it waits for.
  template <class F>
  auto with_clock(F fn) {
    // fn runs on the calling thread while a second thread moves the clock on by a minute whenever
    // someone is waiting on it. The 20 ms limit lets that thread notice `finished` when nobody
    // waits. It uses locals of this call by reference, so it must be joined before the return.
    std::atomic<bool> finished{false};
    std::thread mover([&] {
      while (!finished)
        if (clock.wait_for_waiters(1, std::chrono::milliseconds(20))) clock.advance(std::chrono::minutes(1));
    });
    auto out = fn();
    finished = true;
    mover.join();
    return out;
  }
  fs::path folder() const { return dir.path() / "plugins" / "tool-plugin"; }

  TempFolder dir;
  velmor::testing::FakeClock clock;
  FakeHttpServer server;
  std::unique_ptr<PluginManager> manager;
};

TEST_F(BinaryInstallTest, FindsTheNestedExecutableOfATarGzAndKeepsEveryEntryInside) {
  // Two entries try to leave the folder. "../evil" would land in plugins/evil. The link sits in
  // release-1, so its three steps up lead past tool-plugin and plugins to the temporary folder
  // itself. Both are left out, and the install still succeeds.
  serve(ArchiveKind::TarGz, make_archive(ArchiveKind::TarGz,
                                         {{"release-1/", "", 0755, std::nullopt, true},
                                          {"release-1/bin/tool", kScript, 0755},
                                          {"../evil", "outside"},
                                          {"release-1/out", "", 0777, std::string("../../../outside")},
                                          {"release-1/README", "read me"}}));
  std::vector<nlohmann::json> events;
  // The fixture's manager is null from here on; the rest of the test goes through
  // services.plugins.
  PluginServices services{std::shared_ptr<PluginManager>(std::move(manager)), nullptr, nullptr};
  auto installed = install_plugin(services, "tool-plugin", [&](const download_manager::TransferProgress& p) {
    events.push_back(install_progress_payload("tool-plugin", p));
  });
  ASSERT_TRUE(installed.ok()) << installed.error().message();
  // The archive has the tool under release-1/bin, but it is expected at the top of the plugin's
  // folder, with the mode set.
  EXPECT_TRUE(executable(folder() / "tool"));
  EXPECT_EQ(read_file(folder() / "tool"), kScript);
  // The download is stored under the plugin id plus the archive's extension, and is removed once
  // unpacked.
  EXPECT_FALSE(fs::exists(folder() / "tool-plugin.tar.gz"));
  EXPECT_EQ(read_file(folder() / "release-1" / "README"), "read me");
  EXPECT_FALSE(fs::exists(dir.path() / "plugins" / "evil"));
  // symlink_status looks at the link itself. Since its target does not exist, a plain exists()
  // would follow the link and report false even if the link had been made.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder() / "release-1" / "out")));
  // Folders made in the data folder are owner-only, whatever the archive says.
  for (const auto& made : {dir.path() / "plugins", folder(), folder() / "release-1", folder() / "release-1" / "bin"})
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
  const auto record = services.plugins->get_installed("tool-plugin");
  EXPECT_EQ(record->binary_path, (folder() / "tool").string());
  EXPECT_EQ(record->installed_version, "1.2.3");
  EXPECT_FALSE(record->enabled);

  // Without this check the loop below would pass with no events at all.
  ASSERT_FALSE(events.empty());
  std::uint64_t last = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e["plugin_id"], "tool-plugin");
    // Equal counts are allowed, so a repeated report is fine; a count that falls is not.
    EXPECT_GE(e["downloaded_bytes"].get<std::uint64_t>(), last);
    last = e["downloaded_bytes"];
  }
}

TEST_F(BinaryInstallTest, FindsTheNestedExecutableOfAZip) {
  serve(ArchiveKind::Zip, make_archive(ArchiveKind::Zip, {{"release-1/bin/tool", kScript, 0755}}));
  ASSERT_TRUE(manager->install("tool-plugin", {}).ok());
  EXPECT_TRUE(executable(folder() / "tool"));
  EXPECT_FALSE(fs::exists(folder() / "tool-plugin.zip"));
}

TEST_F(BinaryInstallTest, AZipEntryLeavingTheFolderFailsTheInstall) {
  // The executable itself is present and valid, so the failure can only come from the first entry.
  // A tar.gz with such an entry installs without it, whereas a zip is refused as a whole and
  // nothing is recorded.
  serve(ArchiveKind::Zip, make_archive(ArchiveKind::Zip, {{"../evil", "x"}, {"tool", kScript, 0755}}));
  auto installed = manager->install("tool-plugin", {});
  ASSERT_FALSE(installed.ok());
  EXPECT_THAT(installed.error().message(), StartsWith("Extraction failed for plugin 'tool-plugin': zip entry error: "));
  EXPECT_FALSE(fs::exists(dir.path() / "plugins" / "evil"));
  EXPECT_FALSE(manager->get_installed("tool-plugin"));
}

TEST_F(BinaryInstallTest, ARawDownloadIsTheExecutable) {
  serve(ArchiveKind::Raw, kScript);
  ASSERT_TRUE(manager->install("tool-plugin", {}).ok());
  EXPECT_TRUE(executable(folder() / "tool"));
  EXPECT_EQ(read_file(folder() / "tool"), kScript);
}

TEST_F(BinaryInstallTest, AWrongDigestLeavesNothingExecutable) {
  serve(ArchiveKind::Raw, kScript, std::string(64, '0'));
  // The mismatch comes back as a failed download, not with the text of ChecksumMismatch. The
  // download may back off on the fake clock between tries, and with_clock keeps such waits from
  // holding up the test.
  auto installed = with_clock([&] { return manager->install("tool-plugin", {}); });
  ASSERT_FALSE(installed.ok());
  EXPECT_THAT(installed.error().message(), StartsWith("Download failed for plugin 'tool-plugin': "));
  // Searches the whole temporary folder, so a partial file left outside the plugin's folder would
  // be found too.
  EXPECT_TRUE(executables_under(dir.path()).empty());
  EXPECT_FALSE(manager->get_installed("tool-plugin"));
}

TEST_F(BinaryInstallTest, AnArchiveWithoutTheExecutableFails) {
  serve(ArchiveKind::TarGz, make_archive(ArchiveKind::TarGz, {{"release-1/other", "x"}}));
  auto installed = manager->install("tool-plugin", {});
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().message(),
            "Extraction failed for plugin 'tool-plugin': Binary 'tool' not found after extraction");
  // A failed install does not clear what it has already unpacked; only the record is withheld.
  EXPECT_TRUE(fs::exists(folder() / "release-1" / "other"));
}

TEST_F(BinaryInstallTest, NoExecutableForThisPlatform) {
  serve(ArchiveKind::Raw, kScript);
  // A second manager with the same catalogue but another platform. The entry has a download for
  // kPlatform alone, so the lookup for linux-riscv64 finds nothing.
  PluginManagerOptions o;
  o.plugins_dir = dir.path() / "plugins";
  o.catalog = manager->catalog();
  o.platform = "linux-riscv64";
  PluginManager other(o);
  EXPECT_EQ(other.install("tool-plugin", {}).error().message(),
            "No binary available for platform 'linux-riscv64' (plugin: tool-plugin)");
}

// --- Python plugins ---------------------------------------------------------

class PythonInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    PluginDefinition entry;
    entry.id = "py";
    entry.version = "0.4";
    entry.server_name = "py";
    entry.kind = PluginKind::Python;
    // The first argument names the package to preinstall; "--flag" is meant for the later run and
    // must not reach uv during the install.
    entry.args_template = {"some-package", "--flag"};
    PluginManagerOptions o;
    o.plugins_dir = dir.path() / "plugins";
    o.catalog = {entry};
    // Empty and relative entries are never searched.
    o.search_path = ":relative/bin:" + bin().string();
    manager = std::make_unique<PluginManager>(o);
  }
  fs::path bin() const { return dir.path() / "bin"; }
  // write_file sets no execute bit, so the mode is given afterwards; without it the script could
  // not be run.
  void script(const std::string& name, const std::string& body) {
    write_file(bin() / name, "#!/bin/sh\n" + body);
    fs::permissions(bin() / name, fs::perms(0755));
  }

  TempFolder dir;
  std::unique_ptr<PluginManager> manager;
};

TEST_F(PythonInstallTest, PreinstallsThePackageWithTheUvBesideUvx) {
  script("uvx", "exit 0\n");
  script("uv", "echo \"$@\" > \"$(dirname \"$0\")/uv-args\"\n");
  auto installed = manager->install("py", {});
  ASSERT_TRUE(installed.ok()) << installed.error().message();
  // For a Python plugin the record points at uvx itself, not at a file in the plugins folder.
  EXPECT_EQ(installed->binary_path, (bin() / "uvx").string());
  EXPECT_EQ(read_file(bin() / "uv-args"), "tool install some-package\n");
}

TEST_F(PythonInstallTest, ReportsWhatWentWrong) {
  // Each step adds one script and gets the install a little further: no uvx, then uvx without uv,
  // then a uv that exits with 3. The same manager can be used throughout because a failed install
  // leaves no record that would block the next try.
  EXPECT_EQ(manager->install("py", {}).error().message(),
            "Runtime 'uvx (from uv)' not found for plugin 'py'. Install it first.");
  script("uvx", "exit 0\n");
  EXPECT_THAT(manager->install("py", {}).error().message(),
              StartsWith("Download failed for plugin 'py': Failed to run 'uv tool install': "));
  // What uv writes to stderr becomes the end of the message, including the newline that echo adds.
  script("uv", "echo boom >&2; exit 3\n");
  EXPECT_EQ(manager->install("py", {}).error().message(),
            "Download failed for plugin 'py': uv tool install failed: boom\n");
}

TEST(PluginInstall, ProgressPayloadsWriteNonFiniteShareAsNull) {
  download_manager::TransferProgress p;
  p.bytes_downloaded = 512;
  p.total_bytes = 0;
  // JSON has no way to write NaN, so the share has to become null.
  p.percentage = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(install_progress_payload("x", p).dump(),
            R"({"downloaded_bytes":512,"percentage":null,"plugin_id":"x","total_bytes":0})");
  p.percentage = 0.7f;
  // The float must not simply be widened: 0.7f as a double would print as 0.699999988079071.
  EXPECT_EQ(install_progress_payload("x", p)["percentage"].dump(), "0.7");
}

TEST(PluginInstall, RemotePluginsAreOnlyRecordedOnce) {
  TempFolder dir;
  // No catalogue is set, so the manager falls back on the default one, which holds
  // github-mcp-server.
  PluginManagerOptions o;
  o.plugins_dir = dir.path() / "plugins";
  PluginManager manager(o);
  // Taken before the install, so that the line it logs is among the messages checked below.
  LogSince log;
  auto installed = manager.install("github-mcp-server", {});
  ASSERT_TRUE(installed.ok());
  EXPECT_EQ(installed->installed_version, "remote");
  EXPECT_EQ(installed->binary_path, "");
  EXPECT_FALSE(installed->enabled);
  EXPECT_THAT(log.messages("plugin_manager", "INFO"),
              ::testing::Contains("Registering remote server plugin 'github-mcp-server'"));
  EXPECT_EQ(manager.install("github-mcp-server", {}).error().message(),
            "Plugin 'github-mcp-server' is already installed");
  // Removing the record is what makes the second uninstall fail, with the same text as for a
  // plugin that was never there.
  ASSERT_TRUE(manager.uninstall("github-mcp-server").ok());
  EXPECT_EQ(manager.uninstall("github-mcp-server").error().message(), "Plugin 'github-mcp-server' is not installed");
}

}  // namespace
}  // namespace velmor::plugin_manager
