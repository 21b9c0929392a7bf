#pragma once
// The error of the external-server registry, its client and the router's
// external calls: a closed set of cases with fixed texts.

#include "core/result.h"

#include <string>
#include <utility>
#include <variant>

namespace velmor::mcp_servers::external {

class ExternalServerError {
 public:
  struct NotFound { std::string server; };
  struct NotConnected { std::string server; };
  struct AlreadyConnected { std::string server; };
  struct SpawnFailed { std::string server; std::string reason; };
  struct ConnectionFailed { std::string server; std::string reason; };
  struct ToolCallFailed { std::string server; std::string reason; };
  struct ToolNotFound { std::string tool; std::string server; };
  struct Config { std::string message; };
  struct Io { std::string message; };
  struct Json { std::string message; };

  using Case = std::variant<NotFound, NotConnected, AlreadyConnected, SpawnFailed, ConnectionFailed, ToolCallFailed,
                            ToolNotFound, Config, Io, Json>;

  template <class T>
    requires std::is_constructible_v<Case, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, ExternalServerError>)
  ExternalServerError(T&& c) : case_(std::forward<T>(c)) {}

  const Case& value() const { return case_; }
  template <class T>
  bool is() const { return std::holds_alternative<T>(case_); }

  // "Server '{}' not found", "Configuration error: {}", ...
  std::string message() const;
  // The same text as a core::Error carrying this error as its payload.
  core::Error to_error() const { return core::Error(message()).with_payload(*this); }

 private:
  Case case_;
};

// A value or an ExternalServerError.
template <class T>
class Outcome {
 public:
  Outcome(T value) : v_(std::move(value)) {}
  Outcome(ExternalServerError e) : v_(std::move(e)) {}
  template <class C>
    requires std::is_constructible_v<ExternalServerError::Case, C&&>
  Outcome(C&& c) : v_(ExternalServerError(std::forward<C>(c))) {}
  bool ok() const { return v_.index() == 0; }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const ExternalServerError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ExternalServerError> v_;
};

struct Done {};
using Status = Outcome<Done>;
inline Status done() { return Done{}; }

}  // namespace velmor::mcp_servers::external
