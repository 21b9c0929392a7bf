#pragma once
// A fresh HOME and data directory per test (the logger follows it), and an
// application handle without a window: recorded events and managed states.

#include "ipc/app_handle.h"
#include "ipc/managed_states.h"
#include "logger/log_state.h"
#include "support/event_recorder.h"
#include "support/temp_home.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace velmor::testing {

class FakeApp final : public ipc::AppHandle {
 public:
  core::EventSink& events() override { return recorder; }
  ipc::ManagedStates& states() override { return managed; }

  EventRecorder recorder;
  ipc::ManagedStates managed;
};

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
