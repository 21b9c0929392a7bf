#pragma once
// The first-run setup flow: the user's institutional address, the completion
// marker, and the progress events of the vision-model step.

#include "core/clock.h"
#include "core/result.h"

#include <functional>
#include <string_view>

namespace velmor::core {
class EventSink;
}

namespace velmor::settings {

inline constexpr std::string_view kInvalidEmailMessage = "Dirección de correo no válida";
inline constexpr std::string_view kDomainNotAllowedMessage = "El dominio del correo no pertenece a la institución";

// Whether an address belongs to the institution (the sign-in's domain check).
using DomainCheck = std::function<bool(std::string_view email)>;

// One local part, one "@", a dotted domain; no white space or control
// characters; at most 254 bytes.
bool is_plausible_email(std::string_view email);

// Checks the address, then writes it to ".user_email" exactly as received.
core::Status save_user_email(std::string_view email, const DomainCheck& allowed_domain);

// Writes ".setup_complete" with the current UTC time.
core::Status mark_setup_complete();

// Emits "model-install-progress" 50, then, half a second later, 100.
core::Status install_mobilenet_model(core::EventSink& events, core::Clock& clock = core::system_clock());

}  // namespace velmor::settings
