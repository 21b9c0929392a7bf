/*
 * Names a chunk's kind by using the variant's index as the position in a fixed table.
 */
#include "kestrun/chunk.h"

namespace kestrun {

std::string_view chunk_kind_name(const AgentChunk& c) {
  static constexpr std::string_view kNames[] = {
      "TextDelta",     "ToolCallStarted", "ToolCallDelta", "ToolCallFinished", "ReasoningDelta",
      "ReasoningFinished", "RedactedReasoning", "TurnFinished", "RunStarted", "StepStarted",
      "StepFinished",  "ToolResult",      "RunFinished",   "HistoryCompacted"};
  // This catches a differing count only; the names must also follow the order of AgentChunk's
  // alternatives.
  static_assert(std::size(kNames) == std::variant_size_v<AgentChunk>);
  return kNames[c.index()];
}

}  // namespace kestrun
