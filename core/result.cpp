/*
 * Turns error data into text: a fixed name for each kind, and the context messages joined into one
 * string.
 */
#include "core/result.h"

namespace velmor::core {

const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other: return "other";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::Connect: return "connect";
    case ErrorKind::Send: return "send";
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::NotFound: return "not_found";
    case ErrorKind::Io: return "io";
    case ErrorKind::Parse: return "parse";
    case ErrorKind::InvalidInput: return "invalid_input";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::NoSpace: return "no_space";
    case ErrorKind::RateLimited: return "rate_limited";
    case ErrorKind::Unauthenticated: return "unauthenticated";
    case ErrorKind::PermissionDenied: return "permission_denied";
    case ErrorKind::Expired: return "expired";
    case ErrorKind::Busy: return "busy";
    case ErrorKind::ReadOnly: return "read_only";
    case ErrorKind::Schema: return "schema";
  }
  // Reached only by a value that is none of the enumerators, such as a cast integer; the switch
  // names them all.
  return "other";
}

std::string Error::full_message() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    // The separator goes only between messages: "save" and "disk full" give "save: disk full", and
    // a single message stays as it is.
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

}  // namespace velmor::core
