/*
 * Puts a failed sync into a short Spanish cause by testing the error in a fixed order where the
 * first match wins, then joins that cause to the name of the part that failed.
 */
#include "pipeline/failure_words.h"

#include "auth/token_manager.h"
#include "pipeline/sync_error.h"

#include <fmt/format.h>

namespace velmor::pipeline {

std::string failure_cause(const core::Error& e) {
  const std::optional<int> status = e.http_status();
  const SyncError* sync = e.payload<SyncError>();
  // The session tests come first, so a 401 reads as an expired session and never as "el servicio
  // respondió 401" further down.
  if (e.is(core::ErrorKind::Unauthenticated) || (status && *status == 401) || e.payload<auth::TokenError>() ||
      (sync && (sync->is<SyncError::AuthenticationRequired>() || sync->is<SyncError::TokenExpired>())))
    return "sesión caducada";
  switch (e.kind()) {
    case core::ErrorKind::Timeout: return "tiempo agotado";
    case core::ErrorKind::Connect:
    case core::ErrorKind::Send: return "sin conexión";
    case core::ErrorKind::Parse: return "respuesta dañada";
    default: break;
  }
  // A transfer that broke without an answer from the service.
  if (e.is_http_client_error() || (sync && sync->is<SyncError::Network>())) return "sin conexión";
  if (sync && sync->is<SyncError::Parse>()) return "respuesta dañada";
  // The error's own status is preferred to the one inside the SyncError::Api payload, which is
  // asked when the error has none.
  if (status) return fmt::format("el servicio respondió {}", *status);
  if (const auto* api = sync ? std::get_if<SyncError::Api>(&sync->kind()) : nullptr)
    return fmt::format("el servicio respondió {}", api->status);
  return "error inesperado";
}

std::string named_failure(std::string_view what, const core::Error& e) {
  return fmt::format("{}: {}", what, failure_cause(e));
}

std::string quoted_name(std::string_view text) { return fmt::format("«{}»", text); }

}  // namespace velmor::pipeline
