#pragma once
// The tool gates of a turn: the user's blocked tools and the tools that wait
// for the user's approval.

#include "chat_kestrun/approvals.h"
#include "kestrun/builtin_middleware.h"
#include "kestrun/middleware.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmor::chat_kestrun {

// Refuses the blocked tools with the reason of "v2/blocked_tool_reason.txt"
// (or the built-in one when the file cannot be read).
std::shared_ptr<kestrun::Middleware> blocked_tools_gate(const std::vector<std::string>& blocked,
                                                        const std::filesystem::path& prompts_dir);

// Asks the user before the chosen tools run. Without a way to ask (no
// registry) the calls are refused instead of run.
class ApprovalGate final : public kestrun::Middleware {
 public:
  ApprovalGate(std::set<std::string> tools, std::optional<ApprovalContext> context)
      : tools_(std::move(tools)), context_(std::move(context)) {}

  void on_chunk(const kestrun::AgentChunk& chunk) override;
  kestrun::ToolCallDecision before_tool_call(const kestrun::Uuid& run_id, const kestrun::Uuid& step_id,
                                             const std::string& name, const nlohmann::json& args,
                                             const kestrun::CancellationToken& cancel) override;

 private:
  std::set<std::string> tools_;
  std::optional<ApprovalContext> context_;
  std::atomic<std::uint64_t> iteration_{0};
};

}  // namespace velmor::chat_kestrun
