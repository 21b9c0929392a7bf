/*
 * Uninstalls in two stages, because the install root is removed only after the program has ended.
 * plan_uninstall gathers the folders; carry_out deletes the data and cache folders at once, writes
 * the text of uninstall_script to a temporary folder and starts /bin/sh on it. The script waits
 * for the process, then removes the install root, the two folders again and itself. Both stages
 * ask removable before they delete or name a folder. remove_credentials is a separate step that
 * carry_out does not call.
 */
#include "uninstall/uninstall.h"

#include "auth/settings.h"
#include "auth/stored_tokens.h"
#include "core/paths.h"
#include "logger/logger.h"
#include "secrets/secret_store.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace velmor::uninstall {
namespace {

constexpr std::string_view kModule = "maintenance";

std::string sys_message(int err) { return std::error_code(err, std::generic_category()).message(); }

// The shell expands nothing inside single quotes, so only the quote itself needs care: it ends the
// word, adds an escaped quote and starts the word again. it's becomes 'it'\''s'.
std::string shell_word(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Compares whole components, not characters: /home/al is no ancestor of /home/alice, though it is
// a prefix of its text.
bool is_ancestor_or_same(const fs::path& a, const fs::path& b) {
  auto ai = a.begin();
  for (auto bi = b.begin(); ai != a.end(); ++ai, ++bi) {
    if (bi == b.end() || *ai != *bi) return false;
  }
  return true;
}

// A folder that may be removed whole: absolute, normal, and not "/" nor
// the home folder nor above it.
bool removable(const fs::path& dir, const fs::path& home) {
  if (!dir.is_absolute() || dir == dir.root_path()) return false;
  for (const auto& part : dir)
    if (part == ".." || part == ".") return false;
  // An empty home means that it is unknown; only the checks above apply then.
  return home.empty() || !is_ancestor_or_same(dir, home);
}

// An empty or relative XDG_CACHE_HOME is ignored in favour of .cache in the home folder, which is
// looked up only in that case.
core::Result<fs::path> cache_dir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / core::kAppFolderName;
  VELMOR_ASSIGN_OR_RETURN(fs::path home, core::find_home_dir());
  return home / ".cache" / core::kAppFolderName;
}

// A failure is logged and not returned, so one stubborn folder does not stop the uninstall; the
// script tries again later.
void remove_tree(const fs::path& dir) {
  std::error_code ec;
  // remove_all removes a link, never what it points to.
  fs::remove_all(dir, ec);
  if (ec) logger::warn(std::string(kModule), fmt::format("Could not remove {}: {}", dir.string(), ec.message()));
}

}  // namespace

std::string configured_install_root() { return VELMOR_INSTALL_ROOT; }

std::optional<fs::path> verified_install_root(const std::string& root, const fs::path& home) {
  if (root.empty() || !fs::path(root).is_absolute()) return std::nullopt;
  std::error_code ec;
  // Links are resolved first, so the checks below judge the real folder and not the name it was
  // reached by.
  const fs::path canonical = fs::canonical(root, ec);
  if (ec || !fs::is_directory(canonical, ec)) return std::nullopt;
  fs::path canonical_home = home.empty() ? home : fs::weakly_canonical(home, ec);
  if (!removable(canonical, canonical_home)) return std::nullopt;
  // symlink_status does not follow links, so a link with the marker's name does not count as the
  // marker.
  if (!fs::is_regular_file(fs::symlink_status(canonical / kInstallMarker, ec))) return std::nullopt;
  return canonical;
}

core::Result<Plan> plan_uninstall(pid_t wait_for) {
  Plan plan;
  plan.wait_for = wait_for;
  VELMOR_ASSIGN_OR_RETURN(plan.data_dir, core::resolve_app_data_dir());
  VELMOR_ASSIGN_OR_RETURN(plan.cache_dir, cache_dir());
  auto home = core::find_home_dir();
  // Neither an unknown home nor an unverified root fails the plan; the root is then judged without
  // a home, or left out.
  plan.install_root = verified_install_root(configured_install_root(), home.ok() ? *home : fs::path());
  return plan;
}

std::string uninstall_script(const Plan& plan) {
  auto home = core::find_home_dir();
  const fs::path h = home.ok() ? *home : fs::path();
  std::string s = "#!/bin/sh\n";
  // Signal 0 only tests whether the process exists. wait_for must be a real process id: 0 would
  // mean the shell's own process group, and the loop would never end.
  s += fmt::format("while kill -0 {} 2>/dev/null; do sleep 0.5; done\n", plan.wait_for);
  if (plan.install_root && removable(*plan.install_root, h))
    s += "rm -rf -- " + shell_word(plan.install_root->string()) + "\n";
  else
    s += "# No install root to remove (source build or unverified)\n";
  // Again after the exit: anything the last moments of the program wrote.
  for (const fs::path& dir : {plan.data_dir, plan.cache_dir})
    if (removable(dir, h)) s += "rm -rf -- " + shell_word(dir.string()) + "\n";
  // $0 is the script's path, as carry_out passes it to sh. rmdir takes only an empty folder, so
  // the script has to go first.
  s += "rm -f -- \"$0\"\n";
  s += "rmdir -- \"$(dirname -- \"$0\")\"\n";
  return s;
}

core::Status remove_credentials(secrets::SecretStore& secrets) {
  auto removed = auth::keychain_delete_tokens(secrets, auth::kServiceName);
  if (removed.ok()) {
    logger::info(kModule, "Deleted stored credentials");
    return core::ok();
  }
  logger::warn(kModule, "Could not delete stored credentials: " + removed.error().full_message());
  return removed;
}

// The folders go before the script is written, so an error from a later step comes back when they
// may already be gone.
core::Result<fs::path> carry_out(const Plan& plan) {
  auto home = core::find_home_dir();
  const fs::path h = home.ok() ? *home : fs::path();
  for (const fs::path& dir : {plan.data_dir, plan.cache_dir}) {
    if (!removable(dir, h)) continue;
    remove_tree(dir);
    logger::info(kModule, "Removed data directory: " + dir.string());
  }
  // A private folder of our own: nobody else can plant or swap the script.
  std::string tmpl = (fs::temp_directory_path() / "velmor-uninstall-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl, which is why the script's path is built from tmpl
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return core::Error("Failed to write uninstall script: " + sys_message(errno));
  const fs::path script = fs::path(tmpl) / "velmor_uninstall.sh";
  const int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return core::Error("Failed to write uninstall script: " + sys_message(errno));
  const std::string text = uninstall_script(plan);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved before close, which may change errno.
  const int werr = errno;
  ::close(fd);
  if (!written) return core::Error("Failed to write uninstall script: " + sys_message(werr));

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Standard input, output and error go to /dev/null, so the script holds no terminal or pipe of
  // the program open.
  for (int target : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0);
  // A session of its own: it outlives the program and its process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string sh = "/bin/sh";
  std::string arg = script.string();
  char* argv[] = {sh.data(), arg.data(), nullptr};
  pid_t child = 0;
  // posix_spawn returns the error number itself, so the message below uses rc and not errno.
  const int rc = ::posix_spawn(&child, sh.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return core::Error("Failed to spawn uninstall process: " + sys_message(rc));
  // The child is not waited for: if plan.wait_for is this process, each would wait for the other.
  logger::info(kModule, "Uninstall script spawned, exiting app");
  return script;
}

}  // namespace velmor::uninstall
