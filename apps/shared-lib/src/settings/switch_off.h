#pragma once
// What switching a Microsoft 365 integration off does to this computer's
// copy: the statements that follow the removal of its rows from the unified
// index, and the words of the confirmation the page shows first. One table
// for both, so the question says what the switch does; the page's copy of
// the words is generated from it at build time. An integration without a
// row deletes nothing. Data only: the page's exporter includes it too.

#include "store/rows/mail_rows.h"
#include "store/rows/onenote_rows.h"
#include "store/rows/teams_rows.h"

#include <array>
#include <span>
#include <string_view>

namespace velmor::settings {

struct SwitchOffRow {
  std::string_view integration;
  // Its rows in the unified index, removed first.
  std::string_view source_type;
  // Run after those rows, in order, in the same transaction.
  std::span<const std::string_view> statements;
  // "Se eliminarán de este equipo {deletes}."
  std::string_view deletes;
  // What the user finds when switching it on again.
  std::string_view afterwards;
};

namespace switch_off_detail {
inline constexpr auto kOutlook = store::mail::kSwitchOff;
inline constexpr auto kTeams = store::teams::kSwitchOff;
inline constexpr auto kOneNote = store::onenote::kSwitchOff;
}  // namespace switch_off_detail

inline constexpr std::array<SwitchOffRow, 4> kSwitchOffTable = {{
    {"outlook", "Email", switch_off_detail::kOutlook, "los correos sincronizados y su índice de búsqueda",
     "Las carpetas de correo quedarán sin elegir para sincronizar y para la búsqueda: al volver a activarla, "
     "elígelas de nuevo."},
    {"teams", "TeamsMessage", switch_off_detail::kTeams, "los mensajes de Teams sincronizados y su índice de búsqueda",
     "Los chats y canales dejarán de incluirse en la búsqueda: al volver a activarla, elígelos de nuevo."},
    {"onenote", "OneNotePage", switch_off_detail::kOneNote,
     "las páginas y secciones de OneNote sincronizadas y su índice de búsqueda",
     "La lista de libretas se conserva; al volver a activarla se sincronizarán de nuevo."},
    {"calendar", "Calendar", {}, "los eventos del calendario guardados en el índice de búsqueda",
     "La selección de calendarios se conserva; al volver a activarla se indexarán de nuevo."},
}};

// The row of an integration, or none when switching it off deletes nothing.
constexpr const SwitchOffRow* switch_off_row(std::string_view integration) {
  for (const SwitchOffRow& row : kSwitchOffTable)
    if (row.integration == integration) return &row;
  return nullptr;
}

}  // namespace velmor::settings
