// Whole turns through run_chat_turn with a scripted model client and fake tools.
#include "chat_kestrun/fakes.h"
#include "llm_client/http_errors.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

namespace velmor::chat_kestrun {
namespace {

using namespace testing;
using Names = std::vector<std::string>;

// The simplest path through a turn: one model request, no tool call, and the pieces of the answer
// relayed as they arrive and then joined into the message.
TEST(Turn, PlainStreamedAnswer) {
  TurnHarness h;
  h.client = std::make_shared<ScriptedLlmClient>(std::vector<ScriptedTurn>{text_turn({"Hola", "", " mundo"})});
  auto out = h.run(test_config(), one_message("hola"));
  ASSERT_TRUE(out.response.ok()) << out.response.error().message();
  const ChatResponse& r = *out.response;
  EXPECT_EQ(r.message, "Hola mundo");
  EXPECT_EQ(r.finish_reason, "stop");
  EXPECT_EQ(r.text_segments, (Names{"Hola mundo"}));
  ASSERT_TRUE(r.token_usage);
  // The total and the context size are separate figures: 15 and 10 for this same turn.
  EXPECT_EQ(r.token_usage->total_tokens, 15u);
  EXPECT_EQ(r.context_size_tokens, 10u);
  // The empty piece sends nothing.
  EXPECT_EQ(h.names(), (Names{"chat-stream-step", "chat-stream-chunk", "chat-stream-chunk"}));
  // Index 1 is the third scripted piece, because the empty one produced no event. Its leading
  // space must survive, or the joined text would read "Holamundo".
  EXPECT_EQ(h.events.payloads("chat-stream-chunk")[1], json({{"content", " mundo"}, {"threadId", 7}}));
  EXPECT_EQ(out.stream.full_content, "Hola mundo");

  const auto requests = h.client->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The test put no tools in the table, so these two are the ones the turn offers by itself.
  EXPECT_EQ(offered_tools(requests[0]), (Names{"search_tools", "search_skills"}));
  EXPECT_EQ(requests[0].temperature, 0.7f);
  const std::string system = system_message(requests[0]);
  EXPECT_NE(system.find("Eres Velmor"), std::string::npos);
  EXPECT_NE(system.find("Fecha actual: "), std::string::npos);
  EXPECT_EQ(requests[0].messages.back().content, "hola");
}

// Runs one model step with two calls, one that succeeds and one that fails, followed by a step
// that answers. The failure does not end the turn; it goes back to the model like any other
// result.
TEST(Turn, TwoToolCallsInOneStep) {
  TurnHarness h;
  h.tools.add("read_file", R"({"content":"uno"})");
  // The tool returns normally; the "error" key in its answer is what makes the call count as
  // failed.
  h.tools.add("search_files", R"({"error":"índice no disponible"})");
  h.client = std::make_shared<ScriptedLlmClient>(std::vector<ScriptedTurn>{
      tool_turn({{"c1", "read_file", {{"path", "/tmp/a.txt"}}}, {"c2", "search_files", {{"query", "plan"}}}},
                "Reviso. "),
      text_turn({"Listo."})});
  auto out = h.run(test_config(), one_message("revisa"));
  ASSERT_TRUE(out.response.ok()) << out.response.error().message();
  const ChatResponse& r = *out.response;
  EXPECT_EQ(r.message, "Reviso. Listo.");
  // There is one segment per model step, and the message is their concatenation, so the space at
  // the end of "Reviso. " is what separates the sentences.
  EXPECT_EQ(r.text_segments, (Names{"Reviso. ", "Listo."}));
  EXPECT_EQ(r.tools_called, (Names{"read_file", "search_files"}));
  ASSERT_EQ(r.tool_history.size(), 2u);
  EXPECT_EQ(r.tool_history[0].id, "c1");
  EXPECT_EQ(r.tool_history[0].arguments, json({{"path", "/tmp/a.txt"}}));
  EXPECT_EQ(r.tool_history[0].result, R"({"content":"uno"})");
  EXPECT_EQ(h.tools.count("read_file"), 1u);

  // Both starts come before either completion, and each call ends with exactly one event, complete
  // or error. The second step event marks the request that carries the results.
  EXPECT_EQ(h.names(), (Names{"chat-stream-step", "chat-stream-chunk", "mcp-tool-start", "mcp-tool-start",
                              "mcp-tool-complete", "mcp-tool-error", "chat-stream-step", "chat-stream-chunk"}));
  const auto complete = h.events.payloads("mcp-tool-complete").at(0);
  EXPECT_EQ(complete["tool_name"], "read_file");
  // The preview is the parsed JSON value, whereas the error message and the start event's
  // arguments below are sent as JSON text.
  EXPECT_EQ(complete["data"]["result_preview"], json({{"content", "uno"}}));
  // Iterations count from zero, so the first model step is 0.
  EXPECT_EQ(complete["data"]["iteration"], 0);
  const auto error = h.events.payloads("mcp-tool-error").at(0);
  EXPECT_EQ(error["data"]["message"], R"({"error":"índice no disponible"})");
  EXPECT_EQ(h.events.payloads("mcp-tool-start").at(1)["data"]["arguments"], R"({"query":"plan"})");

  // The second request carries both results as tool messages.
  const auto requests = h.client->requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> roles;
  for (const auto& m : requests[1].messages) roles.push_back(m.role);
  EXPECT_EQ(roles, (Names{"system", "user", "assistant", "tool", "tool"}));
  // Index 4 is the second tool message: results keep the order of the calls, and tool_call_id ties
  // each to its own call.
  EXPECT_EQ(requests[1].messages[4].tool_call_id, "c2");

  ASSERT_EQ(out.stream.started_tool_calls.size(), 2u);
  EXPECT_EQ(out.stream.finished_tool_calls[1]["stage"], "error");
}

// The tool is in the table and would answer "ran", so a count of zero shows that the refusal
// happened before the handler. The turn then goes on, and the model reads the refusal as the
// call's result.
TEST(Turn, BlockedToolIsRefusedWithTheReasonFile) {
  TurnHarness h;
  h.tools.add("shell_exec", "ran");
  h.client = std::make_shared<ScriptedLlmClient>(
      std::vector<ScriptedTurn>{tool_turn({{"c1", "shell_exec", {{"command", "ls"}}}}), text_turn({"No puedo."})});
  ChatConfig config = test_config();
  config.blocked_tools = {"shell_exec"};
  auto out = h.run(config, one_message("lista"));
  ASSERT_TRUE(out.response.ok());
  EXPECT_EQ(h.tools.count("shell_exec"), 0u);
  const auto error = h.events.payloads("mcp-tool-error").at(0);
  EXPECT_EQ(error["data"]["message"],
            "Tool skipped: Herramienta 'shell_exec' deshabilitada en Configuración → Chat. No la uses; explica al "
            "usuario que puede activarla allí.");
  // The banner tells the model what is off.
  EXPECT_NE(system_message(h.client->requests()[0]).find("- Ejecución de comandos en terminal"), std::string::npos);
}

// Follows a deferred tool through three requests: it is first only listed in the catalogue, then
// activated by a search_tools call, then called directly.
TEST(Turn, DeferredToolsAreActivatedBySearchTools) {
  TurnHarness h;
  h.tools.add("search_files", "[]");
  h.tools.add("get_file_info", "{}");  // never offered
  h.tools.add("generate_image", R"({"type":"image_generation","image_paths":["/img/1.png"],"success":true})",
              "Genera una imagen a partir de texto");
  h.tools.add("edit_image", "{}", "Edita una imagen");
  h.tools.add("search_web", "[]", "Busca en internet");
  // Each scripted turn answers one request, so the activation made by the first must already hold
  // when the second request is built.
  h.client = std::make_shared<ScriptedLlmClient>(std::vector<ScriptedTurn>{
      tool_turn({{"c1", "search_tools", {{"query", "foto imagen"}}}}),
      tool_turn({{"c2", "generate_image", {{"prompt", "gato"}}}}),
      text_turn({"Aquí está."})});
  auto out = h.run(test_config(), one_message("haz una imagen"));
  ASSERT_TRUE(out.response.ok()) << out.response.error().message();

  const auto requests = h.client->requests();
  ASSERT_EQ(requests.size(), 3u);
  // Of the five tools added, only search_files is offered from the start. The image and web tools
  // wait to be activated.
  EXPECT_EQ(offered_tools(requests[0]), (Names{"search_files", "search_tools", "search_skills"}));
  EXPECT_EQ(offered_tools(requests[1]),
            (Names{"search_files", "generate_image", "edit_image", "search_tools", "search_skills"}));
  // The catalogue lists the deferred tools by category; guidance follows activation.
  const std::string first = system_message(requests[0]);
  EXPECT_NE(first.find("- image (, ) — Generar y editar imágenes con IA"), std::string::npos);
  EXPECT_NE(first.find("- web — Buscar en internet"), std::string::npos);
  EXPECT_EQ(first.find("## Imágenes"), std::string::npos);
  EXPECT_NE(system_message(requests[1]).find("## Imágenes"), std::string::npos);

  const json answer = json::parse(out.response->tool_history[0].result);
  // The query "foto imagen" brings in both image tools, although neither description contains
  // "foto", and leaves search_web deferred.
  EXPECT_EQ(answer["activated"], json({"generate_image", "edit_image"}));
  EXPECT_EQ(answer["message"], "Activated 2 tool(s) matching 'foto imagen'. You can now call them directly.");
  // The generated image is taken out of the result and reported apart.
  EXPECT_EQ(out.response->generated_images, (Names{"/img/1.png"}));
  // image_paths is gone from the stored result, while the other two fields remain.
  EXPECT_EQ(out.response->tool_history[1].result, R"({"success":true,"type":"image_generation"})");
}

// The search group counts what each call found: the count comes from the
// tool's own answer.
TEST(Turn, ToolCompletionsCarryTheResultCountOfTheAnswer) {
  struct Case {
    const char* tool;
    const char* answer;
    json count;
  };
  // The cases cover the sources of the count in turn: an explicit "count", including 0, which must
  // stay distinct from null; the length of a results list (2); the length of a top-level array
  // (1). An answer with none of these, or one that is not JSON, gives null.
  const Case cases[] = {
      {"search_files", R"({"count":3,"files":[{"id":1},{"id":2},{"id":3}],"type":"search_results"})", 3},
      {"search_emails", R"({"count":0,"emails":[],"type":"emails"})", 0},
      {"search_files", R"({"results":[{"file_id":11},{"file_id":12}]})", 2},
      {"search_web", R"([{"url":"https://ejemplo.org/a","title":"A"}])", 1},
      {"read_file", R"({"content":"uno"})", nullptr},
      {"search_notes", "sin resultados", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    TurnHarness h;
    h.tools.add(c.tool, c.answer);
    h.client = std::make_shared<ScriptedLlmClient>(std::vector<ScriptedTurn>{
        tool_turn({{"c1", c.tool, {{"query", "plan"}}}}), text_turn({"Listo."})});
    auto out = h.run(test_config(), one_message("busca"));
    ASSERT_TRUE(out.response.ok()) << out.response.error().message();
    const auto completes = h.events.payloads("mcp-tool-complete");
    ASSERT_EQ(completes.size(), 1u);
    EXPECT_EQ(completes[0]["data"]["result_count"], c.count);
    // The same figure must reach both the live event and the stream outcome.
    ASSERT_EQ(out.stream.finished_tool_calls.size(), 1u);
    EXPECT_EQ(out.stream.finished_tool_calls[0]["result_count"], c.count);
  }
}

TEST(Turn, SubAgentCallsAreRelayedWithTheirName) {
  TurnHarness h;
  h.tools.add("search_web", R"([{"url":"https://ejemplo.org/a","title":"Informe A","snippet":"datos"}])");
  h.tools.add("shell_exec", "never");  // not a researcher tool
  // One scripted client serves both agents, so the turns are consumed in the order of the nested
  // run: the main agent delegates, the sub-agent searches and answers, and the main agent
  // concludes. That makes four requests, of which 1 and 2 belong to the sub-agent.
  h.client = std::make_shared<ScriptedLlmClient>(std::vector<ScriptedTurn>{
      tool_turn({{"d1", "delegate_researcher", {{"prompt", "Busca el informe A"}}}}),
      tool_turn({{"s1", "search_web", {{"query", "informe A"}}}}),  // the sub-agent's first step
      text_turn({"El informe A dice X [1]."}),                       // the sub-agent's answer
      text_turn({"Según el informe, X [1]."})});
  ChatConfig config = test_config();
  // Without sub-agents enabled the delegate tools are not part of the offer, as the lists expected
  // in the tests above show.
  config.sub_agents_enabled = true;
  auto out = h.run(config, one_message("investiga"));
  ASSERT_TRUE(out.response.ok()) << out.response.error().message();

  const auto requests = h.client->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(offered_tools(requests[0]),
            (Names{"shell_exec", "search_tools", "search_skills", "delegate_researcher", "delegate_analyst"}));
  // The sub-agent gets search_web directly, though for the main agent it is deferred, and it is
  // offered neither the search tools nor the delegates.
  EXPECT_EQ(offered_tools(requests[1]), (Names{"search_web"}));
  EXPECT_NE(system_message(requests[1]).find("sub-agente investigador"), std::string::npos);
  // The delegate call's prompt argument becomes the sub-agent's user message; the main
  // conversation's "investiga" is not its last message.
  EXPECT_EQ(requests[1].messages.back().content, "Busca el informe A");

  const auto starts = h.events.payloads("mcp-tool-start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["tool_name"], "delegate_researcher");
  // Null marks a call made by the main agent itself; a relayed call carries the name of the
  // delegate tool.
  EXPECT_EQ(starts[0]["data"]["sub_agent"], nullptr);
  EXPECT_EQ(starts[1]["tool_name"], "search_web");
  EXPECT_EQ(starts[1]["data"]["sub_agent"], "delegate_researcher");
  const auto completes = h.events.payloads("mcp-tool-complete");
  ASSERT_EQ(completes.size(), 2u);
  // Completions arrive innermost first, so the order is the reverse of the starts: search_web ends
  // before the delegation that contains it.
  EXPECT_EQ(completes[0]["data"]["sub_agent"], "delegate_researcher");
  EXPECT_EQ(completes[0]["data"]["result_preview"][0]["title"], "Informe A");
  EXPECT_EQ(completes[1]["tool_name"], "delegate_researcher");
  // Only the main agent's call reaches the parent's lists.
  ASSERT_EQ(out.stream.started_tool_calls.size(), 1u);
  EXPECT_EQ(out.stream.started_tool_calls[0]["name"], "delegate_researcher");
  // The sub-agent's source is the turn's source [1].
  ASSERT_EQ(out.response->citations.size(), 1u);
  EXPECT_EQ(out.response->citations[0].citation_type, "web");
  EXPECT_EQ(out.response->message, "Según el informe, X [1].");
}

// The block has to hold twice in the sub-agent: the tool is left out of its offer, and a call made
// regardless is still refused. Checking only the offer would miss the second, because the scripted
// model asks for the tool without having been offered it.
TEST(Turn, SubAgentsKeepTheUsersBlockedTools) {
  TurnHarness h;
  h.tools.add("read_file", "{}");
  h.tools.add("shell_exec", "ran");
  h.client = std::make_shared<ScriptedLlmClient>(std::vector<ScriptedTurn>{
      tool_turn({{"d1", "delegate_analyst", {{"prompt", "cuenta líneas"}}}}),
      tool_turn({{"s1", "shell_exec", {{"command", "wc -l /a"}}}}),  // not offered, asked anyway
      text_turn({"No se pudo."}),
      text_turn({"Hecho."})});
  ChatConfig config = test_config();
  config.sub_agents_enabled = true;
  config.blocked_tools = {"shell_exec"};
  auto out = h.run(config, one_message("analiza"));
  ASSERT_TRUE(out.response.ok());
  // Request 1 is the sub-agent's first; request 0 belongs to the main agent.
  EXPECT_EQ(offered_tools(h.client->requests()[1]), (Names{"read_file"}));
  EXPECT_EQ(h.tools.count("shell_exec"), 0u);
}

TEST(Turn, CitationsAreNumberedAndOutOfRangeMarkersDropped) {
  TurnHarness h;
  // The second file has no preview, and pipeline_metadata sits beside the results to show that it
  // is taken out before the model reads them.
  h.tools.add("search_files",
              R"({"results":[{"file_id":11,"file_name":"a.pdf","file_path":"/d/a.pdf","preview":"alfa"},)"
              R"({"file_id":12,"file_name":"b.docx","file_path":"/d/b.docx"}],"pipeline_metadata":{"stages":3}})");
  h.client = std::make_shared<ScriptedLlmClient>(std::vector<ScriptedTurn>{
      tool_turn({{"c1", "search_files", {{"query", "plan"}}}}),
      text_turn({"Según [1] y [2], pero no [3]; ver [3](https://x).\n\n## Referencias\n[1] a.pdf\n"})});
  auto out = h.run(test_config(), one_message("busca"));
  ASSERT_TRUE(out.response.ok());
  const ChatResponse& r = *out.response;
  // Two sources exist, so the bare [3] is removed, leaving the space before the semicolon, while
  // the [3] that is a link stays. The closing reference section is cut, and one newline remains.
  EXPECT_EQ(r.message, "Según [1] y [2], pero no ; ver [3](https://x).\n");
  ASSERT_EQ(r.citations.size(), 2u);
  EXPECT_EQ(r.citations[0].ref_number, 1u);
  EXPECT_EQ(r.citations[0].path, "/d/a.pdf");
  EXPECT_EQ(r.citations[0].excerpt, "alfa");
  EXPECT_EQ(r.citations[1].ref_number, 2u);
  EXPECT_EQ(r.citations[1].tool_name, "search_files");

  // The model saw the sources announced in the result and in the catalogue.
  const auto second = h.client->requests()[1];
  // The last message of the second request is the tool result, exactly as the model receives it.
  const std::string tool_text = second.messages.back().content;
  EXPECT_TRUE(tool_text.starts_with("Fuente [1]: a.pdf\nFuente [2]: b.docx\n\n{")) << tool_text;
  EXPECT_EQ(tool_text.find("pipeline_metadata"), std::string::npos);
  EXPECT_NE(system_message(second).find("## Fuentes disponibles (citar usando [número]):\n[1] a.pdf (/d/a.pdf): \"alfa\""),
            std::string::npos);
  // The metadata moved out of the result travels with the call's event.
  EXPECT_EQ(h.events.payloads("mcp-tool-complete")[0]["data"]["pipeline_metadata"], json({{"stages", 3}}));
}

// Each case runs a turn that fails in a different way and checks the text that the user reads. The
// first two errors are recognised and get fixed sentences; the third has no sentence of its own,
// so its cause is appended to a general one.
TEST(Turn, RunErrorsBecomeSpanishMessages) {
  struct Case {
    ScriptedTurn turn;
    std::string message;
  };
  ScriptedTurn auth;
  // start_error makes the request fail before any stream opens, whereas stream_error breaks one
  // that is already open.
  auth.start_error = llm_client::api_status_error(401, "bad key");
  ScriptedTurn busy;
  // Arrives in the stream, so it is not asked again.
  busy.stream_error = llm_client::rate_limited_error(0, "slow");
  ScriptedTurn midway = text_turn({"Parcial"});
  // Removing the last two events cuts the scripted turn short, so the stream error arrives after
  // some text but before a normal end.
  midway.events.pop_back();
  midway.events.pop_back();
  midway.stream_error = core::Error("Stream error: connection reset by peer");
  const Case cases[] = {
      {auth, "No se pudo autenticar contra el modelo. Verifica tu sesión o las credenciales."},
      {busy, "El servicio del modelo está saturado en este momento. Intenta de nuevo en unos segundos."},
      {midway, "Error al procesar la respuesta del modelo: model error: Stream error: connection reset by peer"},
  };
  for (const auto& c : cases) {
    TurnHarness h;
    // Only one turn is scripted, so none of these failures may lead to a second request.
    h.client = std::make_shared<ScriptedLlmClient>(std::vector<ScriptedTurn>{c.turn});
    auto out = h.run(test_config(), one_message("hola"));
    ASSERT_FALSE(out.response.ok());
    EXPECT_EQ(out.response.error().message(), c.message);
  }
}

// A rate limit (429, or an overloaded 529) is waited out and asked again a
// bounded number of times; when it outlasts them the user reads the
// saturation text, never the client's internal form or the reply's JSON.
TEST(Turn, ARateLimitOutlastingTheRetriesIsTheSaturationText) {
  TurnHarness h;
  ScriptedTurn limited;
  limited.start_error =
      llm_client::rate_limited_error(3, R"({"error":{"message":"Overloaded","type":"overloaded_error"},"type":"error"})");
  // Six failures are scripted but four requests expected, the first and three retries. The two
  // left over show that the turn stopped at its own limit and not because the script ran out.
  h.client = std::make_shared<ScriptedLlmClient>(std::vector<ScriptedTurn>(6, limited));
  velmor::testing::FakeClock clock;
  ChatConfig config = test_config();
  // The config holds a plain pointer, so the clock must outlive the run; here both are locals of
  // the test.
  config.clock = &clock;
  std::atomic<bool> done{false};
  // The run blocks this thread while it waits on the fake clock, so time has to be moved from
  // another one. It advances only when somebody is waiting, in steps of 5 seconds, which spares
  // the test the real delays.
  std::thread waits([&] {
    while (!done) {
      if (clock.waiters() > 0) clock.advance(std::chrono::seconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto out = h.run(config, one_message("hola"));
  // Has to be set before the join, because the loop in the other thread ends only on this flag.
  done = true;
  waits.join();
  ASSERT_FALSE(out.response.ok());
  EXPECT_EQ(out.response.error().message(),
            "El servicio del modelo está saturado en este momento. Intenta de nuevo en unos segundos.");
  EXPECT_EQ(h.client->requests().size(), 4u);
}

// A cancelled turn is a successful response with finish_reason "cancelled", not an error, and it
// keeps the text streamed before the tool call.
TEST(Turn, CancellationDuringAToolCallKeepsWhatWasSaid) {
  TurnHarness h;
  std::atomic<bool> started{false};
  h.tools.add_with("read_file", [&](const json&, const core::CancellationToken& cancel) {
    started = true;
    // Blocks until the token fires, so the turn cannot finish by itself and the cancellation is
    // certain to land during the call.
    cancel.wait();  // a slow tool that stops when abandoned
    return std::string("late");
  });
  // One scripted turn is enough: after the cancellation the model is not asked again.
  h.client = std::make_shared<ScriptedLlmClient>(
      std::vector<ScriptedTurn>{tool_turn({{"c1", "read_file", {{"path", "/a"}}}}, "Leyendo...")});
  ChatConfig config = test_config();
  core::CancellationToken token;
  // The config receives a copy, yet cancelling the local token must reach the run, so the test
  // relies on copies sharing their state.
  config.cancel_token = token;
  std::thread canceller([&] {
    // Waits for the handler to begin before cancelling. A cancel sent earlier could end the turn
    // before "Leyendo..." was said, and the message check would fail.
    if (eventually([&] { return started.load(); })) token.cancel();
  });
  auto out = h.run(config, one_message("lee"));
  canceller.join();
  ASSERT_TRUE(out.response.ok());
  EXPECT_EQ(out.response->finish_reason, "cancelled");
  EXPECT_EQ(out.response->message, "Leyendo...");
  EXPECT_TRUE(out.cancelled());
}

// A tool that needs confirmation is refused, not run, when the turn is scheduled. The run
// continues to its answer, and the reason is stored as the call's result.
TEST(Turn, ConfirmationWithoutAWayToAskRefusesTheCall) {
  TurnHarness h;
  h.tools.add("fs_write_file", "written");
  h.client = std::make_shared<ScriptedLlmClient>(std::vector<ScriptedTurn>{
      tool_turn({{"c1", "fs_write_file", {{"path", "/nuevo/archivo.txt"}, {"content", "x"}}}}), text_turn({"ok"})});
  ChatConfig config = test_config();
  config.scheduled = true;
  config.confirm_tools = {"fs_write_file"};
  auto out = h.run(config, one_message("escribe"));
  ASSERT_TRUE(out.response.ok());
  EXPECT_EQ(h.tools.count("fs_write_file"), 0u);
  // The refusal takes the same "Tool skipped: " prefix as a blocked tool; only the reason after it
  // differs.
  EXPECT_EQ(out.response->tool_history[0].result, "Tool skipped: " + std::string(kApprovalUnavailable));
  EXPECT_NE(system_message(h.client->requests()[0]).find("tarea programada"), std::string::npos);
}

// Rebuilds the model's messages from stored history, where an assistant turn keeps its tool calls
// as metadata, and checks that each call gets a matching tool message even when no result was
// stored.
TEST(Turn, HistoryOfAFailedToolTurnReadsBackWhole) {
  TurnHarness h;
  h.client = std::make_shared<ScriptedLlmClient>(std::vector<ScriptedTurn>{text_turn({"sí"})});
  HistoryMessage system;
  system.role = MessageRole::System;
  // A system message in the history is folded into the system prompt, and its [ID:42] mark is
  // removed, leaving "Nota final".
  system.content = "Nota [ID:42] final";
  HistoryMessage user = new_text_message("lee /a");
  user.metadata = R"({"attachments":[{"type":"document","path":"/a/b.pdf"}]})";
  HistoryMessage assistant;
  assistant.role = MessageRole::Assistant;
  assistant.content = "";
  // The arguments are JSON text inside JSON, hence the double escaping. The second call has no
  // "result" key, as when a turn broke off during it.
  assistant.metadata =
      R"({"tool_calls":[{"id":"c1","name":"read_file","arguments":"{\"path\":\"/a\"}","result":"texto"},)"
      R"({"id":"c2","name":"excel_read","arguments":"{\"path\":\"/b.xlsx\"}"}]})";
  auto out = h.run(test_config(), {system, user, assistant, new_text_message("¿y ahora?")});
  ASSERT_TRUE(out.response.ok()) << out.response.error().message();
  const auto request = h.client->requests().at(0);
  std::vector<std::string> roles;
  for (const auto& m : request.messages) roles.push_back(m.role);
  // Four history messages become six: the stored system note adds none of its own, and the
  // assistant entry expands into itself plus one tool message per call.
  EXPECT_EQ(roles, (Names{"system", "user", "assistant", "tool", "tool", "user"}));
  EXPECT_NE(request.messages[1].content.find("- /a/b.pdf"), std::string::npos);
  EXPECT_EQ(request.messages[3].content, "texto");
  EXPECT_EQ(request.messages[4].tool_call_id, "c2");
  // The missing result is replaced by a fixed text, so that the call with id c2 does not stay
  // unanswered in the request.
  EXPECT_EQ(request.messages[4].content, "Tool call did not complete: no result was recorded.");
  EXPECT_NE(system_message(request).find("Nota final"), std::string::npos);
}

// The effort is trimmed and lowercased, so " HIGH " is sent as "high", and an unknown word such as
// "extremo" becomes "medium". Temperature is sent only when no effort is set.
TEST(Turn, SamplingFollowsTheReasoningEffort) {
  struct Case {
    std::optional<std::string> effort;
    std::optional<std::string> sent;
    bool temperature;
  };
  const Case cases[] = {{std::nullopt, std::nullopt, true},
                        {" HIGH ", "high", false},
                        {"extremo", "medium", false}};
  for (const auto& c : cases) {
    TurnHarness h;
    ChatConfig config = test_config();
    config.reasoning_effort = c.effort;
    // The sum is 4294967396; keeping its low 32 bits leaves 100, the value expected in the
    // request.
    config.max_tokens = (1ull << 32) + 100;  // the low 32 bits reach the model
    ASSERT_TRUE(h.run(config, one_message("hola")).response.ok());
    const auto request = h.client->requests().at(0);
    EXPECT_EQ(request.reasoning_effort, c.sent);
    EXPECT_EQ(request.temperature.has_value(), c.temperature);
    EXPECT_EQ(request.max_tokens, 100u);
  }
}

// Bad input comes back as an error in the result, not as an exception. The three checks are a last
// message that is not the user's, an empty history, and a config without stream_tx.
TEST(Turn, BrokenPreconditionsAreErrors) {
  TurnHarness h;
  HistoryMessage assistant;
  assistant.role = MessageRole::Assistant;
  auto out = h.run(test_config(), {assistant});
  ASSERT_FALSE(out.response.ok());
  EXPECT_EQ(out.response.error().message(),
            "chat_kestrun expects the last message to be the current user turn, got Assistant");
  auto empty = h.run(test_config(), {});
  EXPECT_EQ(empty.response.error().message(), "empty message list");
  // Calls send_message directly instead of through the harness, with the config as test_config
  // leaves it, which has no stream_tx.
  auto no_tx = send_message(test_config(), one_message("x"), "m", h.client, h.tools.table());
  EXPECT_EQ(no_tx.error().message(), "ChatConfig.stream_tx is required for chat_kestrun");
}

// A client that throws stands for any fault that unwinds through the turn:
// the turn must end with the exception instead of waiting for its forwarder.
TEST(Turn, AnExceptionInsideTheTurnDoesNotHangIt) {
  // Throws from both request methods, so the test does not depend on which one the turn uses. The
  // remaining overrides only return fixed values that the interface requires.
  struct ThrowingClient final : llm_client::LlmClient {
    core::Result<llm_client::LlmResponse> chat(llm_client::LlmRequest, const core::CancellationToken&) override {
      throw std::runtime_error("boom");
    }
    core::Result<std::unique_ptr<llm_client::LlmStream>> chat_stream(llm_client::LlmRequest,
                                                                      const core::CancellationToken&) override {
      throw std::runtime_error("boom");
    }
    llm_client::LlmProviderType provider_type() const override { return llm_client::LlmProviderType::AzureOpenAI; }
    bool is_ready() const override { return true; }
    std::string display_name() const override { return "throwing"; }
  };
  // Calls run_chat_turn with its own request and recorder instead of the harness, so the exception
  // reaches the test straight from the turn.
  velmor::testing::EventRecorder events;
  ChatTurnRequest request;
  request.thread_id = 7;
  request.config = test_config();
  request.history = one_message("hola");
  request.client = std::make_shared<ThrowingClient>();
  // The exception must leave as itself and not be turned into an error result. If the turn waited
  // for its forwarder, this line would never return and the test would hang instead of failing.
  EXPECT_THROW(run_chat_turn(std::move(request), events), std::runtime_error);
}

}  // namespace
}  // namespace velmor::chat_kestrun
