// Opening the store: the vector module is checked and registered once per
// process, whatever the number of stores opened.

#include "store/sqlite/store.h"
#include "store_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmor::store {
namespace {

TEST(StoreOpenTest, TwoStoresRegisterTheVectorModuleOnce) {
  testing::TempDir dir;
  testing::LogCapture log;
  auto first = testing::open_store(dir.path() / "a" / "velmor.db");
  auto second = testing::open_store(dir.path() / "b" / "velmor.db");
  ASSERT_TRUE(first.ok() && second.ok());
  std::size_t registered = 0;
  for (const auto& e : testing::all_log_entries())
    if (e.value("message", "") == "sqlite-vec extension loaded globally") {
      ++registered;
      EXPECT_EQ(e["level"], "INFO");
      EXPECT_EQ(e["module"], "database");
    }
  EXPECT_EQ(registered, 1u);
  EXPECT_EQ(log.count("Database pool created with WAL mode and busy timeout configured"), 2u);
  EXPECT_EQ(*second->fetch_scalar<std::string>("SELECT vec_version()"), sqlite_vec_version());
}

TEST(StoreOpenTest, AFileThatCannotBeOpenedFailsTheOpening) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "velmor.db");  // a folder where the file should be
  auto store = testing::open_store(dir.path() / "velmor.db");
  ASSERT_FALSE(store.ok());
  EXPECT_NE(store.error().full_message().find("velmor.db"), std::string::npos) << store.error().full_message();
}

TEST(StoreOpenTest, TheDatabaseLivesInTheDataDirectory) {
  auto path = database_file_path();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "Velmor" / "velmor.db");
}

}  // namespace
}  // namespace velmor::store
