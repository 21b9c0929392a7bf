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

// A core::Error whose payload is this case, with its text: what the
// registry's operations (core::Result, core::Status) fail with.
template <class C>
core::Error server_error(C&& c) {
  return ExternalServerError(std::forward<C>(c)).to_error();
}

// The registry's error under `e`, if it is one.
inline const ExternalServerError* server_error_of(const core::Error& e) { return e.payload<ExternalServerError>(); }

// True when `e` is the registry's error of case C.
template <class C>
bool is_server_error(const core::Error& e) {
  const ExternalServerError* why = server_error_of(e);
  return why && why->is<C>();
}

}  // namespace velmor::mcp_servers::external
