/*
 * Runs a scheduler over a real SQLite store in a temporary directory, with a fake clock and a
 * jitter of 17 seconds. SetUp builds the first scheduler; calling make_scheduler again builds
 * another over the same store, which is how tests act out a restart. save_document and
 * saved_document reach the stored row directly, without the scheduler.
 */
#pragma once
// A scheduler over a fresh database on a fake clock, with a fixed jitter and
// its event channel read by the test.

#include "core/time.h"
#include "scheduler/integration_scheduler.h"
#include "store/sqlite/store.h"
#include "store/store_test_support.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace velmor::testing {

// 2025-03-10T08:00:00Z.
inline constexpr std::int64_t kSchedulerWallStart = 1741593600;

class SchedulerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    store_ = std::make_shared<store::Store>(std::move(opened).value());
    create_full_schema(*store_);
    scheduler_ = make_scheduler();
  }

  // Replaces events_, so drain_events() reads only the newest scheduler's channel; events not yet
  // drained from the one before are dropped from view.
  std::shared_ptr<scheduler::IntegrationScheduler> make_scheduler() {
    events_ = std::make_shared<scheduler::EventChannel>(scheduler::kEventChannelCapacity);
    scheduler::SchedulerOptions options;
    options.clock = &clock_;
    // Reads jitter_ through this at each call, so the scheduler must not outlive the fixture.
    options.jitter = [this] { return jitter_; };
    return std::make_shared<scheduler::IntegrationScheduler>(store_, events_, stop_, options);
  }

  core::Instant now() const { return core::Instant(clock_.system_now()); }
  std::string z(core::Instant t) const { return scheduler::schedule_time_text(t); }

  // Every event sent so far, as payloads.
  std::vector<nlohmann::json> drain_events() {
    std::vector<nlohmann::json> out;
    while (auto e = events_->try_recv()) out.push_back(e->payload());
    return out;
  }

  std::string saved_document() const {
    auto row = store_->fetch_optional<std::string>("SELECT state_json FROM scheduler_state WHERE id = 1");
    EXPECT_TRUE(row.ok());
    // An empty text means that nothing was saved.
    return row.ok() && *row ? **row : std::string();
  }

  void save_document(const std::string& text) const {
    auto done = store_->execute(
        "INSERT OR REPLACE INTO scheduler_state (id, state_json, updated_at) VALUES (1, ?, '2025-01-01T00:00:00+00:00')",
        {text});
    ASSERT_TRUE(done.ok()) << done.error().full_message();
  }

  // Declared first and so destroyed last, after the store that has its file open in it.
  TempDir dir_;
  FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(kSchedulerWallStart))};
  std::uint32_t jitter_ = 17;
  core::CancellationToken stop_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<scheduler::EventChannel> events_;
  std::shared_ptr<scheduler::IntegrationScheduler> scheduler_;
};

}  // namespace velmor::testing
