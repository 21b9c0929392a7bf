#pragma once
// The small ONNX graphs of make_onnx_graphs.py, written once per test
// program into a temporary folder with Debian's python3-onnx.

#include <filesystem>

namespace velmor::testing {

// The folder holding the graphs; fails the calling test when they cannot
// be made (and answers an empty path).
const std::filesystem::path& onnx_graphs_dir();

}  // namespace velmor::testing
