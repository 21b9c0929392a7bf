// The chat's own middlewares, the file lookup and the trace folder.
#include "chat_kestrun/app_middlewares.h"
#include "chat_kestrun/fakes.h"
#include "chat_kestrun/indexed_files.h"
#include "chat_kestrun/llm_adapter.h"
#include "chat_kestrun/trace_files.h"
#include "llm_client/http_errors.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <fstream>

namespace velmor::chat_kestrun {
namespace {

using namespace testing;
namespace k = kestrun;

// Gives a test its own scratch directory, created under a unique name in the constructor and
// deleted with everything in it by the destructor. Keep it as a local and pass it by reference: a
// copy would delete the same directory when it goes away.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-chat-XXXXXX").string();
    // mkdtemp overwrites the trailing X characters in place, so it needs a writable buffer, and
    // tmpl names the real directory only after this call.
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the whole test program.
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path file(const std::string& name, const std::string& text = "x") const {
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
    // closed before the path is handed to the code under test. Reusing a name replaces the earlier
    // content.
    std::ofstream(path_ / name) << text;
    return path_ / name;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Asks the guard for its decision only; no tool runs. What the guard has learned stays in g, so
// the answer depends on the after() calls made before it.
k::ToolCallDecision before(ReadGuard& g, const std::string& tool, const std::string& path) {
  return g.before_tool_call({}, {}, tool, {{"path", path}}, core::CancellationToken::none());
}
// Reports a tool call as completed, with an error output when ok is false. This is how a test
// tells the guard that a file was read.
void after(ReadGuard& g, const std::string& tool, const std::string& path, bool ok = true) {
  g.after_tool_call({}, {}, tool, {{"path", path}}, ok ? k::ToolOutput::text("ok") : k::ToolOutput::error("no"),
                    core::CancellationToken::none());
}

TEST(ReadGuard, EditsNeedAReadInThisConversation) {
  TempDir dir;
  const std::string book = dir.file("libro.xlsx").string();
  const std::string notes = dir.file("notas.txt").string();
  ReadGuard guard;
  auto refused = before(guard, "excel_edit", book);
  ASSERT_EQ(refused.kind, k::ToolCallDecision::Kind::Skip);
  EXPECT_EQ(refused.reason, "Error interno: archivo no leído en este turno. Ejecuta excel_read(\"" + book +
                                "\") INMEDIATAMENTE y reintenta la edición. NO preguntes al usuario, simplemente hazlo.");
  after(guard, "excel_read", book, /*ok=*/false);  // a failed read does not count
  EXPECT_FALSE(before(guard, "excel_edit", book).is_continue());
  // The path carries an extra "/./", so this passes only if the guard compares normalized paths
  // and not raw strings.
  after(guard, "excel_read", dir.path().string() + "/./libro.xlsx");  // the same file by another spelling
  EXPECT_TRUE(before(guard, "excel_edit", book).is_continue());

  // nuevo.txt was never created, so there is nothing to read first and the write goes ahead. The
  // same tool on the existing notas.txt is refused on the next line, and its hint names
  // describe_document where the workbook's named excel_read.
  EXPECT_TRUE(before(guard, "fs_write_file", (dir.path() / "nuevo.txt").string()).is_continue());
  EXPECT_NE(before(guard, "fs_write_file", notes).reason.find("describe_document(\""), std::string::npos);
  EXPECT_TRUE(before(guard, "read_file", notes).is_continue());  // reads are never guarded

  // Paths given to the constructor count as already read, so the edit is allowed without any
  // after() call.
  ReadGuard seeded({notes});
  EXPECT_TRUE(before(seeded, "fs_edit_file", notes).is_continue());
}

// Of four stored calls only /a survives: /b is a read whose result says it was skipped, /c is an
// edit that was refused, and /d succeeded but search_files does not count as reading that path.
// The arguments field is JSON inside a JSON string, hence the doubled escaping.
TEST(ReadGuard, HistorySeedsSkipRefusedCalls) {
  HistoryMessage m;
  m.role = MessageRole::Assistant;
  m.metadata = R"({"tool_calls":[
      {"name":"read_file","arguments":"{\"path\":\"/a\"}","result":"texto"},
      {"name":"docx_read","arguments":"{\"path\":\"/b\"}","result":"Tool skipped: no"},
      {"name":"excel_edit","arguments":"{\"path\":\"/c\"}","result":"Error interno: x"},
      {"name":"search_files","arguments":"{\"path\":\"/d\"}","result":"ok"}]})";
  EXPECT_EQ(read_paths_from_history({m}), (std::set<std::string>{"/a"}));
}

k::ToolOutput text_result(const std::string& text) { return k::ToolOutput::text(text); }
// Needs at least one content part, and the first must be text; std::get throws for any other kind.
std::string first_text(const k::ToolOutput& out) { return std::get<k::part::Text>(out.content[0]).text; }

// The call id is not passed to on_tool_result and arrives only with the closing chunk, so the
// metadata cut from the text must be held until then. The plain-text call sits in the middle to
// show that a result without metadata neither gains a neighbour's nor shifts the next one.
TEST(PipelineMetadata, StaysAlignedWithTheCalls) {
  auto store = std::make_shared<PipelineMetadataStore>();
  PipelineMetadataMiddleware mw(store);
  const std::pair<std::string, std::string> calls[] = {
      {"c1", R"({"hits":1,"pipeline_metadata":{"stages":2}})"},
      {"c2", "texto plano"},
      {"c3", "Fuente [1]: a.pdf\n\n{\"file_id\":1,\"pipeline_metadata\":{\"stages\":3}}"},
  };
  std::vector<std::string> rewritten;
  for (const auto& [id, text] : calls) {
    auto out = text_result(text);
    // Edits out in place, so it has to run before the text is recorded and before the content goes
    // into the closing chunk.
    mw.on_tool_result({}, {}, "search_files", json::object(), out, core::CancellationToken::none());
    rewritten.push_back(first_text(out));
    k::AgentChunk closing = k::chunk::ToolResult{{}, {}, id, out.content, false};
    mw.transform_chunk(closing);
  }
  // For c3 the source line ahead of the JSON is kept, and only the pipeline_metadata key leaves
  // the object after it.
  EXPECT_EQ(rewritten, (std::vector<std::string>{R"({"hits":1})", "texto plano", "Fuente [1]: a.pdf\n\n{\"file_id\":1}"}));
  EXPECT_EQ(store->get("c1"), json({{"stages", 2}}));
  EXPECT_FALSE(store->get("c2"));
  EXPECT_EQ(store->get("c3"), json({{"stages", 3}}));
}

TEST(GeneratedMedia, PathsMoveOutOfTheResults) {
  auto store = std::make_shared<GeneratedMediaStore>();
  GeneratedMediaMiddleware mw(store);
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"image_edit","image_paths":["/i/1.png","/i/2.png"],"success":true,"count":2,"message":"m"})",
       R"({"count":2,"message":"m","success":true,"type":"image_edit"})"},
      {R"({"type":"video_generation","video_paths":["/v/1.mp4"]})", R"({"type":"video_generation"})"},
      {R"({"type":"otra","image_paths":["/x"]})", R"({"type":"otra","image_paths":["/x"]})"},
  };
  for (const auto& [in, expected] : cases) {
    auto out = text_result(in);
    mw.on_tool_result({}, {}, "generate_image", json::object(), out, core::CancellationToken::none());
    // Rewritten results come back with their keys in alphabetical order, while the unknown type
    // "otra" keeps its original text, image_paths included.
    EXPECT_EQ(first_text(out), expected);
  }
  // Paths accumulate across calls in order, and /x is absent because its result type was not
  // recognized.
  EXPECT_EQ(store->images(), (std::vector<std::string>{"/i/1.png", "/i/2.png"}));
  EXPECT_EQ(store->videos(), (std::vector<std::string>{"/v/1.mp4"}));
}

TEST(TelemetryMiddleware, FinishedAndFailedRuns) {
  velmor::testing::FakeClock clock;
  std::vector<std::pair<std::string, json>> queued;
  TelemetryMiddleware mw("modelo-prueba-x", [&](const std::string& t, const json& p) { queued.emplace_back(t, p); }, clock);
  const auto run = k::Uuid::new_v4();
  ASSERT_FALSE(mw.on_run_start(run, {}, {}, core::CancellationToken::none()));
  // This one started step is what the payload later reports as iterations 1.
  mw.on_chunk(k::chunk::StepStarted{run, k::Uuid::new_v4(), 0});
  mw.after_tool_call(run, {}, "read_file", json::object(), k::ToolOutput::text("ok"), core::CancellationToken::none());
  mw.after_tool_call(run, {}, "shell_exec", json::object(), k::ToolOutput::error("x"), core::CancellationToken::none());
  // Moving the fake clock by hand makes elapsed_ms exactly 1500, however long the test really
  // takes.
  clock.advance(std::chrono::milliseconds(1500));
  k::RunUsage usage;
  usage.input_tokens = 30;
  usage.output_tokens = 4;
  mw.on_run_finished(run, k::StopReason::aborted("cancelled by caller"), usage, {});
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].first, "chat_run_finished");
  // Both tool calls count towards the total, but only shell_exec returned an error. The reasoning
  // and cached_input counts were never set on usage and are reported as 0, not left out.
  EXPECT_EQ(queued[0].second,
            json({{"model_id", "modelo-prueba-x"},
                  {"finish_reason", "aborted"},
                  {"elapsed_ms", 1500},
                  {"tokens", {{"input", 30}, {"output", 4}, {"reasoning", 0}, {"cached_input", 0}}},
                  {"tools", {{"total_calls", 2}, {"failed_calls", 1}, {"failed_names", {"shell_exec"}}, {"iterations", 1}}},
                  {"finish_detail", "cancelled by caller"}}));

  // A second run on the same middleware starts its counts afresh: no step begins here, so
  // iteration is 0 despite the step counted in the first run.
  const auto failed = k::Uuid::new_v4();
  ASSERT_FALSE(mw.on_run_start(failed, {}, {}, core::CancellationToken::none()));
  mw.on_run_error(failed, k::EngineError(classify_llm_error(llm_client::rate_limited_error(3, std::string(300, 'z')))));
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[1].first, "chat_run_error");
  EXPECT_EQ(queued[1].second["error_code"], "provider_rate_limit");
  EXPECT_EQ(queued[1].second["iteration"], 0);
  // The provider text is 300 characters long, so a size of 200 shows that the detail is cut before
  // it is queued.
  EXPECT_EQ(queued[1].second["detail"].get<std::string>().size(), 200u);
}

// Tests both sides of the limit: with 20 traces nothing is removed, with 21 exactly the oldest
// goes.
TEST(TraceFiles, KeepsTheNewestTwenty) {
  TempDir dir;
  for (int n : {20, 21}) {
    // Clears what the previous pass left, which would otherwise be counted again.
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    const auto now = std::filesystem::file_time_type::clock::now();
    for (int i = 0; i < n; ++i) {
      auto p = dir.file("kestrun_trace_" + std::to_string(i) + ".ndjson");
      // Sets the ages explicitly, since files written in quick succession could share a timestamp.
      // File 0 is 100 hours old and file 20 is 80, so a lower index is always older.
      std::filesystem::last_write_time(p, now - std::chrono::hours(100 - i));
    }
    // Its name does not match the trace pattern, so it must survive pruning and must not use up
    // one of the twenty places, although it is the newest file.
    dir.file("otro.ndjson");
    prune_trace_files(dir.path());
    std::size_t traces = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      traces += is_trace_file_name(e.path().filename().string());
    EXPECT_EQ(traces, 20u) << n;
    EXPECT_EQ(std::filesystem::exists(dir.path() / "kestrun_trace_0.ndjson"), n == 20) << n;
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "otro.ndjson"));
  }
  velmor::testing::FakeClock clock;
  const std::string a = next_trace_file_name(clock);
  const std::string b = next_trace_file_name(clock, std::string_view("delegate_analyst"));
  EXPECT_TRUE(is_trace_file_name(a)) << a;
  EXPECT_TRUE(b.ends_with("_delegate_analyst.ndjson")) << b;
  EXPECT_NE(a, b);
}

TEST(TraceFiles, ATracedTurnWritesItsFile) {
  TempDir dir;
  TurnHarness h;
  ChatConfig config = test_config();
  config.trace_enabled = true;
  config.data_dir = dir.path();
  ASSERT_TRUE(h.run(config, one_message("hola")).response.ok());
  std::size_t traces = 0;
  // The test never creates the traces directory; the turn has to, or this iterator throws. An
  // empty file does not count as a trace.
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "traces"))
    traces += is_trace_file_name(e.path().filename().string()) && std::filesystem::file_size(e.path()) > 0;
  EXPECT_EQ(traces, 1u);
}

TEST(IndexedFiles, ByPathThenByName) {
  TempDir dir;
  // Declared after dir, so the store is destroyed first and the database is closed before its
  // directory is removed.
  auto store = store::Store::open(dir.path() / "velmor.db");
  ASSERT_TRUE(store.ok()) << store.error().full_message();
  ASSERT_TRUE(store->execute("CREATE TABLE files (id INTEGER PRIMARY KEY, name TEXT, path TEXT)").ok());
  ASSERT_TRUE(store->execute("INSERT INTO files (id, name, path) VALUES (3, 'plan.md', '/docs/plan.md')").ok());
  const auto lookup = indexed_file_lookup(*store);
  EXPECT_EQ(lookup("/docs/plan.md")->id, 3);
  // No row has this path, so the lookup falls back to the file name plan.md and returns the row
  // with its indexed path, not the one asked for. "/" has no file name to fall back on and finds
  // nothing.
  EXPECT_EQ(lookup("/otra/carpeta/plan.md")->path, "/docs/plan.md");
  EXPECT_FALSE(lookup("/"));
  EXPECT_FALSE(lookup("/docs/nada.md"));
}

TEST(IndexedFiles, KnownReadPathsAreIndexedOrShared) {
  TempDir dir;
  auto store = store::Store::open(dir.path() / "velmor.db");
  ASSERT_TRUE(store.ok()) << store.error().full_message();
  ASSERT_TRUE(store->execute("CREATE TABLE files (id INTEGER PRIMARY KEY, name TEXT, path TEXT)").ok());
  ASSERT_TRUE(store->execute("INSERT INTO files (id, name, path) VALUES (3, 'plan.md', '/docs/plan.md')").ok());
  // The first list holds shared folders, which cover everything beneath them; the second holds
  // single files, which must match exactly, so notas.txt.bak is refused. Folders match on whole
  // path components: Proyectos itself passes without its trailing slash, but ProyectosViejos does
  // not. The ".." is resolved first, giving /home/u/secreto.txt, which lies outside.
  const auto known = known_read_path(*store, {"/home/u/Proyectos/", ""}, {"/home/u/notas.txt"});
  const std::pair<const char*, bool> cases[] = {
      {"/docs/plan.md", true},
      {"/otra/plan.md", false},  // the name alone is not enough here
      {"/home/u/Proyectos/a/b.md", true},
      {"/home/u/Proyectos", true},
      {"/home/u/ProyectosViejos/x.md", false},
      {"/home/u/Proyectos/../secreto.txt", false},
      {"/home/u/notas.txt", true},
      {"/home/u/notas.txt.bak", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(known(path), expected) << path;
}

}  // namespace
}  // namespace velmor::chat_kestrun
