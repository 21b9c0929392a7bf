#include "chat_kestrun/run_errors.h"

#include "chat_kestrun/llm_adapter.h"
#include "chat_kestrun/text_util.h"
#include "llm_client/http_stream.h"
#include "core/text.h"

#include <fmt/format.h>

#include <chrono>


namespace velmor::chat_kestrun {

namespace {

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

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

bool is_rate_limit_status(int status) { return status == 429 || status == 529; }

const core::Error* model_cause(const kestrun::EngineError& error) {
  const kestrun::ModelError* model = error.model();
  return model && model->cause ? &*model->cause : nullptr;
}

}  // namespace

std::string run_error_user_message(std::string_view text) {
  if (contains(text, "Not enough history to compact")) return std::string(kHistoryFull);
  // The run's error text spells the history failure "Summarization failed: ...".
  if (contains(text, "SummarizationFailed") || contains(text, "Summarization failed"))
    return std::string(kSummaryFailed);
  const std::string lower = core::unicode_lower(text);
  // The clients' rate-limit form (429, and an overloaded provider's 529)
  // carries the provider's reply, often JSON: never shown as it is.
  if (contains(lower, "rate limit") || contains(text, "429") || contains(text, "RATE_LIMITED:"))
    return std::string(kSaturated);
  if (contains(lower, "timeout") || contains(lower, "timed out")) return std::string(kTooSlow);
  if (contains(lower, "database or disk is full") || contains(lower, "no space left"))
    return std::string(kDiskFull);
  if (contains(text, "Unauthorized") || contains(text, "401") || contains(text, "403"))
    return std::string(kNotAuthenticated);
  return fmt::format("Error al procesar la respuesta del modelo: {}", text);
}

std::string run_error_user_message(const kestrun::EngineError& error) {
  if (const kestrun::HistoryError* history = error.context())
    return std::string(history->kind == kestrun::HistoryError::Kind::NotEnoughHistory ? kHistoryFull : kSummaryFailed);
  if (const core::Error* cause = model_cause(error)) {
    const std::optional<int> status = cause->http_status();
    if (status && is_rate_limit_status(*status)) return std::string(kSaturated);
    if (const auto* silent = cause->payload<llm_client::StreamWentSilent>())
      return fmt::format("El modelo no envió nada en {} s. Intenta de nuevo.",
                         std::chrono::duration_cast<std::chrono::seconds>(silent->limit).count());
    if (cause->is(core::ErrorKind::Timeout)) return std::string(kTooSlow);
    if (cause->is(core::ErrorKind::NoSpace)) return std::string(kDiskFull);
    if (status && (*status == 401 || *status == 403)) return std::string(kNotAuthenticated);
  }
  return run_error_user_message(error.text());
}

std::string_view telemetry_error_code(const kestrun::EngineError& error) {
  const kestrun::ModelError* model = error.model();
  const core::Error* cause = model_cause(error);
  if (cause && cause->http_status()) {
    const int status = *cause->http_status();
    if (is_rate_limit_status(status)) return "provider_rate_limit";
    if (status == 401 || status == 403) return "auth_expired";
    if (status >= 500 && status <= 599) return "provider_server_error";
    if (status >= 400 && status <= 499) return "provider_client_error";
  }
  std::string_view by_text = telemetry_error_code(model ? model->text() : error.text());
  if (by_text != "unknown" || !cause) return by_text;
  switch (cause->kind()) {
    case core::ErrorKind::Timeout: return "timeout";
    case core::ErrorKind::Cancelled: return "cancelled";
    case core::ErrorKind::Connect:
    case core::ErrorKind::Send: return "network";
    default: return by_text;
  }
}

std::string_view telemetry_error_code(std::string_view text) {
  if (text.starts_with("RATE_LIMITED:")) return "provider_rate_limit";
  if (auto status = extract_api_status(text)) {
    if (*status == 401 || *status == 403) return "auth_expired";
    if (*status == 429) return "provider_rate_limit";
    if (*status >= 500 && *status <= 599) return "provider_server_error";
    if (*status >= 400 && *status <= 499) return "provider_client_error";
    return "unknown";
  }
  if (contains(text, "Unknown model") || contains(text, "No deployment configured")) return "model_unknown";
  if (contains(text, "Inicia sesión para usar modelos") || contains(text, "Unauthorized") || contains(text, " 401") ||
      contains(text, " 403"))
    return "auth_expired";
  if (contains(text, "SummarizationFailed") || contains(text, "Summarization failed") ||
      contains(text, "Not enough history to compact"))
    return "summarization_failed";
  const std::string lower = core::to_ascii_lower(text);
  if (contains(lower, "timeout") || contains(lower, "timed out")) return "timeout";
  if (contains(lower, "cancel")) return "cancelled";
  if (contains(lower, "connection") || contains(lower, "dns") || contains(lower, "network") || contains(lower, "tls"))
    return "network";
  return "unknown";
}

}  // namespace velmor::chat_kestrun
