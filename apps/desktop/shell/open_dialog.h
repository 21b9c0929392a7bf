#pragma once
// The shell's own open dialog, asked for by the page with a message of the
// bridge that the shell answers itself (it is no command of the table):
// {"name": "shell_open_dialog", "payload": {"folder": bool, "multiple": bool,
// "title": text}, "success": id, "failure": id}. The answer is the list of
// chosen paths, or null when the dialog was closed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::shell {

inline constexpr std::string_view kOpenDialogMessage = "shell_open_dialog";
// The other messages the shell answers itself: the save dialog
// ({"defaultName", "title"}; answers the chosen path or null), writing a text
// file ({"path", "contents"}; only to the path a save dialog just answered)
// and the restart (never answered when it happens).
inline constexpr std::string_view kSaveDialogMessage = "shell_save_dialog";
inline constexpr std::string_view kWriteTextFileMessage = "shell_write_text_file";
inline constexpr std::string_view kRestartMessage = "shell_restart";

// Under WebDriver the native dialog cannot be driven: with this variable set
// (automation runs only), a dialog answers without being shown.
inline constexpr const char* kTestDialogAnswerVariable = "VELMOR_TEST_DIALOG_ANSWER";

enum class ShellRequestKind { OpenDialog, SaveDialog, WriteTextFile, Restart };

struct DialogRequest {
  ShellRequestKind kind = ShellRequestKind::OpenDialog;
  bool folder = false;
  bool multiple = false;
  std::string title;
  std::string default_name;  // the save dialog's proposed name
  std::string path;          // the text file's path
  std::string contents;      // the text file's contents
  std::uint32_t success = 0;
  std::uint32_t failure = 0;
};

// The request when `text` is a dialog message with both ids; nullopt for
// anything else (which goes on to the commands).
std::optional<DialogRequest> read_dialog_request(std::string_view text);

// As read_dialog_request, for any of the shell's own messages.
std::optional<DialogRequest> read_shell_request(std::string_view text);

// What a dialog answers under the test variable `value`: the path itself, or,
// when it names a file ending in ".dialog", that file's lines as they are at
// the time of the dialog (so one run can answer several dialogs). Empty means
// the dialog was closed.
std::vector<std::filesystem::path> test_dialog_answer(std::string_view value);

}  // namespace velmor::shell
