#pragma once
// A tool that hands a self-contained question to a sub-agent and answers
// with the sub-agent's final text.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/mutex.h"
#include "kestrun/conversation.h"
#include "kestrun/tool.h"

namespace kestrun {

// The argument schema: `prompt` (required text) and optional `attachments`.
nlohmann::json delegate_parameters_schema();

class DelegateTool final : public Tool {
 public:
  struct Limits {
    std::optional<std::size_t> max_iterations;
    std::optional<std::uint32_t> max_tokens;
    std::optional<Duration> time_limit;
  };

  DelegateTool(std::string name, std::string description, Agent sub_agent, Limits limits = {});

  std::string name() const override { return name_; }
  ToolDef definition() const override;
  // One sub-agent run per call; calls to one delegate tool run one at a
  // time. Every failure is an error result, never a failure of the parent run.
  ToolOutput call(nlohmann::json input, const ToolContext& context) override;

 private:
  std::string name_;
  std::string description_;
  Limits limits_;
  velmor::core::Mutex mu_;  // held for a whole call
  Agent agent_ VELMOR_GUARDED_BY(mu_);
};

}  // namespace kestrun
