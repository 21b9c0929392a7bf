#pragma once
// Behaviour every SecretStore must show, run against each implementation.

#include "secrets/secret_store.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor::testing {

inline void expect_store_contract(secrets::SecretStore& store, const std::string& service) {
  using core::ErrorKind;

  auto missing = store.get(service, "alpha");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound)) << missing.error().full_message();

  ASSERT_TRUE(store.set(service, "alpha", "first").ok());
  auto first = store.get(service, "alpha");
  ASSERT_TRUE(first.ok()) << first.error().full_message();
  EXPECT_EQ(*first, "first");

  // A second store replaces the value of the one item.
  ASSERT_TRUE(store.set(service, "alpha", "second").ok());
  EXPECT_EQ(store.get(service, "alpha").value_or(""), "second");

  // Values are bytes: embedded zero bytes and non-UTF-8 survive.
  const std::string bytes("a\0b\xff", 4);
  ASSERT_TRUE(store.set(service, "beta", bytes).ok());
  EXPECT_EQ(store.get(service, "beta").value_or(""), bytes);

  // Same account under another service is another item.
  ASSERT_TRUE(store.set(service + "-other", "alpha", "elsewhere").ok());
  EXPECT_EQ(store.get(service, "alpha").value_or(""), "second");

  auto accounts = store.accounts(service);
  ASSERT_TRUE(accounts.ok()) << accounts.error().full_message();
  EXPECT_EQ(*accounts, (std::vector<std::string>{"alpha", "beta"}));

  ASSERT_TRUE(store.remove(service, "alpha").ok());
  auto gone = store.get(service, "alpha");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().is(ErrorKind::NotFound));
  auto again = store.remove(service, "alpha");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(ErrorKind::NotFound));
  EXPECT_EQ(store.get(service + "-other", "alpha").value_or(""), "elsewhere");

  EXPECT_TRUE(store.remove(service, "beta").ok());
  EXPECT_TRUE(store.remove(service + "-other", "alpha").ok());
  EXPECT_TRUE(store.accounts(service).value_or({"left"}).empty());
}

}  // namespace velmor::testing
