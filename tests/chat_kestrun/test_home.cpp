// Every test of this binary runs with HOME and XDG_DATA_HOME in a temporary
// folder, so logs and traces never touch the real ones.
#include "utils/temp_home.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

class HomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { home_.emplace(); }
  void TearDown() override { home_.reset(); }

 private:
  std::optional<velmor::testing::TempHome> home_;
};

[[maybe_unused]] ::testing::Environment* const kHome = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

}  // namespace
