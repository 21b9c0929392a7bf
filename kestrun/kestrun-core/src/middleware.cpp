/*
 * Holds the do-nothing defaults of the hooks and the functions that run a hook over a whole chain.
 * Middlewares are called in chain order, so their position decides who answers first and who
 * rewrites a chunk last. The two asking functions stop at the first middleware that objects, while
 * chain_pass_chunk visits the full chain twice.
 */
#include "kestrun/middleware.h"

#include <nlohmann/json.hpp>

#include "kestrun/run_options.h"

namespace kestrun {

std::optional<std::string> Middleware::on_run_start(const Uuid&, const std::vector<AgentMessage>&, const RunOptions&,
                                                    const CancellationToken&) {
  return std::nullopt;
}
void Middleware::before_request(const Uuid&, const Uuid&, ModelRequest&, const CancellationToken&) {}
void Middleware::on_chunk(const AgentChunk&) {}
void Middleware::transform_chunk(AgentChunk&) {}
void Middleware::on_run_finished(const Uuid&, const StopReason&, const RunUsage&, const std::vector<AgentMessage>&) {}
void Middleware::on_run_error(const Uuid&, const EngineError&) {}
ToolCallDecision Middleware::before_tool_call(const Uuid&, const Uuid&, const std::string&, const nlohmann::json&,
                                              const CancellationToken&) {
  return ToolCallDecision::proceed();
}
void Middleware::on_tool_call(const Uuid&, const Uuid&, const std::string&, const nlohmann::json&,
                              const CancellationToken&) {}
void Middleware::after_tool_call(const Uuid&, const Uuid&, const std::string&, const nlohmann::json&,
                                 const ToolOutput&, const CancellationToken&) {}
void Middleware::on_tool_result(const Uuid&, const Uuid&, const std::string&, const nlohmann::json&, ToolOutput&,
                                const CancellationToken&) {}

ToolCallDecision chain_before_tool_call(const MiddlewareChain& chain, const Uuid& run_id, const Uuid& step_id,
                                        const std::string& name, const nlohmann::json& args,
                                        const CancellationToken& cancel) {
  for (const auto& mw : chain) {
    ToolCallDecision d = mw->before_tool_call(run_id, step_id, name, args, cancel);
    // With the answers Continue, Skip, Stop the result is Skip and the third middleware is never
    // called, so a hook placed late cannot count on seeing every call.
    if (!d.is_continue()) return d;
  }
  // This is also the answer for an empty chain.
  return ToolCallDecision::proceed();
}

std::optional<std::string> chain_on_run_start(const MiddlewareChain& chain, const Uuid& run_id,
                                              const std::vector<AgentMessage>& input, const RunOptions& options,
                                              const CancellationToken& cancel) {
  for (const auto& mw : chain) {
    // The test is whether a text is present, not what it holds, so an empty string stops the run
    // as well.
    if (auto text = mw->on_run_start(run_id, input, options, cancel)) return text;
  }
  return std::nullopt;
}

void chain_pass_chunk(const MiddlewareChain& chain, AgentChunk& chunk) {
  // Two passes are needed: in a single loop the first middleware would observe a chunk that later
  // ones still change. This way each on_chunk sees the same final form.
  for (const auto& mw : chain) mw->transform_chunk(chunk);
  for (const auto& mw : chain) mw->on_chunk(chunk);
}

}  // namespace kestrun
