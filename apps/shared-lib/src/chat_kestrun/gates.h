#pragma once
// The tool gates of a turn: the user's blocked tools and the tools that wait
// for the user's approval.

#include "chat_kestrun/approvals.h"
#include "kestrun/builtin_middleware.h"
#include "kestrun/middleware.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// Asks the user before read_file reads a path the user has not shared: not
// indexed, not below the configured folders or files, and not attached to
// the turn. Without a way to ask (a scheduled turn) such a read is refused.
class OutsideReadGate final : public kestrun::Middleware {
 public:
  OutsideReadGate(std::function<bool(const std::string& path)> known, std::set<std::string> attachments,
                  std::optional<ApprovalContext> context)
      : known_(std::move(known)), attachments_(std::move(attachments)), context_(std::move(context)) {}

  void on_chunk(const kestrun::AgentChunk& chunk) override;
  kestrun::ToolCallDecision before_tool_call(const kestrun::Uuid& run_id, const kestrun::Uuid& step_id,
                                             const std::string& name, const nlohmann::json& args,
                                             const kestrun::CancellationToken& cancel) override;

 private:
  std::function<bool(const std::string& path)> known_;
  std::set<std::string> attachments_;
  std::optional<ApprovalContext> context_;
  std::atomic<std::uint64_t> iteration_{0};
};

}  // namespace velmor::chat_kestrun
