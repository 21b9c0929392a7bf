#pragma once
// The builder's own middlewares: request defaults, the prompt sections that
// become the system text, and confirmation of chosen tools.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestrun/middleware.h"
#include "kestrun/request.h"

namespace kestrun {

struct PromptSection {
  std::string text;
  std::optional<std::string> heading;
  bool operator==(const PromptSection&) const = default;
};

// Writes the system text of every request: the always-sections, then each
// tool-bound section whose set names a tool the request offers.
class PromptSectionsMiddleware final : public Middleware {
 public:
  using ToolSection = std::pair<PromptSection, std::set<std::string>>;

  PromptSectionsMiddleware(std::vector<PromptSection> always, std::vector<ToolSection> by_tool)
      : always_(std::move(always)), by_tool_(std::move(by_tool)) {}

  void before_request(const Uuid& run_id, const Uuid& step_id, ModelRequest& request,
                      const CancellationToken& cancel) override;

 private:
  std::vector<PromptSection> always_;
  std::vector<ToolSection> by_tool_;
};

struct RequestDefaults {
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> top_k;
  std::vector<std::string> stop_sequences;
  std::optional<ToolChoice> tool_choice;
  std::optional<bool> parallel_tool_calls;
  std::optional<ReasoningEffort> reasoning_effort;
  // Replaces the request's own value.
  std::optional<std::uint32_t> max_tokens;
  std::optional<nlohmann::json> extra;
  // Called last with every request.
  std::function<void(ModelRequest&)> request_hook;

  // Whether any default differs from its unset state.
  bool any_set() const;
};

// Fills the settings a request leaves unset.
class RequestDefaultsMiddleware final : public Middleware {
 public:
  explicit RequestDefaultsMiddleware(RequestDefaults defaults) : defaults_(std::move(defaults)) {}

  void before_request(const Uuid& run_id, const Uuid& step_id, ModelRequest& request,
                      const CancellationToken& cancel) override;

 private:
  RequestDefaults defaults_;
};

// Decides about one tool call; may wait (for a user's answer) and must then
// observe `cancel`.
using ConfirmHandler =
    std::function<ToolCallDecision(const std::string& name, const nlohmann::json& args, const CancellationToken& cancel)>;

// Asks the handler before the chosen tools run (every tool without a name set).
class ConfirmToolsMiddleware final : public Middleware {
 public:
  ConfirmToolsMiddleware(std::optional<std::set<std::string>> tool_names, ConfirmHandler handler)
      : tool_names_(std::move(tool_names)), handler_(std::move(handler)) {}

  ToolCallDecision before_tool_call(const Uuid& run_id, const Uuid& step_id, const std::string& name,
                                    const nlohmann::json& args, const CancellationToken& cancel) override;

  const std::optional<std::set<std::string>>& tool_names() const { return tool_names_; }

 private:
  std::optional<std::set<std::string>> tool_names_;
  ConfirmHandler handler_;
};

}  // namespace kestrun
