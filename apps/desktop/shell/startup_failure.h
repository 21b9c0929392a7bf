#pragma once
// A start-up that cannot go on tells the user why in a small window before
// the process ends, not only on standard error.

#include "core/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace velmor::shell {

enum class StartupFailureKind { ReadOnly, NotADatabase, Locked, DiskFull, WrongSchema, Other };

struct StartupFailure {
  StartupFailureKind kind = StartupFailureKind::Other;
  std::string reason;           // Spanish, for the user
  std::filesystem::path path;   // the folder or file concerned
};

// The step of the start that failed.
enum class StartStep { FindDataDir, MakeDataDir, OpenDatabase, UpdateSchema, Other };

// Classifies the start's error by its kind and the step that failed: a
// database fault names `db_file`, anything else `data_dir`. The error's
// outermost message is the step's own words; what is under it is the cause
// the window shows.
StartupFailure describe_startup_failure(const core::Error& error, StartStep step,
                                        const std::filesystem::path& data_dir, const std::filesystem::path& db_file);

// The dialog's text: the reason, the path, and that nothing was changed.
std::string startup_failure_message(const StartupFailure& failure);

// Set by the shell once GTK has a display; until then no dialog is shown.
void set_startup_dialog_available(bool available);

inline constexpr const char* kTestDialogAutocloseVariable = "VELMOR_TEST_DIALOG_AUTOCLOSE";

// Shows the failure in a modal message dialog and returns when it is closed.
// Does nothing without a display. In an automation run with
// VELMOR_TEST_DIALOG_AUTOCLOSE set, the dialog prints its text to standard
// output once it is on screen and closes.
void show_startup_failure_dialog(const StartupFailure& failure);

// On the main thread, over the window already shown: hides the window
// (except under automation, where the page shows the failure) and shows
// the failure's dialog.
void show_startup_failure_over_window(const StartupFailure& failure);

}  // namespace velmor::shell
