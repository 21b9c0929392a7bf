/*
 * Covers the values around a sync run: the names of the integrations, the JSON form of SyncState,
 * its storage in `sync_metadata`, and the number of worker threads. The store tests save a state
 * and load it again, one row per integration, and check that a missing or unreadable row gives the
 * initial state. The other tests work on plain values and need no database.
 */
#include "pipeline/sync_provider.h"
#include "pipeline/sync_types.h"
#include "pipeline/worker_count.h"
#include "store/store_test_support.h"

#include <gtest/gtest.h>

namespace velmor::pipeline {
namespace {

TEST(IntegrationType, NamesAndSources) {
  struct Case {
    IntegrationType t;
    const char* serialized;
    const char* short_form;
    embeddings_v2::SourceType source;
  };
  using S = embeddings_v2::SourceType;
  // The serialized and short names differ for two integrations: "one_note" and "onenote",
  // "one_drive" and "onedrive". They are not interchangeable, as the reading test below shows.
  const Case cases[] = {
      {IntegrationType::Calendar, "calendar", "calendar", S::Calendar},
      {IntegrationType::Email, "email", "email", S::Email},
      {IntegrationType::Teams, "teams", "teams", S::TeamsMessage},
      {IntegrationType::OneNote, "one_note", "onenote", S::OneNotePage},
      {IntegrationType::OneDrive, "one_drive", "onedrive", S::OneDriveFile},
      {IntegrationType::Files, "files", "files", S::LocalFile},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serialized_name(c.t), c.serialized);
    EXPECT_EQ(short_name(c.t), c.short_form);
    EXPECT_EQ(source_type_of(c.t), c.source) << c.serialized;
    // Ties the JSON form to the serialized name and requires `integration` to be the first key.
    const std::string prefix = std::string("{\"integration\":\"") + c.serialized + "\",";
    EXPECT_EQ(core::json::to_text(SyncState::initial(c.t)).rfind(prefix, 0), 0u) << c.serialized;
  }
}

TEST(SyncStateJson, InitialStateWritesEveryKeyInOrder) {
  // Compares the exact text: unset fields are written as null rather than left out, and the key
  // order is fixed.
  EXPECT_EQ(core::json::to_text(SyncState::initial(IntegrationType::Email)),
            R"({"integration":"email","delta_token":null,"last_sync_at":null,"last_full_sync_at":null,)"
            R"("pagination_cursor":null,"sync_from_date":null,"sync_to_date":null})");
}

TEST(SyncStateJson, ReadForms) {
  struct Case {
    const char* text;
    bool ok;
    SyncState want;
  };
  SyncState full = SyncState::initial(IntegrationType::Teams);
  full.delta_token = "tok";
  full.sync_to_date = "2026-01-02T03:04:05+00:00";
  // An unknown key is ignored and absent fields stay unset. An array is read by position, in the
  // order the keys are written. Reading fails without an integration, and also for "onedrive",
  // which is the short name.
  const Case cases[] = {
      {R"({"integration":"one_drive","extra":[1,2]})", true, SyncState::initial(IntegrationType::OneDrive)},
      {R"(["teams","tok",null,null,null,null,"2026-01-02T03:04:05+00:00"])", true, full},
      {R"({"delta_token":"x"})", false, {}},
      {R"({"integration":"onedrive"})", false, {}},
  };
  for (const Case& c : cases) {
    auto r = core::json::from_text<SyncState>(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

// Opens a new database with the full schema for each test, since the states are kept in a table of
// it.
class SyncStateStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::make_shared<store::Store>(std::move(s).value());
    testing::create_full_schema(*store_);
  }
  testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
};

TEST_F(SyncStateStore, SavedStateReadsBackPerIntegration) {
  for (IntegrationType t : {IntegrationType::Email, IntegrationType::Files, IntegrationType::OneNote,
                            IntegrationType::OneDrive}) {
    // Nothing has been saved for this integration yet, so the load falls back to the initial
    // state, whatever the earlier rounds stored for others.
    EXPECT_EQ(load_state(*store_, t), SyncState::initial(t));
    SyncState s = with_last_sync(SyncState::initial(t), core::Instant::from_unix(1'700'000'000));
    s.delta_token = std::string(short_name(t));
    ASSERT_TRUE(save_state(*store_, s).ok());
    EXPECT_EQ(load_state(*store_, t), s);
    // A second save replaces the row.
    s.delta_token.reset();
    ASSERT_TRUE(save_state(*store_, s).ok());
    // The cleared token must read back as unset, so a save overwrites old fields and does not
    // merge with them.
    EXPECT_EQ(load_state(*store_, t), s);
  }
  auto n = store_->fetch_rows("SELECT COUNT(*) FROM sync_metadata", {});
  ASSERT_TRUE(n.ok());
  // Four integrations were saved twice each; four rows show that the second save added none.
  EXPECT_EQ(n->front().value(0).integer(), 4);
}

TEST_F(SyncStateStore, UnreadableStoredStateGivesInitialState) {
  // Three ways to be unreadable: no JSON at all, valid JSON without the required integration, and
  // a valid object followed by other text.
  for (const char* text : {"not json", R"({"delta_token":"x"})", R"({"integration":"files"} trailing)"}) {
    // Replaces the row of the round before, so each text is the only state stored for this
    // integration.
    ASSERT_TRUE(store_->execute("INSERT OR REPLACE INTO sync_metadata (integration, state_json, updated_at) "
                                "VALUES ('files', ?, datetime('now'))",
                                {text})
                    .ok());
    EXPECT_EQ(load_state(*store_, IntegrationType::Files), SyncState::initial(IntegrationType::Files)) << text;
  }
}

TEST(SyncProviderState, NextStateKeepsFieldsAndSetsLastSync) {
  SyncState prev = SyncState::initial(IntegrationType::OneDrive);
  prev.delta_token = "old";
  prev.sync_from_date = "2026-01-01T00:00:00+00:00";
  // Only the last sync time is set, and the other fields are carried over. Second 0 gives the
  // epoch written with an explicit +00:00 offset.
  SyncState next = with_last_sync(prev, core::Instant::from_unix(0));
  EXPECT_EQ(next.delta_token, "old");
  EXPECT_EQ(next.sync_from_date, prev.sync_from_date);
  EXPECT_EQ(next.last_sync_at, "1970-01-01T00:00:00+00:00");
}

TEST(WorkerThreadCount, ByPriorityAndProcessors) {
  using P = config::BackgroundPriority;
  struct Case {
    P priority;
    long processors;
    std::size_t want;
  };
  // Low gives 1 and Normal gives 2 whatever the processor count. High follows the count within 1
  // to 4, so 3 gives 3, 64 gives 4, and 0 or -1 gives 1.
  const Case cases[] = {
      {P::Low, 8, 1},  {P::Normal, 1, 2}, {P::Normal, 16, 2}, {P::High, -1, 1}, {P::High, 0, 1},
      {P::High, 1, 1}, {P::High, 2, 2},   {P::High, 3, 3},    {P::High, 4, 4},  {P::High, 64, 4},
  };
  for (const Case& c : cases)
    EXPECT_EQ(worker_thread_count(c.priority, [&] { return c.processors; }), c.want)
        << static_cast<int>(c.priority) << " " << c.processors;
  // Uses the machine's own processor count, so only the range can be checked.
  const std::size_t real = worker_thread_count(P::High);
  EXPECT_GE(real, 1u);
  EXPECT_LE(real, 4u);
}

}  // namespace
}  // namespace velmor::pipeline
