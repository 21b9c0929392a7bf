/*
 * Checks the progress event's JSON form and the forwarder that samples a progress record and sends
 * events. The forwarder runs on its own thread, but time comes from a fake clock, so the test
 * moves it from one sample to the next. A test changes the record while the forwarder sleeps,
 * calls tick() to let one sample happen, and finally joins the thread before it compares the
 * events sent.
 */
#include "pipeline/progress_events.h"
#include "support/event_recorder.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmor::pipeline {
namespace {

TEST(ProgressEvent, PhaseFormsAndPercentage) {
  struct Case {
    PipelinePhase phase;
    std::uint64_t current, total;
    const char* coarse;
    const char* snake;
    double percentage;
  };
  // One of four gives 25. A total of 0 gives 0 instead of a division by zero, except for a
  // completed run, which is always at 100.
  const Case cases[] = {
      {PipelinePhase::Idle, 0, 0, "discovery", "idle", 0.0},
      {PipelinePhase::Syncing, 1, 4, "discovery", "syncing", 25.0},
      {PipelinePhase::Indexing, 3, 0, "storage", "indexing", 0.0},
      {PipelinePhase::GeneratingEmbeddings, 1, 3, "embeddings", "generating_embeddings", 1.0 / 3.0 * 100.0},
      // A completed run names itself in both keys, at 100 whatever its counters.
      {PipelinePhase::Completed, 2, 2, "completed", "completed", 100.0},
      {PipelinePhase::Completed, 0, 0, "completed", "completed", 100.0},
  };
  for (const Case& c : cases) {
    ProgressSnapshot s;
    s.phase = c.phase;
    s.current = c.current;
    s.total = c.total;
    s.message = "m";
    const nlohmann::json e = progress_event("onenote", s);
    // Compares the whole object, so an added or missing key fails as well as a wrong value.
    EXPECT_EQ(e, (nlohmann::json{{"integration", "onenote"}, {"phase", c.coarse}, {"pipelinePhase", c.snake},
                                 {"resource", ""}, {"resource_id", ""}, {"current", c.current},
                                 {"total", c.total}, {"percentage", c.percentage}, {"message", "m"},
                                 {"cancellable", true}}))
        << c.snake;
  }
}

// Runs the forwarder on a thread and keeps it in step with the test. Clock, sink, record and wake
// token are shared by both sides.
class Forwarder : public ::testing::Test {
 protected:
  // May be called again after finish(). The thread must have been joined first, since assigning to
  // a std::thread that is still joinable ends the process.
  void start(const std::atomic<bool>* run_ended = nullptr) {
    done_ = false;
    thread_ = std::thread([this, run_ended] {
      forward_pipeline_progress(sink_, "files", record_, clock_, run_ended, wake_);
      done_ = true;
    });
  }
  // Lets one 100 ms sample happen.
  // Ends the forwarder's current sleep and waits until it has taken its
  // sample: it sleeps again or it has returned.
  void tick() {
    // Without this wait the clock could move before the forwarder has set its deadline, and the
    // sample would be missed.
    ASSERT_TRUE(sleeping());
    auto next = clock_.next_deadline();
    EXPECT_EQ(*next - clock_.now(), std::chrono::milliseconds(100));
    clock_.advance_to(*next);
    ASSERT_TRUE(sleeping() || done_.load());
  }
  // True once the forwarder sleeps with a deadline ahead (or has returned).
  bool sleeping() {
    // A limit in real time, so that a forwarder that neither sleeps nor returns fails the test
    // instead of hanging it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
      auto next = clock_.next_deadline();
      // Right after a tick the old deadline equals the current time. Only a later one proves that
      // the sample was taken and a new sleep began.
      if (next && *next > clock_.now()) return true;
      if (done_.load()) return false;
      std::this_thread::yield();
    }
    return false;
  }
  void finish() { thread_.join(); }
  // Shortens each event to "phase:current:message", so a test can compare a whole run as a list of
  // strings.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& p : sink_.payloads(std::string(kProgressEvent)))
      out.push_back(p["pipelinePhase"].get<std::string>() + ":" + std::to_string(p["current"].get<int>()) + ":" +
                    p["message"].get<std::string>());
    return out;
  }

  testing::FakeClock clock_;
  testing::EventRecorder sink_;
  std::shared_ptr<PipelineProgress> record_ = std::make_shared<PipelineProgress>();
  core::CancellationToken wake_;
  std::thread thread_;
  std::atomic<bool> done_{false};
};

// Five samples are taken but four events sent: the one after the change to `failed` alone adds
// none. The completed event still carries the last message.
TEST_F(Forwarder, SendsOnlyChangesAndEndsAfterTheRun) {
  record_->start(PipelinePhase::Syncing, clock_.now());
  start();
  tick();
  record_->failed += 3;  // failures and elapsed time alone send nothing
  tick();
  record_->current = 1;
  tick();
  record_->set_message("Storing 1 items...");
  tick();
  record_->finish(PipelinePhase::Completed);
  tick();
  finish();
  EXPECT_EQ(sent(), (std::vector<std::string>{"syncing:0:", "syncing:1:", "syncing:1:Storing 1 items...",
                                              "completed:1:Storing 1 items..."}));
}

TEST_F(Forwarder, FailedAndCancelledEndingsSendNothing) {
  for (bool cancelled : {false, true}) {
    sink_.clear();
    // Clears what the previous round left in the record, so both endings start from the same
    // state.
    record_->reset();
    record_->start(PipelinePhase::Syncing, clock_.now());
    start();
    tick();
    if (cancelled)
      record_->finish(PipelinePhase::Cancelled);
    else
      record_->fail("Sync failed: x");
    tick();
    finish();
    // Only the sample taken during the run is sent; the final one sees a failed or cancelled phase
    // and stays silent.
    EXPECT_EQ(sent(), std::vector<std::string>{"syncing:0:"});
  }
}

// Without an end flag the forwarder relies on the record alone. A record that is not running looks
// finished, so it sends one idle event and returns.
TEST_F(Forwarder, RunNotYetStartedGivesOneSample) {
  start();
  tick();
  finish();
  EXPECT_EQ(sent(), std::vector<std::string>{"idle:0:"});
}

// With the flag, a record that is not running no longer ends the forwarder, so it outlasts both
// the time before the start and a reset in the middle.
TEST_F(Forwarder, WithTheRunsEndFlagItWaitsForTheRunToEnd) {
  std::atomic<bool> ended{false};
  start(&ended);
  tick();  // before the run set `running`
  record_->start(PipelinePhase::Syncing, clock_.now());
  tick();
  record_->reset();  // a reset in mid-run clears `running`
  tick();
  record_->set_phase(PipelinePhase::Indexing);
  tick();
  record_->finish(PipelinePhase::Completed);
  // Set after finish(), so that a sample that sees the flag also finds the completed phase in the
  // record.
  ended = true;
  tick();
  finish();
  EXPECT_EQ(sent(), (std::vector<std::string>{"idle:0:", "syncing:0:", "idle:0:", "indexing:0:", "completed:0:"}));
}

TEST_F(Forwarder, AWakeTakesTheLastSampleAtOnce) {
  std::atomic<bool> ended{false};
  record_->start(PipelinePhase::Syncing, clock_.now());
  start(&ended);
  tick();
  // The run ends in mid-wait: the sample follows without the clock moving.
  record_->finish(PipelinePhase::Completed);
  ended = true;
  const auto before = clock_.now();
  wake_.cancel();
  finish();
  // The clock stands where it was, so the last event came from the wake and not from a deadline.
  EXPECT_EQ(clock_.now(), before);
  EXPECT_EQ(sent(), (std::vector<std::string>{"syncing:0:", "completed:0:"}));
}

TEST_F(Forwarder, AfterAWakeTheWaitsAreWholeAgain) {
  std::atomic<bool> ended{false};
  record_->start(PipelinePhase::Syncing, clock_.now());
  wake_.cancel();  // woken while the run still goes on
  start(&ended);
  // A token that stays cancelled must not cut every later wait short. The forwarder has to sleep
  // again, and tick() checks that the sleep is a full 100 ms.
  ASSERT_TRUE(sleeping());
  tick();
  record_->finish(PipelinePhase::Completed);
  ended = true;
  tick();
  finish();
  EXPECT_EQ(sent(), (std::vector<std::string>{"syncing:0:", "completed:0:"}));
}

}  // namespace
}  // namespace velmor::pipeline
