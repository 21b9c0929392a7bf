#pragma once
// The folder of the optional local models (the per-user configuration
// folder, then "velmor/models") and the check of the image model in it.

#include "core/result.h"

#include <filesystem>
#include <string_view>

namespace velmor::vision {

inline constexpr std::string_view kMobilenetFile = "mobilenet_v3_small.onnx";

// $XDG_CONFIG_HOME (or ~/.config)/velmor/models, created when missing.
// "Could not determine config directory" without a home folder.
core::Result<std::filesystem::path> get_models_dir();

// The image model is present with at least 9 MiB.
bool mobilenet_model_valid();

// The image model's check, logged once for the providers that keep its
// answer as their MobileNet flag.
bool log_vision_backend();

}  // namespace velmor::vision
