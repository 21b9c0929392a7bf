#pragma once
// Where services push events for the window. The program's sink is the window;
// tests use a recorder. Payloads are JSON values.

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace velmor::core {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

// Drops every event; for services built without a window.
EventSink& null_event_sink();

}  // namespace velmor::core
