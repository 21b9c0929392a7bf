/*
 * Finds the folder of the local models and decides from the image model's file size alone whether
 * it counts as usable; its contents are not read here.
 */
#include "vision/models_dir.h"

#include "core/paths.h"
#include "logger/logger.h"

#include <fmt/format.h>

namespace velmor::vision {

// The data directory's "models" folder, created when missing.
core::Result<std::filesystem::path> get_models_dir() {
  auto base = core::config_dir();
  if (!base.ok()) return core::Error("Could not determine config directory", core::ErrorKind::NotFound);
  std::filesystem::path dir = *base / std::string(core::kModelsDir);
  if (auto made = core::create_private_dirs(dir); !made.ok()) return std::move(made).error();
  return dir;
}

bool mobilenet_model_valid() {
  auto dir = get_models_dir();
  if (!dir.ok()) return false;
  std::error_code ec;
  // The error_code overload reports a missing or unreadable file through ec instead of throwing,
  // and that case returns false without a log line. Only a file that exists below 9 MiB (9437184
  // bytes) is logged as an error.
  auto size = std::filesystem::file_size(*dir / std::string(kMobilenetFile), ec);
  if (ec) return false;
  const double mb = double(size) / 1048576.0;
  if (mb >= 9.0) return true;
  logger::error("vision", fmt::format("Model file {} exists but is too small: {:.2f}MB (expected ~{}MB). May be corrupted.",
                                      kMobilenetFile, mb, 10));
  return false;
}

bool log_vision_backend() {
  const bool valid = mobilenet_model_valid();
  logger::info("vision", valid ? "MobileNet model found, will be used for image descriptions"
                               : "No vision models found, using basic descriptions");
  return valid;
}

}  // namespace velmor::vision
