/*
 * Pins down the JSON text of a token record and the keychain helpers that save, read and delete
 * it. The first tests convert between text and record directly; the later ones go through an
 * in-memory secret store, where the start of the message tells which step failed. A test that
 * needs a store builds its own, so no item carries over from another test.
 */
#include "auth/settings.h"
#include "auth/stored_tokens.h"
#include "secrets/memory_store.h"

#include <gtest/gtest.h>

namespace velmor::auth {
namespace {

TEST(StoredTokensTest, JsonFormWritesEveryKeyInOrder) {
  StoredTokens full{"a", "r", 1700000000, "t"};
  EXPECT_EQ(stored_tokens_to_json(full),
            R"({"access_token":"a","refresh_token":"r","expires_at":1700000000,"tenant_id":"t"})");
  // Absent fields are written as null rather than left out, and null reads back as an absent
  // field, so the round trip gives an equal record.
  StoredTokens bare{"a", std::nullopt, std::nullopt, std::nullopt};
  const std::string text = stored_tokens_to_json(bare);
  EXPECT_EQ(text, R"({"access_token":"a","refresh_token":null,"expires_at":null,"tenant_id":null})");
  EXPECT_EQ(*stored_tokens_from_json(text), bare);
}

TEST(StoredTokensTest, ReadingRules) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Unknown keys are ignored, but access_token is required. expires_at must be a whole number that
  // fits a signed 64-bit integer: 9223372036854775807 is the largest and reads, while one more
  // fails instead of wrapping.
  const Case cases[] = {
      {R"({"access_token":"a","extra":{"x":1}})", true},
      {R"({"access_token":"a","expires_at":9223372036854775807})", true},
      {R"({"access_token":"a","expires_at":9223372036854775808})", false},
      {R"({"access_token":"a","expires_at":1.5})", false},
      {R"({"refresh_token":"r"})", false},
      {"", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(stored_tokens_from_json(c.text).ok(), c.ok);
  }
}

TEST(StoredTokensTest, StoreReplacesReadAndDelete) {
  secrets::MemorySecretStore store;
  EXPECT_FALSE(has_stored_tokens(store));
  auto missing = keychain_read_tokens(store, kServiceName);
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 can match only at the very start, so this checks the prefix and leaves
  // the store's own wording after it free.
  EXPECT_EQ(missing.error().message().rfind("Failed to retrieve token from keychain: ", 0), 0u);

  ASSERT_TRUE(keychain_store_tokens(store, kServiceName, {"one", "r", 10, "t"}).ok());
  // Same service and account as the write before, so the record is replaced: one item remains and
  // it reads back as "two".
  ASSERT_TRUE(keychain_store_tokens(store, kServiceName, {"two", std::nullopt, 20, "t"}).ok());
  EXPECT_EQ(store.items().size(), 1u);
  EXPECT_EQ(store.items().begin()->first, std::make_pair(std::string(kServiceName), std::string("oauth-tokens")));
  EXPECT_EQ(keychain_read_tokens(store, kServiceName)->access_token, "two");
  EXPECT_TRUE(has_stored_tokens(store));

  ASSERT_TRUE(keychain_delete_tokens(store, kServiceName).ok());
  auto again = keychain_delete_tokens(store, kServiceName);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message().rfind("Failed to delete token from keychain: ", 0), 0u);
}

TEST(StoredTokensTest, UnreadableItemsCountAsNoTokens) {
  struct Case {
    std::string value;
    const char* prefix;
  };
  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it, so the first value fails
  // before any JSON is parsed.
  const Case cases[] = {
      {std::string("\xC3\x28", 2), "Invalid UTF-8 in keychain token: "},
      {"{}", "Failed to deserialize tokens from JSON: missing field `access_token`"},
      {"", "Failed to deserialize tokens from JSON: "},
  };
  for (const auto& c : cases) {
    secrets::MemorySecretStore store;
    // Written straight to the store, because keychain_store_tokens could only produce well-formed
    // records.
    ASSERT_TRUE(store.set(kServiceName, kTokenAccount, c.value).ok());
    auto read = keychain_read_tokens(store, kServiceName);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message().rfind(c.prefix, 0), 0u) << read.error().message();
    // An item is present here, yet the answer is no: has_stored_tokens asks for a readable record,
    // not just for an item.
    EXPECT_FALSE(has_stored_tokens(store));
  }
}

TEST(StoredTokensTest, RefusingStoreFailsWithItsText) {
  secrets::MemorySecretStore store;
  store.fail_with(core::Error("keyring locked"));
  auto st = keychain_store_tokens(store, kServiceName, {"a", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Failed to store token in keychain: keyring locked");
}

}  // namespace
}  // namespace velmor::auth
