/*
 * Both middlewares attach to a sub-agent's run and carry what happens there outwards, one to the
 * parent's stream, the other to the log. The relay's hooks depend on each other: on_chunk supplies
 * the iteration that the tool hooks put on their items, and before_tool_call leaves the start
 * record that after_tool_call removes.
 */
#pragma once
// Sub-agents: the two delegate profiles, the relay that shows a sub-agent's
// tool calls in the parent turn's stream, and the reporter that logs how a
// sub-agent run ended.

#include "chat_kestrun/stream_events.h"
#include "core/mutex.h"
#include "kestrun/middleware.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velmor::chat_kestrun {

struct SubAgentProfile {
  std::string name;
  std::string description;
  // A relative path such as v2/sub_agents/analyst.txt.
  std::string prompt_file;
  std::vector<std::string> tools;
  std::size_t step_limit = 0;
  std::chrono::seconds time_limit{0};
};

// delegate_researcher, delegate_analyst.
const std::vector<SubAgentProfile>& sub_agent_profiles();

class SubAgentRelay final : public kestrun::Middleware {
 public:
  SubAgentRelay(std::string sub_agent, ChatStreamSender stream_tx, kestrun::Clock& clock)
      : sub_agent_(std::move(sub_agent)), tx_(std::move(stream_tx)), clock_(clock) {}

  void on_chunk(const kestrun::AgentChunk& chunk) override;
  kestrun::ToolCallDecision before_tool_call(const kestrun::Uuid& run_id, const kestrun::Uuid& step_id,
                                             const std::string& name, const nlohmann::json& args,
                                             const kestrun::CancellationToken& cancel) override;
  void after_tool_call(const kestrun::Uuid& run_id, const kestrun::Uuid& step_id, const std::string& name,
                       const nlohmann::json& args, const kestrun::ToolOutput& result,
                       const kestrun::CancellationToken& cancel) override;

 private:
  struct OpenCall {
    std::string call_id;
    kestrun::Clock::time_point started;
  };
  std::string sub_agent_;
  // This copy counts as a sender, so while the relay lives the parent's channel does not close for
  // want of senders.
  ChatStreamSender tx_;
  // Held by reference: the clock must outlive the relay.
  kestrun::Clock& clock_;
  core::Mutex mu_;
  // Start records by tool name, oldest at the front; a name's queue may be left empty.
  std::map<std::string, std::deque<OpenCall>> open_ VELMOR_GUARDED_BY(mu_);
  // Stays 0 until the first StepStarted chunk arrives.
  std::uint64_t iteration_ VELMOR_GUARDED_BY(mu_) = 0;
};

class SubAgentReporter final : public kestrun::Middleware {
 public:
  explicit SubAgentReporter(std::string profile) : profile_(std::move(profile)) {}

  void on_run_finished(const kestrun::Uuid& run_id, const kestrun::StopReason& reason,
                       const kestrun::RunUsage& usage, const std::vector<kestrun::AgentMessage>& new_messages) override;
  void on_run_error(const kestrun::Uuid& run_id, const kestrun::EngineError& error) override;

 private:
  std::string profile_;
};

}  // namespace velmor::chat_kestrun
