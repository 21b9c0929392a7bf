// Runs the store contract against a real gnome-keyring. The test never uses
// the caller's own session bus: it starts itself again inside a private
// D-Bus session with a fresh HOME, where an unlocked login keyring is created.

#include "secrets/libsecret_store.h"
#include "secrets/store_contract.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace velmor::secrets {
namespace {

constexpr const char* kSessionMarker = "VELMOR_TEST_KEYRING_SESSION";

bool inside_private_session() {
  const char* marker = std::getenv(kSessionMarker);
  return marker != nullptr && std::string(marker) == "1";
}

// Runs this binary, limited to the current test, inside dbus-run-session with
// an unlocked keyring; answers its exit status (or -1).
int run_in_private_session() {
  namespace fs = std::filesystem;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string self = fs::read_symlink("/proc/self/exe").string();

  std::string tmpl = (fs::temp_directory_path() / "velmor-keyring-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return -1;
  fs::path root(tmpl);
  fs::path home = root / "home";
  fs::path runtime = root / "run";
  fs::create_directories(home);
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);

  pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv(kSessionMarker, "1", 1);
    const char* script =
        "printf 'test\\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null"
        " && exec \"$0\" \"$@\"";
    std::vector<const char*> argv = {"dbus-run-session", "--", "sh", "-c", script,
                                     self.c_str(), filter.c_str(), nullptr};
    execvp(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  int status = 0;
  int rc = -1;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) rc = WEXITSTATUS(status);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return rc;
}

TEST(LibsecretStore, FollowsTheStoreContractOnAGnomeKeyring) {
  if (!inside_private_session()) {
    EXPECT_EQ(run_in_private_session(), 0)
        << "the keyring run failed (needs dbus-run-session and gnome-keyring-daemon)";
    return;
  }
  LibsecretStore store;
  testing::expect_store_contract(store, "Velmor-Test");
}

// Locks the login collection through the Secret Service itself (no prompt).
bool lock_login_collection() {
  return std::system("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets"
                     " --method org.freedesktop.Secret.Service.Lock"
                     " \"['/org/freedesktop/secrets/collection/login']\" >/dev/null") == 0;
}

TEST(LibsecretStore, ALockedCollectionIsToldApartFromAMissingItem) {
  if (!inside_private_session()) {
    EXPECT_EQ(run_in_private_session(), 0)
        << "the keyring run failed (needs dbus-run-session, gnome-keyring-daemon and gdbus)";
    return;
  }
  LibsecretStore store;
  ASSERT_TRUE(store.set("Velmor-Test", "alpha", "first").ok());
  ASSERT_TRUE(lock_login_collection());

  // The item is listed, but its value is out of reach: not "nothing stored".
  EXPECT_EQ(store.accounts("Velmor-Test").value_or({}), std::vector<std::string>{"alpha"});
  auto read = store.get("Velmor-Test", "alpha");
  ASSERT_FALSE(read.ok());
  EXPECT_FALSE(read.error().is(core::ErrorKind::NotFound)) << read.error().full_message();
  EXPECT_NE(read.error().full_message().find("locked"), std::string::npos) << read.error().full_message();

  auto missing = store.get("Velmor-Test", "beta");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(core::ErrorKind::NotFound)) << missing.error().full_message();

  // Nothing is changed or deleted behind the lock.
  for (const core::Status& refused : {store.set("Velmor-Test", "alpha", "second"), store.remove("Velmor-Test", "alpha"),
                                      store.set("Velmor-Test", "gamma", "new")}) {
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(refused.error().is(core::ErrorKind::NotFound)) << refused.error().full_message();
    EXPECT_NE(refused.error().full_message().find("locked"), std::string::npos) << refused.error().full_message();
  }
  EXPECT_EQ(store.accounts("Velmor-Test").value_or({}), std::vector<std::string>{"alpha"});
  store.interrupt();  // nothing in flight: harmless
}

}  // namespace
}  // namespace velmor::secrets
