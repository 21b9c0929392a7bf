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
  struct Network {
    std::string text;
  };
  struct Api {
    std::uint16_t status = 0;
    std::string text;
  };
  struct DeltaTokenExpired {
    std::string scope;
  };
  struct Database {
    std::string text;
  };
  struct Parse {
    std::string text;
  };
  struct Provider {
    std::string text;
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

  // "authentication required", "rate limited, retry after 30s", "API error (404): ...".
  std::string message() const;
  // As the provider interface's error, carrying this error as its payload;
  // cancellation keeps its kind.
  core::Error to_error() const;

 private:
  Kind kind_;
};

}  // namespace velmor::pipeline
