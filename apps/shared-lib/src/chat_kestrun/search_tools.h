#pragma once
// Deferred tools: the catalogue the model searches with `search_tools` to
// switch further tools on, and the identity the loop guard compares calls by.

#include "kestrun/tool.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace velmor::chat_kestrun {

struct DeferredEntry {
  std::string name;
  std::string description;
};

// The 17 activation groups, in order.
const std::vector<std::vector<std::string>>& activation_groups();

class SearchToolsTool final : public kestrun::Tool {
 public:
  explicit SearchToolsTool(std::vector<DeferredEntry> catalog) : catalog_(std::move(catalog)) {}

  std::string name() const override { return "search_tools"; }
  kestrun::ToolDef definition() const override;
  // Answers a JSON text: "activated", "errors" and "message".
  kestrun::ToolOutput call(nlohmann::json input, const kestrun::ToolContext& context) override;

 private:
  std::vector<DeferredEntry> catalog_;
};

// The key under which the loop guard counts repeated calls.
std::string tool_call_identity(const std::string& name, const nlohmann::json& args);

}  // namespace velmor::chat_kestrun
