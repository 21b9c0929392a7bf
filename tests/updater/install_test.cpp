// Installing an update from a fake update server on 127.0.0.1: keys,
// packages and signatures are made here with minisign (hostile packages
// with Python's tarfile); the install root is a temporary folder with an old
// program and resources in it.

#include "logger/logger.h"
#include "support/fake_http_server.h"
#include "support/log_since.h"
#include "support/temp_home.h"
#include "updater/minisign.h"
#include "updater/updater.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
namespace core = velmor::core;
namespace updater = velmor::updater;
using nlohmann::json;
using updater::SwapStep;
using velmor::testing::FakeHttpResponse;
using velmor::testing::FakeHttpServer;
using velmor::testing::read_text_file;

// Both the file name in the package and the one in the install root. It goes unquoted into the tar
// command, so it must hold nothing special to the shell.
constexpr const char* kProgram = "velmor-prueba";

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so commands started afterwards read a
  // complete file.
  std::ofstream(p, std::ios::binary) << text;
}

// The settings hold the public key, and the manifest a signature, as the base64 form of the whole
// minisign file. This makes that form.
std::string base64(const std::string& text) {
  // The length that libsodium gives includes room for a final NUL, which is taken off again below.
  std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// For the shell commands below; it does not work for a path that itself holds a single quote.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// ASSERT leaves only this function: after a failed command the test is marked as failed but the
// caller goes on.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A new folder in the test program's temporary home (removed with it). The
// home itself stays: the log file lives there.
fs::path new_folder(const std::string& name) {
  std::string pattern = (velmor::testing::TempHomeEnvironment::root() / (name + "-XXXXXX")).string();
  // mkdtemp fills in the X's in place, so each call gets a folder of its own.
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  return fs::path(pattern);
}

// A folder that lives as long as the object. It must not be copied, as every copy would remove the
// same folder.
struct TempFolder {
  fs::path path = new_folder("case");
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  const fs::path& root() const { return path; }
};

// The keys and the trees of the old and the new version, made once.
class Signer {
 public:
  Signer() {
    // sodium_init answers 1 when the library is already initialised, which is fine; only a
    // negative value is a failure.
    EXPECT_GE(sodium_init(), 0);
    // -W makes a key without a password, so neither this command nor the later signing stops to
    // ask for one.
    run("minisign -G -W -p " + quoted(file("k.pub")) + " -s " + quoted(file("k.key")) + " >/dev/null");
    public_key = base64(read_text_file(file("k.pub")));
    write_file(file("new") / kProgram, "new program");
    write_file(file("new") / "resources" / "prompts" / "a.txt", "new resources");
    write_file(file("new") / "resources" / "only-new.txt", "new");
    // -C makes the names relative to the tree, which puts the program and the resources at the top
    // level of the package.
    run("tar -czf " + quoted(file("pkg.tar.gz")) + " -C " + quoted(file("new")) + " " + kProgram + " resources");
  }

  fs::path file(const std::string& name) const { return dir_ / name; }

  // The manifest's form of a minisign signature of `package` with `comment`
  // as its trusted comment.
  std::string sign(const fs::path& package, const std::string& comment, bool legacy = false) const {
    // Each signature gets a file of its own, so no call writes over an earlier one. The counter is
    // mutable because the shared signer is const.
    const fs::path sig = dir_ / ("sig-" + std::to_string(++count_) + ".minisig");
    // The comment goes to the shell in single quotes and so must not contain one. -l asks for the
    // legacy format, which signs the file itself and not a hash of it.
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quoted(file("k.key")) + " -t '" + comment +
        "' -x " + quoted(sig) + " -m " + quoted(package) + " >/dev/null");
    return base64(read_text_file(sig));
  }
  // As the release signs: its version first in the trusted comment.
  std::string sign_release(const fs::path& package, const std::string& version, bool legacy = false) const {
    // The version comes right after the name and a tab ends it; the install reads it from there.
    // The other fields only fill the line.
    return sign(package, "velmor " + version + "\ttimestamp:1767225600\tfile:" + package.filename().string(), legacy);
  }

  // A .tar.gz made by Python's tarfile from `entries` (a list of
  // [name, type, mode, data-or-link] lists).
  fs::path python_tar(const std::string& name, const json& entries) const {
    // tarfile writes headers without the files having to exist. That allows device nodes, links
    // that lead nowhere and names with "..", none of which the tar command could easily pick up
    // from a folder.
    const fs::path out = file(name);
    const fs::path script = file(name + ".py");
    write_file(script, R"(import io, json, os, sys, tarfile
kinds = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE, "hardlink": tarfile.LNKTYPE,
         "chr": tarfile.CHRTYPE, "blk": tarfile.BLKTYPE, "fifo": tarfile.FIFOTYPE}
with tarfile.open(sys.argv[1], "w:gz") as t:
    for name, kind, mode, data in json.load(open(sys.argv[2])):
        i = tarfile.TarInfo(name)
        i.type = kinds[kind]
        i.mode = mode
        i.uid, i.gid = os.getuid(), os.getgid()  # owned by whoever unpacks it
        body = None
        if kind == "file":
            body = data.encode()
            i.size = len(body)
        elif kind in ("symlink", "hardlink"):
            i.linkname = data
        elif kind in ("chr", "blk"):
            i.devmajor, i.devminor = 1, 5
        t.addfile(i, io.BytesIO(body) if body is not None else None)
)");
    // The entries travel in a JSON file and not on the command line, so their names need no shell
    // quoting.
    write_file(file(name + ".json"), entries.dump());
    run("python3 " + quoted(script) + " " + quoted(out) + " " + quoted(file(name + ".json")));
    return out;
  }

  std::string public_key;

 private:
  fs::path dir_ = new_folder("signer");
  mutable int count_ = 0;
};

const Signer& signer() {
  // Built at first use and not at program start, because its folder is made inside the test home.
  // All the tests then share one key pair and one package.
  static const Signer s;
  return s;
}

// The install root with the old version in it, and its settings.
class RootFixture : public ::testing::Test {
 protected:
  void SetUp() override { reset_root(); }

  // Two levels below the temporary folder, so there is room beside the root for things that an
  // install must not touch.
  fs::path root() const { return home_.root() / "opt" / "Velmor"; }

  // Builds the old version again from nothing. Tests with a table call it for each case, so no
  // case sees what the one before it left behind.
  void reset_root(const std::string& running = "1.1.0") {
    fs::remove_all(root());
    write_file(root() / kProgram, "old program");
    write_file(root() / "resources" / "prompts" / "a.txt", "old resources");
    write_file(root() / "resources" / "only-old.txt", "old");
    // Starting from fresh settings also drops a size cap or a step hook set by an earlier case.
    settings_ = updater::UpdaterSettings{};
    settings_.public_key = signer().public_key;
    settings_.current_version = running;
    settings_.install_root = root();
    settings_.program_name = kProgram;
  }

  // A copy of `package` in the root, as download_update leaves it.
  fs::path downloaded(const fs::path& package) const {
    // The prefix matters: it is how the recovery at the next start recognises a download that was
    // left behind. The install removes this copy, so the signer's package stays usable.
    const fs::path to = root() / ".velmor-update-prueba";
    fs::copy_file(package, to, fs::copy_options::overwrite_existing);
    return to;
  }

  updater::Update update_for(const std::string& version, const std::string& signature) const {
    updater::Update u;
    u.version = version;
    // Never fetched: the tests that download replace it with the fake server's address, and the
    // others hand the package straight to the install.
    u.url = "http://127.0.0.1:1/pkg.tar.gz";
    u.signature = signature;
    return u;
  }

  // The root holds exactly one version, and nothing of an install is left.
  void expect_whole(const std::string& which) {
    // The two "only" files show that the resources were exchanged as a whole. Had the new tree
    // been copied over the old one, only-old.txt would still be there.
    const bool is_new = which == "new";
    EXPECT_EQ(read_text_file(root() / kProgram), which + " program");
    EXPECT_EQ(read_text_file(root() / "resources" / "prompts" / "a.txt"), which + " resources");
    EXPECT_EQ(fs::exists(root() / "resources" / "only-new.txt"), is_new);
    EXPECT_EQ(fs::exists(root() / "resources" / "only-old.txt"), !is_new);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root())) names.push_back(e.path().filename().string());
    // A directory listing comes in no fixed order, so it is sorted before the comparison. A
    // staging folder or a downloaded package left behind would show up as a third name.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"resources", kProgram}));
  }

  TempFolder home_;
  updater::UpdaterSettings settings_;
};

// ---- the signed version ----------------------------------------------------------------

class UpdatePackageTest : public RootFixture {};

class UpdateInstallTest : public RootFixture {
 protected:
  FakeHttpServer server_;
};

// Takes the whole path for each case: check, download, install. The package is the same each time
// and its signature is always valid, so the outcome depends only on the version in the trusted
// comment, the offered version and the running one.
TEST_F(UpdateInstallTest, TheSignedVersionMustBeTheOfferedOneAndNewerThanTheRunningOne) {
  const Signer& s = signer();
  const fs::path pkg = s.file("pkg.tar.gz");
  struct Case {
    std::string label;
    std::string running;
    std::string offered;
    std::string comment;  // the package's trusted comment
    std::string error;    // empty: installed
  };
  // The name in the comment must match as a whole word: "velmorx 1.2.0" begins with the right
  // letters but counts as naming no version.
  const std::vector<Case> cases = {
      {"signed for the offered version", "1.1.0", "1.2.0", "velmor 1.2.0\ttimestamp:1767225600", ""},
      {"only the version in the comment", "1.1.0", "1.2.0", "velmor 1.2.0", ""},
      {"an old package offered as a new version", "1.1.0", "9.0.0", "velmor 0.9.0",
       "The update package is signed for version 0.9.0 but 9.0.0 was offered"},
      {"a newer package offered under another number", "1.1.0", "1.2.0", "velmor 1.3.0",
       "The update package is signed for version 1.3.0 but 1.2.0 was offered"},
      {"the signer's default comment names no version", "1.1.0", "1.2.0", "timestamp:1767225600\tfile:pkg.tar.gz",
       "signature names no version"},
      {"another product's name", "1.1.0", "1.2.0", "velmorx 1.2.0", "signature names no version"},
      {"the running version signed and offered", "1.2.0", "1.2.0", "velmor 1.2.0",
       "signed for version 1.2.0, which is not newer than the running version 1.2.0"},
      {"an older version signed and offered", "1.2.0", "1.0.0", "velmor 1.0.0",
       "signed for version 1.0.0, which is not newer than the running version 1.2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reset_root(c.running);
    const std::string signature = s.sign(pkg, c.comment);
    const json manifest = {{"version", c.offered},
                           {"pub_date", "2026-12-01T00:00:00Z"},
                           {"platforms", {{"linux-x86_64", {{"url", server_.url("/pkg.tar.gz")}, {"signature", signature}}}}}};
    // The handlers hold copies of what they send, so they do not depend on this round's variables.
    server_.on("GET", "/latest.json", [text = manifest.dump()](const auto&) { return FakeHttpResponse::json(200, text); });
    server_.on("GET", "/pkg.tar.gz", [pkg](const auto&) {
      FakeHttpResponse r;
      r.content_type = "application/octet-stream";
      r.body = read_text_file(pkg);
      return r;
    });
    settings_.manifest_url = server_.url("/latest.json");
    auto found = updater::check_for_update(core::HttpClient(), settings_, false);
    ASSERT_TRUE(found.ok()) << found.error().full_message();
    // The check already passes over versions that are not newer; the
    // install must refuse them on its own too.
    updater::Update update = *found ? **found : update_for(c.offered, signature);
    // Needed for an update made by hand, whose address is a placeholder. One found by the check
    // already has this value.
    update.url = server_.url("/pkg.tar.gz");
    auto file = updater::download_update(core::HttpClient(), settings_, update, nullptr);
    // The download succeeds in every case, even those refused later, because the signed version is
    // judged by the install.
    ASSERT_TRUE(file.ok()) << file.error().full_message();
    const core::Status installed = updater::install_package(settings_, update, *file);
    if (c.error.empty()) {
      EXPECT_TRUE(installed.ok()) << installed.error().full_message();
      expect_whole("new");
    } else {
      ASSERT_FALSE(installed.ok());
      EXPECT_NE(installed.error().full_message().find(c.error), std::string::npos) << installed.error().full_message();
      // A refused package leaves the old version untouched, and its downloaded file is gone as
      // well.
      expect_whole("old");
    }
  }
}

// ---- download size ------------------------------------------------------------------------

TEST_F(UpdateInstallTest, ADownloadStopsAtTheDeclaredSizeOrTheCap) {
  const std::string body(4000, 'p');
  struct Case {
    std::string label;
    // When the manifest gives no size, the cap alone limits the download.
    std::optional<std::uint64_t> declared;  // the manifest's "size"
    std::uint64_t cap;
    std::string sent;
    bool chunked;
    std::string error;  // empty: the whole body arrives
    // Zero shows that the refusal came before anything was asked of the server.
    std::size_t requests;
  };
  // A plain body announces its length, so one that is too large can be refused from that alone. A
  // chunked body announces nothing, so the limit has to be found by counting what arrives. The
  // chunked cases send 4000 bytes in 8 pieces of 500; against a size of 1000 the third piece is
  // already too much, and against 5000 the end comes too early.
  const std::vector<Case> cases = {
      {"declared size met", 4000, 1 << 20, body, false, "", 1},
      {"a length above the declared size", 1000, 1 << 20, body, false,
       "larger than the 1000 bytes the manifest declares", 1},
      {"chunks beyond the declared size", 1000, 1 << 20, body, true, "larger than the 1000 bytes the manifest declares",
       1},
      {"shorter than declared", 5000, 1 << 20, body, true, "ended after 4000 of the 5000 bytes", 1},
      {"no size: chunks beyond the cap", std::nullopt, 1500, body, true, "larger than the 1500 bytes allowed", 1},
      {"no size: a length beyond the cap", std::nullopt, 1500, body, false, "larger than the 1500 bytes allowed", 1},
      {"a declared size above the cap is not asked for", 4000, 1500, body, false,
       "The update package (4000 bytes) is larger than the 1500 bytes allowed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reset_root();
    std::size_t requests = 0;
    // The handler refers to this round's case and counter, so nothing may fetch the package after
    // the round is over.
    server_.on("GET", "/pkg.tar.gz", [&c, &requests](const auto&) {
      ++requests;
      FakeHttpResponse r;
      r.content_type = "application/octet-stream";
      if (!c.chunked) {
        r.body = c.sent;
      } else {
        for (std::size_t at = 0; at < c.sent.size(); at += 500) r.chunks.push_back(c.sent.substr(at, 500));
      }
      return r;
    });
    settings_.max_package_bytes = c.cap;
    // The signature is a filler: this test downloads but never installs, and the signature is
    // checked by the install.
    updater::Update update = update_for("1.2.0", "x");
    update.url = server_.url("/pkg.tar.gz");
    update.size = c.declared;
    std::uint64_t received = 0;
    // The callback gets the size of each piece, not a running total, so the sum is kept here.
    auto file = updater::download_update(core::HttpClient(), settings_, update,
                                         [&](std::uint64_t chunk, std::optional<std::uint64_t>) { received += chunk; });
    EXPECT_EQ(requests, c.requests);
    if (c.error.empty()) {
      ASSERT_TRUE(file.ok()) << file.error().full_message();
      EXPECT_EQ(read_text_file(*file), c.sent);
      fs::remove(*file);
      continue;
    }
    ASSERT_FALSE(file.ok());
    EXPECT_NE(file.error().full_message().find(c.error), std::string::npos) << file.error().full_message();
    // Nothing past the limit was taken, and the partial file is gone.
    EXPECT_LE(received, c.declared.value_or(c.cap));
    expect_whole("old");
  }
}

// ---- memory ------------------------------------------------------------------------------

std::uint64_t status_kib(const char* field) {
  // The field name is passed with its colon. The number parser skips the blanks after it and stops
  // at the unit, so a line such as "VmHWM:    5120 kB" gives 5120.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::stoull(line.substr(std::string(field).size()));
  return 0;
}

struct ChildRun {
  std::string error;          // the install's answer; empty when it passed
  std::uint64_t grew_kib = 0;  // peak resident memory above the start
};

// Runs `body` in a child process (its peak memory is its own) and answers
// what it reported.
ChildRun in_child(const std::function<core::Status()>& body) {
  // The child sends its result through a pipe, because memory it changes after the fork is not
  // seen by the parent. It leaves through _exit so that it does not go on running the parent's
  // tests.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The peak of a process only ever rises. Reading it before the body runs leaves out the memory
    // taken over from the parent, and the difference is what the body added.
    const std::uint64_t start = status_kib("VmHWM:");
    const core::Status status = body();
    const std::uint64_t peak = status_kib("VmHWM:");
    // The number comes first, then a newline, then the error. Only the first newline separates
    // them, so the message may contain more.
    const std::string report = std::to_string(peak - start) + "\n" + (status.ok() ? "" : status.error().full_message());
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own writing end just before; with that end open, the read below
  // would never see the end of the data.
  std::string text;
  char buffer[4096];
  // Read to the end before waiting for the child: a report larger than the pipe's buffer would
  // otherwise block the child while the parent waits for it.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with " << status;
  ChildRun out;
  const auto newline = text.find('\n');
  // Without a newline the child ended before it could report. The check above has then already
  // failed the test, and an empty result is enough.
  if (newline == std::string::npos) return out;
  out.grew_kib = std::stoull(text.substr(0, newline));
  out.error = text.substr(newline + 1);
  return out;
}

TEST_F(UpdatePackageTest, ATwoGibPackageIsRefusedInBoundedMemory) {
  const Signer& s = signer();
  // Sparse: two GiB of zeros that take no disk.
  const fs::path big = home_.root() / "big.tar.gz";
  { std::ofstream(big, std::ios::binary).put('\0'); }
  // The operand is 64 bits wide because 2 << 30 is 2,147,483,648, one more than a 32-bit int can
  // hold.
  fs::resize_file(big, std::uint64_t{2} << 30);
  // Signed once, outside the loop, since signing has to read all two GiB.
  const std::string prehashed = s.sign_release(big, "1.2.0");
  // A legacy signature of another file: the size alone must refuse it, unread.
  const std::string legacy = s.sign_release(s.file("pkg.tar.gz"), "1.2.0", true);
  struct Case {
    std::string label;
    std::string signature;
    std::string error;
  };
  // The two errors show how far each case got. The first passes the signature check and fails on
  // the contents, while the second is turned away by its size, before the signature could be found
  // not to match.
  const std::vector<Case> cases = {
      {"prehashed: verified by streaming, then holds no program", prehashed, "holds no program file"},
      {"legacy: refused before it is read", legacy, "too large for a legacy signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path package = root() / ".velmor-update-big";
    // A hard link puts the package in the root without copying it, and removing that name leaves
    // the big file for the next case. Both names must be on one file system, which holds as both
    // lie under the same temporary folder.
    fs::create_hard_link(big, package);
    const updater::Update update = update_for("1.2.0", c.signature);
    const ChildRun child = in_child([&] { return updater::install_package(settings_, update, package); });
    EXPECT_NE(child.error.find(c.error), std::string::npos) << child.error;
    // 64 * 1024 KiB is 64 MiB, a small part of the package, so a path that loaded all of it into
    // memory would fail here.
    EXPECT_LT(child.grew_kib, 64u * 1024u) << "the peak memory grew by " << child.grew_kib << " KiB";
    // Answers false without an error if the install has already removed the file.
    fs::remove(package);
    expect_whole("old");
  }
}

// ---- the swap ----------------------------------------------------------------------------

class UpdateSwapTest : public RootFixture {
 protected:
  // The root's state after an install stopped before `stop`.
  void install_stopping_at(SwapStep stop, bool kill) {
    // Runs an install that stops just before `stop`, in one of two ways. Without `kill` the step
    // reports an error and the install has to clean up itself. With `kill` the process dies on the
    // spot and the root stays as it was at that moment.
    const fs::path package = downloaded(signer().file("pkg.tar.gz"));
    const updater::Update update = update_for("1.2.0", signer().sign_release(signer().file("pkg.tar.gz"), "1.2.0"));
    // The install calls this before each step of the swap. Steps other than the chosen one go
    // ahead normally.
    settings_.before_swap_step = [stop, kill](SwapStep step) -> core::Status {
      if (step != stop) return core::ok();
      if (kill) ::kill(::getpid(), SIGKILL);
      return core::Error("disk gone");
    };
    if (!kill) {
      const core::Status status = updater::install_package(settings_, update, package);
      // By this step the new version is completely in place, so an error in the clean-up does not
      // make the install fail.
      if (stop == SwapStep::RemoveStaging) {
        EXPECT_TRUE(status.ok()) << status.error().full_message();
      } else {
        ASSERT_FALSE(status.ok());
        EXPECT_NE(status.error().full_message().find("disk gone"), std::string::npos) << status.error().full_message();
      }
      return;
    }
    // A kill -9 at that point: nothing of the process runs after it.
    const pid_t pid = ::fork();
    // The install runs in a child so that SIGKILL ends only that process. If the hook is never
    // reached, the child leaves with 0 and the check below reports it.
    if (pid == 0) {
      (void)updater::install_package(settings_, update, package);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
};

struct StepCase {
  std::string label;
  SwapStep step;
  std::string whole;  // the version the root holds in the end
};

const std::vector<StepCase>& step_cases() {
  // The program is moved last, and that move decides the outcome: stopping at any point before it
  // ends with the old version, stopping after it with the new one.
  static const std::vector<StepCase> cases = {
      {"before the old resources move aside", SwapStep::MoveOldResourcesAside, "old"},
      {"with the old resources aside", SwapStep::MoveNewResourcesIn, "old"},
      {"with the new resources in and the old program", SwapStep::MoveNewProgramIn, "old"},
      {"with everything swapped, before the clean-up", SwapStep::RemoveStaging, "new"},
  };
  return cases;
}

TEST_F(UpdateSwapTest, AFailedStepPutsTheOldVersionBack) {
  for (const StepCase& c : step_cases()) {
    SCOPED_TRACE(c.label);
    reset_root();
    // The settings made by reset_root hold no hook, so each round installs the one for its own
    // step.
    install_stopping_at(c.step, false);
    expect_whole(c.whole);
  }
}

TEST_F(UpdateSwapTest, AKillAtEachStepIsSettledAtTheNextStart) {
  for (const StepCase& c : step_cases()) {
    SCOPED_TRACE(c.label);
    reset_root();
    install_stopping_at(c.step, true);
    // An ASSERT that fails in the helper leaves only the helper, so the test has to look for it.
    // Without a real kill the state checked below would mean nothing.
    if (HasFatalFailure()) return;
    // The root right after the kill: the staging folder is still there.
    std::size_t staging = 0;
    for (const auto& e : fs::directory_iterator(root()))
      staging += e.path().filename().string().starts_with(".velmor-staging-");
    EXPECT_EQ(staging, 1u);

    // The recovery gets the same settings, and a hook left in place could kill the test program
    // itself.
    settings_.before_swap_step = nullptr;
    const updater::Recovery recovered = updater::recover_interrupted_installs(settings_);
    // Each interrupted swap is settled in exactly one way: undone if the old version is to stay,
    // completed if the new one was already in place.
    EXPECT_EQ(recovered.rolled_back, c.whole == "old" ? 1 : 0);
    EXPECT_EQ(recovered.finished, c.whole == "new" ? 1 : 0);
    EXPECT_EQ(recovered.removed_downloads, 1);  // the package the killed install had not removed yet
    EXPECT_EQ(recovered.failed, 0);
    expect_whole(c.whole);
    // A second start finds nothing more to do.
    const updater::Recovery again = updater::recover_interrupted_installs(settings_);
    // The counts are not negative, so a sum of zero means that each of them is zero.
    EXPECT_EQ(again.rolled_back + again.finished + again.removed_staging + again.removed_downloads, 0);
  }
}

TEST_F(UpdateSwapTest, TheStartRemovesLeftOversThatNeverTouchedTheRoot) {
  // A download and a staging folder left before the swap began (no journal),
  // and entries that only look like them.
  write_file(root() / ".velmor-update-a1b2c3", "half a package");
  write_file(root() / ".velmor-staging-d4e5f6" / "tree" / kProgram, "new program");
  fs::create_directories(home_.root() / "elsewhere");
  // A link with the name of a staging folder is not one. It must be neither followed nor counted,
  // which is why only one staging folder is expected below although two names match.
  fs::create_directory_symlink(home_.root() / "elsewhere", root() / ".velmor-staging-link");
  const updater::Recovery recovered = updater::recover_interrupted_installs(settings_);
  EXPECT_EQ(recovered.removed_downloads, 1);
  EXPECT_EQ(recovered.removed_staging, 1);
  EXPECT_EQ(recovered.rolled_back + recovered.finished, 0);
  EXPECT_TRUE(fs::exists(home_.root() / "elsewhere"));
  // The recovery leaves the link where it is, so the test takes it away before the final check,
  // which accepts only the program and the resources.
  fs::remove(root() / ".velmor-staging-link");
  expect_whole("old");
}

// ---- package contents --------------------------------------------------------------------

TEST_F(UpdatePackageTest, OnlyFilesFoldersAndConfinedLinksAreInstalled) {
  const Signer& s = signer();
  // An entry is a list of name, type, mode and content, in the order in which the Python script
  // unpacks it. These three files make up the complete new version.
  const json program = {kProgram, "file", 0755, "new program"};
  const json prompts = {"resources/prompts/a.txt", "file", 0644, "new resources"};
  const json only_new = {"resources/only-new.txt", "file", 0644, "new"};
  struct Case {
    std::string label;
    json extra;          // entries beside the new version's files
    std::string error;   // empty: installed
    // Only the entries whose permissions matter to the case are listed.
    std::map<std::string, fs::perms> modes = {};  // of installed entries
  };
  // In the case of the two links, "up" stands in resources/a/b and climbs three levels, to the top
  // of the package, which is still inside. The text "a/b/up/.." then looks like a/b, but once "up"
  // is followed, the ".." steps from the top to the folder above it. Checking each link's text
  // alone would let that through. In the case of the special bits, 03775 becomes 0775, 06755
  // becomes 0755 and 01777 becomes 0777.
  const std::vector<Case> cases = {
      {"a character device", json::array({{"resources/zero", "chr", 0666, ""}}), "is a character device"},
      {"a block device", json::array({{"resources/disk", "blk", 0660, ""}}), "is a block device"},
      {"a FIFO", json::array({{"resources/pipe", "fifo", 0644, ""}}), "is a FIFO"},
      {"set-uid, set-gid and sticky bits are dropped",
       json::array({{"resources/bin", "dir", 03775, ""},
                    {"resources/bin/helper", "file", 06755, "#!/bin/sh\n"},
                    {"resources/shared", "dir", 01777, ""}}),
       "",
       {{"resources/bin", fs::perms(0775)},
        {"resources/bin/helper", fs::perms(0755)},
        {"resources/shared", fs::perms(0777)}}},
      {"a link inside the package", json::array({{"resources/prompts/b.txt", "symlink", 0777, "a.txt"},
                                                 {"resources/prompts/c.txt", "hardlink", 0644, "resources/prompts/a.txt"}}),
       ""},
      {"a folder listed after its files", json::array({{"resources/prompts", "dir", 0750, ""}}), ""},
      {"a link out of the package", json::array({{"resources/out", "symlink", 0777, "../../outside"}}),
       "would leave the destination"},
      {"an absolute link", json::array({{"resources/out", "symlink", 0777, "/etc/hostname"}}),
       "would leave the destination"},
      {"links that each look confined but lead out together",
       json::array({{"resources/a/b", "dir", 0755, ""},
                    {"resources/a/b/up", "symlink", 0777, "../../.."},
                    {"resources/out", "symlink", 0777, "a/b/up/.."}}),
       "would leave the destination"},
      {"a hard link to a file the package does not hold",
       json::array({{"resources/h", "hardlink", 0644, "resources/elsewhere.txt"}}), "no file of the package"},
      {"a path out of the package", json::array({{"../escaped.txt", "file", 0644, "x"}}), "would leave the destination"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reset_root();
    json entries = json::array({program, prompts, only_new});
    // The extra entries come after the regular files, so a hard link finds its target already
    // unpacked and a folder can be listed later than what it holds.
    for (const json& e : c.extra) entries.push_back(e);
    const fs::path pkg = s.python_tar("contents-" + std::to_string(++n) + ".tar.gz", entries);
    // The signature is made for this very package, so a refusal can only come from its contents.
    const updater::Update update = update_for("1.2.0", s.sign_release(pkg, "1.2.0"));
    const core::Status installed = updater::install_package(settings_, update, downloaded(pkg));
    // Looks beside the root, which is where "../escaped.txt" leads when taken from there.
    EXPECT_FALSE(fs::exists(root().parent_path() / "escaped.txt"));
    if (!c.error.empty()) {
      EXPECT_FALSE(installed.ok());
      // When a bad package was installed after all, the failure is already recorded and the root
      // holds the new version, so the check for the old one is skipped.
      if (!installed.ok())
        EXPECT_NE(installed.error().full_message().find(c.error), std::string::npos) << installed.error().full_message();
      else
        continue;
      expect_whole("old");
      continue;
    }
    EXPECT_TRUE(installed.ok()) << installed.error().full_message();
    if (!installed.ok()) continue;
    EXPECT_EQ(read_text_file(root() / kProgram), "new program");
    // The mask includes the set-uid, set-gid and sticky bits, so an exact 0755 also shows that
    // none of them is set.
    EXPECT_EQ(fs::status(root() / kProgram).permissions() & fs::perms::mask, fs::perms(0755));
    for (const auto& [path, mode] : c.modes)
      EXPECT_EQ(fs::symlink_status(root() / path).permissions() & fs::perms::mask, mode) << path;
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      // symlink_status looks at the link itself, while status would judge the file that it points
      // to.
      const auto st = fs::symlink_status(e.path());
      EXPECT_TRUE(fs::is_regular_file(st) || fs::is_directory(st) || fs::is_symlink(st)) << e.path();
      EXPECT_EQ(st.permissions() & (fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit), fs::perms::none)
          << e.path();
    }
    if (c.label == "a link inside the package") {
      // One of these is a symbolic link and the other a hard link; both have to lead to the new
      // file and not to the old resources.
      EXPECT_EQ(read_text_file(root() / "resources/prompts/b.txt"), "new resources");
      EXPECT_EQ(read_text_file(root() / "resources/prompts/c.txt"), "new resources");
    }
  }
}

// ---- settings from the environment -------------------------------------------------------

TEST(UpdaterSettingsTest, TheEnvironmentReplacesTheBuildsSettingsOnlyWhenAllowed) {
  using velmor::testing::ScopedEnv;
  // Read before the variables are set, to have something to compare with.
  const updater::UpdaterSettings built = updater::build_updater_settings("1.1.0", false);
  ScopedEnv url("VELMOR_UPDATE_MANIFEST_URL", "http://127.0.0.1:9/stable.json");
  ScopedEnv beta("VELMOR_UPDATE_BETA_MANIFEST_URL", "http://127.0.0.1:9/beta.json");
  ScopedEnv key("VELMOR_UPDATE_PUBLIC_KEY", "a2V5IG9mIHBydWViYQ==");
  ScopedEnv header("VELMOR_UPDATE_MANIFEST_HEADER", "Authorization: token prueba");

  // The variables are set by now, but the flag is false, so each field must equal the one read
  // before and no override may be noted.
  const updater::UpdaterSettings ignored = updater::build_updater_settings("1.1.0", false);
  EXPECT_EQ(ignored.manifest_url, built.manifest_url);
  EXPECT_EQ(ignored.beta_manifest_url, built.beta_manifest_url);
  EXPECT_EQ(ignored.public_key, built.public_key);
  EXPECT_EQ(ignored.manifest_header, built.manifest_header);
  EXPECT_TRUE(ignored.overrides.empty());

  // Created just before the calls under test, so that only messages from here on are counted.
  velmor::testing::LogSince log;
  const updater::UpdaterSettings taken = updater::build_updater_settings("1.1.0", true);
  EXPECT_EQ(taken.manifest_url, "http://127.0.0.1:9/stable.json");
  EXPECT_EQ(taken.beta_manifest_url, "http://127.0.0.1:9/beta.json");
  EXPECT_EQ(taken.public_key, "a2V5IG9mIHBydWViYQ==");
  EXPECT_EQ(taken.manifest_header, "Authorization: token prueba");
  updater::log_environment_overrides(taken);
  // These settings carry no overrides and so add no warning; the four expected below all come from
  // the call before.
  updater::log_environment_overrides(ignored);
  const auto warned = log.messages("updater", "WARN");
  ASSERT_EQ(warned.size(), 4u);
  const char* names[] = {"VELMOR_UPDATE_MANIFEST_URL", "VELMOR_UPDATE_BETA_MANIFEST_URL", "VELMOR_UPDATE_PUBLIC_KEY",
                         "VELMOR_UPDATE_MANIFEST_HEADER"};
  // One warning for each variable, in this order, with the name of the variable in it.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NE(warned[i].find(names[i]), std::string::npos) << warned[i];
    // The value itself (a token, perhaps) stays out of the log.
    EXPECT_EQ(warned[i].find("prueba"), std::string::npos) << warned[i];
  }
}

}  // namespace
