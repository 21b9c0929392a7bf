#pragma once
// An application handle without a window: the events sent to it are recorded
// and it keeps its own managed states.

#include "ipc/app_handle.h"
#include "ipc/managed_states.h"
#include "support/event_recorder.h"

namespace velmor::testing {

// `Handle` is what the code under test takes: ipc::AppHandle, or an
// interface that extends it (the shell's App adds the window and the tray).
template <class Handle = ipc::AppHandle>
class FakeAppOf : public Handle {
 public:
  core::EventSink& events() override { return recorder; }
  ipc::ManagedStates& states() override { return managed; }

  EventRecorder recorder;
  ipc::ManagedStates managed;
};

using FakeApp = FakeAppOf<>;

}  // namespace velmor::testing
