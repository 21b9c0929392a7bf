#pragma once
// Temporary homes for tests. TempHome: HOME and XDG_DATA_HOME for one test,
// restored and removed afterwards. TempHomeEnvironment: HOME, the XDG folders
// and the runtime folder for a whole test program, so the logger, markers
// and the data directory never touch the real ones.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

namespace velmor::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v) ::setenv(name_, v->c_str(), 1);
    else ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = tmpl;
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(root_ / "xdg");
    home_env_.emplace("HOME", home().string());
    xdg_env_.emplace("XDG_DATA_HOME", (root_ / "xdg").string());
  }
  ~TempHome() {
    xdg_env_.reset();
    home_env_.reset();
    std::error_code ec;
    // Tests may leave read-only folders behind.
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                                             std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  // The data directory as XDG_DATA_HOME makes it.
  std::filesystem::path data_dir() const { return root_ / "xdg" / "Velmor"; }

 private:
  std::filesystem::path root_;
  std::optional<ScopedEnv> home_env_;
  std::optional<ScopedEnv> xdg_env_;
};

// Registered once per program, by temp_home_env.cpp (linked into every test
// program). Each set-up removes the folder it made, even when a second one
// has taken its place as root().
class TempHomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A death test's child runs this program again with its parent's
    // environment: it keeps the parent's home, which the parent removes (the
    // child ends without tearing down).
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) {
      if (const char* home = std::getenv("HOME")) root_ = home;
      return;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    own_ = tmpl;
    root_ = own_;
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / ".config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / ".cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / ".local/state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }
  void TearDown() override {
    if (own_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(own_, ignored);
    own_.clear();
  }
  static const std::filesystem::path& root() { return root_; }

 private:
  std::filesystem::path own_;
  static inline std::filesystem::path root_;
};

inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace velmor::testing
