/*
 * Feeds turn events through the forwarder and checks the window events, the accumulated text and
 * tool-call records, and the telemetry that come out. Most of these tests queue their items and
 * close the channel before forwarding on the same thread, since the forwarder runs until the
 * channel ends. The test of frame timing instead runs it on a second thread against a clock that
 * the test advances. The remaining tests drive the accumulators directly from two threads, or
 * build the closing event from a snapshot written by hand.
 */
#include "chat_kestrun/fakes.h"
#include "chat_kestrun/forwarder.h"
#include "chat_kestrun/turn_service.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velmor::chat_kestrun {
namespace {

using namespace testing;

struct Forwarded {
  velmor::testing::EventRecorder events;
  // Shared with the forwarder, so its contents can be read after run() returns.
  std::shared_ptr<StreamAccumulators> acc = std::make_shared<StreamAccumulators>();
  std::vector<std::pair<std::string, json>> telemetry;

  // Queues the items first and then forwards on the calling thread, so once it returns the events,
  // accumulators and telemetry are final. A failed send leaves just this function, not the calling
  // test.
  void run(std::vector<ChatStreamEvent> items) {
    auto [tx, rx] = chat_stream_channel();
    for (auto& item : items) ASSERT_TRUE(tx.send(std::move(item)));
    tx = ChatStreamSender{};  // the last sender goes: the forwarder drains and ends
    forward_chat_stream_events(events, std::move(rx), acc, 42,
                               [this](const std::string& type, const json& props) { telemetry.emplace_back(type, props); });
  }
};

TEST(Forwarder, ExactEventNamesAndPayloads) {
  stream::ToolComplete complete;
  complete.tool_name = "search_files";
  complete.elapsed_ms = 12;
  complete.result_text = "[]";
  // An empty array must stay `[]` in the payload. The `bare` case below leaves the preview unset
  // and gets null instead.
  complete.result_preview = json::array();
  complete.pipeline_metadata = json{{"stages", 2}};
  complete.iteration = 1;
  stream::ToolComplete bare;
  bare.tool_name = "read_file";
  struct Case {
    ChatStreamEvent item;
    const char* name;
    json payload;
  };
  // Payloads are compared whole, so an extra or renamed key fails a case. Arguments stay the text
  // the model sent and are not parsed, and unset optional fields appear as null instead of being
  // left out.
  const Case cases[] = {
      {stream::Text{"Ho"}, "chat-stream-chunk", {{"content", "Ho"}, {"threadId", 42}}},
      {stream::Reasoning{"pienso"}, "chat-stream-reasoning", {{"content", "pienso"}, {"threadId", 42}}},
      {stream::Step{2}, "chat-stream-step", {{"iteration", 2}, {"threadId", 42}}},
      {stream::ToolStart{"c1", "read_file", R"({"path":"/a"})", std::nullopt, 1},
       "mcp-tool-start",
       {{"data", {{"arguments", R"({"path":"/a"})"}, {"iteration", 1}, {"sub_agent", nullptr}}},
        {"threadId", 42},
        {"tool_name", "read_file"}}},
      {complete,
       "mcp-tool-complete",
       {{"data",
         {{"elapsed_ms", 12},
          {"iteration", 1},
          {"pipeline_metadata", {{"stages", 2}}},
          {"result_count", nullptr},
          {"result_preview", json::array()},
          {"result_text", "[]"},
          {"sub_agent", nullptr}}},
        {"threadId", 42},
        {"tool_name", "search_files"}}},
      {bare,
       "mcp-tool-complete",
       {{"data",
         {{"elapsed_ms", nullptr},
          {"iteration", 0},
          {"pipeline_metadata", nullptr},
          {"result_count", nullptr},
          {"result_preview", nullptr},
          {"result_text", nullptr},
          {"sub_agent", nullptr}}},
        {"threadId", 42},
        {"tool_name", "read_file"}}},
      {stream::ToolError{"shell_exec", "boom", 3, std::string("delegate_analyst"), 0},
       "mcp-tool-error",
       {{"data", {{"elapsed_ms", 3}, {"iteration", 0}, {"message", "boom"}, {"sub_agent", "delegate_analyst"}}},
        {"threadId", 42},
        {"tool_name", "shell_exec"}}},
      {stream::ToolProgress{"excel_read", std::string("50%"), std::nullopt},
       "mcp-tool-progress",
       {{"data", {{"message", "50%"}, {"stage_info", nullptr}}}, {"threadId", 42}, {"tool_name", "excel_read"}}},
      {stream::ApprovalRequest{"ap-1", "shell_exec", R"({"command":"ls"})", 3},
       "chat-tool-approval-request",
       {{"approvalId", "ap-1"},
        {"arguments", R"({"command":"ls"})"},
        {"iteration", 3},
        {"threadId", 42},
        {"toolName", "shell_exec"}}},
  };
  for (const auto& c : cases) {
    Forwarded f;
    // Done is sent along with each item and produces no window event, which is why exactly one
    // event is expected.
    f.run({c.item, stream::Done{}});
    const auto events = f.events.events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].name, c.name);
    EXPECT_EQ(events[0].payload, c.payload) << c.name;
  }
}

TEST(Forwarder, AccumulatorsFollowTheSteps) {
  Forwarded f;
  stream::ToolComplete sub_done;
  sub_done.tool_name = "search_web";
  sub_done.sub_agent = "delegate_researcher";
  // "A" lands in entry 0. Step 3 extends the list to entries 0 to 3, and "B" lands in entry 3,
  // leaving 1 and 2 empty. Step 1 neither shrinks the list nor moves anything.
  f.run({
      stream::Text{"A"},  // before any step: entry 0
      stream::Step{3},    // grows to four entries
      stream::Text{"B"},
      stream::Step{1},  // already covered: nothing changes
      stream::Reasoning{"r"},
      stream::ToolStart{"c1", "read_file", std::nullopt, std::nullopt, 3},
      stream::ToolStart{"s1", "search_web", std::nullopt, std::string("delegate_researcher"), 0},
      sub_done,
      stream::ToolError{"read_file", std::string("no"), 5, std::nullopt, 3},
  });
  const auto s = f.acc->snapshot();
  EXPECT_EQ(s.full_content, "AB");
  EXPECT_EQ(s.step_texts, (std::vector<std::string>{"A", "", "", "B"}));
  EXPECT_EQ(s.reasoning_content, "r");
  // Two tool starts went in but one is kept: the call made by the sub-agent is left out. The
  // finished list follows the same rule, so it holds the `read_file` error and not the sub-agent's
  // `search_web`.
  ASSERT_EQ(s.started_tool_calls.size(), 1u);
  EXPECT_EQ(s.started_tool_calls[0],
            json({{"arguments", nullptr}, {"id", "c1"}, {"iteration", 3}, {"name", "read_file"}}));
  ASSERT_EQ(s.finished_tool_calls.size(), 1u);
  EXPECT_EQ(s.finished_tool_calls[0], json({{"elapsed_ms", 5},
                                            {"error_message", "no"},
                                            {"iteration", 3},
                                            {"name", "read_file"},
                                            {"stage", "error"}}));
  // The repeated step still reaches the window; Done never does.
  EXPECT_EQ(f.events.payloads("chat-stream-step").size(), 2u);
}

TEST(Forwarder, WebToolsQueueTheirEngine) {
  struct Case {
    std::optional<json> preview;
    json engine;
  };
  // The engine is read from the first element of an array preview. An object, an empty array, or
  // an element without the key gives null, yet the telemetry event is still sent.
  const Case cases[] = {
      {json::array({{{"engine", "brave"}}}), "brave"},
      {json{{"engine", "brave"}}, nullptr},
      {json::array(), nullptr},
      {json::array({{{"title", "x"}}}), nullptr},
  };
  for (const auto& c : cases) {
    Forwarded f;
    stream::ToolComplete done;
    done.tool_name = "search_web";
    done.result_preview = c.preview;
    done.sub_agent = "delegate_researcher";  // sub-agents' calls count too
    f.run({done});
    ASSERT_EQ(f.telemetry.size(), 1u);
    EXPECT_EQ(f.telemetry[0].first, "web_search");
    EXPECT_EQ(f.telemetry[0].second, json({{"elapsed_ms", nullptr}, {"engine", c.engine}, {"tool", "search_web"}}));
  }
}

// The names and contents of the window's events, in order.
std::vector<std::pair<std::string, json>> shown(const velmor::testing::EventRecorder& events) {
  std::vector<std::pair<std::string, json>> out;
  // A chunk is shown by its text and other events by their name twice, so expected lists can be
  // written as plain pairs.
  for (const auto& e : events.events())
    out.emplace_back(e.name, e.name == "chat-stream-chunk" ? e.payload["content"] : json(e.name));
  return out;
}

// Waits in real time for the forwarder's thread to get somewhere.
template <class F>
bool eventually(F done) {
  // Within this namespace this version hides the one in the fakes, so waits here end after 10
  // seconds, not 20.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A burst that is all queued before the forwarder looks: the first delta of
// each run of text goes out alone, the rest of the run as one chunk, sent
// before the item that follows it and at the channel's end.
TEST(Forwarder, DeltasOfOneFrameGoOutAsOneChunk) {
  velmor::testing::FakeClock clock;  // never advanced: everything is within one frame
  velmor::testing::EventRecorder events;
  auto acc = std::make_shared<StreamAccumulators>();
  // The channel carries the clock that frames are measured with; forward_chat_stream_events is not
  // given one.
  auto [tx, rx] = chat_stream_channel(clock);
  for (ChatStreamEvent item : std::vector<ChatStreamEvent>{
           stream::Text{"Ho"}, stream::Text{"la, "}, stream::Text{"qué "}, stream::Reasoning{"pienso"},
           stream::Text{"tal"}, stream::Step{1}, stream::Text{"Bi"}, stream::Text{"en"}, stream::Done{},
           stream::Text{"Fin"}, stream::Text{"."}})
    ASSERT_TRUE(tx.send(std::move(item)));
  // Closing keeps what is already queued. Without it the forwarder, which runs on this same
  // thread, would wait for more items and never return.
  tx.close();
  forward_chat_stream_events(events, std::move(rx), acc, 42);
  using Shown = std::vector<std::pair<std::string, json>>;
  // "la, " and "qué " wait and go out joined before the reasoning. After the step "Bi" goes alone,
  // and Done pushes out the waiting "en". Done sends nothing to the window and starts no new run,
  // so with the clock standing still "Fin" and "." are gathered and leave together when the
  // channel closes.
  EXPECT_EQ(shown(events), (Shown{{"chat-stream-chunk", "Ho"},
                                  {"chat-stream-chunk", "la, qué "},
                                  {"chat-stream-reasoning", "chat-stream-reasoning"},
                                  {"chat-stream-chunk", "tal"},
                                  {"chat-stream-step", "chat-stream-step"},
                                  {"chat-stream-chunk", "Bi"},
                                  {"chat-stream-chunk", "en"},
                                  {"chat-stream-chunk", "Fin."}}));
  for (const auto& payload : events.payloads("chat-stream-chunk")) EXPECT_EQ(payload["threadId"], 42);
  // Gathering changes just what the window gets; the accumulators hold the text of all the deltas.
  EXPECT_EQ(acc->snapshot().full_content, "Hola, qué talBienFin.");
}

// In time: what waits goes out one frame after the last chunk, and a delta
// after a quiet frame goes out at once.
TEST(Forwarder, GatheredTextGoesOutAfterOneFrame) {
  velmor::testing::FakeClock clock;
  velmor::testing::EventRecorder events;
  // Counts the items the forwarder has taken off the channel. It is atomic because the forwarder's
  // thread writes it while the test reads it.
  std::atomic<int> taken{0};
  auto [tx, rx] = chat_stream_channel(clock);
  // The receiver is moved into the thread's closure, and `mutable` is needed to move it on from
  // there into the forwarder.
  std::thread forwarder([&events, &taken, rx = std::move(rx)]() mutable {
    forward_chat_stream_events(events, std::move(rx), std::make_shared<StreamAccumulators>(), 7, {},
                               [&taken](const ChatStreamEvent&) { ++taken; });
  });
  // A failed step below still ends the forwarder.
  struct Ends {
    ChatStreamSender& tx;
    std::thread& forwarder;
    // A failed ASSERT returns from the test, and destroying a std::thread that is still joinable
    // ends the process. `ends` is declared after the thread and so is destroyed before it. On the
    // normal path the thread is already joined and joinable() is false.
    ~Ends() {
      tx.close();
      if (forwarder.joinable()) forwarder.join();
    }
  } ends{tx, forwarder};
  const auto chunks = [&] { return events.payloads("chat-stream-chunk").size(); };

  tx.send(stream::Text{"a"});
  ASSERT_TRUE(eventually([&] { return chunks() == 1; }));  // the first one without waiting
  tx.send(stream::Text{"b"});
  tx.send(stream::Text{"c"});
  // Waits until all three items are taken and the forwarder is waiting on the clock with a
  // deadline. Advancing sooner could move time before that wait is set up, and the check of the
  // exact frame length below would mean nothing.
  ASSERT_TRUE(eventually([&] { return taken == 3 && clock.next_deadline().has_value(); }));
  EXPECT_EQ(chunks(), 1u);
  // One millisecond short of a frame must release nothing; the next advance completes the frame
  // and "b" and "c" go out as "bc".
  clock.advance(kChunkFrame - std::chrono::milliseconds(1));
  EXPECT_EQ(chunks(), 1u);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(eventually([&] { return chunks() == 2; }));

  // A whole frame passes with nothing sent, so "d" goes out without waiting.
  clock.advance(kChunkFrame);
  tx.send(stream::Text{"d"});
  ASSERT_TRUE(eventually([&] { return chunks() == 3; }));
  // No time passes after "d", so "e" has to wait. The tool start pushes it out first, which keeps
  // the text ahead of the tool event.
  tx.send(stream::Text{"e"});
  tx.send(stream::ToolStart{"c1", "read_file", std::nullopt, std::nullopt, 0});
  tx.close();
  // Joining before the comparison makes sure the last events have been recorded.
  forwarder.join();
  using Shown = std::vector<std::pair<std::string, json>>;
  EXPECT_EQ(shown(events), (Shown{{"chat-stream-chunk", "a"},
                                  {"chat-stream-chunk", "bc"},
                                  {"chat-stream-chunk", "d"},
                                  {"chat-stream-chunk", "e"},
                                  {"mcp-tool-start", "mcp-tool-start"}}));
}

// A sink whose first emission fails: only that event is lost.
class FlakySink final : public core::EventSink {
 public:
  void emit(std::string_view event, const json&) override {
    // Counts each call and throws on the first, before the name is stored, so `names` holds just
    // the events that got through.
    if (failed_++ == 0) throw std::runtime_error("window gone");
    names.emplace_back(event);
  }
  std::vector<std::string> names;

 private:
  int failed_ = 0;
};

TEST(Forwarder, AFailedEmitLosesOneEvent) {
  FlakySink sink;
  auto [tx, rx] = chat_stream_channel();
  tx.send(stream::Text{"a"});
  tx.send(stream::Step{0});
  tx.close();
  auto acc = std::make_shared<StreamAccumulators>();
  forward_chat_stream_events(sink, std::move(rx), acc, 1);
  EXPECT_EQ(sink.names, (std::vector<std::string>{"chat-stream-step"}));
  // The chunk never reached the window, but its text was still accumulated, so a failing sink
  // costs no content.
  EXPECT_EQ(acc->snapshot().full_content, "a");
}

// The checkpoint timer snapshots while the forwarder writes: every snapshot
// is one moment, so the step texts add up to the content and each call's
// records, text and reasoning come in the order they were written.
TEST(Forwarder, SnapshotsTakenWhileWritingAreWhole) {
  StreamAccumulators acc;
  constexpr int kCalls = 20000;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    // The order of these writes is what the reader's check rests on: started, text, reasoning,
    // finished. Changing it here means changing the inequalities below.
    for (int i = 0; i < kCalls; ++i) {
      acc.push_started(json{{"id", i}});
      // Runs for i = 0, 100, up to 19900, so the argument goes from 0 to 199 and leaves 200 step
      // entries.
      if (i % 100 == 0) acc.grow_steps(static_cast<std::uint64_t>(i / 100));
      acc.append_text("ab");
      acc.append_reasoning("r");
      acc.push_finished(json{{"id", i}});
    }
    writing = false;
  });
  int torn = 0, taken = 0;
  // The second condition forces at least one snapshot even if the writer finishes before this loop
  // begins.
  while (writing || taken == 0) {
    const StreamSnapshot s = acc.snapshot();
    ++taken;
    std::string joined;
    for (const auto& step : s.step_texts) joined += step;
    const std::size_t finished = s.finished_tool_calls.size();
    const std::size_t reasoning = s.reasoning_content.size();
    const std::size_t texts = s.full_content.size() / 2;
    const std::size_t started = s.started_tool_calls.size();
    // Each count may lag the one written before it by at most one call. Halfway through the sixth
    // call, with its start pushed but no text yet, the counts are 5 finished, 5 reasoning, 5 texts
    // and 6 started, which passes. A snapshot mixing two moments could break the chain.
    const bool whole = joined == s.full_content && finished <= reasoning && reasoning <= texts &&
                       texts <= started && started <= finished + 1;
    if (!whole) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << taken << " snapshots";
  const StreamSnapshot last = acc.snapshot();
  EXPECT_EQ(last.full_content.size(), 2u * kCalls);
  EXPECT_EQ(last.step_texts.size(), static_cast<std::size_t>(kCalls / 100));
  EXPECT_EQ(last.finished_tool_calls.size(), static_cast<std::size_t>(kCalls));
}

TEST(FinalEvent, JoinsToolCallsAndBuildsParts) {
  StreamSnapshot s;
  s.step_texts = {"Busco", "Listo"};
  s.reasoning_content = "r";
  // Both starts share a name and an iteration, and the finished record has no id. It goes to the
  // first start that fits, so c1 becomes "complete" with 4 ms and c2 stays "running".
  s.started_tool_calls = {{{"arguments", "{}"}, {"id", "c1"}, {"iteration", 0}, {"name", "read_file"}},
                          {{"arguments", "{}"}, {"id", "c2"}, {"iteration", 0}, {"name", "read_file"}}};
  s.finished_tool_calls = {{{"elapsed_ms", 4}, {"iteration", 0}, {"name", "read_file"}, {"stage", "complete"}}};
  ChatResponse r;
  r.finish_reason = "stop";
  r.context_size_tokens = 120;
  r.token_usage = llm_client::TokenUsage{10, 5, 15, std::nullopt, std::nullopt};
  Citation c;
  c.citation_type = "file";
  c.ref_number = 1;
  c.id = 3;
  c.name = "a.pdf";
  r.citations = {c};

  const auto e = final_stream_event(r, s, 9, 250, "Busco Listo");
  EXPECT_EQ(e.name, "chat-stream-complete");
  const json& p = e.payload;
  EXPECT_EQ(p["elapsed_ms"], 250);
  EXPECT_EQ(p["status"], nullptr);
  EXPECT_EQ(p["fullContent"], "Busco Listo");
  EXPECT_EQ(p["context_size_tokens"], 120);
  // The two counts left unset in TokenUsage are absent from the payload, not null.
  EXPECT_EQ(p["token_usage"], json({{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}));
  EXPECT_EQ(p["citations"][0]["name"], "a.pdf");
  ASSERT_EQ(p["tool_calls"].size(), 2u);
  EXPECT_EQ(p["tool_calls"][0]["stage"], "complete");
  EXPECT_EQ(p["tool_calls"][0]["elapsed_ms"], 4);
  EXPECT_EQ(p["tool_calls"][1]["stage"], "running");
  std::vector<std::string> types;
  for (const auto& part : p["parts"]) types.push_back(part["type"]);
  // Reasoning leads, then step 0 gives its text and its two calls; a "step-start" marks the move
  // to step 1 and its text.
  EXPECT_EQ(types, (std::vector<std::string>{"reasoning", "text", "tool-call", "tool-call", "step-start", "text"}));
  std::vector<std::string> keys;
  for (const auto& [k, _] : p.items()) keys.push_back(k);
  // nlohmann's default object keeps its keys sorted, so this list is alphabetical whatever order
  // the payload was filled in.
  EXPECT_EQ(keys, (std::vector<std::string>{"citations", "context_size_tokens", "elapsed_ms", "finish_reason",
                                            "fullContent", "parts", "reasoning_content", "status", "threadId",
                                            "token_usage", "tool_calls"}));
}

TEST(FinalEvent, CancelledTurns) {
  ChatResponse r;
  r.end = TurnEnd::Cancelled;
  r.finish_reason = "cancelled";
  StreamSnapshot s;
  // Text of nothing but white space counts as empty: `fullContent` becomes "" and the payload
  // shrinks to four keys. The second call shows that partial text is kept.
  const auto empty = final_stream_event(r, s, 9, 10, "  \n");
  EXPECT_EQ(empty.name, "chat-stream-cancelled");
  EXPECT_EQ(empty.payload,
            json({{"finish_reason", "cancelled"}, {"fullContent", ""}, {"status", "cancelled"}, {"threadId", 9}}));
  const auto partial = final_stream_event(r, s, 9, 10, "Hasta aquí");
  EXPECT_EQ(partial.name, "chat-stream-cancelled");
  EXPECT_EQ(partial.payload["status"], "cancelled");
  EXPECT_EQ(partial.payload["fullContent"], "Hasta aquí");
}

// The event follows how the turn ended, whatever the finish reason reads.
TEST(FinalEvent, AFinishReasonReadingCancelledIsACompleteTurn) {
  // `end` keeps its default here, and that field decides the event, not the finish reason.
  ChatResponse r;
  r.finish_reason = "cancelled";
  StreamSnapshot s;
  const auto event = final_stream_event(r, s, 9, 10, "Respuesta");
  EXPECT_EQ(event.name, "chat-stream-complete");
  EXPECT_EQ(event.payload["status"], nullptr);
}

}  // namespace
}  // namespace velmor::chat_kestrun
