#pragma once
// Runs one operation of a document handler script: the request goes to the
// child's stdin as compact JSON, its stdout is the answer. Each call starts
// a fresh interpreter and no child outlives its call (time-out and cancel
// kill the whole process group).

#include "core/cancellation.h"
#include "core/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace velmor::python_runtime {

struct PythonRuntime {
  std::filesystem::path python_path;
  std::filesystem::path scripts_dir;
};

// The answer (stdout, invalid UTF-8 replaced, untrimmed), or an error whose
// message is the text for the calling tool.
core::Result<std::string> run_python_script(const PythonRuntime& runtime, std::string_view script,
                                            std::string_view operation, const std::string& request,
                                            int timeout_seconds,
                                            const core::CancellationToken& cancel = core::CancellationToken::none());

// A Spanish hint for the model when a large read ran out of time (an error
// of kind timeout); otherwise the error's message unchanged.
std::string office_tool_guidance(std::string_view script, std::string_view operation, std::string_view request,
                                 const core::Error& error);

}  // namespace velmor::python_runtime
