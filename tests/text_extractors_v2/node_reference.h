#pragma once
// Runs a node script of this folder with the pinned npm packages in reach.

#include "core/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmor::testing {

inline bool node_package_available(const std::string& package) {
  return std::string(VELMOR_TEST_NODE).size() > 0 &&
         std::filesystem::exists(std::filesystem::path(VELMOR_TEST_NPM_MODULES) / package / "package.json");
}

// The script's standard output, or nothing (with a test failure) when it fails.
inline std::optional<std::string> run_node_script(const std::string& script, const std::vector<std::string>& args) {
  core::ProcessOptions opts;
  opts.program = VELMOR_TEST_NODE;
  opts.args.push_back((std::filesystem::path(VELMOR_TEST_SOURCE_DIR) / script).string());
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.environment["NODE_PATH"] = std::string(VELMOR_TEST_NPM_MODULES);
  opts.timeout = std::chrono::milliseconds(90'000);
  auto r = core::run_process(opts);
  if (!r.ok()) {
    ADD_FAILURE() << "node did not start: " << r.error().full_message();
    return std::nullopt;
  }
  if (!r->success()) {
    ADD_FAILURE() << script << " failed: " << r->stderr_text;
    return std::nullopt;
  }
  return r->stdout_text;
}

}  // namespace velmor::testing
