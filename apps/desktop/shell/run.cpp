#include "shell/run.h"

#include "initialize/wipe.h"
#include "logger/logger.h"

#include <iostream>

namespace velmor::shell {
namespace {

// Clears the stored data before anything else is built. False when the wipe
// failed (its line is then on standard error).
bool init_mode_start() {
  std::cout << "Init mode detected: clearing all application data..." << std::endl;
  auto wiped = initialize::wipe_application_data();
  if (!wiped.ok()) {
    std::cerr << "Failed to clear application data: " << wiped.error().message() << std::endl;
    return false;
  }
  std::cout << "All data cleared. Continuing with fresh setup..." << std::endl;
  return true;
}

// The first steps of the setup hook that exist so far; the window, tray and
// services are built here once they exist.
int start_application() {
  logger::logger_ensure_init();
  std::cout << "Logger initialized" << std::endl;
  std::cout << "The application window is not available in this build yet." << std::endl;
  return 0;
}

}  // namespace

bool has_init_flag(const std::vector<std::string_view>& args) {
  for (std::string_view arg : args)
    if (arg == "--init") return true;
  return false;
}

int run(bool init_mode) {
  if (init_mode && !init_mode_start()) return 1;
  return start_application();
}

}  // namespace velmor::shell
