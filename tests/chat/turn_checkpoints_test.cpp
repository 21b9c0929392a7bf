// A streaming answer saved before its turn ends: when the checkpoint timer
// saves (fake clock), and how the checkpoint row is written, replaced by the
// final row or removed when the turn keeps nothing.

#include "chat/turn_checkpoints.h"
#include "chat/turn_store.h"
#include "chat_store_fixture.h"
#include "store/rows/chat_rows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace velmor::chat {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::kFakeNow;

// Polls (real time, bounded) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(CheckpointTimer, SavesNewsAfterTheIntervalAndStepsAtOnce) {
  testing::FakeClock clock;
  std::atomic<int> saves{0};
  CheckpointTimer timer(clock, 2s, [&] { ++saves; });
  const auto start = clock.now();
  // The timer's thread is idle until something arrives.
  auto idle = [&] { return clock.waiters() == 1 && !clock.next_deadline(); };
  auto due_at = [&](core::Clock::time_point t) { return [&clock, t] { return clock.next_deadline() == t; }; };

  // News: saved once two seconds have passed since the start, not before.
  ASSERT_TRUE(eventually(idle));
  timer.changed();
  ASSERT_TRUE(eventually(due_at(start + 2s)));
  clock.advance(1999ms);
  timer.changed();  // more news does not move the deadline
  EXPECT_EQ(saves.load(), 0);
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return saves.load() == 1; }));

  // Without news nothing is saved however long it is quiet.
  ASSERT_TRUE(eventually(idle));
  clock.advance(10s);
  EXPECT_EQ(saves.load(), 1);

  // A step is saved at once, and starts the interval again.
  timer.step();
  ASSERT_TRUE(eventually([&] { return saves.load() == 2; }));
  ASSERT_TRUE(eventually(idle));
  timer.changed();
  EXPECT_TRUE(eventually(due_at(clock.now() + 2s)));

  // After stop nothing more is saved.
  timer.stop();
  clock.advance(10s);
  timer.step();
  timer.changed();
  EXPECT_EQ(saves.load(), 2);
}

TEST(CheckpointTimer, NewsAfterALongQuietIsSavedAtOnce) {
  testing::FakeClock clock;
  std::atomic<int> saves{0};
  CheckpointTimer timer(clock, 2s, [&] { ++saves; });
  clock.advance(5s);
  timer.changed();
  EXPECT_TRUE(eventually([&] { return saves.load() == 1; }));
}

class CheckpointStoreTest : public testing::ChatStoreTest {
 protected:
  void SetUp() override {
    ChatStoreTest::SetUp();
    thread_ = add_thread("t");
    auto user = store_user_message(db(), UserTurn{thread_, "hola", 1000, {}, std::nullopt});
    ASSERT_TRUE(user.ok()) << user.error().full_message();
    user_row_ = *user;
  }

  std::vector<store::ChatMessage> messages() {
    auto rows = db().fetch_all<store::ChatMessage>("SELECT * FROM chat_messages ORDER BY id");
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<store::ChatMessage>{};
  }

  std::int64_t thread_ = 0;
  std::int64_t user_row_ = 0;
};

TEST_F(CheckpointStoreTest, TheAnswerSoFarIsOneRowThatGrows) {
  std::optional<std::int64_t> row;
  ASSERT_TRUE(store_checkpoint(db(), thread_, row, PartialAnswer{" ", json::array(), "", json::array()}).ok());
  EXPECT_FALSE(row) << "nothing worth keeping has arrived";
  EXPECT_EQ(messages().size(), 1u);

  ASSERT_TRUE(store_checkpoint(db(), thread_, row, PartialAnswer{"Hola", json::array(), "", json::array()}).ok());
  ASSERT_TRUE(row);
  clock_.advance(5s);
  const json running = json::array({{{"name", "search"}, {"stage", "running"}}});
  ASSERT_TRUE(store_checkpoint(db(), thread_, row, PartialAnswer{"Hola, busco", running, "", json::array()}).ok());

  const auto rows = messages();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, user_row_);
  EXPECT_EQ(rows[1].id, *row);
  EXPECT_EQ(rows[1].role, "assistant");
  EXPECT_EQ(rows[1].content, "Hola, busco");
  EXPECT_EQ(rows[1].created_at, kFakeNow + 5);
  // What a failed turn would have stored at this point.
  EXPECT_EQ(rows[1].metadata, R"({"parts":[],"status":"error","tool_calls":[{"name":"search","stage":"running"}]})");
  EXPECT_EQ(count("SELECT updated_at FROM chat_threads WHERE id = ?", {thread_}), kFakeNow + 5);
}

// However the turn ends, its final row takes the checkpoint's place, or the
// checkpoint goes when the turn keeps nothing; the question stays as it was.
TEST_F(CheckpointStoreTest, TheFinalRowReplacesTheCheckpoint) {
  AssistantAnswer answer;
  answer.content = "Hola mundo";
  AssistantAnswer cancelled;
  cancelled.content = "Hola";
  cancelled.cancelled = true;
  AssistantAnswer blank;
  blank.content = " ";
  struct Case {
    const char* name;
    std::variant<AssistantAnswer, PartialAnswer> final_row;
    std::optional<std::string> content;  // none: no assistant row is left
    std::optional<std::string> metadata;
  };
  const Case cases[] = {
      {"answered", answer, "Hola mundo", R"({"elapsed_ms":0,"parts":[]})"},
      {"cancelled", cancelled, "Hola", R"({"elapsed_ms":0,"parts":[],"status":"cancelled"})"},
      {"failed", PartialAnswer{"Hola m", json::array(), "", json::array()}, "Hola m",
       R"({"parts":[],"status":"error"})"},
      {"blank answer", blank, std::nullopt, std::nullopt},
      {"failed with nothing", PartialAnswer{}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db().execute("DELETE FROM chat_messages WHERE role = 'assistant'").ok());
    std::optional<std::int64_t> row;
    ASSERT_TRUE(store_checkpoint(db(), thread_, row, PartialAnswer{"Ho", json::array(), "", json::array()}).ok());
    clock_.advance(3s);
    auto kept = store_answer(db(), thread_, row, c.final_row);
    ASSERT_TRUE(kept.ok()) << kept.error().full_message();
    const auto rows = messages();
    ASSERT_EQ(rows.size(), c.content ? 2u : 1u);
    EXPECT_EQ(rows[0].id, user_row_);
    EXPECT_EQ(rows[0].content, "hola");
    if (!c.content) {
      EXPECT_FALSE(*kept);
      continue;
    }
    EXPECT_EQ(*kept, row);
    EXPECT_EQ(rows[1].id, *row);
    EXPECT_EQ(rows[1].content, *c.content);
    EXPECT_EQ(rows[1].metadata, *c.metadata);
    EXPECT_EQ(rows[1].created_at, std::chrono::duration_cast<std::chrono::seconds>(
                                      clock_.system_now().time_since_epoch()).count());
  }
}

TEST_F(CheckpointStoreTest, ACheckpointRowThatWentAwayIsAFailedStore) {
  std::optional<std::int64_t> row;
  ASSERT_TRUE(store_checkpoint(db(), thread_, row, PartialAnswer{"Ho", json::array(), "", json::array()}).ok());
  ASSERT_TRUE(db().execute("DELETE FROM chat_messages WHERE id = ?", {*row}).ok());
  AssistantAnswer answer;
  answer.content = "Hola";
  auto kept = store_answer(db(), thread_, row, answer);
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error().full_message(), "Failed to store the assistant's answer: no message " + std::to_string(*row));
  EXPECT_EQ(messages().size(), 1u);
}

}  // namespace
}  // namespace velmor::chat
