#include "vision/models_dir.h"

#include "core/paths.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <cstdlib>

namespace velmor::vision {

core::Result<std::filesystem::path> get_models_dir() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    auto home = core::find_home_dir();
    if (!home.ok()) return core::Error("Could not determine config directory", core::ErrorKind::NotFound);
    base = *home / ".config";
  }
  std::filesystem::path dir = base / "velmor" / std::string(core::kModelsDir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return core::Error(ec.message(), core::ErrorKind::Io);
  return dir;
}

bool mobilenet_model_valid() {
  auto dir = get_models_dir();
  if (!dir.ok()) return false;
  std::error_code ec;
  auto size = std::filesystem::file_size(*dir / std::string(kMobilenetFile), ec);
  if (ec) return false;
  const double mb = double(size) / 1048576.0;
  if (mb >= 9.0) return true;
  logger::error("vision", fmt::format("Model file {} exists but is too small: {:.2f}MB (expected ~{}MB). May be corrupted.",
                                      kMobilenetFile, mb, 10));
  return false;
}

}  // namespace velmor::vision
