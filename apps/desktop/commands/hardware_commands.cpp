// The hardware capability commands: the machine's figures and whether each
// optional local model can run on it.

#include "commands/command_kit.h"
#include "commands/commands.h"
#include "system_info/feature_check.h"

#include <string>

namespace velmor::commands {
namespace {

// A managed probe when one is registered, else the machine itself.
system_info::CapabilityProbe probe_of(ipc::AppHandle& app) {
  if (auto state = app.states().get<system_info::CapabilityProbeState>(); state && state->probe) return state->probe;
  return [] { return system_info::detect_gpu_info(); };
}

}  // namespace

void register_hardware_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "get_hardware_capabilities", CommandMode::Task,
      [](ipc::AppHandle& app) -> CommandResult {
        return ordered_json(system_info::get_hardware_capabilities(probe_of(app)));
      },
      AppParam{});

  registry.add(
      "check_feature_capability", CommandMode::Task,
      [](std::string feature_name, ipc::AppHandle& app) -> CommandResult {
        auto checked = system_info::check_feature_capability(feature_name, probe_of(app));
        if (!checked.ok()) return checked.error();
        return ordered_json(*checked);
      },
      Arg<std::string>{"featureName"}, AppParam{});

  registry.add(
      "get_all_feature_requirements", CommandMode::Task,
      []() -> CommandResult { return ordered_json(system_info::get_all_feature_requirements()); });
}

}  // namespace velmor::commands
