/*
 * Gives stop reasons and reasoning efforts their names and adds up token counters without
 * wrapping.
 */
#include "kestrun/stop_reason.h"

#include <limits>

#include "kestrun/request.h"

namespace kestrun {

std::string_view StopReason::name() const {
  switch (kind) {
    case Kind::EndTurn: return "end_turn";
    case Kind::ToolUse: return "tool_use";
    case Kind::MaxTokens: return "max_tokens";
    case Kind::StopSequence: return "stop_sequence";
    case Kind::Aborted: return "aborted";
    case Kind::Other: return "other";
  }
  // Reached only when kind holds a value outside the enumerators.
  return "other";
}

namespace {
void add_saturating(std::uint32_t& into, std::uint32_t more) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // Compares with the room left, because the sum itself could wrap: 4294967290 plus 10 has room
  // for 5 and becomes 4294967295.
  into = (kMax - into < more) ? kMax : into + more;
}
}  // namespace

// The counters are listed by hand, so a field added to RunUsage needs a line here or its total
// never grows.
RunUsage& RunUsage::operator+=(const RunUsage& o) {
  add_saturating(input_tokens, o.input_tokens);
  add_saturating(output_tokens, o.output_tokens);
  add_saturating(cached_input_tokens, o.cached_input_tokens);
  add_saturating(cache_creation_input_tokens, o.cache_creation_input_tokens);
  add_saturating(cache_creation_5m_tokens, o.cache_creation_5m_tokens);
  add_saturating(cache_creation_1h_tokens, o.cache_creation_1h_tokens);
  add_saturating(reasoning_tokens, o.reasoning_tokens);
  return *this;
}

std::string_view ReasoningEffort::name() const {
  switch (kind) {
    case Kind::Minimal: return "minimal";
    case Kind::Low: return "low";
    case Kind::Medium: return "medium";
    case Kind::High: return "high";
    case Kind::Budget: return "budget";
  }
  // Falls back to the kind a default-constructed ReasoningEffort has.
  return "medium";
}

}  // namespace kestrun
