// The update commands through the dispatcher against a fake update server
// on 127.0.0.1: keys, packages and signatures are made here with minisign;
// the install root is a marked temporary folder with an old program and
// resources in it.

#include "commands/commands.h"
#include "config/app_config.h"
#include "core/task_pool.h"
#include "desktop/ipc_support.h"
#include "shell/app.h"
#include "shell/exit_rules.h"
#include "state/app_state.h"
#include "store/store_test_support.h"
#include "support/fake_app.h"
#include "support/fake_http_server.h"
#include "uninstall/uninstall.h"
#include "updater/updater.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sodium.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace ipc = velmor::ipc;
namespace state = velmor::state;
namespace core = velmor::core;
using nlohmann::json;
using velmor::testing::FakeHttpResponse;
using velmor::testing::FakeHttpServer;
using velmor::testing::IpcAnswer;
using velmor::updater::PendingUpdate;

// One name ties three places together: the program file in the install root, the entry packed into
// the archives, and the program_name in the updater settings. It sorts after "resources", which
// expect_root_unchanged counts on.
constexpr const char* kProgram = "velmor-prueba";

// The shell's application as the restart sees it: exit requests are recorded.
class FakeShellApp : public velmor::testing::FakeAppOf<velmor::shell::App> {
 public:
  void show_main_window() override {}
  // Returns to its caller, so install_update runs on after asking for the restart and gives an
  // answer that the tests can read.
  void request_exit(int code) override { exits.push_back(code); }
  core::Status create_tray(velmor::shell::TrayMenu) override { return core::ok(); }
  core::TaskPool& pool() override { return core::default_task_pool(); }
  void let_calls_through(std::vector<std::string>) override {}
  std::vector<int> exits;
};

// A file that cannot be opened gives an empty string and no failure, so a missing program shows up
// as a mismatch in the comparison that follows.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The parent folders come first, as a file stream does not create them. The stream is a temporary
// that closes at the end of its statement, so the bytes are on disk before the next read.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The encoded length counts a terminating NUL: 3 bytes of text ask for 5 characters, of which 4
// stay after the resize.
std::string base64(const std::string& text) {
  std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// The assertion leaves only this function, not the caller. When a command fails, the failure is
// recorded with its text and the caller goes on, so later failures may only be its consequences.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Keys, package trees and their signatures, made once per test program.
class Packages {
 public:
  // Makes two key pairs without a password, so that minisign never prompts. The application is
  // given the public half of "k"; "other" exists to sign a good package with a key the application
  // does not expect.
  Packages() {
    run("minisign -G -W -p '" + (dir_.path() / "k.pub").string() + "' -s '" + (dir_.path() / "k.key").string() +
        "' >/dev/null");
    run("minisign -G -W -p '" + (dir_.path() / "other.pub").string() + "' -s '" +
        (dir_.path() / "other.key").string() + "' >/dev/null");
    // The whole key file is encoded, its comment line included, and not just the line with the
    // key.
    public_key = base64(read_file(dir_.path() / "k.pub"));
    // The tree has to be on disk before the tar command below packs it.
    make_tree("new", "new program", "new resources");
    run(tar("new", "pkg.tar.gz"));
    // An entry that climbs out of the staging folder.
    run("python3 -c \"import tarfile,io; t=tarfile.open('" + (dir_.path() / "evil.tar.gz").string() +
        "','w:gz'); d=b'x'; i=tarfile.TarInfo('../evil.txt'); i.size=len(d); t.addfile(i, io.BytesIO(d)); "
        "i=tarfile.TarInfo('" + kProgram + "'); i.size=len(d); t.addfile(i, io.BytesIO(d)); t.close()\"");
  }

  fs::path file(const std::string& name) const { return dir_.path() / name; }
  std::string bytes(const std::string& name) const { return read_file(file(name)); }

  // The manifest's form of a signature of `package` for `version` (minisign's
  // default prehashed form, or the legacy one), made as the release signs.
  std::string signature(const std::string& package, const std::string& version, const std::string& key = "k",
                        bool legacy = false) const {
    // The version travels in the trusted comment, which the signature covers. This is how a
    // genuine 0.9.0 package offered as 9.0.0 can be told apart. Tabs separate the fields.
    const std::string comment = "velmor " + version + "\ttimestamp:1767225600\tfile:" + package;
    // Package, version, key and form all go into the file name, so signatures of different
    // combinations do not overwrite each other.
    const fs::path sig =
        dir_.path() / (package + "." + version + "." + key + (legacy ? ".legacy" : "") + ".minisig");
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + (dir_.path() / (key + ".key")).string() +
        "' -t '" + comment + "' -x '" + sig.string() + "' -m '" + file(package).string() + "' >/dev/null");
    // The complete signature file is encoded, with its comment lines, as the trusted comment is
    // needed to verify it.
    return base64(read_file(sig));
  }

  std::string public_key;

 private:
  // The same two paths that start() fills with old contents, so an install has to replace both the
  // program and a nested resource.
  void make_tree(const std::string& name, const std::string& program, const std::string& resource) {
    write_file(dir_.path() / name / kProgram, program);
    write_file(dir_.path() / name / "resources" / "prompts" / "a.txt", resource);
  }
  // Only builds the command; run executes it. With -C the entries are named relative to the tree,
  // so the archive holds the program and resources at its top level, without the tree's own
  // folder.
  std::string tar(const std::string& tree, const std::string& out) const {
    return "tar -czf '" + (dir_.path() / out).string() + "' -C '" + (dir_.path() / tree).string() + "' " + kProgram +
           " resources";
  }

  velmor::testing::TempDir dir_;
};

// The static is built on the first call, which start() makes for the public key, and the language
// guarantees a single construction even when the server's handlers ask from other threads. Slow
// key generation is thus paid for once.
const Packages& packages() {
  static const Packages p;
  return p;
}

// An aggregate, so {"1.2.0"} sets the version and keeps the other defaults. The package names both
// the download path and the file that gets signed when no signature is given. A name that only the
// server knows, such as slow.tar.gz, therefore needs an explicit signature.
struct Manifest {
  std::string version;
  std::string package = "pkg.tar.gz";
  std::string signature;  // empty: a good signature of the package
};

// One application with its states and dispatcher; a new one per case, as
// managed states are never replaced.
struct Harness {
  // Members are built in the order of their declaration, and the dispatcher is built from the
  // registry and the application's managed states, so it has to stay below both.
  explicit Harness(core::TaskPool& pool) : dispatcher(registry, app.managed, pool) {}
  FakeShellApp app;
  ipc::CommandRegistry registry;
  ipc::Dispatcher dispatcher;
  std::shared_ptr<state::AppState> app_state;
  std::shared_ptr<PendingUpdate> pending;
};

// A case publishes a manifest with serve_manifest, runs check_for_update, which stores the offer
// in the shared PendingUpdate, and then runs install_update, which takes the offer out and works
// on the root. The server and the pool last for the whole test, while start() swaps the root and
// the application between cases.
class UpdateCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init gives 1 when the library is already initialised, which is the normal result from
    // the second test on; only a negative value is a failure.
    ASSERT_GE(sodium_init(), 0);
    server_.on("GET", "/pkg.tar.gz", [](const auto&) {
      FakeHttpResponse r;
      r.content_type = "application/octet-stream";
      r.body = packages().bytes("pkg.tar.gz");
      return r;
    });
    // Each test begins with a default application; those that need other settings call start()
    // again.
    start();
  }

  // Two levels below the temporary folder, so an entry that climbs above the root still lands
  // inside the test's own folder, where it can be looked for.
  fs::path root() const { return home_.path() / "opt" / "Velmor"; }

  // A fresh install root and application.
  void start(std::string current_version = "1.1.0", bool developer_mode = false, bool marker = true,
             std::optional<std::string> manifest_url = std::nullopt) {
    // The old application goes before its root is deleted and a new one is made.
    h_.reset();
    // Clears what an earlier case installed; without this its new program would be taken for the
    // starting state of the next case.
    fs::remove_all(root());
    write_file(root() / kProgram, "old program");
    write_file(root() / "resources" / "prompts" / "a.txt", "old resources");
    // The marker is an empty file whose presence is what matters. Without it the root is not
    // accepted below and the install case expects a refusal.
    if (marker) write_file(root() / std::string(velmor::uninstall::kInstallMarker), "");
    h_ = std::make_unique<Harness>(pool_);
    h_->app_state = std::make_shared<state::AppState>();
    auto config = velmor::config::AppConfig::default_config();
    config.developer_mode = developer_mode;
    // The callback does nothing but report success, so the configuration of these tests touches no
    // file.
    h_->app_state->config = std::make_shared<velmor::config::LockedConfig>(
        config, [](const velmor::config::AppConfig&) { return core::ok(); });
    h_->app.managed.manage(h_->app_state);
    velmor::updater::UpdaterSettings s;
    // Only the test without a connection passes its own address; the others ask the fake server.
    s.manifest_url = manifest_url.value_or(server_.url("/stable.json"));
    s.beta_manifest_url = server_.url("/beta.json");
    s.public_key = packages().public_key;
    s.current_version = std::move(current_version);
    // The root is accepted the way the start-up accepts it.
    if (auto verified = velmor::uninstall::verified_install_root(root().string(), fs::path("/nonexistent-home"))) {
      // Set only for an accepted root. Otherwise install_root and program_name keep their
      // defaults, and install_update answers that it is not installed in a folder it can update.
      s.install_root = *verified;
      s.program_name = kProgram;
    }
    s.restart_wait = std::chrono::milliseconds(20);
    // The test keeps a share of the very object the commands use, so pending() can plant an offer
    // before a command and look at what is left after it.
    h_->pending = std::make_shared<PendingUpdate>(s);
    h_->app.managed.manage(h_->pending);
    velmor::commands::register_update_commands(h_->registry);
  }

  PendingUpdate& pending() { return *h_->pending; }
  FakeShellApp& app() { return h_->app; }

  // Signing happens here, when the manifest is published, and not on each request. The tests
  // register the same path repeatedly and count on the latest manifest being the one served.
  void serve_manifest(const std::string& path, const Manifest& m) {
    const std::string signature = m.signature.empty() ? packages().signature(m.package, m.version) : m.signature;
    // The entry for the other platform has an address and a signature that could not work, so a
    // check or install that picked the wrong platform would fail.
    json body = {{"version", m.version},
                 {"notes", "Notas de " + m.version},
                 {"pub_date", "2026-12-01T00:00:00Z"},
                 {"platforms",
                  {{"linux-x86_64", {{"url", server_.url("/" + m.package)}, {"signature", signature}}},
                   {"darwin-aarch64", {{"url", "https://example.org/otro"}, {"signature", "x"}}}}}};
    // The text is moved into the handler by value, as body is gone by the time a request arrives.
    server_.on("GET", path, [text = body.dump()](const auto&) { return FakeHttpResponse::json(200, text); });
  }

  IpcAnswer call(const std::string& name) {
    return velmor::testing::call_command(h_->dispatcher, name, json::object(), &h_->app);
  }

  // Counts from the start of the test, since the server outlives each start(). Callers that want
  // the requests of one case subtract an earlier count.
  std::size_t requests_to(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == path;
    return n;
  }

  // Pass false when the case began without a marker, so that the listing is not expected to show
  // one.
  void expect_root_unchanged(bool marker = true) {
    EXPECT_EQ(read_file(root() / kProgram), "old program");
    EXPECT_EQ(read_file(root() / "resources" / "prompts" / "a.txt"), "old resources");
    // Nothing left behind: no download, no staging folder, nothing above the root.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root())) names.push_back(e.path().filename().string());
    // A directory iterator promises no order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    // Written in sorted order to match: the marker's leading dot comes before the letters, then
    // "resources", then the program. Comparing the whole list makes any extra file a failure.
    std::vector<std::string> expected = {"resources", kProgram};
    if (marker) expected.insert(expected.begin(), ".velmor-install-root");
    EXPECT_EQ(names, expected);
    EXPECT_FALSE(fs::exists(root().parent_path() / "evil.txt"));
  }

  velmor::testing::TempDir home_;
  FakeHttpServer server_;
  // Declared before h_, so it is destroyed after the dispatcher that was given it. Having several
  // workers leaves room for two installs at the same time.
  core::TaskPool pool_{core::TaskPoolOptions{.workers = 3}};
  // Last member, hence the first destroyed: the application goes while the server, the pool and
  // the temporary folder still exist.
  std::unique_ptr<Harness> h_;
};

TEST_F(UpdateCommandsTest, ChecksOfferOnlyNewerVersions) {
  struct Case {
    std::string label;
    std::string running;
    bool developer_mode;
    std::string stable, beta;     // manifest versions
    std::optional<std::string> offered;  // none: null
  };
  // The stable cases publish 9.0.0 as beta, so asking the wrong manifest would offer something in
  // every one of them. In the developer cases the stable 1.2.0 is likewise never the expected
  // offer.
  const std::vector<Case> cases = {
      {"newer", "1.1.0", false, "1.2.0", "9.0.0", "1.2.0"},
      {"equal", "1.1.0", false, "1.1.0", "9.0.0", std::nullopt},
      {"older", "1.1.0", false, "1.0.9", "9.0.0", std::nullopt},
      {"a pre-release is older than its release", "1.2.0", false, "1.2.0-beta.1", "9.0.0", std::nullopt},
      {"developer mode asks the beta manifest only", "1.1.0", true, "1.2.0", "1.3.0-beta.1", "1.3.0-beta.1"},
      {"an equal beta is not offered", "1.3.0-beta.1", true, "1.2.0", "1.3.0-beta.1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    start(c.running, c.developer_mode);
    serve_manifest("/stable.json", {c.stable});
    serve_manifest("/beta.json", {c.beta});
    // Plants an old offer, so that a check without a newer version has to clear it; with an empty
    // slot the null cases would prove nothing.
    pending().replace(velmor::updater::Update{"0.0.1", {}, {}, "https://example.org/x", "x", {}});
    const std::size_t stable_before = requests_to("/stable.json"), beta_before = requests_to("/beta.json");

    IpcAnswer answer = call("check_for_update");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    // Exactly one request to the chosen manifest and none to the other, so a fallback between the
    // two would fail here as well.
    EXPECT_EQ(requests_to("/stable.json") - stable_before, c.developer_mode ? 0u : 1u);
    EXPECT_EQ(requests_to("/beta.json") - beta_before, c.developer_mode ? 1u : 0u);
    if (!c.offered) {
      EXPECT_TRUE(answer.value.is_null());
      EXPECT_FALSE(pending().peek());
      continue;
    }
    // Compared as text with an ordered object, so the order of the keys counts too: version first,
    // then body.
    EXPECT_EQ(answer.value.dump(), nlohmann::ordered_json({{"version", *c.offered}, {"body", "Notas de " + *c.offered}}).dump());
    ASSERT_TRUE(pending().peek());
    EXPECT_EQ(pending().peek()->version, *c.offered);
  }
}

TEST_F(UpdateCommandsTest, AFailedCheckLeavesThePendingUpdate) {
  // This manifest has no platforms at all and the second one has an empty set, so the check fails
  // once on each shape. Only the second is asked for the message about the version.
  server_.on("GET", "/stable.json", [](const auto&) { return FakeHttpResponse::json(200, R"({"version":"dos"})"); });
  pending().replace(velmor::updater::Update{"1.5.0", {}, {}, "https://example.org/x", "x", {}});
  IpcAnswer answer = call("check_for_update");
  EXPECT_FALSE(answer.ok);
  ASSERT_TRUE(pending().peek());
  EXPECT_EQ(pending().peek()->version, "1.5.0");
  server_.on("GET", "/stable.json", [](const auto&) {
    return FakeHttpResponse::json(200, R"({"version":"dos","platforms":{}})");
  });
  answer = call("check_for_update");
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.value.get<std::string>().find("Invalid version 'dos'"), std::string::npos) << answer.value;
  EXPECT_EQ(pending().peek()->version, "1.5.0");
}

// Offline, the check says that there is no connection rather than a detail
// the page can only call unexpected; the pending update stays.
TEST_F(UpdateCommandsTest, ACheckWithoutConnectionSaysSo) {
  // Nothing listens on the unused port, so the connection itself fails. start() replaces the
  // application, which is why the pending update is planted after it.
  start("1.1.0", false, true, fmt::format("http://127.0.0.1:{}/stable.json", velmor::testing::unused_loopback_port()));
  pending().replace(velmor::updater::Update{"1.5.0", {}, {}, "https://example.org/x", "x", {}});
  IpcAnswer answer = call("check_for_update");
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "No hay conexión a internet: no se pudo buscar actualizaciones. Revisa tu conexión e "
                          "inténtalo de nuevo.");
  EXPECT_EQ(pending().peek()->version, "1.5.0");
}

// Every row passes the check, and what is wrong with it only shows in install_update. A failing
// row must leave the old root as it was and ask for no restart; a good row must replace the
// program and resources, report its progress and ask for the restart once.
TEST_F(UpdateCommandsTest, InstallCasesLeaveTheRootAsTheyShould) {
  const Packages& p = packages();
  struct Case {
    std::string label;
    Manifest manifest;
    std::string error;  // empty: installed and restarted
    std::function<void(FakeHttpServer&)> serve = nullptr;
    bool remove_marker = false;
  };
  // Rows that name pkg.tar.gz use the handler from SetUp; the others bring their own or, for the
  // 404, none. The chunked package has the same bytes as pkg.tar.gz, so the signature of that file
  // fits it. The evil archive gets a good signature, so its refusal comes from the unpacking and
  // not from the verification.
  const std::vector<Case> cases = {
      {"prehashed signature", {"1.2.0"}, ""},
      {"legacy signature", {"1.2.0", "pkg.tar.gz", p.signature("pkg.tar.gz", "1.2.0", "k", true)}, ""},
      {"no length announced", {"1.2.0", "chunked.tar.gz", p.signature("pkg.tar.gz", "1.2.0")}, "",
       [](FakeHttpServer& s) {
         s.on("GET", "/chunked.tar.gz", [](const auto&) {
           const std::string bytes = packages().bytes("pkg.tar.gz");
           FakeHttpResponse r;
           // Two halves sent as chunks carry no total length, so the progress events have none to
           // report.
           r.chunks = {bytes.substr(0, bytes.size() / 2), bytes.substr(bytes.size() / 2)};
           return r;
         });
       }},
      {"404", {"1.2.0", "missing.tar.gz", p.signature("pkg.tar.gz", "1.2.0")}, "Download request failed with status: 404 Not Found"},
      {"signature of another file", {"1.2.0", "pkg.tar.gz", p.signature("evil.tar.gz", "1.2.0")},
       "The update package's signature does not verify"},
      {"an old package offered as a new version", {"9.0.0", "pkg.tar.gz", p.signature("pkg.tar.gz", "0.9.0")},
       "The update package is signed for version 0.9.0 but 9.0.0 was offered"},
      {"another key", {"1.2.0", "pkg.tar.gz", p.signature("pkg.tar.gz", "1.2.0", "other")},
       "The signature was made with another key"},
      {"altered trusted comment", {"1.2.0", "pkg.tar.gz", ""}, "The update signature's trusted comment does not verify",
       nullptr},
      {"an entry outside the root", {"1.2.0", "evil.tar.gz"}, "would leave the destination",
       [](FakeHttpServer& s) {
         s.on("GET", "/evil.tar.gz", [](const auto&) {
           FakeHttpResponse r;
           r.body = packages().bytes("evil.tar.gz");
           return r;
         });
       }},
      {"no install marker", {"1.2.0"}, "not installed in a folder it can update", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    start("1.1.0", false, !c.remove_marker);
    Manifest m = c.manifest;
    if (c.label == "altered trusted comment") {
      // The signature's trusted comment changed after signing.
      std::string text;
      size_t len = 0;
      const std::string good = p.signature("pkg.tar.gz", "1.2.0");
      // Decoded bytes are fewer than their base64 characters, so this size is enough; the buffer
      // is cut to the real length afterwards.
      text.resize(good.size());
      ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), good.data(), good.size(),
                                  nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
                0);
      text.resize(len);
      const auto at = text.find("timestamp:");
      ASSERT_NE(at, std::string::npos);
      // Turns timestamp:1767225600 into timestamp:91767225600. The version and the package's own
      // signature stay good, so only the signature over the trusted comment can catch the change.
      text.replace(at, 10, "timestamp:9");
      m.signature = base64(text);
    }
    if (c.serve) c.serve(server_);
    serve_manifest("/stable.json", m);
    // The check succeeds even with a bad signature or no marker: neither is looked at until the
    // install.
    ASSERT_TRUE(call("check_for_update").ok);
    // Leaves only the install's own events for the progress sums below.
    app().recorder.clear();

    IpcAnswer answer = call("install_update");
    // The offer is used up whether the install worked or not, so another try needs a new check.
    EXPECT_FALSE(pending().peek());
    // Holds for good rows too: without a real restart the command ends in an error that says the
    // update was installed.
    EXPECT_FALSE(answer.ok);
    if (!c.error.empty()) {
      EXPECT_NE(answer.value.get<std::string>().find(c.error), std::string::npos) << answer.value;
      EXPECT_TRUE(app().exits.empty());
      expect_root_unchanged(!c.remove_marker);
      continue;
    }
    // Installed: the answer only comes because the fake shell does not restart.
    EXPECT_EQ(app().exits, std::vector<int>{velmor::shell::kRestartExitCode});
    EXPECT_EQ(read_file(root() / kProgram), "new program");
    EXPECT_EQ(read_file(root() / "resources" / "prompts" / "a.txt"), "new resources");
    std::uint64_t received = 0;
    const auto events = app().recorder.payloads("update-progress");
    ASSERT_FALSE(events.empty());
    for (const json& e : events) {
      // Each event carries the length of its own chunk and not a running total, so the lengths
      // must add up to the package size.
      received += e["chunk_length"].get<std::uint64_t>();
      if (c.label == "no length announced") EXPECT_TRUE(e["content_length"].is_null());
      else EXPECT_EQ(e["content_length"], p.bytes("pkg.tar.gz").size());
    }
    EXPECT_EQ(received, p.bytes("pkg.tar.gz").size());
    std::size_t left = 0;
    // Counts leftovers of the updater by their prefix. The marker shares that prefix and has to
    // survive, so it is left out of the count.
    for (const auto& e : fs::directory_iterator(root())) left += e.path().filename().string().starts_with(".velmor-") &&
                                                                 e.path().filename() != ".velmor-install-root";
    EXPECT_EQ(left, 0u);
  }
}

TEST_F(UpdateCommandsTest, InstallWithoutACheckAndTwoInstallsAtOnce) {
  IpcAnswer none = call("install_update");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.value, "No pending update");
  expect_root_unchanged();

  // The package is held back until both installs have started.
  std::promise<void> release;
  // A shared future can be copied into the handler and waited on by more than one request.
  auto released = release.get_future().share();
  server_.on("GET", "/slow.tar.gz", [released](const auto&) {
    // The limit keeps the server from hanging if the test stops before it releases the package.
    released.wait_for(std::chrono::seconds(5));
    FakeHttpResponse r;
    r.body = packages().bytes("pkg.tar.gz");
    return r;
  });
  serve_manifest("/stable.json", {"1.2.0", "slow.tar.gz", packages().signature("pkg.tar.gz", "1.2.0")});
  ASSERT_TRUE(call("check_for_update").ok);
  // Each call blocks until its answer, so both need a thread of their own to overlap.
  auto first = std::async(std::launch::async, [&] { return call("install_update"); });
  auto second = std::async(std::launch::async, [&] { return call("install_update"); });
  // Whichever took the update is waiting on the server; the other has answered.
  while (first.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
         second.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
  }
  // By now one install has been turned away while the other still holds the update, so the refusal
  // cannot come from an install that had already finished.
  release.set_value();
  std::vector<std::string> answers = {first.get().value.get<std::string>(), second.get().value.get<std::string>()};
  // Either call may win, so the answers are sorted: "No" comes before "The".
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers[0], "No pending update");
  EXPECT_EQ(answers[1], "The update was installed; restart Velmor to use it");
  EXPECT_EQ(read_file(root() / kProgram), "new program");
}

}  // namespace
