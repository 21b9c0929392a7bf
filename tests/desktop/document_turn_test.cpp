// A chat turn through the real dispatcher whose model creates a Word
// document (after the user's approval) and reads it back, with the built-in
// tool catalogue on Debian's python3; LibreOffice then shows its text.

#include "commands/chat_commands.h"
#include "config/app_config.h"
#include "core/process.h"
#include "core/task_pool.h"
#include "desktop/ipc_support.h"
#include "llm_client/azure_client.h"
#include "llm_client/model_service.h"
#include "mcp_servers/catalog/catalog.h"
#include "python_runtime/app_runtime.h"
#include "python_runtime/slot.h"
#include "state/app_state.h"
#include "store/store_test_support.h"
#include "support/fake_app.h"
#include "support/fake_clock.h"
#include "support/fake_llm_servers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

namespace state = velmor::state;
namespace core = velmor::core;
using nlohmann::json;
using velmor::testing::FakeHttpRequest;
using velmor::testing::FakeHttpResponse;
using velmor::testing::FakeOpenAiServer;
using velmor::testing::IpcAnswer;

// Plays a whole chat turn against a scripted HTTP server standing in for the model. The test wires
// store, configuration, client, Python and tools into one AppState, then runs send_chat on a
// second thread, because that call does not return until the tool approval is answered from the
// test's own thread. The server picks each reply from the last message of the request: create the
// document, read it, then finish with text. Afterwards the recorded events, the last request and
// the converted file are checked.
FakeHttpResponse text_reply(const std::string& text) { return FakeOpenAiServer::text_stream(text); }

// The id given here comes back as tool_call_id on the tool's result, which is how the scripted
// server knows which step has finished.
FakeHttpResponse tool_reply(const std::string& id, const std::string& tool, const json& arguments) {
  return FakeOpenAiServer::tool_call_stream(tool, arguments, id);
}

// Polls (real time, bounded) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  // The limit uses the steady clock, not the test's FakeClock, so it runs out even though nothing
  // advances the fake one. The condition is tried again after each 5 ms sleep, before the limit is
  // looked at.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(DocumentTurn, TheModelCreatesAWordDocumentAfterApprovalAndReadsItBack) {
  velmor::testing::FakeClock clock;
  velmor::testing::TempDir dir;
  FakeOpenAiServer server;
  velmor::testing::FakeApp app;
  core::TaskPool pool{core::TaskPoolOptions{.workers = 2}};
  velmor::ipc::CommandRegistry registry;
  velmor::ipc::Dispatcher dispatcher{registry, app.managed, pool};

  auto opened = velmor::testing::open_store(dir.path() / "velmor.db", clock);
  ASSERT_TRUE(opened.ok());
  auto store = std::make_shared<velmor::store::Store>(std::move(opened).value());
  velmor::testing::create_full_schema(*store);
  velmor::llm_client::ApiClientSettings settings;
  // The client is the real one; only its base address leads to the fake server, so requests are
  // built and replies parsed as in normal use.
  settings.base_url = server.base_url();
  settings.timeouts.request = std::chrono::seconds(60);

  auto app_state = std::make_shared<state::AppState>();
  app_state->store = store;
  app_state->config = std::make_shared<velmor::config::LockedConfig>(
      velmor::config::AppConfig::default_config(), [](const velmor::config::AppConfig&) { return core::ok(); });
  app_state->client_slot = std::make_shared<velmor::llm_client::ActiveClientSlot>();
  app_state->client_slot->install(std::make_shared<velmor::llm_client::AzureLlmClient>(
      "modelo-prueba-1", std::make_shared<velmor::llm_client::ApiClient>(settings)));
  // The catalogue below is handed this same slot, so the document tools run with this interpreter
  // and these scripts.
  app_state->python->put(std::make_shared<const velmor::python_runtime::PythonRuntime>(
      velmor::python_runtime::PythonRuntime{"/usr/bin/python3", velmor::python_runtime::source_scripts_dir()}));
  velmor::mcp_servers::CatalogServices services;
  services.python = app_state->python;
  app_state->tools = velmor::mcp_servers::build_internal_tool_catalog(services, {});
  app.managed.manage(app_state);
  app.managed.manage(std::make_shared<state::TokenManagerState>());
  velmor::commands::register_chat_commands(registry);

  const std::string doc = (dir.path() / "acta.docx").string();
  // The script keeps no state of its own: the last message decides. A user message gets
  // docx_create, the result of call_1 gets docx_read, and any other tool result gets the closing
  // text, so the turn takes three requests.
  server.respond_with([&](const FakeHttpRequest& r) {
    const json body = json::parse(r.body);
    const json& last = body["messages"].back();
    if (last["role"] != "tool")
      return tool_reply("call_1", "docx_create",
                        {{"path", doc},
                         {"content", json::array({{{"type", "heading"}, {"text", "Acta de la reunión"}, {"level", 1}},
                                                  {{"type", "paragraph"}, {"text", "Se aprobó el presupuesto."}}})}});
    if (last["tool_call_id"] == "call_1") return tool_reply("call_2", "docx_read", {{"path", doc}});
    return text_reply("Documento creado y revisado.");
  });

  auto call = [&](const std::string& name, json payload) {
    return velmor::testing::call_command(dispatcher, name, std::move(payload), &app);
  };
  IpcAnswer thread = call("create_chat_thread", {{"title", "Acta"}});
  ASSERT_TRUE(thread.ok);
  // Declared after everything the lambda uses: if an assertion returns early, the future's
  // destructor waits for the call to end before those locals are destroyed.
  auto running = std::async(std::launch::async, [&] {
    return call("send_chat", {{"threadId", thread.value}, {"message", "Escribe el acta"}});
  });
  // The event has to be recorded before at(0) can read it and before there is an approvalId to
  // answer.
  ASSERT_TRUE(eventually([&] { return !app.recorder.payloads("chat-tool-approval-request").empty(); }));
  const json approval = app.recorder.payloads("chat-tool-approval-request").at(0);
  EXPECT_EQ(approval["toolName"], "docx_create");
  EXPECT_FALSE(std::filesystem::exists(doc));  // nothing written before the decision
  // This call is made while send_chat is still running, and the approvalId from the event ties the
  // decision to the waiting tool call. Success is answered with null.
  EXPECT_EQ(call("respond_to_tool_approval", {{"approvalId", approval["approvalId"]}, {"decision", "allow_once"}}).value,
            nullptr);
  // Waiting here before the decision was sent would block, since the turn cannot go on without it.
  IpcAnswer answer = running.get();
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["message"], "Documento creado y revisado.");
  // Only the create tool asked.
  EXPECT_EQ(app.recorder.payloads("chat-tool-approval-request").size(), 1u);

  // The read's answer reached the model as the tool's result.
  const json last = server.last_body()["messages"].back();
  // The last body is that of the third request, whose final message must therefore be the result
  // of docx_read.
  EXPECT_EQ(last["tool_call_id"], "call_2");
  EXPECT_NE(last["content"].get<std::string>().find("Se aprobó el presupuesto."), std::string::npos) << last.dump();

  core::ProcessOptions convert;
  convert.program = "soffice";
  // A profile inside the temporary directory keeps this run apart from the user's own LibreOffice
  // profile and from any instance already using it.
  convert.args = {"-env:UserInstallation=file://" + (dir.path() / "lo").string(), "--headless", "--norestore",
                  "--convert-to", "pdf", "--outdir", dir.path().string(), doc};
  convert.timeout = std::chrono::minutes(3);
  auto converted = core::run_process(convert);
  // The first check says the process could be run, the second that it ended well; the result is
  // dereferenced only when the first holds.
  ASSERT_TRUE(converted.ok() && converted->success());
  core::ProcessOptions text;
  text.program = "pdftotext";
  // soffice names its output after the input, hence acta.pdf, and "-" makes pdftotext write to
  // standard output, where the text is captured.
  text.args = {(dir.path() / "acta.pdf").string(), "-"};
  auto shown = core::run_process(text);
  ASSERT_TRUE(shown.ok() && shown->success());
  EXPECT_NE(shown->stdout_text.find("Acta de la reunión"), std::string::npos) << shown->stdout_text;
  EXPECT_NE(shown->stdout_text.find("Se aprobó el presupuesto."), std::string::npos) << shown->stdout_text;
}

}  // namespace
