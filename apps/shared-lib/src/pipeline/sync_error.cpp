/*
 * Gives each sync failure its text and converts it to a core::Error that carries the SyncError as
 * payload. to_error first handles the cases that hold a cause, then RateLimited, then the
 * remaining ones, whose kind depends on the case alone.
 */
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
    std::string operator()(const Network& e) const { return "network error: " + e.cause.message(); }
    std::string operator()(const Api& e) const {
      return fmt::format("API error ({}): {}", e.status, e.cause.message());
    }
    std::string operator()(const DeltaTokenExpired& e) const { return "delta token expired for " + e.scope; }
    std::string operator()(const Database& e) const { return "database error: " + e.cause.message(); }
    std::string operator()(const Parse& e) const { return "parse error: " + e.cause.message(); }
    // Uses full_message where the other cases use message, so the whole chain of causes appears in
    // the text.
    std::string operator()(const Provider& e) const { return "provider error: " + e.cause.full_message(); }
    std::string operator()(const Cancelled&) const { return "cancelled"; }
  };
  return std::visit(Text{}, kind_);
}

const core::Error* SyncError::cause() const {
  return std::visit(
      [](const auto& e) -> const core::Error* {
        // Selects at compile time the cases with a `cause` member; the pointer is valid only as
        // long as this object.
        if constexpr (requires { e.cause; })
          return &e.cause;
        else
          return nullptr;
      },
      kind_);
}

core::Error SyncError::to_error() const {
  using core::ErrorKind;
  if (const core::Error* from = cause()) {
    core::Error out(message(), from->kind());
    // The status stored in the case takes precedence over whatever the cause holds; the kind still
    // comes from the cause.
    if (const auto* api = std::get_if<Api>(&kind_))
      return std::move(out).with_http_status(api->status).with_payload(*this);
    if (from->http_status()) out = std::move(out).with_http_status(*from->http_status(), from->retry_after_seconds());
    return std::move(out).with_payload(*this);
  }
  // A wait of 30 yields status 429 with a retry wait of 30 seconds, so callers need not parse the
  // text.
  if (const auto* limited = std::get_if<RateLimited>(&kind_))
    return core::Error(message(), ErrorKind::RateLimited)
        .with_http_status(429, static_cast<std::int64_t>(limited->retry_after_secs))
        .with_payload(*this);
  ErrorKind kind = ErrorKind::Other;
  if (is<Cancelled>()) kind = ErrorKind::Cancelled;
  // An expired sign-in token and an expired delta token part here: the first becomes
  // Unauthenticated, the second Expired.
  if (is<AuthenticationRequired>() || is<TokenExpired>()) kind = ErrorKind::Unauthenticated;
  if (is<DeltaTokenExpired>()) kind = ErrorKind::Expired;
  return core::Error(message(), kind).with_payload(*this);
}

}  // namespace velmor::pipeline
