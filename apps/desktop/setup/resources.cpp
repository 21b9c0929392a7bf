/*
 * Locates the resource folder and points the chat engine's prompts and the native libraries at it.
 * run calls use_installed_libraries early, before the settings are sealed and threads start;
 * setup_app resolves the folder later and passes the result on to init_prompts_dir. The names of
 * the variables set here stay in one process-wide list, which restart_process reads.
 */
#include "setup/resources.h"

#include "chat_kestrun/system_prompt.h"
#include "logger/logger.h"
#include "updater/updater.h"

#include <cstdlib>
#include <system_error>

#ifndef VELMOR_SOURCE_RESOURCES_DIR
#error "VELMOR_SOURCE_RESOURCES_DIR must come from the build"
#endif

namespace velmor::setup {

namespace fs = std::filesystem;

core::Result<fs::path> resolve_resource_dir() {
  std::error_code ec;
  // An installed copy reads the resources installed (and updated) beside it.
  if (auto root = updater::running_install_root())
    if (fs::is_directory(*root / "resources", ec)) return *root / "resources";
  // Also reached by an installed copy whose root has no resources folder.
  const fs::path dir(VELMOR_SOURCE_RESOURCES_DIR);
  if (fs::is_directory(dir, ec)) return dir;
  return core::Error("resource folder not found: " + dir.string(), core::ErrorKind::NotFound);
}

void init_prompts_dir(const core::Result<fs::path>& resources) {
  if (!resources.ok()) {
    logger::error("startup", "Failed to resolve resource_dir for prompts: " + resources.error().full_message());
    return;
  }
  chat_kestrun::set_resources_prompts_dir(*resources / "prompts");
}

namespace {
std::vector<std::string>& set_variables() {
  static std::vector<std::string> names;
  return names;
}
}  // namespace

const std::vector<std::string>& installed_library_variables() { return set_variables(); }

void use_installed_libraries() {
  auto root = updater::running_install_root();
  if (!root) return;
  struct Library {
    const char* variable;
    const char* file;
  };
  // The file names the installer gives them.
  for (const Library& lib : {Library{"VELMOR_SQLITE_VEC_PATH", "vec0.so"},
                             Library{"VELMOR_ONNXRUNTIME_PATH", "libonnxruntime.so.1"}}) {
    const char* set = std::getenv(lib.variable);
    // An empty value counts as unset, which is why setenv below is told to overwrite. A path given
    // from outside wins and is not recorded.
    if (set != nullptr && *set != '\0') continue;
    const fs::path path = *root / "resources" / "lib" / lib.file;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    ::setenv(lib.variable, path.c_str(), 1);
    // Recorded only when set here: if VELMOR_SQLITE_VEC_PATH was given and only
    // VELMOR_ONNXRUNTIME_PATH is set, a restart drops just the latter.
    set_variables().emplace_back(lib.variable);
  }
}

}  // namespace velmor::setup
