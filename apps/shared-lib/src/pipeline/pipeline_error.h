#pragma once
// The indexing pipeline's error: a closed set of cases, each with a fixed text.

#include "core/result.h"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmor::pipeline {

class PipelineError {
 public:
  // The failure whole: the provider's (or the run's) for a failed sync, the
  // embeddings store's and the embedding step's own; the text is the cause's
  // outermost message.
  struct SyncFailed { core::Error cause; };
  struct Storage { core::Error cause; };
  struct Embedding { core::Error cause; };
  struct Cancelled {};
  struct AlreadyRunning {};
  struct Configuration { std::string reason; };
  struct ProviderNotFound { std::string name; };
  struct IntegrationNotRunning { std::string integration; };

  using Case = std::variant<SyncFailed, Storage, Embedding, Cancelled, AlreadyRunning, Configuration,
                            ProviderNotFound, IntegrationNotRunning>;

  // From any one case: PipelineError err = PipelineError::Cancelled{};
  template <class T>
    requires std::is_constructible_v<Case, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, PipelineError>)
  PipelineError(T&& c) : case_(std::forward<T>(c)) {}

  const Case& value() const { return case_; }
  template <class T>
  bool is() const { return std::holds_alternative<T>(case_); }

  // "Sync failed: {}", "Pipeline cancelled", "Integration {} is not running", ...
  std::string message() const;
  std::string to_string() const { return message(); }
  // The failure this one came from, for the cases that keep one.
  const core::Error* cause() const;
  // The same text as a core::Error carrying this error as its payload;
  // a cancelled run keeps the cancelled kind, a case with a cause its
  // cause's kind and HTTP status.
  core::Error to_error() const;
  // The PipelineError an error carries, if any.
  static const PipelineError* of(const core::Error& e) { return e.payload<PipelineError>(); }
  // Whether `e` carries this case.
  template <class T>
  static bool in(const core::Error& e) {
    const PipelineError* p = of(e);
    return p && p->is<T>();
  }

 private:
  Case case_;
};

}  // namespace velmor::pipeline
