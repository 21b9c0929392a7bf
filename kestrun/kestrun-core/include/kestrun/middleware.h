#pragma once
// The hooks through which behaviour is attached to an agent run.

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrun/async.h"
#include "kestrun/chunk.h"
#include "kestrun/errors.h"
#include "kestrun/message.h"
#include "kestrun/request.h"
#include "kestrun/stop_reason.h"
#include "kestrun/tool_def.h"
#include "kestrun/uuid.h"

namespace kestrun {

struct RunOptions;

// The answer of before_tool_call.
struct ToolCallDecision {
  enum class Kind { Continue, Skip, Stop };
  Kind kind = Kind::Continue;
  std::string reason;  // Skip and Stop

  static ToolCallDecision proceed() { return {Kind::Continue, {}}; }
  static ToolCallDecision skip(std::string reason) { return {Kind::Skip, std::move(reason)}; }
  static ToolCallDecision stop(std::string reason) { return {Kind::Stop, std::move(reason)}; }

  bool is_continue() const { return kind == Kind::Continue; }
  bool operator==(const ToolCallDecision&) const = default;
};

// Every hook has a default that does nothing. Hooks of one run are called one
// at a time from the thread that drives the run; a middleware shared by
// several runs guards its own state.
//
// Hooks that take `cancel` may block (waiting for a user, for instance); the
// token fires when the run is cancelled or runs out of time, and a hook that
// waits must observe it. The run then ends as aborted after the hook returns.
class Middleware {
 public:
  virtual ~Middleware() = default;

  // A text stops the run before its first step, as aborted with that text.
  virtual std::optional<std::string> on_run_start(const Uuid& run_id, const std::vector<AgentMessage>& input,
                                                  const RunOptions& options, const CancellationToken& cancel);
  virtual void before_request(const Uuid& run_id, const Uuid& step_id, ModelRequest& request,
                              const CancellationToken& cancel);
  virtual void on_chunk(const AgentChunk& chunk);
  virtual void transform_chunk(AgentChunk& chunk);
  virtual void on_run_finished(const Uuid& run_id, const StopReason& reason, const RunUsage& usage,
                               const std::vector<AgentMessage>& new_messages);
  virtual void on_run_error(const Uuid& run_id, const EngineError& error);
  virtual ToolCallDecision before_tool_call(const Uuid& run_id, const Uuid& step_id, const std::string& name,
                                            const nlohmann::json& args, const CancellationToken& cancel);
  // Called for every call before any before_tool_call, even for calls that are then skipped.
  virtual void on_tool_call(const Uuid& run_id, const Uuid& step_id, const std::string& name,
                            const nlohmann::json& args, const CancellationToken& cancel);
  virtual void after_tool_call(const Uuid& run_id, const Uuid& step_id, const std::string& name,
                               const nlohmann::json& args, const ToolOutput& result,
                               const CancellationToken& cancel);
  // Runs on every middleware before any after_tool_call; may rewrite the result.
  virtual void on_tool_result(const Uuid& run_id, const Uuid& step_id, const std::string& name,
                              const nlohmann::json& args, ToolOutput& result, const CancellationToken& cancel);
};

using MiddlewareChain = std::vector<std::shared_ptr<Middleware>>;

// The chain's before_tool_call: the first decision other than Continue wins;
// later middlewares are not asked.
ToolCallDecision chain_before_tool_call(const MiddlewareChain& chain, const Uuid& run_id, const Uuid& step_id,
                                        const std::string& name, const nlohmann::json& args,
                                        const CancellationToken& cancel);

// The chain's on_run_start: the first text wins; later middlewares are not called.
std::optional<std::string> chain_on_run_start(const MiddlewareChain& chain, const Uuid& run_id,
                                              const std::vector<AgentMessage>& input, const RunOptions& options,
                                              const CancellationToken& cancel);

// transform_chunk on every middleware, then on_chunk on every middleware.
void chain_pass_chunk(const MiddlewareChain& chain, AgentChunk& chunk);

}  // namespace kestrun
