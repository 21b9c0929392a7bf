#pragma once
// The tool interface and the context of one call.

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "kestrun/async.h"
#include "kestrun/registry.h"
#include "kestrun/tool_def.h"

namespace kestrun {

struct ToolContext {
  // A child of the run's token: cancelling the run cancels the call. A call
  // that blocks must observe it.
  CancellationToken cancel;
  // Adds tools to the run's active set.
  ToolActivation activation;
};

// Shared between runs and threads; implementations guard their own state.
class Tool {
 public:
  virtual ~Tool() = default;
  // The key in the registry.
  virtual std::string name() const = 0;
  virtual ToolDef definition() const = 0;
  // Blocks until the call is done. Failures are answered as error outputs.
  virtual ToolOutput call(nlohmann::json input, const ToolContext& context) = 0;
};

}  // namespace kestrun
