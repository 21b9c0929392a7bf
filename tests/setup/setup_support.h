#pragma once
// A fresh HOME and data directory per test (the logger follows it), and the
// shared application handle without a window.

#include "logger/log_state.h"
#include "support/fake_app.h"
#include "support/temp_home.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace velmor::testing {

class FreshHome {
 public:
  FreshHome() { logger::reset_for_tests(); }
  ~FreshHome() { logger::reset_for_tests(); }

  TempHome home;

  // The messages this process logged into this home.
  std::vector<std::string> log_messages() const {
    std::vector<std::string> out;
    std::ifstream in(logger::current_log_path());
    for (std::string line; std::getline(in, line);) {
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_object()) out.push_back(entry.value("message", ""));
    }
    return out;
  }
};

}  // namespace velmor::testing
