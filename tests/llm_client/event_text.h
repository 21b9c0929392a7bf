/*
 * Turns what an LlmStream yields into strings such as Content(hi), so that a test can compare a
 * whole stream with one list. One describe formats a single event, the other applies it to a
 * deque, and drain reads a live stream to its end, keeping errors in the list where they occurred.
 */
#pragma once
// Stream events as short texts, so expectations read as lists and failures
// show what came instead.

#include "llm_client/llm_client.h"

#include <deque>
#include <string>
#include <vector>

namespace velmor::llm_client::testing {

// An absent value shows as a dash and an empty string as nothing, so a fragment with only a name
// reads Tool#0(-,f,-).
inline std::string opt(const std::optional<std::string>& v) { return v ? *v : "-"; }

inline std::string describe(const LlmStreamEvent& event) {
  namespace ev = stream_event;
  // The lambda receives a const reference, so the type has to be decayed before is_same_v can
  // match it.
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::Reasoning>) return "Reasoning(" + e.text + ")";
        if constexpr (std::is_same_v<E, ev::Content>) return "Content(" + e.text + ")";
        if constexpr (std::is_same_v<E, ev::FunctionCallName>) return "FunctionCallName(" + e.text + ")";
        if constexpr (std::is_same_v<E, ev::FunctionCallArguments>) return "FunctionCallArguments(" + e.text + ")";
        if constexpr (std::is_same_v<E, ev::ToolCallFragment>)
          return "Tool#" + std::to_string(e.index) + "(" + opt(e.id) + "," + opt(e.name) + "," + opt(e.arguments) + ")";
        if constexpr (std::is_same_v<E, ev::FinishReason>) return "Finish(" + e.text + ")";
        if constexpr (std::is_same_v<E, ev::Usage>)
          return "Usage(" + std::to_string(e.prompt_tokens) + "/" + std::to_string(e.completion_tokens) + "/" +
                 std::to_string(e.total_tokens) + "," +
                 (e.reasoning_tokens ? std::to_string(*e.reasoning_tokens) : std::string("-")) + ")";
      },
      event);
}

inline std::vector<std::string> describe(const std::deque<LlmStreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

// Drains a stream: its events as texts, and errors as "error: <text>".
inline std::vector<std::string> drain(LlmStream& stream) {
  std::vector<std::string> out;
  // Only an empty next() ends the loop; an error is recorded and reading goes on.
  while (auto item = stream.next()) {
    out.push_back(item->ok() ? describe(item->value()) : "error: " + item->error().full_message());
  }
  return out;
}

}  // namespace velmor::llm_client::testing
