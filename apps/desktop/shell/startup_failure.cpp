/*
 * Turns a failed start into Spanish advice for the user and shows it in a GTK dialog.
 * describe_startup_failure() picks a kind, a reason and a path from the error and the step,
 * startup_failure_message() joins them into one text, and the two show functions put that text on
 * screen. The dialog appears only after set_startup_dialog_available(true); before that, showing
 * it returns at once. The functions that build the text touch no GTK, so they work without a
 * display.
 */
#include "shell/startup_failure.h"
#include "core/process.h"

#include "logger/logger.h"
#include "shell/automation_run.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <atomic>
#include <iostream>

namespace velmor::shell {
namespace {

// Starts false, so a failure before the shell reports a display makes no GTK call in
// show_startup_failure_dialog().
std::atomic<bool> dialog_available{false};

// The cause under the step's own words (SQLite's or the system's, which may
// hold ": " themselves).
std::string cause_text(const core::Error& error, StartStep step) {
  const auto& chain = error.chain();
  // Entry 0 of the chain is the step's own message, which the reason already says in Spanish. With
  // step Other, or with nothing beneath entry 0, the full message is kept so that the detail is
  // not lost.
  if (step == StartStep::Other || chain.size() < 2) return error.full_message();
  std::string out;
  // Starts at 1 to drop the step's message: a chain of "open", "disk I/O error", "read" gives
  // "disk I/O error: read".
  for (std::size_t i = 1; i < chain.size(); ++i) out += (i > 1 ? ": " : "") + chain[i];
  return out;
}

// What failed, in the user's words, and what they can do about it.
std::string other_failure_reason(const std::string& detail, StartStep step, const std::filesystem::path& data_dir) {
  // The folder can be unknown when the start fails early; generic words then fill its place in the
  // sentence.
  const std::string folder = data_dir.empty() ? std::string("la carpeta de datos") : data_dir.string();
  // Without a data folder there is no database to move away, so the advice is about the personal
  // folder instead.
  if (step == StartStep::FindDataDir)
    return "La aplicación no ha podido iniciarse: no ha encontrado la carpeta de datos (" + detail +
           "). Compruebe que su carpeta personal existe y que puede escribir en ella, y vuelva a abrir la aplicación.";
  // MakeDataDir does not reach this point, since describe_startup_failure() reports it as DiskFull
  // or ReadOnly; what is left besides the database steps is StartStep::Other.
  std::string what = step == StartStep::OpenDatabase || step == StartStep::UpdateSchema
                         ? "no ha podido preparar la base de datos (velmor.db) para esta versión"
                         : "se ha producido un error al preparar sus datos";
  return "La aplicación no ha podido iniciarse: " + what + " (" + detail +
         "). Puede volver a abrirla; si el problema continúa, cierre la aplicación y mueva velmor.db fuera de la "
         "carpeta de datos (" + folder +
         "): al abrirla de nuevo se creará una vacía y los archivos se volverán a indexar. Después, «Restablecer "
         "aplicación» en Ajustes borra también la configuración y el resto de los datos.";
}

}  // namespace

StartupFailure describe_startup_failure(const core::Error& error, StartStep step,
                                        const std::filesystem::path& data_dir, const std::filesystem::path& db_file) {
  using core::ErrorKind;
  // Busy, Parse and Schema count as database faults only in these two steps. A Parse error from
  // StartStep::Other, for example, ends as kind Other and does not blame velmor.db.
  const bool database = step == StartStep::OpenDatabase || step == StartStep::UpdateSchema;
  StartupFailure f;
  // The folder is the default; the branches about the database file replace it with db_file.
  // DiskFull and ReadOnly keep the folder even when a database step failed, because their advice
  // concerns the folder or its disk.
  f.path = data_dir;
  // The order matters: a full disk also fails the database's open.
  if (error.is(ErrorKind::NoSpace)) {
    f.kind = StartupFailureKind::DiskFull;
    f.reason = "No queda espacio libre en el disco para los datos de la aplicación: el disco está lleno. Libere "
               "espacio y vuelva a abrir la aplicación.";
  } else if (database && error.is(ErrorKind::Busy)) {
    f.kind = StartupFailureKind::Locked;
    f.reason = "La base de datos está bloqueada por otro proceso. Cierre el otro programa que la usa e inténtelo de nuevo.";
    f.path = db_file;
  } else if (database && error.is(ErrorKind::Parse)) {
    f.kind = StartupFailureKind::NotADatabase;
    f.reason = "El archivo de la base de datos está dañado o no es una base de datos. Cierre la aplicación y mueva "
               "velmor.db fuera de la carpeta de datos: al abrirla de nuevo se creará una vacía y los archivos se "
               "volverán a indexar.";
    f.path = db_file;
  } else if (step == StartStep::MakeDataDir || error.is(ErrorKind::ReadOnly)) {
    // Any failure to make the folder other than a full disk lands here, whatever its error kind,
    // as does a ReadOnly error from any step.
    f.kind = StartupFailureKind::ReadOnly;
    f.reason = "No se puede escribir en la carpeta de datos de la aplicación. Compruebe que la carpeta existe y que "
               "puede escribir en ella, y vuelva a abrir la aplicación.";
  } else if (database && error.is(ErrorKind::Schema)) {
    f.kind = StartupFailureKind::WrongSchema;
    f.reason = "La base de datos (velmor.db) no tiene la estructura que espera esta versión de la aplicación (" +
               error.root_message() +
               "). Puede haberla creado otra versión o modificado otro programa. Para empezar con una base de "
               "datos nueva, cierre la aplicación y mueva velmor.db fuera de la carpeta de datos (" +
               data_dir.string() +
               "): al abrirla de nuevo se creará una vacía y los archivos se volverán a indexar. Después, "
               "«Restablecer aplicación» en Ajustes borra también la configuración y el resto de los datos.";
    f.path = db_file;
  } else {
    f.kind = StartupFailureKind::Other;
    f.reason = other_failure_reason(cause_text(error, step), step, data_dir);
    // The fallback covers both sorts of step, so the file is named only when a database step
    // failed.
    if (database) f.path = db_file;
  }
  return f;
}

std::string startup_failure_message(const StartupFailure& failure) {
  std::string text = failure.reason;
  // An unknown data folder leaves the path empty, and the "Ruta" line is then dropped rather than
  // shown blank.
  if (!failure.path.empty()) text += "\n\nRuta: " + failure.path.string();
  // Added for every kind with no check here, so a step that changes files before it fails would
  // make this sentence untrue.
  text += "\n\nNo se ha modificado ni borrado ningún archivo.";
  return text;
}

void set_startup_dialog_available(bool available) { dialog_available.store(available); }

void show_startup_failure_dialog(const StartupFailure& failure) {
  if (!dialog_available.load()) return;
  const std::string text = startup_failure_message(failure);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "Velmor no puede iniciarse");
  // The text goes in as an argument, not as the format: it holds paths and system messages, and a
  // folder named "50%s" would otherwise be read as a conversion.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Velmor");
  // Both conditions are needed: outside an automation run the variable is not even read, so the
  // window waits for the user.
  const char* autoclose = automation_run() ? core::own_setting(kTestDialogAutocloseVariable) : nullptr;
  if (autoclose != nullptr && autoclose[0] != '\0') {
    logger::warn("shell", fmt::format("{} is set: the start-up failure window closes by itself",
                                      kTestDialogAutocloseVariable));
    struct Shown {
      std::string text;
    };
    // The handler waits for the window to be mapped, so the printed line proves it reached the
    // screen. The event arrives inside gtk_dialog_run()'s loop, which the response then ends. The
    // copied text belongs to the signal connection and is deleted with it when the dialog is
    // destroyed.
    g_signal_connect_data(
        dialog, "map-event",
        G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
          std::cout << "Startup failure dialog shown: " << static_cast<Shown*>(data)->text << std::endl;
          gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_CLOSE);
          return FALSE;
        }),
        new Shown{text}, [](gpointer data, GClosure*) { delete static_cast<Shown*>(data); }, GConnectFlags(0));
  }
  // Blocks in a nested main loop until a response; it does not destroy the dialog, so that is done
  // next.
  gtk_dialog_run(GTK_DIALOG(dialog));
  // The pending events are then handled here, because the caller may never run a main loop again
  // and the closed window could stay on screen.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

void show_startup_failure_over_window(const StartupFailure& failure) {
  // The main window has nothing to show without its back end; under
  // automation its page shows the failure (its calls are answered with it).
  if (!automation_run()) {
    // Taken before the failure dialog exists, so the dialog is not hidden along with the rest. The
    // windows are hidden, not destroyed, and g_list_free() releases the list alone.
    GList* windows = gtk_window_list_toplevels();
    for (GList* at = windows; at != nullptr; at = at->next) gtk_widget_hide(GTK_WIDGET(at->data));
    g_list_free(windows);
  }
  show_startup_failure_dialog(failure);
}

}  // namespace velmor::shell
