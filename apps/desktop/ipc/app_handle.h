#pragma once
// What a command body reaches of the running application through its
// application-handle parameter: the window's events and the managed states.

namespace velmor::core {
class EventSink;
}

namespace velmor::ipc {

class ManagedStates;

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual core::EventSink& events() = 0;
  virtual ManagedStates& states() = 0;
};

}  // namespace velmor::ipc
