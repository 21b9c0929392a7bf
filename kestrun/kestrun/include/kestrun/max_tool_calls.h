#pragma once
// Limits how many tool calls one run may make.

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "core/mutex.h"
#include "kestrun/middleware.h"

namespace kestrun {

class MaxToolCallsMiddleware final : public Middleware {
 public:
  explicit MaxToolCallsMiddleware(std::uint64_t cap) : cap_(cap) {}

  // Counts every call that reaches it; the call past the cap stops the run.
  ToolCallDecision before_tool_call(const Uuid& run_id, const Uuid& step_id, const std::string& name,
                                    const nlohmann::json& args, const CancellationToken& cancel) override;
  void on_run_finished(const Uuid& run_id, const StopReason& reason, const RunUsage& usage,
                       const std::vector<AgentMessage>& new_messages) override;
  void on_run_error(const Uuid& run_id, const EngineError& error) override;

  std::uint64_t cap() const { return cap_; }

 private:
  std::uint64_t cap_;
  velmor::core::Mutex mu_;
  std::unordered_map<Uuid, std::uint64_t> counts_ VELMOR_GUARDED_BY(mu_);
};

}  // namespace kestrun
