/*
 * Offers the model design rules for Office documents by keyword. The skills come from one fixed
 * table, and the tool compares the words of the query with each skill's name, description and
 * keywords. A skill that matches is answered with its Markdown body, after skill_body has cut off
 * the front matter. A missing query or a query without a match still gives a normal JSON answer
 * with an empty list and a hint.
 */
#include "chat_kestrun/search_skills.h"

#include "chat_kestrun/text_util.h"
#include "core/text.h"
#include "kestrun/message.h"

#include <fmt/format.h>

namespace velmor::chat_kestrun {

namespace detail {
// Declared here and defined elsewhere; the explicit extern matters because a namespace-scope const
// would otherwise have internal linkage.
extern const std::string_view kPptxSkill;
extern const std::string_view kDocxSkill;
extern const std::string_view kXlsxSkill;
}  // namespace detail

using nlohmann::json;

const std::vector<Skill>& skills() {
  // Built on the first call and shared from then on. The content fields are views, so the skill
  // texts must outlive the table. "office" is a keyword of all three entries, so that query loads
  // all of them.
  static const std::vector<Skill> table = {
      {"pptx_creation",
       "Design rules and formatting guidelines for creating PowerPoint presentations",
       {"office", "powerpoint", "pptx", "slides", "presentation", "presentacion", "diapositivas"},
       detail::kPptxSkill},
      {"docx_creation",
       "Design rules and formatting guidelines for creating Word documents",
       {"office", "word", "docx", "document", "documento"},
       detail::kDocxSkill},
      {"xlsx_creation",
       "Design rules and formatting guidelines for creating Excel spreadsheets",
       {"office", "excel", "xlsx", "spreadsheet", "hoja", "calculo", "datos"},
       detail::kXlsxSkill},
  };
  return table;
}

std::string skill_body(std::string_view content) {
  // Text that does not open with a front matter fence is returned whole.
  if (!content.starts_with("---")) return std::string(content);
  // The search starts at the newline right after the opening fence, so even an empty block is
  // closed properly. For "---\nname: x\n---\n\n# T" the closing fence is found at 11, the rest
  // starts at 15, and dropping the line breaks leaves "# T".
  const std::size_t close = content.find("\n---", 3);
  // An unclosed block cannot be told from content, so nothing is removed.
  if (close == std::string_view::npos) return std::string(content);
  std::string_view rest = content.substr(close + 4);
  while (!rest.empty() && (rest.front() == '\n' || rest.front() == '\r')) rest.remove_prefix(1);
  return std::string(rest);
}

kestrun::ToolDef SearchSkillsTool::definition() const {
  json parameters = {
      {"type", "object"},
      {"properties",
       {{"query",
         {{"type", "string"},
          {"description", "Palabra clave del tipo de documento (ej. 'pptx', 'word', 'excel', 'presentation')."}}}}},
      {"required", {"query"}}};
  return kestrun::tool_def_new(
      "search_skills",
      "Carga reglas de diseño y formato para crear documentos Office (paletas de colores, tipografía, estructura, "
      "anti-patterns). Llámala ANTES de crear con pptx_create, docx_create o excel_create — sin estas reglas el "
      "resultado será genérico y de baja calidad. Ejemplo: search_skills({\"query\": \"pptx\"}) para presentaciones.",
      std::move(parameters));
}

kestrun::ToolOutput SearchSkillsTool::call(json input, const kestrun::ToolContext&) {
  std::string query;
  // A non-object input, a missing member and a non-string value all leave the query empty and get
  // the same hint.
  if (input.is_object())
    if (auto it = input.find("query"); it != input.end() && it->is_string())
      query = std::string(core::trim(it->get<std::string>()));
  if (query.empty()) {
    json answer = {{"skills", json::array()},
                   {"message", "Provide a non-empty `query` keyword (e.g. \"pptx\", \"docx\", \"xlsx\")."}};
    return kestrun::ToolOutput::text(kestrun::compact_json(answer));
  }
  const auto terms = detail::split_whitespace(core::unicode_lower(query));
  json found = json::array();
  for (const auto& skill : skills()) {
    const std::string name = core::unicode_lower(skill.name);
    const std::string description = core::unicode_lower(skill.description);
    bool match = false;
    for (const auto& term : terms) {
      // One matching term is enough, and a term may be just part of a word: "slide" finds
      // "slides". The query "excel slides" therefore loads both xlsx_creation and pptx_creation.
      if (name.find(term) != std::string::npos || description.find(term) != std::string::npos) match = true;
      for (const auto& keyword : skill.keywords)
        if (core::unicode_lower(keyword).find(term) != std::string::npos) match = true;
      if (match) break;
    }
    if (match)
      found.push_back({{"name", skill.name}, {"description", skill.description}, {"content", skill_body(skill.content)}});
  }
  json answer;
  if (found.empty()) {
    answer = {{"skills", json::array()},
              {"message", fmt::format("No skills matched query '{}'. Available: pptx_creation, docx_creation, "
                                      "xlsx_creation.",
                                      query)}};
  } else {
    // The count is taken first because the list is moved into the answer below.
    const std::size_t count = found.size();
    answer = {{"skills", std::move(found)},
              {"message", fmt::format("Loaded {} skill(s) for query '{}'. Apply these rules when creating the "
                                      "document.",
                                      count, query)}};
  }
  return kestrun::ToolOutput::text(kestrun::compact_json(answer));
}

}  // namespace velmor::chat_kestrun
