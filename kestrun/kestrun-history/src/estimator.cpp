/*
 * Estimates size from byte lengths alone, without a tokenizer. The list estimate adds up the
 * virtual per-message estimate, so a subclass only has to supply the text and message rules.
 */
#include "kestrun/estimator.h"

namespace kestrun {

std::size_t TokenEstimator::estimate_messages(const std::vector<AgentMessage>& messages) const {
  std::size_t total = 0;
  for (const auto& m : messages) total += estimate_message(m);
  return total;
}

// Integer division rounds down: 7 bytes give 1 and 3 bytes give 0. Characters that take several
// bytes in UTF-8 weigh more than ASCII ones.
std::size_t LengthEstimator::estimate_text(std::string_view text) const { return text.size() / 4; }

std::size_t LengthEstimator::estimate_message(const AgentMessage& message) const {
  std::size_t total = 0;
  if (const auto* u = std::get_if<UserMessage>(&message)) {
    for (const auto& block : u->blocks) {
      if (const auto* t = std::get_if<user::Text>(&block)) {
        total += estimate_text(t->text);
      } else if (const auto* r = std::get_if<user::ToolResult>(&block)) {
        total += estimate_text(r->tool_use_id);
        for (const auto& p : r->content)
          if (const auto* pt = std::get_if<part::Text>(&p)) total += estimate_text(pt->text);
      }
    }
    return total;
  }
  for (const auto& block : std::get<AssistantMessage>(message).blocks) {
    if (const auto* t = std::get_if<assistant::Text>(&block)) {
      total += estimate_text(t->text);
    } else if (const auto* use = std::get_if<assistant::ToolUse>(&block)) {
      // Each part is rounded separately: an id of 6 bytes, a name of 5 and JSON of 11 give 1 + 1 +
      // 2 = 4, though 22 / 4 is 5.
      total += estimate_text(use->id) + estimate_text(use->name) + estimate_text(compact_json(use->input));
    } else if (const auto* r = std::get_if<assistant::Reasoning>(&block)) {
      total += estimate_text(r->text);
      if (r->signature) total += estimate_text(*r->signature);
    } else if (const auto* red = std::get_if<assistant::RedactedReasoning>(&block)) {
      total += estimate_text(red->data);
    }
  }
  return total;
}

}  // namespace kestrun
