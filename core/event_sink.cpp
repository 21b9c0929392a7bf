/*
 * One event-discarding sink, built on the first call and shared by reference with later callers.
 */
#include "core/event_sink.h"

#include <nlohmann/json.hpp>

namespace velmor::core {

namespace {
class NullSink final : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
};
}  // namespace

EventSink& null_event_sink() {
  static NullSink sink;
  return sink;
}

}  // namespace velmor::core
