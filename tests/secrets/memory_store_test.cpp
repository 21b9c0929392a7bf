/*
 * Checks the in-memory secret store against the shared store contract, then in its two simulated
 * faults. While failing, every operation answers the injected error; while locked, account names
 * can still be listed but values can be neither read nor changed. Both tests store a value first,
 * switch the fault on and off again, and read the value back to prove that refused calls left it
 * untouched.
 */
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
  // Still "v": the refused set and remove had no effect.
  EXPECT_EQ(store.get("s", "a").value_or(""), "v");
}

TEST(MemorySecretStore, ALockedStoreListsItsItemsButKeepsThemClosed) {
  MemorySecretStore store;
  ASSERT_TRUE(store.set("s", "a", "v").ok());
  store.set_locked(true);
  EXPECT_EQ(store.accounts("s").value_or({}), std::vector<std::string>{"a"});
  // get answers a Result and not a Status, so it is converted here; a read that wrongly succeeded
  // becomes an ok Status and fails the loop's first assertion.
  for (const core::Status& refused : {store.get("s", "a").ok() ? core::Status() : store.get("s", "a").error(),
                                      store.set("s", "a", "w"), store.set("s", "b", "w"), store.remove("s", "a")}) {
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(refused.error().is(core::ErrorKind::NotFound)) << refused.error().full_message();
  }
  // Even when locked, an item that does not exist is reported as NotFound, so callers can tell the
  // two cases apart.
  EXPECT_TRUE(store.get("s", "missing").error().is(core::ErrorKind::NotFound));
  store.set_locked(false);
  // One item proves that the refused set of "b" added nothing.
  EXPECT_EQ(store.items().size(), 1u);
  EXPECT_EQ(store.get("s", "a").value_or(""), "v");
}

}  // namespace
}  // namespace velmor::secrets
