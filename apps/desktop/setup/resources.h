#pragma once
// The application's resource folder: the files the program reads at run
// time (the prompts of the chat engine, the document scripts, the embedding
// cache).

#include "core/result.h"

#include <filesystem>
#include <string>
#include <vector>

namespace velmor::setup {

// The install root's `resources` folder for an installed copy, else the
// source tree's (the program runs from its build tree).
core::Result<std::filesystem::path> resolve_resource_dir();

// The setup hook's prompts step: records `{resource folder}/prompts` for the
// chat engine, or logs why it cannot.
void init_prompts_dir(const core::Result<std::filesystem::path>& resources);

// The native libraries an installed copy carries in `resources/lib` (the
// vector search's and ONNX Runtime's), named in their path variables unless
// those are set already. The environment is changed: call it at start,
// before any other thread runs.
void use_installed_libraries();

// The variables use_installed_libraries set. A restart leaves them out, so
// that the program started (perhaps an update without those files) looks
// for its libraries afresh.
const std::vector<std::string>& installed_library_variables();

}  // namespace velmor::setup
