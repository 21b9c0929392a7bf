// Storing a finished turn: both messages with their metadata, the user's
// message kept on every outcome, failed stores reported, and the builders of
// the stored tool calls, sources and attachments.

#include "chat/turn_store.h"
#include "chat_store_fixture.h"
#include "store/rows/chat_rows.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor::chat {
namespace {

using nlohmann::json;
using testing::kFakeNow;

// Stores whole turns and reads the rows back, then checks the JSON builders on their own without a
// store. A turn pairs a user message with either an AssistantAnswer or a PartialAnswer, and that
// choice decides the status in the stored metadata and whether an assistant row exists at all.
// Metadata is compared as exact text, which works because nlohmann::json writes object keys in
// sorted order; a new or renamed key therefore breaks these strings even when the behaviour is
// otherwise the same.
class TurnStoreTest : public testing::ChatStoreTest {
 protected:
  void SetUp() override {
    ChatStoreTest::SetUp();
    thread_ = add_thread("t");
  }

  // The user's half is the same each time and has no attachments or context items, so tests vary
  // only the answer unless they change the returned turn.
  FinishedTurn turn(std::variant<AssistantAnswer, PartialAnswer> assistant) {
    return {UserTurn{thread_, "hola", 1000, {}, std::nullopt}, std::move(assistant)};
  }

  // The question is inserted before the answer, so ordering by id puts it at index 0 and the
  // answer at index 1. A failed read is recorded and gives an empty list.
  std::vector<store::ChatMessage> messages() {
    auto rows = db().fetch_all<store::ChatMessage>("SELECT * FROM chat_messages ORDER BY id");
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<store::ChatMessage>{};
  }

  std::int64_t thread_ = 0;
};

TEST_F(TurnStoreTest, StoresQuestionAndAnswerWithTheirMetadata) {
  AssistantAnswer answer;
  answer.content = "Respuesta [1]";
  answer.tool_calls = json::array({{{"id", "c1"}, {"name", "search"}, {"stage", "complete"}}});
  // The citation carries a relevance_score that must not reach the stored numbered_sources; the
  // other members do.
  answer.citations = json::array({{{"citation_type", "file"}, {"ref_number", 1}, {"id", 4}, {"name", "a.pdf"},
                                   {"path", "/a.pdf"}, {"tool_name", "search"}, {"relevance_score", 0.5},
                                   {"origin", "toolresult"}}});
  answer.elapsed_ms = 42;
  answer.token_usage = json{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}};
  answer.parts = json::array({{{"type", "text"}, {"text", "Respuesta [1]"}}});
  FinishedTurn finished = turn(answer);
  // The upper-case extension checks that the image type is recognised whatever the case.
  finished.user.attached_files = {"/a/Foto.JPG", "/a/b.pdf"};
  finished.user.context_items_meta = json::array({{{"id", "m1"}, {"type", "email"}}});

  auto stored = store_finished_turn(db(), finished);
  ASSERT_TRUE(stored.ok()) << stored.error().full_message();
  const auto rows = messages();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, stored->user_message_id);
  EXPECT_EQ(rows[0].role, "user");
  EXPECT_EQ(rows[0].content, "hola");
  // The question keeps the time given in the turn, while the answer is stamped from the store's
  // clock when it is written.
  EXPECT_EQ(rows[0].created_at, 1000);
  EXPECT_EQ(rows[0].metadata,
            R"({"attachments":[{"name":"Foto.JPG","path":"/a/Foto.JPG","type":"image"},)"
            R"({"name":"b.pdf","path":"/a/b.pdf","type":"document"}],"context_items":[{"id":"m1","type":"email"}]})");
  EXPECT_EQ(rows[1].id, stored->assistant_message_id);
  EXPECT_EQ(rows[1].role, "assistant");
  EXPECT_EQ(rows[1].content, "Respuesta [1]");
  EXPECT_EQ(rows[1].created_at, kFakeNow);
  EXPECT_EQ(rows[1].metadata,
            R"({"elapsed_ms":42,"numbered_sources":[{"citation_type":"file","id":4,"name":"a.pdf",)"
            R"("origin":"toolresult","path":"/a.pdf","ref_number":1,"tool_name":"search"}],)"
            R"("parts":[{"text":"Respuesta [1]","type":"text"}],)"
            R"("token_usage":{"completion_tokens":5,"prompt_tokens":10,"total_tokens":15},)"
            R"("tool_calls":[{"id":"c1","name":"search","stage":"complete"}]})");
}

// Whatever the outcome, the user's message is kept; the answer only when
// there is something to keep.
TEST_F(TurnStoreTest, UserMessageIsStoredOnEveryOutcome) {
  AssistantAnswer cancelled;
  cancelled.content = "Parcial";
  cancelled.cancelled = true;
  AssistantAnswer blank;
  // Spaces and line breaks alone do not count as an answer, so no assistant row is expected.
  blank.content = " \n ";
  PartialAnswer streamed{"Empecé a", json::array(), "pensando", json::array()};
  // A tool call alone is worth keeping, even with empty text.
  PartialAnswer only_tools{"", json::array({{{"name", "search"}, {"stage", "running"}}}), "", json::array()};
  PartialAnswer nothing{"  ", json::array(), "", json::array()};
  struct Case {
    const char* name;
    std::variant<AssistantAnswer, PartialAnswer> assistant;
    std::optional<std::string> stored_metadata;  // of the assistant row; none: no row
  };
  // A cancelled answer keeps its elapsed time and gets the status "cancelled", while a partial one
  // gets "error" and no elapsed time. An empty parts array is still written, whereas empty tool
  // calls and reasoning are left out.
  const Case cases[] = {
      {"cancelled with text", cancelled, R"({"elapsed_ms":0,"parts":[],"status":"cancelled"})"},
      {"blank answer", blank, std::nullopt},
      {"failed after text", streamed, R"({"parts":[],"reasoning_content":"pensando","status":"error"})"},
      {"failed after a tool call", only_tools,
       R"({"parts":[],"status":"error","tool_calls":[{"name":"search","stage":"running"}]})"},
      {"failed before anything", nothing, std::nullopt},
  };
  for (const Case& c : cases) {
    // The cases share one thread and count all messages, so leftovers from the previous case have
    // to go first.
    ASSERT_TRUE(db().execute("DELETE FROM chat_messages").ok());
    auto stored = store_finished_turn(db(), turn(c.assistant));
    ASSERT_TRUE(stored.ok()) << c.name << ": " << stored.error().full_message();
    const auto rows = messages();
    ASSERT_EQ(rows.size(), c.stored_metadata ? 2u : 1u) << c.name;
    EXPECT_EQ(rows[0].role, "user") << c.name;
    // Without attachments or context items the column stays NULL instead of holding an empty
    // object.
    EXPECT_FALSE(rows[0].metadata.has_value()) << c.name;
    EXPECT_EQ(stored->assistant_message_id.has_value(), c.stored_metadata.has_value()) << c.name;
    if (c.stored_metadata) {
      EXPECT_EQ(rows[1].metadata, *c.stored_metadata) << c.name;
    }
  }
}

TEST_F(TurnStoreTest, FailedStoresAreReportedAndNoAnswerIsKeptWithoutItsQuestion) {
  AssistantAnswer answer;
  answer.content = "ok";
  // The answer's insert fails, the question's succeeds.
  ASSERT_TRUE(db().execute("CREATE TRIGGER no_answers BEFORE INSERT ON chat_messages WHEN NEW.role = 'assistant' "
                           "BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                  .ok());
  // The capture has to exist before the store call to see its log line. The count of one below
  // also checks that the failure is not logged twice.
  testing::LogCapture log;
  auto second = store_finished_turn(db(), turn(answer));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().full_message(), "Failed to store the assistant's answer: disk full");
  EXPECT_EQ(log.count("Failed to store the assistant's answer: disk full"), 1u);
  // The question survives the answer's failure, so the two inserts are not undone together.
  EXPECT_EQ(messages().size(), 1u);

  ASSERT_TRUE(db().execute("DELETE FROM chat_messages").ok());
  ASSERT_TRUE(db().execute("DROP TRIGGER no_answers").ok());
  // Now the question's insert fails while an answer's would succeed. The empty table at the end
  // thus shows that no answer is stored without its question.
  ASSERT_TRUE(db().execute("CREATE TRIGGER no_questions BEFORE INSERT ON chat_messages WHEN NEW.role = 'user' "
                           "BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                  .ok());
  auto first = store_finished_turn(db(), turn(answer));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().full_message(), "Failed to store the user's message: disk full");
  EXPECT_TRUE(messages().empty());
}

TEST(AttachmentEntry, NamesAndTypesOfAttachedPaths) {
  struct Case {
    std::string path;
    const char* name;
    const char* type;
  };
  // A file called png has no extension, and the dot in .gif starts the name, so both are
  // documents. A trailing slash is ignored, giving "dir". Paths that end in no usable name fall
  // back to "archivo", and so does a name with the byte 0xFF, which is not valid UTF-8, though its
  // extension still makes it an image.
  const Case cases[] = {
      {"/a/Foto.JPG", "Foto.JPG", "image"},
      {"/a/x.webp", "x.webp", "image"},
      {"/a/b.pdf", "b.pdf", "document"},
      {"/a/png", "png", "document"},
      {"/a/.gif", ".gif", "document"},
      {"/a/dir/", "dir", "document"},
      {"/", "archivo", "document"},
      {"/a/..", "archivo", "document"},
      {"/a/\xff.png", "archivo", "image"},
  };
  for (const Case& c : cases) {
    const json entry = attachment_entry(c.path);
    EXPECT_EQ(entry["name"], c.name) << c.path;
    EXPECT_EQ(entry["type"], c.type) << c.path;
  }
}

TEST(StoredToolCalls, HistoryRecordsJoinCompletionsOfTheSameNameAndRank) {
  // Records are paired by name and by rank within that name. The searches with ids 1 and 3 take
  // the first and second search completions, and id 4 finds no third one, so it gains nothing but
  // the stage "complete".
  const json history = json::array({
      {{"id", "1"}, {"name", "search"}, {"arguments", {{"q", "a"}}}, {"result", "r1"}},
      {{"id", "2"}, {"name", "read"}, {"arguments", json::object()}, {"result", "r2"}},
      {{"id", "3"}, {"name", "search"}, {"arguments", {{"q", "b"}}}, {"result", "r3"}},
      {{"id", "4"}, {"name", "search"}, {"arguments", json::object()}, {"result", "r4"}},
  });
  // Only a string is accepted as a stage: "done" is kept, while null and 7 both turn into
  // "complete". The null pipeline_metadata is dropped from the result.
  const json completions = json::array({
      {{"name", "search"}, {"stage", "done"}, {"result_count", 3}, {"iteration", 0}},
      {{"name", "read"}, {"stage", nullptr}, {"result_preview", "txt"}},
      {{"name", "search"}, {"stage", 7}, {"pipeline_metadata", nullptr}, {"iteration", 1}},
  });
  const json calls = answer_tool_calls(history, completions);
  EXPECT_EQ(calls.dump(),
            R"([{"arguments":{"q":"a"},"id":"1","iteration":0,"name":"search","result":"r1","result_count":3,)"
            R"("stage":"done"},)"
            R"({"arguments":{},"id":"2","name":"read","result":"r2","result_preview":"txt","stage":"complete"},)"
            R"({"arguments":{"q":"b"},"id":"3","iteration":1,"name":"search","result":"r3","stage":"complete"},)"
            R"({"arguments":{},"id":"4","name":"search","result":"r4","stage":"complete"}])");
}

TEST(StoredToolCalls, StartsClaimTheFirstFreeCompletionOfTheSameNameAndIteration) {
  // Calls a and b share name and iteration, but only one completion fits them. The first start
  // claims it, and b stays "running" because a completion is used once.
  const json starts = json::array({
      {{"id", "a"}, {"name", "search"}, {"iteration", 0}, {"arguments", {{"q", 1}}}},
      {{"id", "b"}, {"name", "search"}, {"iteration", 0}, {"arguments", {{"q", 2}}}},
      {{"id", "c"}, {"name", "read"}, {"iteration", 1}, {"arguments", nullptr}},
  });
  // The read completion belongs to iteration 2 and the read start to iteration 1, so they do not
  // match and c stays "running". The search completion has no stage, which becomes "complete", and
  // its null result_count is dropped.
  const json completions = json::array({
      {{"name", "read"}, {"iteration", 2}, {"stage", "complete"}},
      {{"name", "search"}, {"iteration", 0}, {"elapsed_ms", 5}, {"result_count", nullptr}},
  });
  // The null arguments of c are kept, unlike null members that come from a completion.
  EXPECT_EQ(partial_tool_calls(starts, completions).dump(),
            R"([{"arguments":{"q":1},"elapsed_ms":5,"id":"a","iteration":0,"name":"search","stage":"complete"},)"
            R"({"arguments":{"q":2},"id":"b","iteration":0,"name":"search","stage":"running"},)"
            R"({"arguments":null,"id":"c","iteration":1,"name":"read","stage":"running"}])");
}

TEST(StoredSources, KeepOnlyTheDetailsACitationHas) {
  // The empty path stays because it is a value, while the null location is left out. The
  // relevance_score is dropped although it is set.
  const json citation = {{"citation_type", "note"}, {"ref_number", 2}, {"id", 9},          {"name", "Acta"},
                         {"path", ""},              {"tool_name", "x"}, {"excerpt", "..."}, {"relevance_score", 1.0},
                         {"origin", "recall"},      {"page_number", 3}, {"location", nullptr}};
  EXPECT_EQ(source_object(citation).dump(),
            R"({"citation_type":"note","excerpt":"...","id":9,"name":"Acta","origin":"recall","page_number":3,)"
            R"("path":"","ref_number":2,"tool_name":"x"})");
}

}  // namespace
}  // namespace velmor::chat
