#pragma once
// The application's resource folder: the files the program reads at run
// time (the prompts of the chat engine, the document scripts, the embedding
// cache).

#include "core/result.h"

#include <filesystem>

namespace velmor::setup {

// The install root's `resources` folder for an installed copy, else the
// source tree's (the program runs from its build tree).
core::Result<std::filesystem::path> resolve_resource_dir();

// The setup hook's prompts step: records `{resource folder}/prompts` for the
// chat engine, or logs why it cannot.
void init_prompts_dir(const core::Result<std::filesystem::path>& resources);

}  // namespace velmor::setup
