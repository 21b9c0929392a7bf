#pragma once
// What the command files share: the registry's argument and state markers,
// the answer type, and the handles of the managed states.

#include "ipc/dispatcher.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace velmor::state {
struct AppState;
struct TokenManagerState;
struct RemoteConfigStateHandle;
}  // namespace velmor::state

namespace velmor::commands {

using ipc::AppParam;
using ipc::Arg;
using ipc::CommandMode;
using ipc::CommandResult;
using ipc::null_or_error;
using ipc::State;
using nlohmann::ordered_json;

using AppStatePtr = std::shared_ptr<state::AppState>;
using TokenStatePtr = std::shared_ptr<state::TokenManagerState>;
using RemoteStatePtr = std::shared_ptr<state::RemoteConfigStateHandle>;

}  // namespace velmor::commands
