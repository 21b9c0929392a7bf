/*
 * Builds real virtual environments in a temporary folder and checks when setup_python_runtime does
 * the full work and when it takes a shortcut. The link between calls is the marker file, which
 * holds a hash of requirements.txt: a matching marker skips the module check, a changed one
 * repeats it, and a failure leaves the marker as it was. Tests steer this by rewriting the
 * requirements, the module list or the marker between calls.
 */
#include "python_runtime/setup.h"

#include "core/hash.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_home.h"

namespace velmor::python_runtime {
namespace {

namespace fs = std::filesystem;

class PythonSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("velmor_pysetup_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "scripts");
    options_.runtime_dir = root_ / "python-runtime";
    options_.scripts_dir = root_ / "scripts";
    // Both modules belong to Python's standard library, so the check does not depend on openpyxl
    // being installed, although the requirements name it.
    options_.modules = {{"json", "python3"}, {"sqlite3", "python3"}};
    requirements("openpyxl\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  void requirements(const std::string& text) { std::ofstream(root_ / "scripts" / "requirements.txt") << text; }
  // Gives an empty string when there is no marker file.
  std::string marker() {
    std::ifstream in(setup_marker_path(options_.runtime_dir));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path root_;
  PythonSetupOptions options_;
};

TEST_F(PythonSetupTest, BuildsAVenvOnTheSystemInterpreterAndTakesTheFastPathAfter) {
  auto runtime = setup_python_runtime(options_);
  ASSERT_TRUE(runtime.ok()) << runtime.error().message();
  EXPECT_EQ(runtime->python_path, options_.runtime_dir / "venv" / "bin" / "python");
  EXPECT_EQ(runtime->scripts_dir, options_.scripts_dir);
  EXPECT_TRUE(fs::exists(runtime->python_path));
  // The hash covers the exact bytes of the file, final newline included, and is written in
  // lower-case hex.
  EXPECT_EQ(marker(), fmt::format("deps:{:x}", core::siphash13_text("openpyxl\n")));
  // Made inside the data folder: no folder of the venv opens to others.
  for (fs::recursive_directory_iterator it(options_.runtime_dir), end; it != end; ++it) {
    // Status follows links, so a linked folder would be judged by the permissions of its target.
    if (it->is_symlink() || !it->is_directory()) continue;
    EXPECT_EQ(fs::status(it->path()).permissions() & fs::perms::all, fs::perms::owner_all) << it->path();
  }
  // The iterator visits only what lies below the folder, so the folder itself is checked
  // separately.
  EXPECT_EQ(fs::status(options_.runtime_dir).permissions() & fs::perms::all, fs::perms::owner_all);

  // Fast path: the modules are not imported again.
  options_.modules.push_back({"no_such_module_here", "python3-none"});
  EXPECT_TRUE(setup_python_runtime(options_).ok());

  // Changed requirements check the modules again and keep the old marker on failure.
  const std::string before = marker();
  requirements("openpyxl\npython-docx\n");
  auto changed = setup_python_runtime(options_);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message(),
            "Falló la configuración del entorno Python: the Python module 'no_such_module_here' is missing (Debian "
            "package python3-none)");
  // The old hash no longer matches the requirements, so the next call checks the modules again
  // instead of taking the fast path.
  EXPECT_EQ(marker(), before);

  // With the impossible module gone the same requirements pass, and only now does the marker take
  // their hash.
  options_.modules.pop_back();
  ASSERT_TRUE(setup_python_runtime(options_).ok());
  EXPECT_EQ(marker(), fmt::format("deps:{:x}", core::siphash13_text("openpyxl\npython-docx\n")));
}

TEST_F(PythonSetupTest, FailuresNameWhatIsMissing) {
  struct Case {
    std::string what;
    std::function<void(PythonSetupOptions&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"interpreter", [this](PythonSetupOptions& o) { o.system_python = root_ / "nowhere" / "python3"; },
       "Falló la configuración del entorno Python: Python interpreter not found at: " +
           (root_ / "nowhere" / "python3").string()},
      {"module", [](PythonSetupOptions& o) { o.modules = {{"no_such_module_here", "python3-none"}}; },
       "Falló la configuración del entorno Python: the Python module 'no_such_module_here' is missing (Debian "
       "package python3-none)"},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so one case's broken option cannot cause the next one's
    // failure.
    PythonSetupOptions o = options_;
    c.change(o);
    auto r = setup_python_runtime(o);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    // A marker left behind by a failed set-up could let a later call skip the check.
    EXPECT_FALSE(fs::exists(setup_marker_path(o.runtime_dir))) << c.what;
  }
}

// The marker alone is not enough for the fast path: here it exists while the venv was never built,
// so the interpreter has to be created.
TEST_F(PythonSetupTest, AMarkerWithoutItsInterpreterRunsTheFullSetUp) {
  fs::create_directories(options_.runtime_dir);
  std::ofstream(setup_marker_path(options_.runtime_dir)) << "deps:";
  auto runtime = setup_python_runtime(options_);
  ASSERT_TRUE(runtime.ok()) << runtime.error().message();
  EXPECT_TRUE(fs::exists(runtime->python_path));
  // The rewritten marker has at least one hex digit after the colon, so it cannot equal the
  // planted text.
  EXPECT_NE(marker(), "deps:");
}

}  // namespace
}  // namespace velmor::python_runtime
