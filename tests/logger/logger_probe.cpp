// Writes one log entry and prints the log file's path. With "kill", it then
// ends itself with SIGKILL, as a hard kill would.
#include "logger/logger.h"

#include <csignal>
#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
  velmor::logger::info("probe", "hello");
  std::cout << velmor::logger::current_log_path().string() << std::endl;
  if (argc > 1 && std::strcmp(argv[1], "kill") == 0) std::raise(SIGKILL);
  return 0;
}
