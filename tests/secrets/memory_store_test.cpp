#include "secrets/memory_store.h"
#include "secrets/store_contract.h"

#include <gtest/gtest.h>

namespace velmor::secrets {
namespace {

TEST(MemorySecretStore, FollowsTheStoreContract) {
  MemorySecretStore store;
  testing::expect_store_contract(store, "Velmor-Test");
}

TEST(MemorySecretStore, RefusesEveryCallWhileFailing) {
  MemorySecretStore store;
  ASSERT_TRUE(store.set("s", "a", "v").ok());
  store.fail_with(core::Error("keyring locked", core::ErrorKind::Io));
  EXPECT_EQ(store.get("s", "a").error().message(), "keyring locked");
  EXPECT_FALSE(store.set("s", "a", "w").ok());
  EXPECT_FALSE(store.remove("s", "a").ok());
  EXPECT_FALSE(store.accounts("s").ok());
  store.fail_with(std::nullopt);
  EXPECT_EQ(store.get("s", "a").value_or(""), "v");
}

}  // namespace
}  // namespace velmor::secrets
