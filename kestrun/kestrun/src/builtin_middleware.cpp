/*
 * Shapes model requests before they are sent and decides whether tool calls may go ahead. System
 * text is assembled from prompt sections, request settings are merged with configured defaults,
 * and selected tool calls are passed to a handler for a decision.
 */
#include "kestrun/builtin_middleware.h"

namespace kestrun {

void PromptSectionsMiddleware::before_request(const Uuid&, const Uuid&, ModelRequest& request,
                                              const CancellationToken&) {
  std::vector<const PromptSection*> chosen;
  for (const auto& s : always_) chosen.push_back(&s);
  if (!request.tools.empty()) {
    for (const auto& [section, names] : by_tool_) {
      for (const auto& def : request.tools) {
        if (names.count(def.name)) {
          chosen.push_back(&section);
          // One matching tool is enough; going on would add the section again for each further
          // match.
          break;
        }
      }
    }
  }
  std::string text;
  for (const auto* s : chosen) {
    if (s->heading) text += "## " + *s->heading + "\n\n";
    text += s->text + "\n\n";
  }
  // Replaces any system value already in the request, even when no section was chosen and the text
  // is empty.
  request.system = SystemValue(std::move(text));
}

bool RequestDefaults::any_set() const {
  // build() installs the defaults middleware only if this is true, so a new setting must be listed
  // here or it has no effect when set alone.
  return temperature || top_p || top_k || !stop_sequences.empty() || tool_choice || parallel_tool_calls ||
         reasoning_effort || max_tokens || extra || request_hook;
}

void RequestDefaultsMiddleware::before_request(const Uuid&, const Uuid&, ModelRequest& request,
                                               const CancellationToken&) {
  const RequestDefaults& d = defaults_;
  if (!request.temperature && d.temperature) request.temperature = d.temperature;
  if (!request.top_p && d.top_p) request.top_p = d.top_p;
  if (!request.top_k && d.top_k) request.top_k = d.top_k;
  if (request.stop_sequences.empty() && !d.stop_sequences.empty()) request.stop_sequences = d.stop_sequences;
  if (!request.tool_choice && d.tool_choice) request.tool_choice = d.tool_choice;
  if (!request.parallel_tool_calls && d.parallel_tool_calls) request.parallel_tool_calls = d.parallel_tool_calls;
  if (!request.reasoning_effort && d.reasoning_effort) request.reasoning_effort = d.reasoning_effort;
  if (d.max_tokens) request.max_tokens = *d.max_tokens;
  if (!request.extra && d.extra) request.extra = d.extra;
  // Runs last, so the hook sees the merged request and can override it.
  if (d.request_hook) d.request_hook(request);
}

ToolCallDecision ConfirmToolsMiddleware::before_tool_call(const Uuid&, const Uuid&, const std::string& name,
                                                          const nlohmann::json& args, const CancellationToken& cancel) {
  // No name set means that every call goes to the handler; an empty set means that none does.
  if (tool_names_ && !tool_names_->count(name)) return ToolCallDecision::proceed();
  return handler_(name, args, cancel);
}

}  // namespace kestrun
