/*
 * Decides, before a tool call runs, whether it proceeds or is skipped with a reason. Blocked tools
 * are refused outright; the two gate classes instead put the call to the user through
 * request_tool_approval and turn the outcome into a decision. Both learn the current iteration
 * from on_chunk, which must see a step's start before its calls are judged, so that the request
 * carries the right step.
 */
#include "chat_kestrun/gates.h"

#include "chat_kestrun/system_prompt.h"
#include "chat_kestrun/tool_bridge.h"

namespace velmor::chat_kestrun {

std::shared_ptr<kestrun::Middleware> blocked_tools_gate(const std::vector<std::string>& blocked,
                                                        const std::filesystem::path& prompts_dir) {
  // Read once, when the gate is built; the lambda below keeps its own copy, so later changes to
  // the file don't reach a gate already made.
  std::string reason_template = read_prompt_file(prompts_dir / "v2/blocked_tool_reason.txt")
                                    .value_or("Herramienta '{tool}' deshabilitada en Configuración → Chat.");
  // A trailing line break of the file is not part of the reason.
  while (!reason_template.empty() && (reason_template.back() == '\n' || reason_template.back() == '\r'))
    reason_template.pop_back();
  return std::make_shared<kestrun::ConfirmToolsMiddleware>(
      std::set<std::string>(blocked.begin(), blocked.end()),
      [reason_template](const std::string& name, const nlohmann::json&, const kestrun::CancellationToken&) {
        return kestrun::ToolCallDecision::skip(blocked_tool_reason(reason_template, name));
      });
}

void ApprovalGate::on_chunk(const kestrun::AgentChunk& chunk) {
  if (const auto* step = std::get_if<kestrun::chunk::StepStarted>(&chunk)) iteration_.store(step->iteration);
}

kestrun::ToolCallDecision ApprovalGate::before_tool_call(const kestrun::Uuid&, const kestrun::Uuid&,
                                                         const std::string& name, const nlohmann::json& args,
                                                         const kestrun::CancellationToken& cancel) {
  // Order matters: a tool not listed proceeds even when there is no way to ask, while a listed one
  // is then refused.
  if (!tools_.count(name)) return kestrun::ToolCallDecision::proceed();
  if (!context_) return kestrun::ToolCallDecision::skip(std::string(kApprovalUnavailable));
  ApprovalOutcome outcome = request_tool_approval(*context_, name, args, iteration_.load(), cancel);
  if (outcome.allowed) return kestrun::ToolCallDecision::proceed();
  return kestrun::ToolCallDecision::skip(std::move(outcome.reason));
}

void OutsideReadGate::on_chunk(const kestrun::AgentChunk& chunk) {
  if (const auto* step = std::get_if<kestrun::chunk::StepStarted>(&chunk)) iteration_.store(step->iteration);
}

kestrun::ToolCallDecision OutsideReadGate::before_tool_call(const kestrun::Uuid&, const kestrun::Uuid&,
                                                            const std::string& name, const nlohmann::json& args,
                                                            const kestrun::CancellationToken& cancel) {
  // Other tools pass untouched, and an unset `known_` turns the gate off for read_file too.
  if (name != "read_file" || !known_) return kestrun::ToolCallDecision::proceed();
  const auto path = args.is_object() ? args.find("path") : args.end();
  // Arguments that do not read are the tool's own error.
  if (!args.is_object() || path == args.end() || !path->is_string()) return kestrun::ToolCallDecision::proceed();
  // The tests below run left to right and stop at the first match, so `known_` is called only for
  // a path that is neither a OneDrive one nor attached.
  const std::string p = path->get<std::string>();
  // OneDrive paths name synchronised files, which the user shared.
  if (p.starts_with("OneDrive:") || attachments_.count(p) || known_(p)) return kestrun::ToolCallDecision::proceed();
  if (!context_) return kestrun::ToolCallDecision::skip(std::string(kApprovalUnavailable));
  ApprovalOutcome outcome = request_tool_approval(*context_, name, args, iteration_.load(), cancel);
  if (outcome.allowed) return kestrun::ToolCallDecision::proceed();
  return kestrun::ToolCallDecision::skip(std::move(outcome.reason));
}

}  // namespace velmor::chat_kestrun
