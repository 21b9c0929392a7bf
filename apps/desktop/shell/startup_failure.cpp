#include "shell/startup_failure.h"
#include "core/process.h"

#include "logger/logger.h"
#include "shell/automation_run.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iostream>

namespace velmor::shell {
namespace {

std::atomic<bool> dialog_available{false};

bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string::npos; });
}

// SQLite's words for a database whose tables are not the ones this build
// makes ("no such column: has_embeddings").
constexpr std::string_view kSchemaSigns[] = {"no such column", "no such table", "has no column named",
                                             "already exists", "no such index"};

// SQLite's message with the first sign, as SQLite gave it: from the end of
// the context before it ("...: ") on.
std::string schema_cause(std::string_view error, const std::string& lower) {
  std::size_t at = std::string::npos;
  for (std::string_view sign : kSchemaSigns) at = std::min(at, lower.find(sign));
  if (at == std::string::npos) return {};
  const std::size_t context = lower.rfind(": ", at);
  const std::size_t from = context == std::string::npos ? 0 : context + 2;
  return std::string(error.substr(from));
}

// The cause without the start's own contexts in front of it (SQLite's or
// the system's words, which may hold ": " themselves).
std::string innermost(std::string_view error) {
  constexpr std::string_view kContexts[] = {"Failed to create database: ", "Failed to initialize database: ",
                                            "Failed to get data dir: ", "Failed to create data dir: "};
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (std::string_view context : kContexts)
      if (error.starts_with(context)) {
        error.remove_prefix(context.size());
        stripped = true;
      }
  }
  return std::string(error);
}

// What failed, in the user's words, and what they can do about it.
std::string other_failure_reason(std::string_view error, const std::string& lower,
                                 const std::filesystem::path& data_dir) {
  const std::string detail = innermost(error);
  const std::string folder = data_dir.empty() ? std::string("la carpeta de datos") : data_dir.string();
  if (contains_any(lower, {"data dir", "home is not set"}))
    return "La aplicación no ha podido iniciarse: no ha encontrado la carpeta de datos (" + detail +
           "). Compruebe que su carpeta personal existe y que puede escribir en ella, y vuelva a abrir la aplicación.";
  std::string what = contains_any(lower, {"database"})
                         ? "no ha podido preparar la base de datos (velmor.db) para esta versión"
                         : "se ha producido un error al preparar sus datos";
  return "La aplicación no ha podido iniciarse: " + what + " (" + detail +
         "). Puede volver a abrirla; si el problema continúa, cierre la aplicación y mueva velmor.db fuera de la "
         "carpeta de datos (" + folder +
         "): al abrirla de nuevo se creará una vacía y los archivos se volverán a indexar. Después, «Restablecer "
         "aplicación» en Ajustes borra también la configuración y el resto de los datos.";
}

}  // namespace

StartupFailure describe_startup_failure(std::string_view error, const std::filesystem::path& data_dir,
                                        const std::filesystem::path& db_file) {
  std::string text(error);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  StartupFailure f;
  f.path = data_dir;
  // The order matters: a full disk also fails the database's open.
  if (contains_any(text, {"database or disk is full", "no space left"})) {
    f.kind = StartupFailureKind::DiskFull;
    f.reason = "No queda espacio libre en el disco para los datos de la aplicación: el disco está lleno. Libere "
               "espacio y vuelva a abrir la aplicación.";
  } else if (contains_any(text, {"database is locked", "database table is locked"})) {
    f.kind = StartupFailureKind::Locked;
    f.reason = "La base de datos está bloqueada por otro proceso. Cierre el otro programa que la usa e inténtelo de nuevo.";
    f.path = db_file;
  } else if (contains_any(text, {"not a database", "malformed"})) {
    f.kind = StartupFailureKind::NotADatabase;
    f.reason = "El archivo de la base de datos está dañado o no es una base de datos. Cierre la aplicación y mueva "
               "velmor.db fuera de la carpeta de datos: al abrirla de nuevo se creará una vacía y los archivos se "
               "volverán a indexar.";
    f.path = db_file;
  } else if (contains_any(text, {"readonly", "read-only", "permission denied", "unable to open database file",
                                 "failed to create data dir"})) {
    f.kind = StartupFailureKind::ReadOnly;
    f.reason = "No se puede escribir en la carpeta de datos de la aplicación. Compruebe que la carpeta existe y que "
               "puede escribir en ella, y vuelva a abrir la aplicación.";
  } else if (const std::string cause = schema_cause(error, text); !cause.empty()) {
    f.kind = StartupFailureKind::WrongSchema;
    f.reason = "La base de datos (velmor.db) no tiene la estructura que espera esta versión de la aplicación (" +
               cause +
               "). Puede haberla creado otra versión o modificado otro programa. Para empezar con una base de "
               "datos nueva, cierre la aplicación y mueva velmor.db fuera de la carpeta de datos (" +
               data_dir.string() +
               "): al abrirla de nuevo se creará una vacía y los archivos se volverán a indexar. Después, "
               "«Restablecer aplicación» en Ajustes borra también la configuración y el resto de los datos.";
    f.path = db_file;
  } else {
    f.kind = StartupFailureKind::Other;
    f.reason = other_failure_reason(error, text, data_dir);
    if (contains_any(text, {"database"})) f.path = db_file;
  }
  return f;
}

std::string startup_failure_message(const StartupFailure& failure) {
  std::string text = failure.reason;
  if (!failure.path.empty()) text += "\n\nRuta: " + failure.path.string();
  text += "\n\nNo se ha modificado ni borrado ningún archivo.";
  return text;
}

void set_startup_dialog_available(bool available) { dialog_available.store(available); }

void show_startup_failure_dialog(const StartupFailure& failure) {
  if (!dialog_available.load()) return;
  const std::string text = startup_failure_message(failure);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "Velmor no puede iniciarse");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Velmor");
  const char* autoclose = automation_run() ? core::own_setting(kTestDialogAutocloseVariable) : nullptr;
  if (autoclose != nullptr && autoclose[0] != '\0') {
    logger::warn("shell", fmt::format("{} is set: the start-up failure window closes by itself",
                                      kTestDialogAutocloseVariable));
    struct Shown {
      std::string text;
    };
    g_signal_connect_data(
        dialog, "map-event",
        G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
          std::cout << "Startup failure dialog shown: " << static_cast<Shown*>(data)->text << std::endl;
          gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_CLOSE);
          return FALSE;
        }),
        new Shown{text}, [](gpointer data, GClosure*) { delete static_cast<Shown*>(data); }, GConnectFlags(0));
  }
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

void show_startup_failure_over_window(const StartupFailure& failure) {
  // The main window has nothing to show without its back end; under
  // automation its page shows the failure (its calls are answered with it).
  if (!automation_run()) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* at = windows; at != nullptr; at = at->next) gtk_widget_hide(GTK_WIDGET(at->data));
    g_list_free(windows);
  }
  show_startup_failure_dialog(failure);
}

}  // namespace velmor::shell
