#pragma once
// Pieces of the turn's assembly shared by the main agent and the sub-agents.

#include "chat_kestrun/approvals.h"
#include "chat_kestrun/chat_config.h"
#include "chat_kestrun/source_registry.h"
#include "kestrun/compaction.h"
#include "kestrun/conversation.h"
#include "kestrun/tracer.h"
#include "mcp/mcp_manager.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor::chat_kestrun::detail {

// What every agent of one turn shares.
struct TurnAssembly {
  const ChatConfig* config = nullptr;
  std::filesystem::path prompts_dir;
  std::shared_ptr<kestrun::Model> model;
  std::shared_ptr<kestrun::Summarizer> summarizer;
  std::shared_ptr<mcp::McpManager> tools;
  std::shared_ptr<SourceRegistry> registry;
  std::shared_ptr<TurnAllowList> allow_list;
  // Present when the turn can ask the user.
  std::optional<ApprovalContext> approvals;
};

// Retry policy, clock and compaction of every agent of the turn.
void configure_engine(kestrun::AgentBuilder& builder, const TurnAssembly& turn);

// Sampling of step 8; `log_unknown` writes the unknown-effort warning.
void configure_sampling(kestrun::AgentBuilder& builder, const ChatConfig& config, bool log_unknown);

// The tool gates that every agent of the turn carries; null when not needed.
std::shared_ptr<kestrun::Middleware> approval_gate(const TurnAssembly& turn);

// The turn's trace file under `{data dir}/traces`, or none.
std::shared_ptr<kestrun::JsonTracer> open_trace(const ChatConfig& config, std::optional<std::string> profile);

// One delegate tool per buildable profile, in table order.
std::vector<std::shared_ptr<kestrun::Tool>> build_sub_agents(const TurnAssembly& turn);

}  // namespace velmor::chat_kestrun::detail
