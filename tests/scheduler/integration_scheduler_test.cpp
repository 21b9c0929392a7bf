// The integration scheduler's own state over a real database: names,
// updates with their clamping and next times, the saved document and its
// reading, pausing, and persisting failures.

#include "scheduler/scheduler_fixture.h"

#include <optional>

namespace {

namespace core = velmor::core;
namespace sched = velmor::scheduler;
using nlohmann::json;
using sched::IntegrationType;
using std::chrono::minutes;
using std::chrono::seconds;

class IntegrationSchedulerTest : public velmor::testing::SchedulerFixture {};

// The accepted names are not the keys of the saved document: "OneNote" passes in any case, while
// the document's "one_note" is refused. "calendar" is refused as well, though a document may hold
// a schedule for it.
TEST(ParseIntegrationName, AcceptsTheFiveSchedulableNamesInAnyCase) {
  struct Case {
    const char* name;
    // No value means that the name must be refused.
    std::optional<IntegrationType> expected;
  };
  const Case cases[] = {
      {"email", IntegrationType::Email},       {"Teams", IntegrationType::Teams},
      {"OneNote", IntegrationType::OneNote},   {"ONEDRIVE", IntegrationType::OneDrive},
      {"files", IntegrationType::Files},       {"calendar", std::nullopt},
      {"one_note", std::nullopt},              {"", std::nullopt},
      {"e-mail", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = sched::parse_integration_name(c.name);
    if (c.expected) {
      ASSERT_TRUE(parsed.ok()) << c.name;
      EXPECT_EQ(*parsed, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.name;
      EXPECT_EQ(parsed.error().message(), std::string("Unknown integration: ") + c.name);
    }
  }
}

// Runs each case on a new scheduler. The next time is the last sync plus the interval, but not
// before now, plus 17 s of jitter. A sync 3 minutes ago with an interval of 10 gives 7 min 17 s
// from now; one 120 minutes ago would give a time long past, so only the 17 s remain.
TEST_F(IntegrationSchedulerTest, UpdateClampsTheIntervalAndSetsTheNextTime) {
  struct Case {
    const char* label;
    std::int32_t interval;
    bool enabled;
    std::optional<seconds> last_sync_ago;  // a previous sync loaded from the document
    std::int32_t stored;
    std::optional<seconds> next_from_now;  // none: no next time
  };
  // Positive intervals are brought into 5 to 1440 minutes, while zero and negative ones become 0,
  // which means no next time even when enabled. A disabled schedule keeps its interval but gets no
  // next time.
  const Case cases[] = {
      {"below the minimum", 3, true, std::nullopt, 5, minutes(5) + seconds(17)},
      {"above the maximum", 2000, true, std::nullopt, 1440, minutes(1440) + seconds(17)},
      {"zero", 0, true, std::nullopt, 0, std::nullopt},
      {"negative", -10, true, std::nullopt, 0, std::nullopt},
      {"disabled", 30, false, std::nullopt, 30, std::nullopt},
      {"recent sync", 10, true, minutes(3), 10, minutes(7) + seconds(17)},
      {"sync longer ago than the interval", 10, true, minutes(120), 10, seconds(17)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one database, so the row left by the case before must go, or the new
    // scheduler would load it.
    ASSERT_TRUE(store_->execute("DELETE FROM scheduler_state").ok());
    // The loaded interval of 60 differs from the update's 10, and the failures and back-off are
    // set, so the checks can tell replaced fields from kept ones.
    if (c.last_sync_ago) {
      save_document(
          json{{"schedules",
                {{"teams",
                  {{"integration", "teams"}, {"interval_minutes", 60}, {"last_sync_at", z(now() - *c.last_sync_ago)},
                   {"next_sync_at", nullptr}, {"backed_off_until", z(now())}, {"consecutive_failures", 2},
                   {"enabled", true}}}}},
               {"is_paused", false}}
              .dump());
    }
    scheduler_ = make_scheduler();
    // Without a saved row, loading succeeds too and leaves the schedules empty.
    ASSERT_TRUE(scheduler_->load_scheduler_state().ok());

    ASSERT_TRUE(scheduler_->update_schedule(IntegrationType::Teams, c.interval, c.enabled).ok());
    const sched::ScheduleMap all = scheduler_->get_all_schedules();
    ASSERT_EQ(all.count(IntegrationType::Teams), 1u);
    const sched::IntegrationSchedule& s = all.at(IntegrationType::Teams);
    EXPECT_EQ(s.interval_minutes, c.stored);
    EXPECT_EQ(s.enabled, c.enabled);
    const std::optional<std::string> next =
        c.next_from_now ? std::optional(z(now() + *c.next_from_now)) : std::nullopt;
    EXPECT_EQ(s.next_sync_at, next);
    // An update leaves the outcome fields of earlier runs alone.
    EXPECT_EQ(s.consecutive_failures, c.last_sync_ago ? 2u : 0u);
    EXPECT_EQ(s.backed_off_until.has_value(), c.last_sync_ago.has_value());

    const std::vector<json> events = drain_events();
    // make_scheduler() also made a new event channel, so this counts the events of this case
    // alone.
    ASSERT_EQ(events.size(), 1u);
    // A missing next time is sent as an explicit null; the key isn't left out.
    EXPECT_EQ(events[0], (json{{"type", "ScheduleUpdated"},
                               {"data", {{"integration", "teams"}, {"next_sync_at", next ? json(*next) : json()}}}}));
  }
}

// Compares the document as exact text, so the order of the keys, the nulls written out and the
// lack of spaces are all part of what is checked.
TEST_F(IntegrationSchedulerTest, TheSavedDocumentIsCompactAndReadBackAfterARestart) {
  ASSERT_TRUE(scheduler_->update_schedule(IntegrationType::OneDrive, 15, true).ok());
  // Puts the pause off a whole second: paused_at then shows ".250Z", while the next time, on a
  // whole second, is written without a fraction.
  clock_.advance(std::chrono::milliseconds(250));
  scheduler_->pause_auto_sync();

  const std::string doc = saved_document();
  // Built from the start of the clock and not from now(), which is already 250 ms past the moment
  // of the update.
  const std::string next = z(core::Instant::from_unix(velmor::testing::kSchedulerWallStart) + minutes(15) + seconds(17));
  EXPECT_EQ(doc, R"({"schedules":{"one_drive":{"integration":"one_drive","interval_minutes":15,"last_sync_at":null,)"
                 R"("next_sync_at":")" + next + R"(","backed_off_until":null,"consecutive_failures":0,"enabled":true}},)"
                 R"("is_paused":true,"paused_at":"2025-03-10T08:00:00.250Z"})");
  // Pins the time format to a literal; the texts from z() come from the scheduler's own formatting
  // and couldn't show a change in it.
  EXPECT_EQ(next, "2025-03-10T08:15:17Z");

  // From here events_ is the restarted scheduler's channel, so the check for no events below
  // concerns its loading and not the earlier update and pause.
  auto restarted = make_scheduler();
  ASSERT_TRUE(restarted->load_scheduler_state().ok());
  EXPECT_EQ(restarted->get_all_schedules(), scheduler_->get_all_schedules());
  EXPECT_TRUE(restarted->is_paused());
  // Loading writes nothing and announces nothing.
  EXPECT_TRUE(drain_events().empty());
  EXPECT_EQ(saved_document(), doc);
}

TEST_F(IntegrationSchedulerTest, ReadingTheSavedDocument) {
  // Leaves out backed_off_until, which may be absent. The interval of 3 is below the minimum that
  // an update would allow, and 10:30:00.5 at +02:00 is 08:30:00.500 in UTC.
  const std::string schedule =
      R"({"integration":"email","interval_minutes":3,"last_sync_at":"2025-03-10T10:30:00.5+02:00",)"
      R"("next_sync_at":null,"consecutive_failures":1,"enabled":true})";
  struct Case {
    const char* label;
    std::string doc;
    const char* error;  // a part of the error text; null: loads
  };
  // paused_at may be missing and unknown keys are passed over, but a missing is_paused or enabled,
  // a repeated key, an unknown integration or an unreadable time fails the whole load.
  const Case cases[] = {
      {"full", R"({"schedules":{"email":)" + schedule + R"(},"is_paused":true,"paused_at":"2025-01-01T00:00:00Z"})",
       nullptr},
      {"no paused_at, unknown keys", R"({"extra":[1],"schedules":{"email":)" + schedule + R"(},"is_paused":true})",
       nullptr},
      {"no is_paused", R"({"schedules":{}})", "missing field `is_paused`"},
      {"repeated key", R"({"schedules":{},"is_paused":false,"is_paused":true})", "duplicate field `is_paused`"},
      {"schedule without enabled", R"({"schedules":{"email":{"integration":"email","interval_minutes":5,)"
                                   R"("consecutive_failures":0}},"is_paused":false})",
       "missing field `enabled`"},
      {"unknown integration", R"({"schedules":{"mail":)" + schedule + R"(},"is_paused":false})", "unknown variant `mail`"},
      {"bad time", R"({"schedules":{"email":{"integration":"email","interval_minutes":5,"next_sync_at":"soon",)"
                   R"("consecutive_failures":0,"enabled":true}},"is_paused":false})",
       "next_sync_at"},
      {"not JSON", "{schedules", "line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    save_document(c.doc);
    scheduler_ = make_scheduler();
    const core::Status loaded = scheduler_->load_scheduler_state();
    if (c.error) {
      ASSERT_FALSE(loaded.ok());
      EXPECT_NE(loaded.error().full_message().find(c.error), std::string::npos) << loaded.error().full_message();
      // A failed load leaves nothing half done: the document with a repeated key holds a true
      // is_paused, and still the scheduler isn't paused.
      EXPECT_TRUE(scheduler_->get_all_schedules().empty());
      EXPECT_FALSE(scheduler_->is_paused());
      continue;
    }
    ASSERT_TRUE(loaded.ok()) << loaded.error().full_message();
    EXPECT_TRUE(scheduler_->is_paused());
    const sched::IntegrationSchedule s = scheduler_->get_all_schedules().at(IntegrationType::Email);
    // Taken as written: no clamping, no next time computed; times kept in UTC.
    EXPECT_EQ(s.interval_minutes, 3);
    EXPECT_EQ(s.last_sync_at, "2025-03-10T08:30:00.500Z");
    EXPECT_EQ(s.next_sync_at, std::nullopt);
    EXPECT_EQ(s.consecutive_failures, 1u);
  }
}

TEST_F(IntegrationSchedulerTest, PauseAndResumeAnnounceOnlyChanges) {
  // Resuming a scheduler that isn't paused is no change, so it sends no event and doesn't even
  // create the saved row.
  scheduler_->resume_auto_sync();
  EXPECT_TRUE(drain_events().empty());
  EXPECT_EQ(saved_document(), "");

  scheduler_->pause_auto_sync();
  // The second pause changes nothing, hence the single event below.
  scheduler_->pause_auto_sync();
  EXPECT_TRUE(scheduler_->is_paused());
  EXPECT_EQ(drain_events(), (std::vector<json>{{{"type", "PauseStateChanged"}, {"data", {{"is_paused", true}}}}}));
  // The closing quote in the pattern shows that paused_at holds a text; after the resume it must
  // be null again.
  EXPECT_NE(saved_document().find(R"("is_paused":true,"paused_at":")"), std::string::npos);

  scheduler_->resume_auto_sync();
  EXPECT_FALSE(scheduler_->is_paused());
  EXPECT_EQ(drain_events(), (std::vector<json>{{{"type", "PauseStateChanged"}, {"data", {{"is_paused", false}}}}}));
  EXPECT_NE(saved_document().find(R"("is_paused":false,"paused_at":null})"), std::string::npos);
}

// Memory is changed first, then the document is saved, and the event goes out only after a
// successful save. With the table gone, the update returns an error and sends nothing, yet the new
// interval can be read.
TEST_F(IntegrationSchedulerTest, APersistingFailureFailsTheUpdateButKeepsTheChange) {
  ASSERT_TRUE(store_->execute("DROP TABLE scheduler_state").ok());
  const core::Status updated = scheduler_->update_schedule(IntegrationType::Files, 20, true);
  ASSERT_FALSE(updated.ok());
  EXPECT_NE(updated.error().full_message().find("scheduler_state"), std::string::npos);
  EXPECT_EQ(scheduler_->get_all_schedules().at(IntegrationType::Files).interval_minutes, 20);
  EXPECT_TRUE(drain_events().empty());

  // Pausing cannot fail: the switch changes and is announced.
  scheduler_->pause_auto_sync();
  EXPECT_TRUE(scheduler_->is_paused());
  EXPECT_EQ(drain_events().size(), 1u);
}

}  // namespace
