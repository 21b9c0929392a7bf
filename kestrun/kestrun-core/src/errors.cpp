/*
 * Renders errors in two forms: text() gives a plain sentence, debug() a constructor-like form with
 * the strings quoted. EngineError keeps its payload in a variant and visits it, so the payload's
 * own method does the wording and EngineError adds only a prefix or the variant's name.
 */
#include "kestrun/errors.h"

#include "core/text.h"

namespace kestrun {

using velmor::core::debug_quoted;

std::string ModelError::debug() const {
  // A permanent failure is not retried, so its form leaves out retry_after even when one is set.
  if (kind == Kind::Permanent) return "Permanent { source: " + debug_quoted(source) + " }";
  std::string after = retry_after ? velmor::core::debug_some(velmor::core::duration_text(*retry_after))
                                  : std::string(velmor::core::kDebugNone);
  return "Transient { retry_after: " + after + ", source: " + debug_quoted(source) + " }";
}

std::string RegistryError::text() const {
  if (kind == Kind::NotFound) return "Tool '" + name + "' not found";
  return "Tool " + name + " already registered";
}

std::string RegistryError::debug() const {
  return std::string(kind == Kind::NotFound ? "NotFound(" : "AlreadyRegistered(") + debug_quoted(name) + ")";
}

std::string HistoryError::text() const {
  // The cause is left out here: it has a meaning only when a summarization failed.
  if (kind == Kind::NotEnoughHistory) return "Not enough history to compact";
  return "Summarization failed: " + cause;
}

std::string HistoryError::debug() const {
  if (kind == Kind::NotEnoughHistory) return "NotEnoughHistory";
  return "SummarizationFailed(" + debug_quoted(cause) + ")";
}

std::string EngineError::text() const {
  struct Visitor {
    std::string operator()(const ModelError& e) const { return "model error: " + e.text(); }
    std::string operator()(const RegistryError& e) const { return "tool error: " + e.text(); }
    std::string operator()(const HistoryError& e) const { return "context error: " + e.text(); }
    std::string operator()(const MaxIterationsExceeded& e) const {
      return "agent loop exceeded max iterations (" + std::to_string(e.iterations) + ")";
    }
  };
  return std::visit(Visitor{}, payload_);
}

std::string_view EngineError::variant_name() const {
  static constexpr std::string_view kNames[] = {"Model", "Tool", "Context", "MaxIterationsExceeded"};
  // The names must follow the order of the payload's alternatives, since only the index links
  // them.
  return kNames[payload_.index()];
}

std::string EngineError::debug() const {
  struct Visitor {
    std::string operator()(const ModelError& e) const { return e.debug(); }
    std::string operator()(const RegistryError& e) const { return e.debug(); }
    std::string operator()(const HistoryError& e) const { return e.debug(); }
    // The bare number suffices because the caller wraps it: a limit of 10 becomes
    // MaxIterationsExceeded(10).
    std::string operator()(const MaxIterationsExceeded& e) const { return std::to_string(e.iterations); }
  };
  return std::string(variant_name()) + "(" + std::visit(Visitor{}, payload_) + ")";
}

// Gives the inner error's text without the prefix that text() adds, so "Tool 'x' not found" and
// not "tool error: Tool 'x' not found". When neither accessor yields an error, there is no cause.
std::optional<std::string> EngineError::cause() const {
  if (const auto* e = tool()) return e->text();
  if (const auto* e = context()) return e->text();
  return std::nullopt;
}

}  // namespace kestrun
