/*
 * Checks a tracer that writes the events of an agent run to a file, one JSON object per line. The
 * tracer is a middleware: the run calls its hooks and its chunk handler, and a traced event
 * becomes a line with its kind, a schema number and a time stamp from the clock it was given. The
 * tests write into a fresh temporary directory and mostly read the file back while the tracer is
 * still open, so a line must have reached the file when the hook returns. The first failed write
 * is reported on stderr and later ones stay silent.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fakes.h"
#include "kestrun/conversation.h"
#include "kestrun/run_options.h"
#include "kestrun/tracer.h"
#include "support/fake_clock.h"

namespace kestrun {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace testing;
using velmor::testing::FakeClock;

const CancellationToken kNoCancel = CancellationToken::none();

class TracerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and pattern
    // holds the real name only afterwards.
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "kestrun_trace_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    path = dir / "trace.ndjson";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Each call opens the same path again. EXPECT is used because ASSERT cannot leave a function
  // that returns a value; on failure the caller gets null.
  std::shared_ptr<JsonTracer> open() {
    auto tracer = JsonTracer::create(path, clock);
    EXPECT_TRUE(tracer.ok());
    return tracer.ok() ? *tracer : nullptr;
  }

  std::vector<std::string> lines() const {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  FakeClock clock;  // 2024-01-01T00:00:00Z
  std::filesystem::path dir, path;
};

// Fixed ids, spelled out again in the RUN and STEP macros below. They must change together, or the
// golden lines no longer match.
const Uuid kRun = *Uuid::parse("00000000-0000-4000-8000-0000000000aa");
const Uuid kStep = *Uuid::parse("00000000-0000-4000-8000-0000000000bb");
// A macro and not a constant, because neighbouring string literals are joined at compile time and
// the golden lines are built that way.
#define RUN "\"run_id\":\"00000000-0000-4000-8000-0000000000aa\""
#define STEP "\"step_id\":\"00000000-0000-4000-8000-0000000000bb\""
// 1704067200000 ms is 2024-01-01T00:00:00Z, the time at which the fake clock starts.
#define TS "\"ts_ms\":1704067200000"
// Matches RunUsage{1, 2, 3, 4, 5, 6, 7} with the keys sorted by name; the seventh value is not
// written.
#define USAGE                                                                                           \
  "\"usage\":{\"cache_creation_1h_tokens\":6,\"cache_creation_5m_tokens\":5,\"cache_creation_input_tokens\":4," \
  "\"cached_input_tokens\":3,\"input_tokens\":1,\"output_tokens\":2}"

TEST_F(TracerTest, GoldenLinesOfEveryEventKind) {
  auto tracer = open();
  const RunUsage usage{1, 2, 3, 4, 5, 6, 7};
  const json args = json{{"path", "/a"}};
  struct Case {
    std::function<void(JsonTracer&)> hook;
    std::optional<std::string> line;  // none: the hook writes nothing
  };
  // The cases run in order on one tracer and one file. The keys are in alphabetical order because
  // nlohmann::json sorts them, so whole lines can be compared as text. The chars field counts
  // bytes: héllo has 5 letters but gives 6, as é takes two bytes in UTF-8.
  const Case cases[] = {
      {[](JsonTracer& t) {
         // Default options, hence the 10 iterations and 4096 tokens in the line.
         RunOptions options;
         (void)t.on_run_start(kRun, {user_text_message("a"), user_text_message("b"), user_text_message("c")}, options,
                              kNoCancel);
       },
       R"j({"kind":"run_started","max_iterations":10,"max_tokens":4096,"messages":3,)j" RUN R"j(,"schema":1,)j" TS "}"},
      {[](JsonTracer& t) {
         // Messages and tools are written as counts, here 2 and 1, without their content.
         ModelRequest r({user_text_message("a"), assistant_text_message("b")}, 100);
         r.tools.push_back(tool_def_new("read_file", "", json::object()));
         t.before_request(kRun, kStep, r, kNoCancel);
       },
       R"j({"kind":"chat_request","max_tokens":100,"messages":2,)j" RUN R"j(,"schema":1,)j" STEP R"j(,"tools":1,)j" TS
       "}"},
      {[](JsonTracer& t) { t.on_chunk(chunk::TextDelta{"h\u00e9llo"}); },
       R"j({"chars":6,"kind":"text_delta","schema":1,"text":"h)j"
       "\u00e9"
       R"j(llo",)j" TS "}"},
      {[](JsonTracer& t) {
         t.on_chunk(chunk::ToolCallStarted{"c1", "read_file"});
       },
       R"j({"call_id":"c1","kind":"tool_call_started","name":"read_file","schema":1,)j" TS "}"},
      {[](JsonTracer& t) {
         // Argument fragments are not traced; the finished call carries the complete arguments.
         t.on_chunk(chunk::ToolCallDelta{"c1", "{\"pa"});
       },
       std::nullopt},
      {[&](JsonTracer& t) {
         t.on_chunk(chunk::ToolCallFinished{"c1", "read_file", args});
       },
       R"j({"args":{"path":"/a"},"call_id":"c1","kind":"tool_call_finished","name":"read_file","schema":1,)j" TS "}"},
      {[](JsonTracer& t) { t.on_chunk(chunk::ReasoningDelta{"abc"}); },
       R"j({"chars":3,"kind":"reasoning_delta","schema":1,"text":"abc",)j" TS "}"},
      {[](JsonTracer& t) { t.on_chunk(chunk::ReasoningFinished{std::nullopt}); },
       R"j({"has_signature":false,"kind":"reasoning_finished","schema":1,)j" TS "}"},
      {[](JsonTracer& t) { t.on_chunk(chunk::RedactedReasoning{"xyz12"}); },
       R"j({"bytes":5,"kind":"redacted_reasoning","schema":1,)j" TS "}"},
      {[&](JsonTracer& t) {
         // A missing service tier is written as null rather than left out.
         t.on_chunk(chunk::TurnFinished{StopReason::tool_use(), std::nullopt, usage});
       },
       R"j({"kind":"turn_finished","reason":{"kind":"tool_use"},"schema":1,"service_tier":null,)j" TS "," USAGE "}"},
      {[](JsonTracer& t) { t.on_chunk(chunk::RunStarted{kRun}); }, std::nullopt},
      {[](JsonTracer& t) {
         t.on_chunk(chunk::StepStarted{kRun, kStep, 0});
       },
       R"j({"iteration":0,"kind":"step_started",)j" RUN R"j(,"schema":1,)j" STEP "," TS "}"},
      {[&](JsonTracer& t) { (void)t.before_tool_call(kRun, kStep, "read_file", args, kNoCancel); },
       R"j({"args":{"path":"/a"},"kind":"before_tool_call","name":"read_file",)j" RUN R"j(,"schema":1,)j" STEP "," TS
       "}"},
      {[&](JsonTracer& t) {
         // The text parts are joined by a line break and the image is skipped. JSON escapes the
         // break as \n, so the event still takes up one line.
         ToolOutput out{{part::Text{"a"}, part::Image{source::Url{"u"}}, part::Text{"b"}}, false};
         t.after_tool_call(kRun, kStep, "read_file", args, out, kNoCancel);
       },
       R"j({"args":{"path":"/a"},"kind":"after_tool_call","name":"read_file","outcome":"text","result":"a\nb",)j" RUN
       R"j(,"schema":1,)j" STEP "," TS "}"},
      {[](JsonTracer& t) {
         // The flag true gives the outcome "error", where the successful output above gives
         // "text".
         t.on_chunk(chunk::ToolResult{kRun, kStep, "c1", {part::Text{"boom"}}, true});
       },
       R"j({"body":"boom","call_id":"c1","kind":"tool_result","outcome":"error",)j" RUN R"j(,"schema":1,)j" STEP "," TS
       "}"},
      {[](JsonTracer& t) {
         // Two copies of one message; only their number reaches the line.
         auto msgs = std::make_shared<const std::vector<AgentMessage>>(2, user_text_message("x"));
         t.on_chunk(chunk::StepFinished{kRun, kStep, 0, msgs});
       },
       R"j({"iteration":0,"kind":"step_finished","new_messages":2,)j" RUN R"j(,"schema":1,)j" STEP "," TS "}"},
      {[](JsonTracer& t) {
         t.on_chunk(chunk::HistoryCompacted{kRun, 9, 3, "truncate"});
       },
       R"j({"after":3,"before":9,"kind":"history_compacted",)j" RUN R"j(,"schema":1,"strategy":"truncate",)j" TS "}"},
      {[&](JsonTracer& t) {
         // An aborted reason brings a detail text, while the tool_use reason above has only its
         // kind.
         t.on_run_finished(kRun, StopReason::aborted("cancelled by caller"), usage,
                           {user_text_message("x"), user_text_message("y")});
       },
       R"j({"kind":"run_finished","new_messages":2,"reason":{"detail":"cancelled by caller","kind":"aborted"},)j" RUN
       R"j(,"schema":1,)j" TS "," USAGE "}"},
      {[&](JsonTracer& t) {
         // The RunStarted and RunFinished chunks write nothing, since on_run_start and
         // on_run_finished already give those lines; otherwise a run would show each of them
         // twice.
         t.on_chunk(chunk::RunFinished{kRun, StopReason::end_turn(), usage, {}});
       },
       std::nullopt},
      {[](JsonTracer& t) { t.on_run_error(kRun, MaxIterationsExceeded{10}); },
       R"j({"error":"agent loop exceeded max iterations (10)","kind":"run_error",)j" RUN R"j(,"schema":1,)j" TS "}"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    c.hook(*tracer);
    if (c.line) expected.push_back(*c.line);
  }
  EXPECT_EQ(lines(), expected);
  // There are 20 cases, and three of them write nothing.
  EXPECT_EQ(expected.size(), 17u);
}

TEST_F(TracerTest, StampsLinesWithTheWallClockInMilliseconds) {
  auto tracer = open();
  // 1500.999 ms pass, and the stamp is cut to whole milliseconds: 1704067200000 + 1500.
  clock.advance(1500ms + 999us);
  // The tracer's own kind and schema win over the ones passed in the fields, while z is kept.
  tracer->write_event("custom", json{{"kind", "ignored"}, {"schema", 7}, {"z", 1}});
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0], R"j({"kind":"custom","schema":1,"ts_ms":1704067201500,"z":1})j");
}

TEST_F(TracerTest, TheFileIsPrivateAndAppendedTo) {
  // The returned pointer is released at the end of the statement, so the second open() below
  // reopens a file that already has a line.
  open()->write_event("one", json::object());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits. Only the owner may read or write, which matters because a
  // trace holds message text and tool arguments.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  open()->write_event("two", json::object());
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(json::parse(lines()[1])["kind"], "two");

  // A missing parent directory is not created; the caller gets the system's error text.
  auto missing = JsonTracer::create(dir / "no_such_dir" / "t.ndjson", clock);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

TEST_F(TracerTest, ReportsOnlyTheFirstFailure) {
  struct Case {
    std::string name;
    std::filesystem::path file;
    std::function<void(JsonTracer&)> write;
    // Only the beginning is compared, because the serialize report goes on with further text.
    std::string report_prefix;
  };
  // /dev/full is a Linux device that can be opened but fails writes with "no space left". The byte
  // 0xff is not valid in UTF-8, so nlohmann::json cannot turn the second event into text.
  const Case cases[] = {
      {"disk full", "/dev/full", [](JsonTracer& t) { t.on_chunk(chunk::TextDelta{"x"}); },
       "JsonTracer IO failure (further errors suppressed): write: No space left on device\n"},
      {"not serializable", path, [](JsonTracer& t) { t.on_chunk(chunk::TextDelta{"bad \xff byte"}); },
       "JsonTracer IO failure (further errors suppressed): serialize: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tracer = JsonTracer::create(c.file, clock);
    ASSERT_TRUE(tracer.ok());
    ::testing::internal::CaptureStderr();
    // Three failures in a row, of which the last two must add nothing to stderr.
    c.write(**tracer);
    c.write(**tracer);
    c.write(**tracer);
    std::string err = ::testing::internal::GetCapturedStderr();
    // rfind with position 0 tests whether err begins with the prefix.
    EXPECT_EQ(err.rfind(c.report_prefix, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST_F(TracerTest, ATracedRunWritesItsEventsInOrder) {
  auto model = std::make_shared<ScriptedModel>(std::vector<Turn>{tool_turn({{"c1", "a"}}), text_turn("done")});
  AgentBuilder builder(model);
  builder.tool(fake_tool("a")).middleware(open());
  auto agent = builder.build();
  ASSERT_TRUE(agent.ok());
  // finish() waits for the end of the run, so the file is complete before it is read.
  ASSERT_TRUE(agent->send(user_text_message("q"))->finish().ok());
  std::vector<std::string> kinds;
  for (const auto& line : lines()) kinds.push_back(json::parse(line)["kind"]);
  // In the first step the tool runs after the model's turn has finished, and after_tool_call comes
  // before tool_result. The second step has only text, so it goes from turn_finished straight to
  // step_finished.
  EXPECT_EQ(kinds, (std::vector<std::string>{"run_started", "step_started", "chat_request", "tool_call_started",
                                             "tool_call_finished", "turn_finished", "before_tool_call",
                                             "after_tool_call", "tool_result", "step_finished", "step_started",
                                             "chat_request", "text_delta", "turn_finished", "step_finished",
                                             "run_finished"}));
}

}  // namespace
}  // namespace kestrun
