#pragma once
// Prepares the private Python environment on the system's interpreter: a
// venv that sees Debian's packages (nothing is downloaded), checked by
// importing each module the handler scripts need. A marker with the
// requirements' fingerprint makes later starts a fast path.

#include "core/result.h"
#include "python_runtime/runner.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmor::python_runtime {

struct RequiredModule {
  std::string module;   // as imported
  std::string package;  // the Debian package that provides it
};

struct PythonSetupOptions {
  std::filesystem::path system_python = "/usr/bin/python3";
  // python-runtime in the data directory: holds venv/ and the marker.
  std::filesystem::path runtime_dir;
  // The shipped scripts (run from here, never from a writable copy).
  std::filesystem::path scripts_dir;
  std::vector<RequiredModule> modules;
};

std::filesystem::path setup_marker_path(const std::filesystem::path& runtime_dir);
std::filesystem::path venv_python_path(const std::filesystem::path& runtime_dir);
// SipHash-1-3 (zero keys) of requirements.txt in `scripts_dir`, lowercase hex;
// none when the file is missing or not UTF-8.
std::optional<std::string> requirements_fingerprint(const std::filesystem::path& scripts_dir);

// The runtime, or an error in the user's language.
core::Result<PythonRuntime> setup_python_runtime(const PythonSetupOptions& options);

}  // namespace velmor::python_runtime
