// Thread and message services: listing, reading, creating, the trace switch,
// export, delete and rename.

#include "chat/threads.h"
#include "chat_store_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor::chat {
namespace {

using testing::kFakeNow;

// Runs the thread services against a real store and checks both what they return and what they
// leave in the tables. Rows are mostly planted with the fixture's writers, using small made-up
// times that are easy to tell from the fake clock's present. Failures are provoked by dropping a
// table, which comes after the checks that still need it, since the table is gone for the rest of
// that test.
class ThreadsTest : public testing::ChatStoreTest {};

TEST_F(ThreadsTest, ListsTheFiftyMostRecentlyUpdatedNewestFirst) {
  // Update times run from 1000 to 1050, one thread more than the list holds. The oldest, t0, must
  // fall off, which leaves t50 first and t1 last.
  for (int i = 0; i < 51; ++i) add_thread("t" + std::to_string(i), 1000 + i);
  auto threads = get_chat_threads(db());
  ASSERT_TRUE(threads.ok());
  ASSERT_EQ(threads->size(), 50u);
  EXPECT_EQ(threads->front().title, "t50");
  EXPECT_EQ(threads->back().title, "t1");
}

TEST_F(ThreadsTest, MessagesComeOldestFirstWithEqualTimesInIdOrder) {
  const auto t = add_thread("t");
  // The latest message is inserted first and so gets the lowest id; sorting by id alone would put
  // it at the front. The two messages at time 200 tie, and their ids decide.
  const auto late = add_message(t, "user", "late", 300);
  const auto a = add_message(t, "user", "a", 200);
  const auto b = add_message(t, "assistant", "b", 200);
  // This message is older than the others, so it would come first if the thread filter were lost.
  add_message(add_thread("other"), "user", "elsewhere", 100);
  auto messages = get_thread_messages(db(), t);
  ASSERT_TRUE(messages.ok());
  ASSERT_EQ(messages->size(), 3u);
  EXPECT_EQ((*messages)[0].id, a);
  EXPECT_EQ((*messages)[1].id, b);
  EXPECT_EQ((*messages)[2].id, late);
  // An unknown thread reads as an empty list.
  EXPECT_TRUE(get_thread_messages(db(), 999)->empty());
}

TEST_F(ThreadsTest, CreatedThreadIsAUserThreadStampedNow) {
  auto id = create_chat_thread(db(), "");
  ASSERT_TRUE(id.ok());
  auto thread = db().fetch_one<store::ChatThread>("SELECT * FROM chat_threads WHERE id = ?", {*id});
  ASSERT_TRUE(thread.ok());
  EXPECT_EQ(thread->title, "");
  // The clock is not advanced in this test, so both stamps must equal its start exactly.
  EXPECT_EQ(thread->created_at, kFakeNow);
  EXPECT_EQ(thread->updated_at, kFakeNow);
  EXPECT_EQ(thread->source, "user");
  EXPECT_FALSE(thread->scheduled_task_id.has_value());
}

TEST_F(ThreadsTest, TraceStatusIsTrueOnlyForTheJsonBooleanTrue) {
  struct Case {
    const char* name;
    std::optional<std::string> rag_context;
    bool expected;
  };
  // Only a real JSON true inside an object counts. The text "true", unparsable input, an array and
  // a NULL column must all read as false.
  const Case cases[] = {
      {"boolean true", R"({"tracing_enabled":true,"x":1})", true},
      {"boolean false", R"({"tracing_enabled":false})", false},
      {"string true", R"({"tracing_enabled":"true"})", false},
      {"member missing", R"({"other":true})", false},
      {"not json", "{tracing", false},
      {"not an object", "[true]", false},
      {"null column", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto t = add_thread(c.name);
    ASSERT_TRUE(db().execute("UPDATE chat_threads SET rag_context = ? WHERE id = ?", {c.rag_context, t}).ok());
    EXPECT_EQ(get_thread_trace_status(db(), t), c.expected) << c.name;
  }
  // A missing thread and, after the table is dropped, a failing query also read as false.
  EXPECT_FALSE(get_thread_trace_status(db(), 999));
  break_table("chat_threads");
  EXPECT_FALSE(get_thread_trace_status(db(), 1));
}

TEST_F(ThreadsTest, ExportWritesTitleDateAndEveryMessage) {
  // The title holds Markdown signs on purpose: the export writes them unescaped, which is why the
  // heading expected below starts with "# #".
  const auto t = add_thread("# Plan *v2*", 100, 1700000000);  // 2023-11-14 22:13 UTC
  add_message(t, "user", "hola", 1);
  add_message(t, "assistant", "línea 1\nlínea 2", 2);
  // A tool message has no heading of its own and appears under the assistant's.
  add_message(t, "tool", "resultado", 3);
  auto doc = export_chat_thread(db(), t);
  ASSERT_TRUE(doc.ok()) << doc.error().full_message();
  EXPECT_EQ(*doc,
            "# # Plan *v2*\n\n**Creado:** 14/11/2023 22:13\n\n---\n\n"
            "## 👤 Usuario\n\nhola\n\n---\n\n"
            "## 🤖 Asistente\n\nlínea 1\nlínea 2\n\n---\n\n"
            "## 🤖 Asistente\n\nresultado\n\n---\n\n");
}

TEST_F(ThreadsTest, ExportOfAThreadWithoutMessagesOrWithAnUnrepresentableDate) {
  const auto empty = add_thread("vacío", 100, 0);
  EXPECT_EQ(*export_chat_thread(db(), empty), "# vacío\n\n**Creado:** 01/01/1970 00:00\n\n---\n\n");
  // This time lies more than 12,000 years after 1970, so its year no longer fits four digits. The
  // expected date is the fake clock's start, not the stored time.
  const auto far = add_thread("lejano", 100, 400000000000);
  EXPECT_EQ(*export_chat_thread(db(), far), "# lejano\n\n**Creado:** 01/01/2024 00:00\n\n---\n\n");
}

// Any thread can be exported, not only the most recently updated ones.
TEST_F(ThreadsTest, ExportFindsAThreadOlderThanTheRecentList) {
  // Fifty threads with later update times push this one out of the recent list, so an export that
  // searched that list would not find it.
  const auto oldest = add_thread("antiguo", 1);
  for (int i = 0; i < 50; ++i) add_thread("t", 1000 + i);
  auto doc = export_chat_thread(db(), oldest);
  ASSERT_TRUE(doc.ok()) << doc.error().full_message();
  EXPECT_TRUE(doc->starts_with("# antiguo\n\n"));
}

TEST_F(ThreadsTest, ExportOfAMissingThreadOrABrokenStoreFails) {
  auto missing = export_chat_thread(db(), 42);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full_message(), "Thread 42 not found");
  const auto t = add_thread("t");
  // The thread row is still there, so the failure must come from reading its messages, and the
  // error has to name that table.
  break_table("chat_messages");
  auto broken = export_chat_thread(db(), t);
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().full_message().find("chat_messages"), std::string::npos);
}

TEST_F(ThreadsTest, DeleteRemovesTheThreadWithItsMessagesOnly) {
  const auto t = add_thread("t");
  const auto keep = add_thread("keep");
  add_message(t, "user", "x");
  add_message(keep, "user", "y");
  ASSERT_TRUE(delete_chat_thread(db(), t).ok());
  // Deleting a thread that is already gone succeeds, so a repeated delete is harmless.
  ASSERT_TRUE(delete_chat_thread(db(), t).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_threads"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages WHERE thread_id = ?", {keep}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages WHERE thread_id = ?", {t}), 0);
}

TEST_F(ThreadsTest, RenameStoresTheTitleAsGivenAndRefreshesUpdatedAt) {
  // The old update time of 5 makes the refresh to the clock's time visible.
  const auto t = add_thread("viejo", 5);
  ASSERT_TRUE(rename_chat_thread(db(), t, "").ok());
  auto thread = db().fetch_one<store::ChatThread>("SELECT * FROM chat_threads WHERE id = ?", {t});
  EXPECT_EQ(thread->title, "");
  EXPECT_EQ(thread->updated_at, kFakeNow);
  // Renaming an unknown thread succeeds without a match; only a failing statement, as after the
  // drop below, is an error.
  EXPECT_TRUE(rename_chat_thread(db(), 999, "x").ok());
  break_table("chat_threads");
  EXPECT_FALSE(rename_chat_thread(db(), t, "x").ok());
}

TEST_F(ThreadsTest, TitlesLongerThanTheLimitAreRefusedAndNothingIsWritten) {
  struct Case {
    const char* what;
    std::string title;
    bool ok;
  };
  // The limit counts characters, not bytes: many_enes has exactly the permitted number of
  // characters but twice as many bytes, and must be accepted.
  const std::string ene = "\xc3\xb1";  // one character, two bytes
  std::string many_enes;
  for (std::size_t i = 0; i < kMaxTitleChars; ++i) many_enes += ene;
  const Case cases[] = {
      {"at the limit", std::string(kMaxTitleChars, 'a'), true},
      {"at the limit in two-byte characters", many_enes, true},
      {"one past the limit", std::string(kMaxTitleChars + 1, 'a'), false},
      {"one two-byte character past the limit", many_enes + ene, false},
      {"ten megabytes", std::string(10 << 20, 'a'), false},
  };
  const auto t = add_thread("viejo", 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto created = create_chat_thread(db(), c.title);
    auto renamed = rename_chat_thread(db(), t, c.title);
    EXPECT_EQ(created.ok(), c.ok);
    EXPECT_EQ(renamed.ok(), c.ok);
    if (c.ok) {
      // Puts the short title back so that each case renames the same starting row.
      ASSERT_TRUE(rename_chat_thread(db(), t, "viejo").ok());
      continue;
    }
    EXPECT_EQ(created.error().message(), title_too_long_text());
    EXPECT_TRUE(renamed.error().is(core::ErrorKind::InvalidInput));
    // SQLite's length() counts characters in text, so titles created exactly at the limit are not
    // included. Zero therefore shows that neither the refused create nor the refused rename wrote
    // its title.
    EXPECT_EQ(db().fetch_one<std::int64_t>("SELECT COUNT(*) FROM chat_threads WHERE length(title) > ?",
                                           {static_cast<std::int64_t>(kMaxTitleChars)})
                  .value(),
              0);
  }
}

}  // namespace
}  // namespace velmor::chat
