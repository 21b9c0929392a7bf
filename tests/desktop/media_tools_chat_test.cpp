// Chat turns through the real dispatcher against the fake model server,
// with the built-in catalogue as the tool router: an image made by the
// media endpoint lands in the stored answer, and scheduled prompts made and
// listed by the model land in `scheduled_tasks`, and the files and scheduler
// tools log their calls.

#include "commands/chat_commands.h"
#include "config/app_config.h"
#include "core/encoding.h"
#include "core/task_pool.h"
#include "cron_scheduler/cron_schedule.h"
#include "desktop/ipc_support.h"
#include "llm_client/azure_client.h"
#include "llm_client/model_service.h"
#include "mcp_servers/catalog/catalog.h"
#include "mcp_servers/internal/imagegen/media_endpoint.h"
#include "secrets/memory_store.h"
#include "state/app_state.h"
#include "store/store_test_support.h"
#include "support/fake_app.h"
#include "support/fake_clock.h"
#include "support/fake_llm_servers.h"
#include "support/fake_media.h"
#include "support/log_since.h"
#include "support/address_overrides.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

namespace {

namespace state = velmor::state;
namespace core = velmor::core;
namespace fs = std::filesystem;
using nlohmann::json;
using velmor::testing::FakeHttpRequest;
using velmor::testing::FakeHttpResponse;
using velmor::testing::FakeOpenAiServer;
using velmor::testing::IpcAnswer;

FakeHttpResponse text_reply(const std::string& text) { return FakeOpenAiServer::text_stream(text); }

// The caller picks the call id, so a turn with two tool calls can give each its own, such as
// "call_c" and "call_l".
FakeHttpResponse tool_reply(const std::string& id, const std::string& tool, const json& arguments) {
  return FakeOpenAiServer::tool_call_stream(tool, arguments, id);
}

// The tool results the model has read so far, in order.
std::vector<std::string> tool_results(const FakeHttpRequest& r) {
  // Each model request carries the conversation so far, so the number of results tells a scripted
  // server how far the turn has come: none means the first request, one means the first tool has
  // run. This holds here because each test sends one message on a new thread.
  std::vector<std::string> out;
  const json body = json::parse(r.body);
  // Content that is not a plain string is kept as its JSON text, so that a result still counts and
  // can be searched.
  for (const auto& m : body["messages"])
    if (m["role"] == "tool") out.push_back(m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump());
  return out;
}

// Runs whole chat turns with the internal tool catalogue as the router. server_ plays the model
// and media_ the image endpoint, while the tools and the commands share store_, so a test can
// compare what a tool wrote with what the thread holds. Each test scripts server_ first, sends one
// message, then reads the stored rows, the last model request or the log.
class MediaToolsChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = velmor::testing::open_store(dir_.path() / "velmor.db", clock_);
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    store_ = std::make_shared<velmor::store::Store>(std::move(opened).value());
    velmor::testing::create_full_schema(*store_);

    velmor::llm_client::ApiClientSettings settings;
    settings.base_url = server_.base_url();
    settings.timeouts.request = std::chrono::seconds(20);
    auto client = std::make_shared<velmor::llm_client::AzureLlmClient>(
        "modelo-prueba-1", std::make_shared<velmor::llm_client::ApiClient>(settings));

    auto secrets = std::make_shared<velmor::secrets::MemorySecretStore>();
    // The image tool reads its key from this store; the image test later expects the same
    // "media-key" in the request header.
    ASSERT_TRUE(secrets
                    ->set(velmor::mcp_servers::imagegen::kMediaKeyService,
                          velmor::mcp_servers::imagegen::kMediaKeyAccount, "media-key")
                    .ok());
    velmor::mcp_servers::CatalogServices services;
    // The tools get the same store as app_state_ below, so a row written by scheduler_create is
    // visible to the queries a test makes on store_.
    services.store = store_;
    // Generated pictures go under this folder, in "generated_images", and so disappear with dir_.
    services.data_dir = dir_.path() / "data";
    services.secrets = secrets;

    app_state_ = std::make_shared<state::AppState>();
    app_state_->store = store_;
    // Saving is replaced by a function that only reports success, so no configuration file is
    // touched.
    app_state_->config = std::make_shared<velmor::config::LockedConfig>(
        velmor::config::AppConfig::default_config(), [](const velmor::config::AppConfig&) { return core::ok(); });
    app_state_->client_slot = std::make_shared<velmor::llm_client::ActiveClientSlot>();
    app_state_->client_slot->install(client);
    app_state_->tools = velmor::mcp_servers::build_internal_tool_catalog(services, {});
    app_.managed.manage(app_state_);
    app_.managed.manage(std::make_shared<state::TokenManagerState>());
    velmor::commands::register_chat_commands(registry_);
  }

  IpcAnswer call(const std::string& name, json payload = json::object()) {
    return velmor::testing::call_command(dispatcher_, name, std::move(payload), &app_);
  }
  std::int64_t new_thread() {
    IpcAnswer a = call("create_chat_thread", {{"title", "Media"}});
    // ASSERT macros return without a value and so cannot be used in a function that returns one; a
    // failure is recorded and the answer printed.
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value.get<std::int64_t>();
  }
  std::string last_assistant_text(std::int64_t thread) {
    IpcAnswer a = call("get_thread_messages", {{"threadId", thread}});
    EXPECT_TRUE(a.ok) << a.value.dump();
    std::string out;
    // There is no early exit, so a later assistant message replaces an earlier one. A thread
    // without one gives an empty string.
    for (const auto& m : json::parse(a.value.dump()))
      if (m.value("role", "") == "assistant") out = m.value("content", "");
    return out;
  }

  velmor::testing::FakeMedia media_;
  velmor::testing::ScopedAddressOverrides overrides_;
  // The initializer asks media_ for its address, so media_ must stay declared above. The variable
  // is then in place before SetUp builds the tool catalogue.
  velmor::testing::ScopedEnv media_base_{"VELMOR_MEDIA_BASE", media_.base()};
  velmor::testing::FakeClock clock_;
  velmor::testing::TempDir dir_;
  FakeOpenAiServer server_;
  std::shared_ptr<velmor::store::Store> store_;
  std::shared_ptr<state::AppState> app_state_;
  velmor::testing::FakeApp app_;
  core::TaskPool pool_{core::TaskPoolOptions{.workers = 2}};
  velmor::ipc::CommandRegistry registry_;
  // Built from registry_, app_.managed and pool_, so it has to stay declared after them.
  velmor::ipc::Dispatcher dispatcher_{registry_, app_.managed, pool_};
};

TEST_F(MediaToolsChatTest, AGeneratedImageIsStoredWithTheAnswer) {
  // The bytes "PNGDATA" are no real picture: the turn has to store what the endpoint sent without
  // decoding it as an image.
  media_.images_answer(200, velmor::testing::FakeMedia::images_body({core::base64_encode("PNGDATA")}));
  server_.respond_with([](const FakeHttpRequest& r) {
    return tool_results(r).empty() ? tool_reply("call_img", "generate_image", {{"prompt", "un gato naranja"}})
                                   : text_reply("Listo, aquí está tu gato.");
  });
  const std::int64_t thread = new_thread();
  IpcAnswer a = call("send_chat", {{"threadId", thread}, {"message", "dibuja un gato"}});
  ASSERT_TRUE(a.ok) << a.value.dump();

  ASSERT_EQ(media_.server().request_count(), 1u);
  EXPECT_EQ(media_.server().requests()[0].header("api-key"), "media-key");
  // The model's scripted text has no image tag, so a tag found in the stored answer was put there
  // by the application.
  const std::string stored = last_assistant_text(thread);
  // The match keeps iterators into the searched string, so stored must be a named variable that
  // outlives tag.
  std::smatch tag;
  ASSERT_TRUE(std::regex_search(stored, tag, std::regex("<generated-image path=\"([^\"]+)\" alt=\"Imagen generada\"/>")))
      << stored;
  const fs::path image = tag[1].str();
  // The captured path is checked against the data folder given to the catalogue in SetUp, so the
  // file is known to be in the right place as well as present.
  EXPECT_EQ(image.parent_path(), dir_.path() / "data" / "generated_images");
  EXPECT_TRUE(fs::exists(image));
  // The model read the answer without the paths.
  const auto results = tool_results(server_.requests().back());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].find(image.string()), std::string::npos) << results[0];
}

TEST_F(MediaToolsChatTest, TheModelCreatesAndListsAScheduledPrompt) {
  // Three requests make up the turn. With no results the model asks to create the task, with one
  // it asks for the list, and with two it gives its final text.
  server_.respond_with([](const FakeHttpRequest& r) {
    const auto results = tool_results(r);
    if (results.empty())
      return tool_reply("call_c", "scheduler_create",
                        {{"cron_expr", "0 9 * * 1"}, {"prompt", "Resume mis correos"}, {"name", "lunes"}});
    if (results.size() == 1) return tool_reply("call_l", "scheduler_list", json::object());
    return text_reply("Quedó agendada.");
  });
  const std::int64_t thread = new_thread();
  IpcAnswer a = call("send_chat", {{"threadId", thread}, {"message", "agenda un resumen los lunes"}});
  ASSERT_TRUE(a.ok) << a.value.dump();

  // The checks below address columns by position: 0 is the id, 1 the name, and so on up to 6 for
  // next_run. Changing the order here means changing them too.
  auto rows = store_->fetch_rows(
      "SELECT id, name, schedule_expr, schedule_tz, prompt, enabled, next_run FROM scheduled_tasks", {});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = rows->front();
  EXPECT_EQ(row.value(1).text(), "lunes");
  EXPECT_EQ(row.value(2).text(), "0 9 * * 1");
  // The tool call gave no time zone, so this one was filled in by the application.
  EXPECT_EQ(row.value(3).text(), "America/Mexico_City");
  EXPECT_EQ(row.value(4).text(), "Resume mis correos");
  EXPECT_EQ(row.value(5).integer(), 1);
  // "0 9 * * 1" means Mondays at 09:00. The expected time comes from the scheduler's own function,
  // so the check is that the stored row agrees with it, not that it equals a fixed date.
  EXPECT_EQ(row.value(6).text(), *velmor::cron_scheduler::compute_next_cron_run("0 9 * * 1", "America/Mexico_City"));

  const auto results = tool_results(server_.requests().back());
  ASSERT_EQ(results.size(), 2u);
  const json created = json::parse(results[0]);
  EXPECT_EQ(created["id"], row.value(0).text());
  const json listed = json::parse(results[1]);
  EXPECT_EQ(listed["count"], 1);
  // The row, the creation result and the listing must all give the same id, which ties what the
  // model reads to what is stored.
  EXPECT_EQ(listed["tasks"][0]["id"], row.value(0).text());
  EXPECT_EQ(listed["tasks"][0]["next_run"], row.value(6).text());
}

TEST_F(MediaToolsChatTest, ATurnLogsTheCallsOfTheFilesAndSchedulerTools) {
  server_.respond_with([](const FakeHttpRequest& r) {
    const auto results = tool_results(r);
    if (results.empty()) return tool_reply("call_f", "search_files", {{"query", "presupuesto"}});
    if (results.size() == 1) return tool_reply("call_l", "scheduler_list", json::object());
    return text_reply("No hay nada agendado.");
  });
  // Has to exist before the turn starts, as it gives access to messages logged from this point on.
  velmor::testing::LogSince log;
  IpcAnswer a = call("send_chat", {{"threadId", new_thread()}, {"message", "¿qué tengo pendiente?"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  // Both results must have reached the model; otherwise a missing log line could just mean that a
  // tool was not called.
  ASSERT_EQ(tool_results(server_.requests().back()).size(), 2u);

  const auto files_calls = log.messages("files_server", "INFO");
  // Other INFO lines from this source are allowed; only this exact line must occur once. The DEBUG
  // check below is stricter and accepts a single line in total.
  EXPECT_EQ(std::count(files_calls.begin(), files_calls.end(), R"(call_tool: search_files with args: {"query":"presupuesto"})"), 1)
      << ::testing::PrintToString(files_calls);
  const auto files_results = log.messages("files_server", "DEBUG");
  ASSERT_EQ(files_results.size(), 1u) << ::testing::PrintToString(files_results);
  // rfind with position 0 can only match at the start, so this tests a prefix; the length and the
  // preview that follow are left open.
  EXPECT_EQ(files_results[0].rfind("call_tool result for search_files: ", 0), 0u) << files_results[0];
  EXPECT_NE(files_results[0].find(" chars, preview: "), std::string::npos) << files_results[0];
  // No level is given and the whole vector is compared, so the scheduler may log the call but no
  // further line, such as one for its result.
  EXPECT_EQ(log.messages("scheduler_server"), std::vector<std::string>{"call_tool: scheduler_list with args: {}"});
}

}  // namespace
