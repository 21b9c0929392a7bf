/*
 * Translates a failed run into a Spanish message for the user and a fixed code for telemetry. Both
 * functions look at a history failure first, then at the model client's error kept as the cause,
 * and fall back to a general answer. They share the tests for rate limits and refused credentials,
 * and the first match wins, so the order of the checks matters.
 */
#include "chat_kestrun/run_errors.h"

#include "llm_client/http_errors.h"
#include "llm_client/http_stream.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

namespace velmor::chat_kestrun {

namespace {

constexpr std::string_view kHistoryFull =
    "El contexto de la conversación se llenó antes de que el modelo respondiera. Aumenta el tamaño del "
    "contexto en Configuración → Chat o inicia una conversación nueva.";
constexpr std::string_view kSummaryFailed =
    "No se pudo resumir el historial para liberar espacio. Inicia una conversación nueva.";
constexpr std::string_view kSaturated =
    "El servicio del modelo está saturado en este momento. Intenta de nuevo en unos segundos.";
constexpr std::string_view kTooSlow = "El modelo tardó demasiado en responder. Intenta de nuevo.";
constexpr std::string_view kDiskFull =
    "No se pudo guardar: el disco está lleno. Libera espacio e intenta de nuevo.";
constexpr std::string_view kNotAuthenticated =
    "No se pudo autenticar contra el modelo. Verifica tu sesión o las credenciales.";

bool is_rate_limited(const core::Error& cause) {
  const std::optional<int> status = cause.http_status();
  return cause.is(core::ErrorKind::RateLimited) || (status && (*status == 429 || *status == 529));
}

bool is_refused_credentials_status(const std::optional<int>& status) {
  return status && (*status == 401 || *status == 403);
}

// Null when the run did not fail on the model or its error has no cause. The pointer is borrowed
// from `error` and must not outlive it.
const core::Error* model_cause(const kestrun::EngineError& error) {
  const kestrun::ModelError* model = error.model();
  return model && model->cause ? &*model->cause : nullptr;
}

}  // namespace

std::string run_error_user_message(const kestrun::EngineError& error) {
  if (const kestrun::HistoryError* history = error.context())
    return std::string(history->kind == kestrun::HistoryError::Kind::NotEnoughHistory ? kHistoryFull : kSummaryFailed);
  if (const core::Error* cause = model_cause(error)) {
    // The clients' rate-limit form (429, and an overloaded provider's 529)
    // carries the provider's reply, often JSON: never shown as it is.
    if (is_rate_limited(*cause)) return std::string(kSaturated);
    // Asked before the plain timeout, so that the message can name the limit. The cast drops
    // fractions: a limit of 1.5 s reads as 1 s.
    if (const auto* silent = cause->payload<llm_client::StreamWentSilent>())
      return fmt::format("El modelo no envió nada en {} s. Intenta de nuevo.",
                         std::chrono::duration_cast<std::chrono::seconds>(silent->limit).count());
    if (cause->is(core::ErrorKind::Timeout)) return std::string(kTooSlow);
    if (cause->is(core::ErrorKind::NoSpace)) return std::string(kDiskFull);
    if (is_refused_credentials_status(cause->http_status())) return std::string(kNotAuthenticated);
  }
  // Reached without a cause, or with one that none of the checks above knows.
  return fmt::format("Error al procesar la respuesta del modelo: {}", error.text());
}

// The specific statuses come before the ranges that contain them: 429 would otherwise be a client
// error, 529 a server error, and 401 or 403 a client error instead of "auth_expired".
std::string_view telemetry_error_code(const kestrun::EngineError& error) {
  if (error.context()) return "summarization_failed";
  const core::Error* cause = model_cause(error);
  if (!cause) return "unknown";
  const std::optional<int> status = cause->http_status();
  if (is_rate_limited(*cause)) return "provider_rate_limit";
  if (is_refused_credentials_status(status)) return "auth_expired";
  if (status && *status >= 500 && *status <= 599) return "provider_server_error";
  if (status && *status >= 400 && *status <= 499) return "provider_client_error";
  // Statuses from 400 to 599 have returned by now, so this flag decides only for replies without
  // one of them.
  if (const auto* reply = cause->payload<llm_client::ServiceReply>(); reply && reply->model_unavailable)
    return "model_unknown";
  // The kind decides last, for failures that no status or payload has settled. A full disk has its
  // own user message but no code, so it reports "unknown".
  switch (cause->kind()) {
    case core::ErrorKind::Unauthenticated:
    case core::ErrorKind::PermissionDenied: return "auth_expired";
    case core::ErrorKind::Timeout: return "timeout";
    case core::ErrorKind::Cancelled: return "cancelled";
    case core::ErrorKind::Connect:
    case core::ErrorKind::Send: return "network";
    default: return "unknown";
  }
}

}  // namespace velmor::chat_kestrun
