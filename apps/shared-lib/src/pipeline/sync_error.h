#pragma once
// SyncError: the failure of a provider's discovery or download, with the
// texts the pipeline reports. Every Microsoft 365 provider answers these.

#include "core/result.h"

#include <cstdint>
#include <string>
#include <variant>

namespace velmor::pipeline {

class SyncError {
 public:
  struct AuthenticationRequired {};
  struct TokenExpired {};
  struct RateLimited {
    std::uint64_t retry_after_secs = 0;
  };
  // The cases below keep the failure that caused them whole (kind, HTTP
  // data, payload, chain); their text is the cause's outermost message.
  struct Network {
    core::Error cause;
  };
  struct Api {
    std::uint16_t status = 0;
    core::Error cause;
  };
  struct DeltaTokenExpired {
    std::string scope;
  };
  struct Database {
    core::Error cause;
  };
  struct Parse {
    core::Error cause;
  };
  // Its text is the cause's whole chain.
  struct Provider {
    core::Error cause;
  };
  struct Cancelled {};

  using Kind = std::variant<AuthenticationRequired, TokenExpired, RateLimited, Network, Api, DeltaTokenExpired,
                            Database, Parse, Provider, Cancelled>;

  SyncError(Kind kind) : kind_(std::move(kind)) {}  // NOLINT: implicit on purpose

  const Kind& kind() const { return kind_; }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind_);
  }
  // The failure this one came from, for the cases that keep one.
  const core::Error* cause() const;

  // "authentication required", "rate limited, retry after 30s", "API error (404): ...".
  std::string message() const;
  // As the provider interface's error, carrying this error as its payload.
  // Its kind says what a caller decides on: cancelled, unauthenticated (sign
  // in again), rate limited (with the wait), expired (a delta token); a case
  // with a cause takes the cause's kind and HTTP status.
  core::Error to_error() const;

 private:
  Kind kind_;
};

}  // namespace velmor::pipeline
