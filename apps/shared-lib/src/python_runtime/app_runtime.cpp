/*
 * Prepares the Python runtime for document scripts and checks those scripts before use.
 * app_python_setup_options gathers the interpreter, folders and modules that init_python_runtime
 * and retry_python_init pass to setup_python_runtime. On success both put the runtime into the
 * shared slot; on failure the first logs and emits an event, while the second returns the error.
 * verify_shipped_script compares a script on disk with the digest known to this build.
 */
#include "python_runtime/app_runtime.h"
#include "core/process.h"

#include "core/hash.h"
#include "logger/logger.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#ifndef VELMOR_PYTHON_SCRIPTS_DIR
#error "VELMOR_PYTHON_SCRIPTS_DIR must come from the build"
#endif

namespace velmor::python_runtime {
namespace fs = std::filesystem;

// Pairs each import name with the system package that provides it, as the two differ: `PIL` comes
// from python3-pil.
const std::vector<RequiredModule>& document_script_modules() {
  static const std::vector<RequiredModule> modules = {
      {"openpyxl", "python3-openpyxl"}, {"docx", "python3-docx"}, {"pypdf", "python3-pypdf"},
      {"fitz", "python3-fitz"},         {"lxml", "python3-lxml"}, {"PIL", "python3-pil"},
  };
  return modules;
}

fs::path shipped_scripts_dir(const fs::path& resource_dir) { return resource_dir / "python-runtime" / "scripts"; }

fs::path source_scripts_dir() { return fs::path(VELMOR_PYTHON_SCRIPTS_DIR); }

fs::path system_python_setting() {
  // A variable set to "" counts as unset, so the path is never empty.
  if (const char* set = core::own_setting("VELMOR_SYSTEM_PYTHON"); set != nullptr && *set != '\0') return set;
  return "/usr/bin/python3";
}

PythonSetupOptions app_python_setup_options(const fs::path& data_dir, const fs::path& scripts_dir) {
  PythonSetupOptions options;
  options.system_python = system_python_setting();
  // The runtime gets its own folder under the data folder, apart from the scripts: "/d" gives
  // "/d/python-runtime".
  options.runtime_dir = data_dir / "python-runtime";
  options.scripts_dir = scripts_dir;
  options.modules = document_script_modules();
  return options;
}

void init_python_runtime(PythonRuntimeSlot& slot, const PythonSetupOptions& options, core::EventSink& events) {
  auto runtime = setup_python_runtime(options);
  if (!runtime.ok()) {
    const std::string error = runtime.error().message();
    logger::error("startup", "Python init failed: " + error);
    events.emit("python-init-failed", nlohmann::json{{"error", error}});
    return;
  }
  logger::info("startup", "Python runtime initialized");
  slot.put(std::make_shared<const PythonRuntime>(std::move(*runtime)));
}

// A failed retry puts nothing into the slot.
core::Status retry_python_init(PythonRuntimeSlot& slot, const PythonSetupOptions& options) {
  (void)slot.get_when_set_up(core::CancellationToken::none());  // never two set-ups of one folder at once
  auto runtime = setup_python_runtime(options);
  if (!runtime.ok()) return runtime.error().outermost();
  slot.put(std::make_shared<const PythonRuntime>(std::move(*runtime)));
  return {};
}

core::Status verify_shipped_script(const fs::path& scripts_dir, const std::string& script) {
  const auto& digests = shipped_script_digests();
  const auto expected = digests.find(script);
  // The name is looked up before a path is built from it, so a name outside the digest table, such
  // as "../x.py", never reaches the file system.
  if (expected == digests.end()) return core::Error(fmt::format("Script is not part of this build: {}", script));
  // Binary mode keeps the bytes unchanged, as the digest covers them exactly.
  std::ifstream in(scripts_dir / script, std::ios::binary);
  if (!in) return core::Error(fmt::format("Script not found: {}", (scripts_dir / script).string()));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (core::sha256_hex(bytes.str()) != expected->second)
    return core::Error(fmt::format("Script {} does not match this build (changed after installation)", script));
  return {};
}

}  // namespace velmor::python_runtime
