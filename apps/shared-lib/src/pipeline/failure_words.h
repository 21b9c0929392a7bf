#pragma once
// What the user reads about a part of a source that failed to sync: the
// part named in Spanish and the cause in words. The cause is decided by the
// error's kind, HTTP status and payload, never by its text.

#include "core/result.h"

#include <string>
#include <string_view>

namespace velmor::pipeline {

// "sin conexión", "tiempo agotado", "sesión caducada", "respuesta dañada",
// "el servicio respondió 500", or "error inesperado".
std::string failure_cause(const core::Error& e);

// "{what}: {cause}", e.g. "Sección «Ideas» del bloc de notas «Curso»: respuesta dañada".
std::string named_failure(std::string_view what, const core::Error& e);

// «text», the quoting of every named part.
std::string quoted_name(std::string_view text);

}  // namespace velmor::pipeline
