// The shell's parts that need no display: exit rules, the tray's actions,
// the single-instance guard, link checks and the embedded UI.

#include "core/event_sink.h"
#include "core/task_pool.h"
#include "ipc/managed_states.h"
#include "secrets/memory_store.h"
#include "setup/setup_app.h"
#include "state/app_state.h"
#include "shell/app.h"
#include "shell/app_context.h"
#include "shell/assets.h"
#include "shell/automation_run.h"
#include "shell/call_gate.h"
#include "shell/exit_rules.h"
#include "shell/opener.h"
#include "shell/single_instance.h"
#include "support/fake_app.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

namespace fs = std::filesystem;
namespace shell = velmor::shell;

namespace {

// The restart code wins whatever the flag says. The other codes tried follow the flag alone: 0 and
// 1 are prevented while it is unset, 0 and 3 exit once it is set.
TEST(ExitRules, OnlyQuittingOrARestartEndsTheLoop) {
  using shell::ExitDecision;
  struct Case {
    int code;
    bool quitting;
    ExitDecision expected;
  };
  for (const Case& c : std::vector<Case>{{0, false, ExitDecision::Prevent},
                                         {1, false, ExitDecision::Prevent},
                                         {0, true, ExitDecision::Exit},
                                         {3, true, ExitDecision::Exit},
                                         {shell::kRestartExitCode, false, ExitDecision::Restart},
                                         {shell::kRestartExitCode, true, ExitDecision::Restart}})
    EXPECT_EQ(shell::decide_exit(c.code, c.quitting), c.expected) << c.code << " " << c.quitting;
}

// Records what the tray's actions ask of the application.
class FakeShellApp : public velmor::testing::FakeAppOf<shell::App> {
 public:
  velmor::core::TaskPool& pool() override { return velmor::core::default_task_pool(); }
  void show_main_window() override { calls.push_back("show"); }
  // Reads the flag at the moment of the request, so the recorded text shows whether it was set
  // before the exit was asked for or only afterwards.
  void request_exit(int code) override {
    calls.push_back("exit " + std::to_string(code) + (shell::quitting_flag().load() ? " quitting" : ""));
  }
  // Keeps the menu instead of showing it, so a test can call on_select as a click would.
  velmor::core::Status create_tray(shell::TrayMenu entry) override {
    tray = std::move(entry);
    return velmor::core::ok();
  }
  // What the commands let through early would find in the states.
  void let_calls_through(std::vector<std::string> commands) override {
    // Looks the state up when the calls are let through, not later. A call let through before the
    // configuration is managed, or without its store, is recorded without "readable".
    auto state = managed.get<velmor::state::ConfigState>();
    const bool readable = state && state->config && state->store;
    for (const std::string& c : commands) calls.push_back("early " + c + (readable ? " readable" : ""));
  }

  std::vector<std::string> calls;
  shell::TrayMenu tray;
};

TEST(SetupHook, BuildsTheTrayAndItsActions) {
  velmor::testing::TempHome home;
  FakeShellApp app;
  ASSERT_TRUE(velmor::setup::setup_app(app, std::make_shared<velmor::secrets::MemorySecretStore>()).ok());
  EXPECT_EQ(app.tray.tooltip, "Velmor Desktop");
  std::vector<std::pair<std::string, std::string>> items;
  // Identifier and text are compared as one ordered list, so a moved, renamed or added entry shows
  // up, the blank one before quit included.
  for (const auto& i : app.tray.items) items.emplace_back(i.id, i.text);
  EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{
                       {"show", "Mostrar Velmor"}, {"new_chat", "Nuevo Chat"}, {"", ""}, {"quit", "Salir"}}));
  // Fetched ahead of the checks that follow, since the setup has already started its loops by now.
  auto stop = app.states().get<velmor::setup::CronCancelToken>();
  ASSERT_NE(stop, nullptr);
  // The background loops end with the application.
  struct StopAtEnd {
    std::shared_ptr<velmor::setup::CronCancelToken> stop;
    // A destructor does this because a failed ASSERT returns from the middle of the test. Declared
    // after the application and the temporary home, the object goes first, so the loops are
    // cancelled while both still exist.
    ~StopAtEnd() { stop->token.cancel(); }
  } stop_at_end{stop};

  // Only the configuration's reader goes before the hook is done, once the
  // state it reads is managed.
  EXPECT_EQ(app.calls, (std::vector<std::string>{"early get_config readable"}));
  // Drops what the setup recorded, leaving only the tray's own calls for the next comparison.
  app.calls.clear();
  app.tray.on_select("show");
  app.tray.on_select("new_chat");
  // A new chat shows the window as well; what sets it apart is the one event checked below, which
  // carries a null payload.
  EXPECT_EQ(app.calls, (std::vector<std::string>{"show", "show"}));
  ASSERT_EQ(app.recorder.events().size(), 1u);
  EXPECT_EQ(app.recorder.events()[0].name, "tray-new-chat");
  EXPECT_TRUE(app.recorder.events()[0].payload.is_null());

  // The flag belongs to the whole process. If it were already set, the text expected from quit
  // would prove nothing.
  ASSERT_FALSE(shell::quitting_flag().load());
  app.tray.on_select("quit");
  // The suffix shows that the flag is set before the exit is requested. In the other order
  // decide_exit(0, false) would prevent the exit and the program would keep running.
  EXPECT_EQ(app.calls.back(), "exit 0 quitting");
  // Put back for the tests that run later in this process.
  shell::quitting_flag().store(false);
}

TEST(CallGate, HoldsCallsInOrderUntilTheirCommandOrTheEndOfTheSetup) {
  shell::CallGate<int> gate;
  std::vector<int> delivered;
  // Follows the protocol a caller of the gate has to keep: ask admits() first, then either deliver
  // the call or hand it over. The name is moved only after admits() has read it.
  auto arrive = [&](int call, std::string command) {
    if (gate.admits(command)) delivered.push_back(call);
    else gate.hold(call, std::move(command));
  };
  // The gate does not deliver anything itself. It returns the calls it gives up, and the caller
  // must deliver them in the order returned.
  auto take = [&](std::vector<int> now) { delivered.insert(delivered.end(), now.begin(), now.end()); };
  arrive(1, "check_session");
  arrive(2, "get_config");
  arrive(3, "");  // names no command
  arrive(4, "get_config");
  EXPECT_TRUE(delivered.empty());
  // Gives up 2 and 4, in order of arrival and past the older 1, and from now on admits the command
  // directly.
  take(gate.let_through({"get_config"}));
  EXPECT_EQ(delivered, (std::vector<int>{2, 4}));
  // This one goes straight through, while 6 is held, since its command was not let through: 2, 4,
  // 5 so far.
  arrive(5, "get_config");
  arrive(6, "list_files");
  EXPECT_EQ(delivered, (std::vector<int>{2, 4, 5}));
  EXPECT_FALSE(gate.is_open());
  // Opening returns the rest in order of arrival: 1, 3, 6. Call 3 names no command, so only this
  // step can free it.
  take(gate.open());
  EXPECT_TRUE(gate.is_open());
  EXPECT_EQ(delivered, (std::vector<int>{2, 4, 5, 1, 3, 6}));
  arrive(7, "check_session");
  EXPECT_EQ(delivered.back(), 7);
  // The held calls were handed out once already; a second opening must not deliver them again.
  EXPECT_TRUE(gate.open().empty());
}

TEST(SingleInstance, ASecondClaimAsksTheFirstToShowItself) {
  velmor::testing::TempHome home;
  const fs::path dir = home.root() / "run";
  auto first = shell::SingleInstance::claim(dir, "test.app");
  ASSERT_TRUE(first.ok()) << first.error().full_message();
  ASSERT_TRUE(first->primary());
  // Masking with others_all leaves the bits of other users alone, and none of them may be set on
  // the socket.
  EXPECT_EQ(fs::status(dir / "test.app.sock").permissions() & fs::perms::others_all, fs::perms::none);

  // The second claim runs on its own thread because this one has to play the first instance's
  // loop: wait until the socket is readable, then accept.
  auto second = std::async(std::launch::async, [&] { return shell::SingleInstance::claim(dir, "test.app"); });
  pollfd p{first->listen_fd(), POLLIN, 0};
  // Waits at most five seconds, so a request that never comes fails here instead of leaving
  // accept_request() without a client.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_TRUE(first->accept_request());
  auto claimed = second.get();
  ASSERT_TRUE(claimed.ok());
  // Finding another instance is a successful claim that is not primary; an error is reserved for a
  // claim that could not be settled.
  EXPECT_FALSE(claimed->primary());

  // Once the first is gone, the next launch runs.
  first->release();
  auto third = shell::SingleInstance::claim(dir, "test.app");
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->primary());
}

TEST(SingleInstance, RefusesRequestsThatAreNotShowRequests) {
  velmor::testing::TempHome home;
  auto first = shell::SingleInstance::claim(home.root(), "test.app");
  ASSERT_TRUE(first.ok() && first->primary());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (home.root() / "test.app.sock").string();
  // Copies the terminating zero as well. The path has to fit sun_path, which the short name in a
  // temporary folder does.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // No second thread is needed here: a listening socket queues the connection, and the socket's
  // buffer keeps the bytes until accept_request() reads them.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A complete line, so the refusal is about its content and not about a missing end.
  ASSERT_EQ(::write(fd, "hello\n", 6), 6);
  EXPECT_FALSE(first->accept_request());
  ::close(fd);
}

TEST(SingleInstance, UsesTheRuntimeFolderWhenThereIsOne) {
  velmor::testing::TempHome home;
  {
    // Lives in a block of its own, so the variable is restored before the second case changes it.
    velmor::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", home.root().string());
    EXPECT_EQ(*shell::single_instance_dir(), home.root());
  }
  // An empty optional removes the variable, and the data folder takes over.
  velmor::testing::ScopedEnv none("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(*shell::single_instance_dir(), home.data_dir());
}

TEST(Opener, OpensOnlyWebAndMailLinks) {
  struct Case {
    const char* url;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"https://example.org/a?b=1", true},
                                         {"HTTP://example.org", true},
                                         {"mailto:someone@example.org", true},
                                         {"https://", false},
                                         {"https:example.org", false},
                                         {"file:///etc/passwd", false},
                                         {"javascript:alert(1)", false},
                                         {"velmor://app/", false},
                                         {"ssh://host", false},
                                         {"https://example.org/\nrm", false},
                                         {"--help", false},
                                         {"", false}})
    EXPECT_EQ(shell::is_openable_link(c.url), c.ok) << c.url;
  // open_link() reports a refused link as an error by itself; its callers do not have to ask
  // is_openable_link() first.
  EXPECT_FALSE(shell::open_link("file:///etc/passwd").ok());
}

TEST(AppContext, TheUpdateAddressAndKeyFromTheEnvironmentCountOnlyInAutomationRuns) {
  // Built before the variables are set, so it holds the values that an ordinary run must still
  // give with them present.
  const auto built = shell::build_app_context();
  ASSERT_TRUE(built.ok()) << built.error().full_message();
  velmor::testing::ScopedEnv url("VELMOR_UPDATE_MANIFEST_URL", "http://127.0.0.1:9/otro.json");
  velmor::testing::ScopedEnv key("VELMOR_UPDATE_PUBLIC_KEY", "b3RyYSBjbGF2ZQ==");
  for (const bool automation : {false, true}) {
    SCOPED_TRACE(automation ? "automation run" : "ordinary run");
    // The mark is process-wide, so it is set just for this one build and cleared before the
    // ASSERT, which could otherwise return with it still on.
    shell::set_automation_run(automation);
    const auto context = shell::build_app_context();
    shell::set_automation_run(false);
    ASSERT_TRUE(context.ok()) << context.error().full_message();
    EXPECT_EQ(context->updater_endpoint, automation ? "http://127.0.0.1:9/otro.json" : built->updater_endpoint);
    EXPECT_EQ(context->updater_public_key, automation ? "b3RyYSBjbGF2ZQ==" : built->updater_public_key);
  }
}

// A core dump would hold the user's keys: an ordinary run is not dumpable,
// a developer's is. Each case runs in a child of its own, which also starts
// a program and reads that program's environment, as tests of the program's
// children do.
TEST(CoreDumps, AnOrdinaryRunIsNotDumpableAndItsChildrenStayReadable) {
  struct Case {
    const char* name;
    bool automation;
    std::optional<std::string> setting;
    bool dumpable;
  };
  const std::vector<Case> cases = {
      {"ordinary run", false, std::nullopt, false},
      {"ordinary run, setting other than 1", false, "yes", false},
      {"automation run", true, std::nullopt, true},
      {"ordinary run with the developer's setting", false, "1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the fork, so the child inherits it. The parent restores it at the end of each
    // round; the child leaves through _exit and runs no destructors.
    velmor::testing::ScopedEnv setting(shell::kCoreDumpsVariable, c.setting);
    // Whether a process is dumpable is a property of that process, so a child takes the change and
    // the test program keeps its own setting.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const bool kept = shell::apply_core_dump_rule(c.automation);
      // The child's findings travel in its exit status, one bit each, since a failed check in the
      // child would not reach the parent's results. A status of 5 means bits 1 and 4: the answer
      // differs from the flag, and the environment was unreadable.
      int status = 0;
      // Compares the returned answer with what the kernel says, apart from whether that answer is
      // the expected one.
      if (kept != (::prctl(PR_GET_DUMPABLE) == 1)) status |= 1;
      if (kept != c.dumpable) status |= 2;
      // A program this process starts is dumpable again after its exec.
      const pid_t grandchild = ::fork();
      if (grandchild == 0) {
        ::execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      bool readable = false;
      // Up to 200 tries with 5 ms between them make about one second, well within the five seconds
      // the started program sleeps. Trying again is needed because the exec happens at an unknown
      // moment.
      for (int attempt = 0; attempt < 200 && !readable; ++attempt) {
        char buf[4096];
        const std::string path = "/proc/" + std::to_string(grandchild) + "/environ";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // Before its exec the copy still carries this process's flag.
        const ssize_t got = fd >= 0 ? ::read(fd, buf, sizeof buf) : -1;
        if (fd >= 0) ::close(fd);
        // readlink() writes no terminating zero, so the buffer starts zeroed and its last byte is
        // kept out of reach.
        char exe[PATH_MAX] = {};
        const std::string link = "/proc/" + std::to_string(grandchild) + "/exe";
        // A readable environment is not enough: a copy of a dumpable process can be read before
        // its exec too. The link has to name the started program as well.
        const bool execd = ::readlink(link.c_str(), exe, sizeof exe - 1) > 0 && std::string_view(exe).ends_with("sleep");
        readable = got >= 0 && execd;
        if (!readable) ::usleep(5000);
      }
      ::kill(grandchild, SIGKILL);
      ::waitpid(grandchild, nullptr, 0);
      if (!readable) status |= 4;
      ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status means something only when the child ended by itself; one killed by a signal
    // must fail here and not be read as bits.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the answer is not the process's flag";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "dumpable should be " << c.dumpable;
    EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "the started program's environment could not be read";
  }
}

TEST(EmbeddedUi, ServesThePageAndItsFilesWithTheirTypes) {
  auto context = shell::build_app_context_on_own_thread();
  ASSERT_TRUE(context.ok()) << context.error().full_message();
  EXPECT_EQ(context->window.width, 1200);
  EXPECT_EQ(context->window.min_height, 600);
  // The root path stands for the page, so the asset found carries the path /index.html and not the
  // one asked for.
  const shell::EmbeddedAsset* page = shell::find_asset(context->assets, "/");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->path, "/index.html");
  EXPECT_NE(page->data.find("<div id=\"root\"></div>"), std::string_view::npos);
  EXPECT_EQ(page->data.find("<script>"), std::string_view::npos) << "the page policy forbids inline scripts";
  // The page and its script have to come from the same build: exactly one index script is
  // embedded, and the page names it by its full path.
  int scripts = 0;
  for (const auto& asset : context->assets)
    if (asset.path.starts_with("/assets/index-") && asset.path.ends_with(".js")) {
      ++scripts;
      EXPECT_NE(page->data.find(asset.path), std::string_view::npos) << asset.path;
    }
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(shell::find_asset(context->assets, "/missing.js"), nullptr);
  // The policy goes with the check for inline scripts above: the page may load scripts from its
  // own origin, which is how it gets the one just counted.
  EXPECT_NE(context->content_security_policy.find("script-src 'self'"), std::string::npos);

  struct Case {
    const char* path;
    const char* type;
  };
  // The last extension of the last path part decides. "/changelogs/v1.1.0.md" is Markdown in spite
  // of its other dots, and "/a.dir/noext" has no extension, because its dot belongs to the folder.
  // Without one the type is plain bytes.
  for (const Case& c : std::vector<Case>{{"/index.html", "text/html; charset=utf-8"},
                                         {"/assets/index-AB12cd34.js", "text/javascript; charset=utf-8"},
                                         {"/assets/pdf.worker.min-x.mjs", "text/javascript; charset=utf-8"},
                                         {"/assets/index-1.css", "text/css; charset=utf-8"},
                                         {"/velmor.svg", "image/svg+xml"},
                                         {"/fonts/KaTeX_Main-Regular.woff2", "font/woff2"},
                                         {"/changelogs/v1.1.0.md", "text/markdown; charset=utf-8"},
                                         {"/a.dir/noext", "application/octet-stream"},
                                         {"/README", "application/octet-stream"}})
    EXPECT_EQ(shell::media_type_for(c.path), c.type) << c.path;
}

}  // namespace
