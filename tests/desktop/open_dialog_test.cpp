// The shell's open dialog message and its test seam.

#include "shell/open_dialog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
namespace shell = velmor::shell;

namespace {

// A message is taken when its name fits and it has two usable ids, which tell the success answer
// from the failure answer. The payload may be missing, and then folder and multiple are both
// false. 4294967296 is 2^32, one more than an unsigned 32-bit id can hold, and the last row lacks
// its closing brace.
TEST(OpenDialog, OnlyWholeDialogMessagesAreTakenFromTheCommands) {
  struct Case {
    const char* text;
    bool taken;
    bool folder;
    bool multiple;
  };
  const Case cases[] = {
      {R"({"name":"shell_open_dialog","payload":{"folder":true},"success":1,"failure":2})", true, true, false},
      {R"({"name":"shell_open_dialog","payload":{"multiple":true},"success":3,"failure":4})", true, false, true},
      {R"({"name":"shell_open_dialog","success":5,"failure":6})", true, false, false},
      // No ids, a bad id, another name, a command that merely mentions it: the commands answer.
      {R"({"name":"shell_open_dialog","payload":{}})", false, false, false},
      {R"({"name":"shell_open_dialog","success":-1,"failure":2})", false, false, false},
      {R"({"name":"shell_open_dialog","success":4294967296,"failure":2})", false, false, false},
      {R"({"name":"get_config","payload":{"x":"shell_open_dialog"},"success":1,"failure":2})", false, false, false},
      {R"({"name":"shell_open_dialog")", false, false, false},
  };
  for (const Case& c : cases) {
    const auto request = shell::read_dialog_request(c.text);
    EXPECT_EQ(request.has_value(), c.taken) << c.text;
    // For a message that is not taken, the folder and multiple values of the row are fillers and
    // are not compared.
    if (request) {
      EXPECT_EQ(request->folder, c.folder) << c.text;
      EXPECT_EQ(request->multiple, c.multiple) << c.text;
      EXPECT_NE(request->success, request->failure);
    }
  }
}

TEST(OpenDialog, TheTestAnswerIsThePathOrTheLinesOfADialogFile) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // files.
  const fs::path dir = fs::temp_directory_path() / ("velmor-dialog-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path answers = dir / "answers.dialog";
  EXPECT_EQ(shell::test_dialog_answer("/home/u/Documentos"), std::vector<fs::path>{"/home/u/Documentos"});
  EXPECT_TRUE(shell::test_dialog_answer("").empty());
  // A ".dialog" name that is no file is a plain path.
  EXPECT_EQ(shell::test_dialog_answer(answers.string()), std::vector<fs::path>{answers});
  // The unnamed stream is closed at the end of this statement, so the text is on disk before the
  // next line reads it. The blank line between the two paths yields no entry.
  std::ofstream(answers) << "/a/uno.txt\n\n/a/dos.txt\n";
  EXPECT_EQ(shell::test_dialog_answer(answers.string()), (std::vector<fs::path>{"/a/uno.txt", "/a/dos.txt"}));
  std::ofstream(answers, std::ios::trunc) << "";
  EXPECT_TRUE(shell::test_dialog_answer(answers.string()).empty()) << "an empty file closes the dialog";
  fs::remove_all(dir);
}

}  // namespace
