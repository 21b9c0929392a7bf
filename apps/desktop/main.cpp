/*
 * Starts the desktop program: the command line yields the init flag and the run options, and the
 * value that run returns becomes the exit code.
 */
#include "run.h"

#include <cstdlib>
#include <iostream>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void bin_main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv, argv + argc);
  const bool init_mode = velmor::desktop::has_init_flag(args);
  if (init_mode) std::cout << "Starting in initialization mode (--init flag detected)" << std::endl;
  std::exit(velmor::desktop::run(init_mode, velmor::desktop::parse_run_options(args)));
}

}  // namespace

int main(int argc, char** argv) { bin_main(argc, argv); }
