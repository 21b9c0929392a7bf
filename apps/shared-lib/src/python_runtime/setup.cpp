/*
 * Turns a runtime folder and a system interpreter into a checked virtual environment and returns
 * the paths needed to run scripts in it. A folder with both the marker and the venv's interpreter
 * is reused, and its modules are imported again only when the requirements' fingerprint has
 * changed. Otherwise the venv is created, made private and checked. On both routes the marker is
 * written last, so a run that fails earlier does not record the new fingerprint.
 */
#include "python_runtime/setup.h"
#include "core/paths.h"

#include "core/hash.h"
#include "core/process.h"
#include "core/text.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace velmor::python_runtime {
namespace fs = std::filesystem;
namespace {

constexpr const char* kSetupModule = "python_setup";
constexpr const char* kFailed = "Falló la configuración del entorno Python: {}";

// None means the file could not be opened; an empty file gives an empty string, which still has a
// fingerprint.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

core::Error failed(const std::string& why) { return core::Error(fmt::format(kFailed, why)); }

// Runs a command to its end and treats a non-zero exit as an error that carries the command line
// and both output streams, trimmed.
core::Status run(const std::string& program, const std::vector<std::string>& args) {
  core::ProcessOptions options;
  options.program = program;
  options.args = args;
  auto ran = core::run_process(options);
  if (!ran.ok()) return failed(fmt::format("Failed to run {}: {}", program, ran.error().message()));
  if (!ran->success()) {
    const std::string out(core::trim(core::utf8_lossy(ran->stdout_text)));
    const std::string err(core::trim(core::utf8_lossy(ran->stderr_text)));
    std::string joined;
    // Joined with single spaces for the message only: {"-m", "venv"} becomes "-m venv".
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    return failed(fmt::format("{} {} failed (exit {}): {} {}", program, joined, ran->exit_code.value_or(-1), out, err));
  }
  return {};
}

// Each module imported by the venv's interpreter, so a missing Debian
// package is named before a tool needs it.
core::Status check_modules(const fs::path& python, const std::vector<RequiredModule>& modules) {
  // All in one interpreter, the usual case; one each only to name what is missing.
  std::string all;
  // One import per line, as "import a\nimport b\n". An empty list gives an empty program, which
  // exits with success.
  for (const auto& m : modules) all += "import " + m.module + "\n";
  core::ProcessOptions together;
  together.program = python.string();
  together.args = {"-c", all};
  // Any failure here, even one to start the interpreter, falls through to the single imports,
  // which produce the precise message.
  if (auto ran = core::run_process(together); ran.ok() && ran->success()) return {};
  for (const auto& m : modules) {
    core::ProcessOptions options;
    options.program = python.string();
    options.args = {"-c", "import " + m.module};
    auto ran = core::run_process(options);
    if (!ran.ok()) return failed(fmt::format("Failed to run {}: {}", python.string(), ran.error().message()));
    if (!ran->success())
      return failed(fmt::format("the Python module '{}' is missing (Debian package {})", m.module, m.package));
  }
  return {};
}

core::Status write_marker(const fs::path& runtime_dir, const std::optional<std::string>& fingerprint) {
  const fs::path marker = setup_marker_path(runtime_dir);
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  // Without a fingerprint the marker holds just "deps:", which is read back as an empty string and
  // so differs from any later fingerprint.
  out << "deps:" << fingerprint.value_or("");
  // Closed before the test, so that a write error that shows only when the buffer is flushed is
  // caught too.
  out.close();
  if (!out) return failed(fmt::format("Failed to write marker: {}", marker.string()));
  return {};
}

}  // namespace

fs::path setup_marker_path(const fs::path& runtime_dir) { return runtime_dir / ".setup_complete_v3"; }

fs::path venv_python_path(const fs::path& runtime_dir) { return runtime_dir / "venv" / "bin" / "python"; }

std::optional<std::string> requirements_fingerprint(const fs::path& scripts_dir) {
  auto text = read_file(scripts_dir / "requirements.txt");
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  // Hex without leading zeros: 0x00ab becomes "ab". Stored and current values are compared as
  // strings, so both must come from this format.
  return fmt::format("{:x}", core::siphash13_text(*text));
}

core::Result<PythonRuntime> setup_python_runtime(const PythonSetupOptions& options) {
  std::error_code ec;
  // Checked even for a finished environment, since the venv is built on this interpreter.
  if (!fs::exists(options.system_python, ec))
    return failed(fmt::format("Python interpreter not found at: {}", options.system_python.string()));

  const fs::path venv_python = venv_python_path(options.runtime_dir);
  const auto fingerprint = requirements_fingerprint(options.scripts_dir);
  const PythonRuntime runtime{venv_python, options.scripts_dir};

  // Both must exist. A marker without the interpreter means the venv is gone, and an interpreter
  // without the marker means an earlier run stopped before its end; either way the full set-up
  // runs.
  if (fs::exists(setup_marker_path(options.runtime_dir), ec) && fs::exists(venv_python, ec)) {
    std::optional<std::string> stored;
    // rfind at position 0 is a prefix test. "deps:1f3a\n" gives "1f3a"; without the prefix
    // `stored` stays none and matches no fingerprint.
    if (auto text = read_file(setup_marker_path(options.runtime_dir)); text && text->rfind("deps:", 0) == 0)
      stored = std::string(core::trim(std::string_view(*text).substr(5)));
    // With no readable requirements there is nothing to compare, so the existing environment is
    // accepted.
    if (!fingerprint || fingerprint == stored) {
      logger::info(kSetupModule, "Python environment already configured (fast path)");
      return runtime;
    }
    logger::info(kSetupModule, "Requirements changed, checking dependencies...");
    // The venv is not rebuilt, because it sees the system's packages directly. If a module is
    // missing the old marker stays, and the next start checks again.
    VELMOR_TRY(check_modules(venv_python, options.modules));
    VELMOR_TRY(write_marker(options.runtime_dir, fingerprint));
    logger::info(kSetupModule, "Dependencies updated");
    return runtime;
  }

  logger::info(kSetupModule, "Setting up Python environment...");
  core::create_private_dirs(options.runtime_dir, ec);
  if (ec) return failed(fmt::format("Failed to create python home: {}", ec.message()));
  logger::info(kSetupModule, "Creating virtual environment...");
  // --system-site-packages makes the distribution's modules importable from the venv; pip is left
  // out because nothing is installed into it.
  VELMOR_TRY(run(options.system_python.string(), {"-m", "venv", "--system-site-packages", "--without-pip",
                                                  (options.runtime_dir / "venv").string()}));
  if (!fs::exists(venv_python, ec))
    return failed(fmt::format("Python binary not found: {}", venv_python.string()));
  // The interpreter makes the venv with the usual umask: owner-only, as all
  // of the data folder.
  VELMOR_TRY(core::make_private_tree(options.runtime_dir));
  logger::info(kSetupModule, "Virtual environment created");
  VELMOR_TRY(check_modules(venv_python, options.modules));
  // A marker written before the module check would let the next start take the fast path with a
  // module missing.
  VELMOR_TRY(write_marker(options.runtime_dir, fingerprint));
  logger::info(kSetupModule, fmt::format("Python environment ready: {}", venv_python.string()));
  logger::info(kSetupModule, "Python runtime ready");
  return runtime;
}

}  // namespace velmor::python_runtime
