#pragma once
// The application's resource folder: the files the program reads at run
// time (the prompts of the chat engine).

#include "core/result.h"

#include <filesystem>

namespace velmor::setup {

// The source tree's `resources` folder (the program runs from its build tree).
core::Result<std::filesystem::path> resolve_resource_dir();

// The setup hook's prompts step: records `{resource folder}/prompts` for the
// chat engine, or logs why it cannot.
void init_prompts_dir();

}  // namespace velmor::setup
