/*
 * Assembles kestrun agents from the chat configuration of one turn. Small helpers each set one
 * aspect on a builder (engine limits, sampling, the approval gate, the trace file), and the last
 * function combines them to build one agent per sub-agent profile, wrapped as a tool that can be
 * delegated to. Optional pieces come back as null when they are off or can't be created, and are
 * then left out. A profile that fails to build is logged and skipped, so the rest of the turn's
 * assembly goes on.
 */
#include "chat_kestrun/chat_engine.h"
#include "chat_kestrun/engine_parts.h"
#include "chat_kestrun/gates.h"
#include "chat_kestrun/search_tools.h"
#include "chat_kestrun/sub_agents.h"
#include "chat_kestrun/system_prompt.h"
#include "chat_kestrun/text_util.h"
#include "chat_kestrun/tool_bridge.h"
#include "chat_kestrun/trace_files.h"
#include "core/paths.h"
#include "core/text.h"
#include "kestrun/anti_loop.h"
#include "kestrun/delegate.h"
#include "logger/logger.h"

#include <fmt/format.h>

namespace velmor::chat_kestrun {

// Matches the whole word after trimming and ASCII lower-casing, so " High " is accepted and
// "highest" is not. Returns nullopt for anything else and leaves the fallback to the caller.
std::optional<kestrun::ReasoningEffort> parse_reasoning_effort(std::string_view text) {
  const std::string word = core::to_ascii_lower(core::trim(text));
  using K = kestrun::ReasoningEffort::Kind;
  if (word == "minimal") return kestrun::ReasoningEffort{K::Minimal, 0};
  if (word == "low") return kestrun::ReasoningEffort{K::Low, 0};
  if (word == "medium") return kestrun::ReasoningEffort{K::Medium, 0};
  if (word == "high") return kestrun::ReasoningEffort{K::High, 0};
  return std::nullopt;
}

namespace detail {

// Settings that don't depend on the profile. Both turn.config and its clock are dereferenced
// without a test, so they must be set before this is called.
void configure_engine(kestrun::AgentBuilder& builder, const TurnAssembly& turn) {
  const ChatConfig& config = *turn.config;
  builder.retry_policy(kestrun::RetryPolicy{4, std::chrono::seconds(1), std::chrono::seconds(20), true});
  builder.clock(*config.clock);
  builder.summarizer(turn.summarizer);
  // A configuration without a context window gets 100000.
  builder.context_window(config.context_window.value_or(100000));
  builder.keep_recent(4);
}

// Reasoning effort and the temperature, top_p and top_k settings exclude each other: once an
// effort is configured, the other three are ignored. max_tokens applies in both cases.
void configure_sampling(kestrun::AgentBuilder& builder, const ChatConfig& config, bool log_unknown) {
  if (config.reasoning_effort) {
    auto effort = parse_reasoning_effort(*config.reasoning_effort);
    // An unknown word still counts as a wish for reasoning, so it becomes Medium and doesn't fall
    // back to temperature. The warning depends on log_unknown, since the same setting may be read
    // for several agents in one turn.
    if (!effort) {
      if (log_unknown)
        logger::warn("chat_kestrun",
                     fmt::format("unknown reasoning_effort '{}', defaulting to Medium", *config.reasoning_effort));
      effort = kestrun::ReasoningEffort{kestrun::ReasoningEffort::Kind::Medium, 0};
    }
    builder.reasoning_effort(*effort);
  } else {
    builder.temperature(config.temperature);
    if (config.top_p) builder.top_p(*config.top_p);
    if (config.top_k) builder.top_k(*config.top_k);
  }
  if (config.max_tokens) builder.max_tokens(static_cast<std::uint32_t>(*config.max_tokens));
}

// Returns null when no tool needs confirmation, so callers must test the result before adding it.
// Each call makes a new gate, and every gate is given the turn's approvals.
std::shared_ptr<kestrun::Middleware> approval_gate(const TurnAssembly& turn) {
  const ChatConfig& config = *turn.config;
  if (config.confirm_tools.empty()) return nullptr;
  return std::make_shared<ApprovalGate>(std::set<std::string>(config.confirm_tools.begin(), config.confirm_tools.end()),
                                        turn.approvals);
}

// Opens the trace file of one agent; a profile marks a sub-agent and changes the log module and
// the file name. Tracing is optional: a switched-off trace, a missing data directory or a failure
// to create the directory or file gives null, and the last two are logged as warnings.
std::shared_ptr<kestrun::JsonTracer> open_trace(const ChatConfig& config, std::optional<std::string> profile) {
  if (!config.trace_enabled || !config.data_dir) return nullptr;
  const std::string module = profile ? "sub_agent" : "chat_kestrun";
  const std::filesystem::path dir = *config.data_dir / "traces";
  if (auto made = core::create_private_dirs(dir); !made.ok()) {
    if (profile)
      logger::warn(module, fmt::format("could not create traces dir: {}", made.error().message()));
    else
      logger::warn(module, fmt::format("could not create traces dir: {} ({})", dir.string(), made.error().message()));
    return nullptr;
  }
  // Pruning is done only for a trace without a profile, not again for each sub-agent, and before
  // the new file is created.
  if (!profile) prune_trace_files(dir);
  const std::filesystem::path path =
      dir / next_trace_file_name(*config.clock, profile ? std::optional<std::string_view>(*profile) : std::nullopt);
  auto tracer = kestrun::JsonTracer::create(path, *config.clock);
  if (!tracer.ok()) {
    logger::warn(module, fmt::format("failed to open trace file {}: {}", path.string(), tracer.error().full_message()));
    return nullptr;
  }
  if (profile)
    logger::info(module, fmt::format("{} tracer writing to {}", *profile, path.string()));
  else
    logger::info(module, fmt::format("kestrun tracer writing to {}", path.string()));
  return *tracer;
}

// Builds a delegate tool for each profile. The result can be shorter than the list of profiles,
// because those that fail to build are left out.
std::vector<std::shared_ptr<kestrun::Tool>> build_sub_agents(const TurnAssembly& turn) {
  const ChatConfig& config = *turn.config;
  std::vector<std::shared_ptr<kestrun::Tool>> out;
  const std::set<std::string> blocked(config.blocked_tools.begin(), config.blocked_tools.end());
  for (const auto& profile : sub_agent_profiles()) {
    // Without a tool source the list is empty; the profile is still built and the log shows 0
    // tools available.
    const auto offered = turn.tools ? turn.tools->list_tools() : std::vector<mcp::McpToolInfo>{};
    std::size_t available = 0;
    // Counts for the log only and ignores the blocked list. With 5 tools in the profile, 3 of them
    // offered and 1 of those blocked, it reports 3/5.
    for (const auto& info : offered)
      if (std::find(profile.tools.begin(), profile.tools.end(), info.name) != profile.tools.end()) ++available;
    logger::info("sub_agent",
                 fmt::format("building {}: {}/{} tools available", profile.name, available, profile.tools.size()));

    kestrun::AgentBuilder builder(turn.model);
    configure_engine(builder, turn);
    // A missing prompt file is not fatal: the agent is built without that section and a warning
    // names the path.
    if (auto text = read_prompt_file(turn.prompts_dir / profile.prompt_file))
      builder.prompt_section(kestrun::PromptSection{std::move(*text), std::nullopt});
    else
      logger::warn("sub_agent", fmt::format("prompt file missing: {}", (turn.prompts_dir / profile.prompt_file).string()));
    for (auto& tool : filter_engine_tools(offered, profile.tools, blocked, turn.tools, config.tool_timeout_secs,
                                          *config.clock))
      builder.tool(std::move(tool));
    // Passes false so that an unknown reasoning effort isn't reported once per profile.
    configure_sampling(builder, config, false);

    builder.middleware(std::make_shared<SourceRegistryMiddleware>(turn.registry, config.source_resolver));
    // With no stream configured, the relay gets a default-constructed sender.
    builder.middleware(std::make_shared<SubAgentRelay>(profile.name, config.stream_tx.value_or(ChatStreamSender{}),
                                                       *config.clock));
    // The user's blocked tools stay blocked inside sub-agents.
    if (!config.blocked_tools.empty()) builder.middleware(blocked_tools_gate(config.blocked_tools, turn.prompts_dir));
    if (auto gate = approval_gate(turn)) builder.middleware(std::move(gate));
    // Held in a variable because the identity function has to be set before the pointer is moved
    // into the builder.
    auto anti_loop = std::make_shared<kestrun::AntiLoopMiddleware>();
    anti_loop->set_identity(tool_call_identity);
    builder.middleware(std::move(anti_loop));
    builder.middleware(std::make_shared<SubAgentReporter>(profile.name));
    if (auto tracer = open_trace(config, profile.name)) builder.middleware(std::move(tracer));

    auto agent = builder.build();
    // One broken profile doesn't cost the others: it is logged and the loop moves on.
    if (!agent.ok()) {
      logger::warn("sub_agent", fmt::format("skipping profile {}: {}", profile.name, agent.error().text()));
      continue;
    }
    // The step and time limits belong to the delegate tool and come from the profile, so each
    // sub-agent can have its own.
    kestrun::DelegateTool::Limits limits;
    limits.max_iterations = profile.step_limit;
    limits.time_limit = profile.time_limit;
    out.push_back(std::make_shared<kestrun::DelegateTool>(profile.name, profile.description, std::move(*agent), limits));
  }
  return out;
}

}  // namespace detail
}  // namespace velmor::chat_kestrun
