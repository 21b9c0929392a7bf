/*
 * Runs a Python script that fills a fresh temporary folder, once per program, and hands the cached
 * path to every caller.
 */
#include "support/onnx_graphs.h"

#include "core/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#ifndef VELMOR_ONNX_GRAPHS_SCRIPT
#error "VELMOR_ONNX_GRAPHS_SCRIPT must name make_onnx_graphs.py"
#endif

namespace velmor::testing {

const std::filesystem::path& onnx_graphs_dir() {
  static std::string failure;
  static const std::filesystem::path dir = []() -> std::filesystem::path {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-graphs-XXXXXX").string();
    // Rewrites the X's in place, so tmpl is the real path from here on.
    if (::mkdtemp(tmpl.data()) == nullptr) {
      failure = "mkdtemp failed";
      return {};
    }
    // Removed when the program ends.
    static struct Cleanup {
      std::filesystem::path p;
      // Registered before the script runs, so a half-filled folder is removed too.
      ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
      }
    } cleanup{tmpl};
    core::ProcessOptions options;
    options.program = "/usr/bin/python3";
    options.args = {VELMOR_ONNX_GRAPHS_SCRIPT, tmpl};
    auto run = core::run_process(options);
    if (!run.ok() || !run->success()) {
      failure = run.ok() ? run->stderr_text : run.error().full_message();
      return {};
    }
    return tmpl;
  }();
  // Outside the initializer, so every calling test fails, not just the first; failure is static to
  // outlive that first call.
  if (dir.empty()) ADD_FAILURE() << "make_onnx_graphs.py failed: " << failure;
  return dir;
}

}  // namespace velmor::testing
