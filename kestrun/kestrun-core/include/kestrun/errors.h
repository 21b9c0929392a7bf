#pragma once
// Errors of model calls, the tool registry, history compaction and runs.

#include "core/result.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

namespace kestrun {

// A failed model call, classified by the model adapter for the retry routine.
struct ModelError {
  enum class Kind { Transient, Permanent };

  Kind kind = Kind::Permanent;
  // The wait the provider asked for (Transient only).
  std::optional<std::chrono::nanoseconds> retry_after;
  // The underlying error's text.
  std::string source;
  // The model client's own error when the adapter had one: its kind and
  // HTTP status stay readable after the run ends (not compared).
  std::optional<velmor::core::Error> cause;

  static ModelError transient(std::string source,
                              std::optional<std::chrono::nanoseconds> retry_after = std::nullopt) {
    return {Kind::Transient, retry_after, std::move(source), std::nullopt};
  }
  static ModelError permanent(std::string source) {
    return {Kind::Permanent, std::nullopt, std::move(source), std::nullopt};
  }
  ModelError caused_by(velmor::core::Error error) && {
    cause = std::move(error);
    return std::move(*this);
  }

  bool is_transient() const { return kind == Kind::Transient; }
  const std::string& text() const { return source; }
  std::string debug() const;
  bool operator==(const ModelError& other) const {
    return kind == other.kind && retry_after == other.retry_after && source == other.source;
  }
};

struct RegistryError {
  enum class Kind { NotFound, AlreadyRegistered };
  Kind kind = Kind::NotFound;
  std::string name;

  static RegistryError not_found(std::string name) { return {Kind::NotFound, std::move(name)}; }
  static RegistryError already_registered(std::string name) { return {Kind::AlreadyRegistered, std::move(name)}; }

  // "Tool '{}' not found" / "Tool {} already registered".
  std::string text() const;
  std::string debug() const;
  bool operator==(const RegistryError&) const = default;
};

struct HistoryError {
  enum class Kind { NotEnoughHistory, SummarizationFailed };
  Kind kind = Kind::NotEnoughHistory;
  std::string cause;  // SummarizationFailed only

  static HistoryError not_enough_history() { return {Kind::NotEnoughHistory, {}}; }
  static HistoryError summarization_failed(std::string cause) {
    return {Kind::SummarizationFailed, std::move(cause)};
  }

  // "Not enough history to compact" / "Summarization failed: {}".
  std::string text() const;
  std::string debug() const;
  bool operator==(const HistoryError&) const = default;
};

struct MaxIterationsExceeded {
  std::size_t iterations = 0;
  bool operator==(const MaxIterationsExceeded&) const = default;
};

// The error of a run.
class EngineError {
 public:
  using Payload = std::variant<ModelError, RegistryError, HistoryError, MaxIterationsExceeded>;

  EngineError() = default;
  EngineError(ModelError e) : payload_(std::move(e)) {}
  EngineError(RegistryError e) : payload_(std::move(e)) {}
  EngineError(HistoryError e) : payload_(std::move(e)) {}
  EngineError(MaxIterationsExceeded e) : payload_(e) {}

  const Payload& payload() const { return payload_; }
  const ModelError* model() const { return std::get_if<ModelError>(&payload_); }
  const RegistryError* tool() const { return std::get_if<RegistryError>(&payload_); }
  const HistoryError* context() const { return std::get_if<HistoryError>(&payload_); }
  const MaxIterationsExceeded* max_iterations() const { return std::get_if<MaxIterationsExceeded>(&payload_); }

  // "model error: {}", "tool error: {}", "context error: {}",
  // "agent loop exceeded max iterations ({})".
  std::string text() const;
  // The variant's name with its payload, e.g. "MaxIterationsExceeded(10)".
  std::string debug() const;
  // "Model", "Tool", "Context" or "MaxIterationsExceeded".
  std::string_view variant_name() const;
  // The text of the underlying cause: the payload of Tool and Context, none otherwise.
  std::optional<std::string> cause() const;

  bool operator==(const EngineError&) const = default;

 private:
  Payload payload_{MaxIterationsExceeded{}};
};

}  // namespace kestrun
