#pragma once
// The messages of the log lines written after construction, read back from
// the log file, for tests that check what a module logged.

#include "logger/logger.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::testing {

class LogSince {
 public:
  LogSince() {
    logger::logger_ensure_init();
    std::error_code ec;
    start_ = std::filesystem::file_size(logger::current_log_path(), ec);
    if (ec) start_ = 0;
  }
  // Of one module, and of one level when `level` is not empty.
  std::vector<std::string> messages(std::string_view module, std::string_view level = "") const {
    std::ifstream in(logger::current_log_path());
    in.seekg(static_cast<std::streamoff>(start_));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      const auto entry = nlohmann::json::parse(line, nullptr, false);
      if (!entry.is_object() || entry.value("module", "") != module) continue;
      if (!level.empty() && entry.value("level", "") != level) continue;
      out.push_back(entry.value("message", ""));
    }
    return out;
  }

 private:
  std::uintmax_t start_ = 0;
};

}  // namespace velmor::testing
