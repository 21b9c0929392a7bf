#pragma once
// Calls the dispatcher the way the shell does and waits for the one answer.

#include "ipc/dispatcher.h"

#include <future>
#include <memory>
#include <string>

namespace velmor::testing {

struct IpcAnswer {
  bool ok = false;
  nlohmann::ordered_json value;
  int answers = 0;  // how often the reply was called
};

// Sends one call and waits for its answer (tasks answer on the pool).
inline IpcAnswer call_command(ipc::Dispatcher& dispatcher, std::string name, ipc::Payload payload,
                              ipc::AppHandle* app = nullptr) {
  constexpr std::uint32_t kSuccess = 11, kFailure = 12;
  auto answer = std::make_shared<IpcAnswer>();
  auto done = std::make_shared<std::promise<void>>();
  ipc::CommandCall call;
  call.name = name;
  call.payload = std::move(payload);
  call.app = app;
  call.reply = ipc::Reply(name, kSuccess, kFailure, [answer, done](std::uint32_t id, nlohmann::ordered_json value) {
    answer->ok = id == kSuccess;
    answer->value = std::move(value);
    if (++answer->answers == 1) done->set_value();
  });
  auto finished = done->get_future();
  dispatcher.deliver(std::move(call));
  finished.wait();
  return *answer;
}

}  // namespace velmor::testing
