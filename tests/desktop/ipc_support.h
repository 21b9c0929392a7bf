#pragma once
// Calls the dispatcher the way the shell does and waits for the one answer.
// Every successful answer of a command of the table is checked against the
// command's declared answer type (ipc/answer_types.h).

#include "ipc/answer_types.h"
#include "ipc/dispatcher.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

namespace velmor::testing {

struct IpcAnswer {
  bool ok = false;
  nlohmann::ordered_json value;
  int answers = 0;  // how often the reply was called
};

// Sends one call and waits for its answer (tasks answer on the pool), without
// looking at the answer: for tests whose bodies are stand-ins under real names.
inline IpcAnswer call_command_unchecked(ipc::Dispatcher& dispatcher, std::string name, ipc::Payload payload,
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

// Sends one call, waits for its answer and checks a successful one against
// the command's declared type.
inline IpcAnswer call_command(ipc::Dispatcher& dispatcher, std::string name, ipc::Payload payload,
                              ipc::AppHandle* app = nullptr) {
  IpcAnswer answer = call_command_unchecked(dispatcher, name, std::move(payload), app);
  if (answer.ok && ipc::find_command_row(name)) {
    if (auto fault = ipc::check_answer(name, answer.value)) ADD_FAILURE() << *fault;
  }
  return answer;
}

}  // namespace velmor::testing
