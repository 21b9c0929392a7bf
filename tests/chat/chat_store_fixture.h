#pragma once
// A store with the real schema on a temporary file and a fake clock, plus
// small writers for threads and messages.

#include "store/sqlite/store.h"
#include "store/store_test_support.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace velmor::testing {

class ChatStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Exported dates are local time; pin the zone so they are predictable.
    setenv("TZ", "UTC", 1);
    tzset();
    auto s = open_store(dir_.path() / "velmor.db", clock_);
    ASSERT_TRUE(s.ok()) << s.error().full_message();
    store_.emplace(std::move(s).value());
    create_full_schema(*store_);
  }

  const store::Store& db() const { return *store_; }

  std::int64_t add_thread(const std::string& title, std::int64_t updated_at = 100, std::int64_t created_at = 100) {
    auto r = store_->execute("INSERT INTO chat_threads (title, created_at, updated_at) VALUES (?, ?, ?)",
                             {title, created_at, updated_at});
    EXPECT_TRUE(r.ok()) << r.error().full_message();
    return r.ok() ? r->last_insert_rowid : 0;
  }

  std::int64_t add_message(std::int64_t thread_id, const std::string& role, const std::string& content,
                           std::int64_t created_at = 100) {
    auto r = store_->execute("INSERT INTO chat_messages (thread_id, role, content, created_at) VALUES (?, ?, ?, ?)",
                             {thread_id, role, content, created_at});
    EXPECT_TRUE(r.ok()) << r.error().full_message();
    return r.ok() ? r->last_insert_rowid : 0;
  }

  std::int64_t count(const std::string& sql, const store::Params& params = {}) {
    auto n = store_->fetch_scalar<std::int64_t>(sql, params);
    EXPECT_TRUE(n.ok()) << n.error().full_message();
    return n.ok() ? *n : -1;
  }

  // Makes every later statement on the table fail, to see failures reported.
  void break_table(const std::string& table) {
    ASSERT_TRUE(store_->execute("DROP TABLE " + table).ok());
  }

  FakeClock clock_;  // wall time starts at 2024-01-01T00:00:00Z
  TempDir dir_;
  std::optional<store::Store> store_;
};

// The fake clock's wall start in Unix seconds.
inline constexpr std::int64_t kFakeNow = 1704067200;

}  // namespace velmor::testing
