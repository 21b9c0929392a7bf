#pragma once
// The application's Python runtime: the set-up options of this build (the
// shipped scripts of the resource folder, the runtime folder in the data
// directory, Debian's modules), the start-up step and its retry, and the
// check that a script about to run is the one this build shipped.

#include "core/event_sink.h"
#include "core/result.h"
#include "python_runtime/setup.h"
#include "python_runtime/slot.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velmor::python_runtime {

// The modules the handler scripts import, with the Debian package of each.
const std::vector<RequiredModule>& document_script_modules();

// The shipped scripts in a resource folder: {resource_dir}/python-runtime/scripts
// (the install root's resources for an installed copy).
std::filesystem::path shipped_scripts_dir(const std::filesystem::path& resource_dir);

// The scripts of the source tree, whose digests this build recorded (tests
// and benchmarks run them from there).
std::filesystem::path source_scripts_dir();

// The interpreter: VELMOR_SYSTEM_PYTHON when set, else /usr/bin/python3.
std::filesystem::path system_python_setting();

// Options for the runtime folder "python-runtime" in `data_dir`, with the
// scripts in `scripts_dir`.
PythonSetupOptions app_python_setup_options(const std::filesystem::path& data_dir,
                                            const std::filesystem::path& scripts_dir);

// Start-up: on success logs "Python runtime initialized" and fills the
// slot; on failure logs "Python init failed: {}" and emits
// "python-init-failed" with {"error": text}.
void init_python_runtime(PythonRuntimeSlot& slot, const PythonSetupOptions& options, core::EventSink& events);

// Runs the set-up again; on success replaces the slot's runtime. The slot is
// left as it was on failure.
core::Status retry_python_init(PythonRuntimeSlot& slot, const PythonSetupOptions& options);

// Script name -> lower-case SHA-256 hex, recorded when the build was configured.
const std::map<std::string, std::string>& shipped_script_digests();

// Fails unless `script` in `scripts_dir` is a shipped script with its
// recorded digest.
core::Status verify_shipped_script(const std::filesystem::path& scripts_dir, const std::string& script);

}  // namespace velmor::python_runtime
