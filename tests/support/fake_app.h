#pragma once
// An application handle without a window: the events sent to it are checked
// against their declared payload types (ipc/answer_types.h) and recorded, and
// it keeps its own managed states.

#include "ipc/answer_types.h"
#include "ipc/app_handle.h"
#include "ipc/managed_states.h"
#include "support/event_recorder.h"

#include <gtest/gtest.h>

namespace velmor::testing {

// Checks each event's payload, then hands it to the recorder.
class CheckedEvents final : public core::EventSink {
 public:
  explicit CheckedEvents(EventRecorder& recorder) : recorder_(recorder) {}
  void emit(std::string_view event, const nlohmann::json& payload) override {
    if (auto fault = ipc::check_event(event, payload)) ADD_FAILURE() << *fault;
    recorder_.emit(event, payload);
  }

 private:
  EventRecorder& recorder_;
};

// `Handle` is what the code under test takes: ipc::AppHandle, or an
// interface that extends it (the shell's App adds the window and the tray).
template <class Handle = ipc::AppHandle>
class FakeAppOf : public Handle {
 public:
  core::EventSink& events() override { return checked_; }
  ipc::ManagedStates& states() override { return managed; }

  EventRecorder recorder;
  ipc::ManagedStates managed;

 private:
  CheckedEvents checked_{recorder};
};

using FakeApp = FakeAppOf<>;

}  // namespace velmor::testing
