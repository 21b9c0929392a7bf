#pragma once
// Why a model turn or a run ended, and the token counters of a turn or run.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrun {

struct StopReason {
  enum class Kind { EndTurn, ToolUse, MaxTokens, StopSequence, Aborted, Other };

  Kind kind = Kind::EndTurn;
  // Why the run was stopped (Aborted), or the provider's own reason (Other).
  std::string detail;

  static StopReason end_turn() { return {Kind::EndTurn, {}}; }
  static StopReason tool_use() { return {Kind::ToolUse, {}}; }
  static StopReason max_tokens() { return {Kind::MaxTokens, {}}; }
  static StopReason stop_sequence() { return {Kind::StopSequence, {}}; }
  static StopReason aborted(std::string why) { return {Kind::Aborted, std::move(why)}; }
  static StopReason other(std::string why) { return {Kind::Other, std::move(why)}; }

  // "end_turn", "tool_use", "max_tokens", "stop_sequence", "aborted", "other".
  std::string_view name() const;
  bool has_detail() const { return kind == Kind::Aborted || kind == Kind::Other; }
  bool is_aborted() const { return kind == Kind::Aborted; }

  bool operator==(const StopReason& other) const {
    return kind == other.kind && (!has_detail() || detail == other.detail);
  }
};

struct RunUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cached_input_tokens = 0;
  std::uint32_t cache_creation_input_tokens = 0;
  std::uint32_t cache_creation_5m_tokens = 0;
  std::uint32_t cache_creation_1h_tokens = 0;
  std::uint32_t reasoning_tokens = 0;

  // Field by field; a counter saturates instead of wrapping.
  RunUsage& operator+=(const RunUsage& other);
  bool operator==(const RunUsage&) const = default;
};

}  // namespace kestrun
