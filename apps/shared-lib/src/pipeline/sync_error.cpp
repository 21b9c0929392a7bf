#include "pipeline/sync_error.h"

#include <fmt/format.h>

namespace velmor::pipeline {

std::string SyncError::message() const {
  struct Text {
    std::string operator()(const AuthenticationRequired&) const { return "authentication required"; }
    std::string operator()(const TokenExpired&) const { return "token expired"; }
    std::string operator()(const RateLimited& e) const {
      return fmt::format("rate limited, retry after {}s", e.retry_after_secs);
    }
    std::string operator()(const Network& e) const { return "network error: " + e.text; }
    std::string operator()(const Api& e) const { return fmt::format("API error ({}): {}", e.status, e.text); }
    std::string operator()(const DeltaTokenExpired& e) const { return "delta token expired for " + e.scope; }
    std::string operator()(const Database& e) const { return "database error: " + e.text; }
    std::string operator()(const Parse& e) const { return "parse error: " + e.text; }
    std::string operator()(const Provider& e) const { return "provider error: " + e.text; }
    std::string operator()(const Cancelled&) const { return "cancelled"; }
  };
  return std::visit(Text{}, kind_);
}

core::Error SyncError::to_error() const {
  const core::ErrorKind kind = is<Cancelled>() ? core::ErrorKind::Cancelled : core::ErrorKind::Other;
  return core::Error(message(), kind).with_payload(*this);
}

}  // namespace velmor::pipeline
