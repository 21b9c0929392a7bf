// Writes one log entry and prints the log file's path.
#include "logger/logger.h"

#include <iostream>

int main() {
  velmor::logger::info("probe", "hello");
  std::cout << velmor::logger::current_log_path().string() << std::endl;
  return 0;
}
