/*
 * Checks how the Python runtime gets set up, how callers wait for it, and which scripts may run in
 * it. A PythonRuntimeSlot starts empty and is filled by init_python_runtime, which reports a
 * failure as an event, or by retry_python_init, which returns it. Between begin_setup() and
 * end_setup() a caller of get_when_set_up() waits. The script tests compare files with recorded
 * digests, so a changed, unknown or absent script is refused. The unmodified options are expected
 * to give a working runtime on the machine that runs the tests.
 */
#include "python_runtime/app_runtime.h"

#include <gtest/gtest.h>

#include "support/event_recorder.h"
#include "support/temp_home.h"

#include <filesystem>
#include <future>
#include <fstream>

namespace velmor::python_runtime {
namespace {

namespace fs = std::filesystem;

TEST(AppPythonRuntime, StartUpFailureEmitsTheEventAndARetryFillsTheSlot) {
  velmor::testing::TempHome home;
  PythonSetupOptions options = app_python_setup_options(home.data_dir(), source_scripts_dir());
  EXPECT_EQ(options.runtime_dir, home.data_dir() / "python-runtime");

  PythonSetupOptions broken = options;
  // Only this copy gets a Python that does not exist. The runtime folder is the same for both, so
  // the later good retry also has to cope with whatever the failed attempts left there.
  broken.system_python = home.root() / "no-python";
  PythonRuntimeSlot slot;
  velmor::testing::EventRecorder events;
  init_python_runtime(slot, broken, events);
  EXPECT_EQ(slot.get(), nullptr);
  const auto failed = events.payloads("python-init-failed");
  // Exactly one event per failed start, and the check guards the access to failed[0].
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0]["error"].get<std::string>().find("Falló la configuración del entorno Python"), std::string::npos);

  // A failed retry keeps the slot as it was; a good one fills it.
  EXPECT_FALSE(retry_python_init(slot, broken).ok());
  EXPECT_EQ(slot.get(), nullptr);
  ASSERT_TRUE(retry_python_init(slot, options).ok());
  ASSERT_NE(slot.get(), nullptr);
  EXPECT_EQ(slot.get()->python_path, home.data_dir() / "python-runtime" / "venv" / "bin" / "python");
  EXPECT_EQ(slot.get()->scripts_dir, source_scripts_dir());
}

// The set-up runs behind the window: a tool called meanwhile waits for it and
// gets the runtime it made; a cancelled call stops waiting.
TEST(AppPythonRuntime, ToolsWaitForTheSetUpBehindTheWindow) {
  velmor::testing::TempHome home;
  PythonRuntimeSlot slot;
  EXPECT_EQ(slot.get_when_set_up(core::CancellationToken::none()), nullptr);  // nothing running: at once

  // Called before the waiter starts, so that it finds a set-up running; otherwise it could return
  // null at once, as the call above does.
  slot.begin_setup();
  core::CancellationToken cancelled;
  // Cancelled before the call. Nothing has ended the set-up yet, so an ignored token would leave
  // this thread waiting for good.
  cancelled.cancel();
  EXPECT_EQ(slot.get_when_set_up(cancelled), nullptr);

  auto waiter = std::async(std::launch::async, [&] { return slot.get_when_set_up(core::CancellationToken::none()); });
  velmor::testing::EventRecorder events;
  init_python_runtime(slot, app_python_setup_options(home.data_dir(), source_scripts_dir()), events);
  // Must follow the set-up: ending it first could release the waiter while the slot is still
  // empty.
  slot.end_setup();
  const auto runtime = waiter.get();
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime, slot.get());
  EXPECT_TRUE(events.payloads("python-init-failed").empty());
}

// An installed copy carries the scripts in its resource folder, where the
// source tree has them; copied there, they are the ones this build accepts.
TEST(ShippedScripts, AResourceFolderHoldsItsOwnScripts) {
  // The scripts lie in resources/python-runtime/scripts, so two steps up lead to the resource
  // folder.
  const fs::path source_resources = source_scripts_dir().parent_path().parent_path();
  EXPECT_EQ(source_resources.filename(), "resources");
  EXPECT_EQ(shipped_scripts_dir(source_resources), source_scripts_dir());

  velmor::testing::TempHome home;
  const fs::path installed = home.root() / "opt" / "Velmor" / "resources";
  EXPECT_EQ(shipped_scripts_dir(installed), installed / "python-runtime" / "scripts");
  fs::create_directories(shipped_scripts_dir(installed));
  // The target folder already exists, so the contents of the source folder are copied into it, not
  // the folder itself.
  fs::copy(source_scripts_dir(), shipped_scripts_dir(installed), fs::copy_options::recursive);
  const PythonSetupOptions options = app_python_setup_options(home.data_dir(), shipped_scripts_dir(installed));
  // Goes through the recorded list, so a script added there is covered without changing this test.
  for (const auto& recorded : shipped_script_digests())
    EXPECT_TRUE(verify_shipped_script(options.scripts_dir, recorded.first).ok()) << recorded.first;
  EXPECT_FALSE(verify_shipped_script(shipped_scripts_dir(home.root() / "elsewhere"), "docx_handler.py").ok());
}

TEST(ShippedScripts, OnlyTheRecordedScriptsRunUnchanged) {
  // Named one by one, not taken from the recorded list: a script that drops out of that list fails
  // here.
  for (const char* script : {"excel_handler.py", "docx_handler.py", "pptx_handler.py", "pdf_handler.py"})
    EXPECT_TRUE(verify_shipped_script(source_scripts_dir(), script).ok()) << script;

  velmor::testing::TempHome home;
  const fs::path copy = home.root() / "scripts";
  fs::create_directories(copy);
  fs::copy_file(source_scripts_dir() / "docx_handler.py", copy / "docx_handler.py");
  EXPECT_TRUE(verify_shipped_script(copy, "docx_handler.py").ok());
  // Appending keeps the original bytes, so the name and the beginning still match and only the
  // digest gives the change away. The stream is a temporary, closed at the end of the statement,
  // so the check reads the finished file.
  std::ofstream(copy / "docx_handler.py", std::ios::app) << "\nimport os; os.system('true')\n";
  EXPECT_FALSE(verify_shipped_script(copy, "docx_handler.py").ok());
  std::ofstream(copy / "extra.py") << "print(1)\n";
  // The file is there and readable, but no digest is recorded for its name, and that alone is
  // enough to refuse it.
  EXPECT_FALSE(verify_shipped_script(copy, "extra.py").ok());
  EXPECT_FALSE(verify_shipped_script(copy, "pdf_handler.py").ok());  // missing
}

}  // namespace
}  // namespace velmor::python_runtime
