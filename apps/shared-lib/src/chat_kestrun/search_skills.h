#pragma once
// `search_skills`: the design rules for Office documents, by keyword.

#include "kestrun/tool.h"

#include <string>
#include <string_view>
#include <vector>

namespace velmor::chat_kestrun {

struct Skill {
  std::string name;
  std::string description;
  std::vector<std::string> keywords;
  std::string_view content;  // Markdown with its front matter
};

// pptx_creation, docx_creation, xlsx_creation (built into the program).
const std::vector<Skill>& skills();

// The document without its front matter block.
std::string skill_body(std::string_view content);

class SearchSkillsTool final : public kestrun::Tool {
 public:
  std::string name() const override { return "search_skills"; }
  kestrun::ToolDef definition() const override;
  kestrun::ToolOutput call(nlohmann::json input, const kestrun::ToolContext& context) override;
};

}  // namespace velmor::chat_kestrun
