#pragma once
// What the uninstall removes and how: the data folder (which is also the
// configuration folder), the program's cache folder, the sign-in item, and
// the install root, which a script removes after the program has exited.
// Only verified, absolute folders are ever named for removal.

#include "core/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace velmor::secrets {
class SecretStore;
}

namespace velmor::uninstall {

// The file the installer writes into the install root.
inline constexpr std::string_view kInstallMarker = ".velmor-install-root";

// The install root named by the build, if any.
std::string configured_install_root();

// `root` made canonical, when it is absolute, holds the marker, and is
// neither "/" nor the home folder nor one of its ancestors.
std::optional<std::filesystem::path> verified_install_root(const std::string& root, const std::filesystem::path& home);

struct Plan {
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::optional<std::filesystem::path> install_root;
  pid_t wait_for = 0;  // the script starts removing once this process has ended
};

// The folders of this user and the build's install root.
core::Result<Plan> plan_uninstall(pid_t wait_for);

// The script's text: wait for the process, remove the named folders, remove
// itself and its folder. Every path is one single-quoted word.
std::string uninstall_script(const Plan& plan);

// Removes the sign-in item; the outcome is logged and answered.
core::Status remove_credentials(secrets::SecretStore& secrets);

// Removes the data and cache folders (links inside are removed, never
// followed), writes the script into a fresh private folder and starts it
// detached. Answers the script's path.
core::Result<std::filesystem::path> carry_out(const Plan& plan);

}  // namespace velmor::uninstall
