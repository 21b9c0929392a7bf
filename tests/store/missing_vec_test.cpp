// A missing vector module is a start-up error that names where it was looked
// for. Its own executable: registration happens once per process.

#include "store/sqlite/store.h"
#include "store_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmor::store {
namespace {

TEST(MissingVectorModuleTest, OpeningFailsAndNamesThePath) {
  testing::TempDir dir;
  const std::string missing = (dir.path() / "no" / "vec0.so").string();
  setenv("VELMOR_SQLITE_VEC_PATH", missing.c_str(), 1);
  auto store = testing::open_store(dir.path() / "velmor.db");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message(), "sqlite-vec extension not found at " + missing);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "velmor.db"));
  unsetenv("VELMOR_SQLITE_VEC_PATH");
}

}  // namespace
}  // namespace velmor::store
