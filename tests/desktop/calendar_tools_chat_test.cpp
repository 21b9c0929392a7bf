// A chat turn through the real dispatcher in which the model looks up the
// calendar, an event and the meeting's transcript on a fake Graph, and
// answers from what the tools gave it.

#include "auth/token_manager.h"
#include "commands/chat_commands.h"
#include "config/app_config.h"
#include "core/task_pool.h"
#include "desktop/ipc_support.h"
#include "llm_client/azure_client.h"
#include "llm_client/model_service.h"
#include "mcp_servers/catalog/catalog.h"
#include "state/app_state.h"
#include "store/store_test_support.h"
#include "support/fake_app.h"
#include "support/fake_graph.h"
#include "support/fake_llm_servers.h"
#include "support/temp_home.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace calendar_chat {

namespace state = velmor::state;
namespace core = velmor::core;
using nlohmann::json;
using velmor::testing::FakeGraph;
using velmor::testing::FakeHttpRequest;
using velmor::testing::FakeHttpResponse;
using velmor::testing::FakeOpenAiServer;
using velmor::testing::GraphRequest;
using velmor::testing::IpcAnswer;

// Collects the tool results that a model request carries, in order. Their number tells the
// scripted model which step the turn has reached, and the test reads the same list to check what
// the tools gave.
std::vector<json> tool_answers(const FakeHttpRequest& r) {
  std::vector<json> out;
  const json body = json::parse(r.body);
  for (const auto& m : body["messages"])
    if (m["role"] == "tool") {
      // The content may also come as structured parts; then its JSON text is searched in place of
      // a plain string.
      const std::string text = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
      // The chat numbers the sources it registers: "Fuente [n]: title" leads the text.
      const auto brace = text.find('{');
      // Text with no JSON object at its end is kept whole as a string, so callers tell a failed
      // tool from a good one with is_object.
      if (brace == std::string::npos || !json::accept(text.substr(brace))) {
        out.push_back(json(text));
        continue;
      }
      json value = json::parse(text.substr(brace));
      // Whatever stood before the brace is kept beside the tool's own fields. It is an empty
      // string when the result registered no source.
      value["_source"] = text.substr(0, brace);
      out.push_back(std::move(value));
    }
  return out;
}

// Puts the real tool catalog between a scripted model server and a fake Graph. A turn goes from
// send_chat to the model, from its tool calls to Graph, and back with the results in the next
// model request.
class CalendarToolsChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = velmor::testing::open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    store_ = std::make_shared<velmor::store::Store>(std::move(opened).value());
    velmor::testing::create_full_schema(*store_);

    // A month of events around today, one of them an online meeting.
    const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    // One event a day from 15 days before today to 15 after, 31 in all. The dates follow the real
    // clock, since the calendar tool looks around the current day when it is given no range.
    for (int d = -15; d <= 15; ++d) {
      const auto day = std::chrono::year_month_day(today + std::chrono::days(d));
      const std::string date = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()),
                                           static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
      events_.push_back({{"id", "ev-" + date},
                         {"subject", d == 0 ? "Comité de presupuesto" : "Clase " + date},
                         {"isOnlineMeeting", d == 0},
                         {"start", {{"dateTime", date + "T12:00:00.0000000"}, {"timeZone", "UTC"}}},
                         {"end", {{"dateTime", date + "T13:00:00.0000000"}, {"timeZone", "UTC"}}}});
      // Today's event alone is an online meeting with a join address, and it alone can be read by
      // its id, so the model has to pick the right one from the search.
      if (d == 0) {
        events_.back()["onlineMeeting"] = {{"joinUrl", "https://teams.example.test/l/meetup-join/comite"}};
        today_id_ = "ev-" + date;
        graph_.set_json({"me", "events", today_id_}, events_.back());
      }
    }
    // Answers the asked range, start included and end excluded. The times are compared as text,
    // which works because they share one fixed-width form; the first 19 characters, as in
    // "2026-01-01T12:00:00", leave out the fraction.
    graph_.set_handler("GET", {"me", "calendarView"}, [this](const GraphRequest& r) {
      json page = json::array();
      for (const auto& e : events_) {
        const std::string at = e["start"]["dateTime"].get<std::string>().substr(0, 19);
        if (at >= r.query.at("startDateTime") && at < r.query.at("endDateTime")) page.push_back(e);
      }
      return FakeHttpResponse::json(200, json{{"value", page}}.dump());
    });
    // Every lookup finds the same meeting. Its id leads to the list of transcripts and that list
    // to the content, so a tool must follow all three requests to reach the text.
    graph_.set_handler("GET", {"me", "onlineMeetings"}, [](const GraphRequest&) {
      return FakeHttpResponse::json(200, R"({"value":[{"id":"MTG-1"}]})");
    });
    graph_.set_json({"me", "onlineMeetings", "MTG-1", "transcripts"},
                    json{{"value", json::array({{{"id", "TR-1"}, {"createdDateTime", "2026-01-01T10:00:00Z"}}})}});
    FakeHttpResponse vtt;
    vtt.content_type = "text/vtt";
    vtt.body =
        "WEBVTT\n\n1\n00:00:05.000 --> 00:00:09.000\n<v Lucía Prado>Aprobamos el presupuesto de laboratorio</v>\n\n"
        "2\n00:00:10.000 --> 00:00:14.000\n<v Tomás Ibarra>Lo reviso el lunes</v>\n";
    graph_.set_response("GET", {"me", "onlineMeetings", "MTG-1", "transcripts", "TR-1", "content"}, vtt);
    graph_.accept_token("graph-token");

    tokens_ = std::make_shared<velmor::auth::TokenManager>(velmor::auth::kRefreshBufferSeconds);
    // The same string that Graph was told to accept above, with an hour to run, so no renewal
    // comes into the turn.
    tokens_->update_cached_token("graph-token", core::Instant::now() + std::chrono::hours(1));

    velmor::llm_client::ApiClientSettings settings;
    settings.base_url = server_.base_url();
    settings.timeouts.request = std::chrono::seconds(20);
    auto client = std::make_shared<velmor::llm_client::AzureLlmClient>(
        "modelo-prueba-1", std::make_shared<velmor::llm_client::ApiClient>(settings));
    velmor::mcp_servers::CatalogServices services;
    // The tools get the same store and token manager as the app state, so the sources they look up
    // and the chat's rows live in one database.
    services.store = store_;
    services.tokens = tokens_;
    services.graph_base = graph_.base();
    velmor::mcp_servers::EnabledFeatures features;
    features.calendar = true;

    app_state_ = std::make_shared<state::AppState>();
    app_state_->store = store_;
    app_state_->config = std::make_shared<velmor::config::LockedConfig>(
        velmor::config::AppConfig::default_config(), [](const velmor::config::AppConfig&) { return core::ok(); });
    app_state_->client_slot = std::make_shared<velmor::llm_client::ActiveClientSlot>();
    app_state_->client_slot->install(client);
    app_state_->tools = velmor::mcp_servers::build_internal_tool_catalog(services, features);
    app_.managed.manage(app_state_);
    app_.managed.manage(std::make_shared<state::TokenManagerState>(state::TokenManagerState{tokens_}));
    velmor::commands::register_chat_commands(registry_);
  }

  IpcAnswer call(const std::string& name, json payload = json::object()) {
    return velmor::testing::call_command(dispatcher_, name, std::move(payload), &app_);
  }

  velmor::testing::TempDir dir_;
  FakeGraph graph_;
  std::vector<json> events_;
  // Set while the events are built, so the test compares with the date that was used then, even if
  // midnight passes in between.
  std::string today_id_;
  FakeOpenAiServer server_;
  std::shared_ptr<velmor::store::Store> store_;
  std::shared_ptr<velmor::auth::TokenManager> tokens_;
  std::shared_ptr<state::AppState> app_state_;
  velmor::testing::FakeApp app_;
  core::TaskPool pool_{core::TaskPoolOptions{.workers = 2}};
  velmor::ipc::CommandRegistry registry_;
  velmor::ipc::Dispatcher dispatcher_{registry_, app_.managed, pool_};
};

// One question leads to three tool calls and an answer made of their results. The expected text
// can come out only if the meeting's subject, the speaker and the words of the transcript went the
// whole way from Graph to the stored message.
TEST_F(CalendarToolsChatTest, TheAnswerCitesTheEventAndTheTranscript) {
  // The script keeps no state. It counts the results in the request: none asks for the search, one
  // for the event, two for the transcripts, and three for the closing text.
  server_.respond_with([](const FakeHttpRequest& r) {
    const auto results = tool_answers(r);
    // A result that is not an object is put into the answer, so a failing tool shows its own words
    // in the assertion at the end and not a JSON type error.
    for (const auto& x : results)
      if (!x.is_object()) return FakeOpenAiServer::text_stream("not JSON: " + x.get<std::string>());
    if (results.empty()) return FakeOpenAiServer::tool_call_stream("search_calendar", json::object(), "call_1");
    if (results.size() == 1) {
      // The id comes from the search result and not from the fixture, so the tool's output must
      // carry both the id and the flag for online meetings.
      std::string id;
      for (const auto& e : results[0]["events"])
        if (e["is_online_meeting"] == true) id = e["event_id"];
      return FakeOpenAiServer::tool_call_stream("get_event_details", {{"event_id", id}}, "call_2");
    }
    if (results.size() == 2)
      return FakeOpenAiServer::tool_call_stream("list_meeting_transcripts", {{"event_id", results[1]["event_id"]}},
                                                "call_3");
    const auto& cue = results[2]["transcripts"][0]["preview_first_cues"][0];
    return FakeOpenAiServer::text_stream(fmt::format("Hoy tienes «{}» [1]. En la transcripción, {} dijo: «{}».",
                                                     results[1]["subject"].get<std::string>(),
                                                     cue["speaker"].get<std::string>(), cue["text"].get<std::string>()));
  });
  IpcAnswer thread = call("create_chat_thread", {{"title", "Agenda"}});
  ASSERT_TRUE(thread.ok) << thread.value.dump();
  IpcAnswer a = call("send_chat", {{"threadId", thread.value}, {"message", "¿qué se decidió hoy en la reunión?"}});
  ASSERT_TRUE(a.ok) << a.value.dump();

  // Each request repeats the conversation so far, so the last one holds the results of all three
  // calls.
  const json results = tool_answers(server_.requests().back());
  ASSERT_EQ(results.size(), 3u) << results.dump();
  for (const auto& r : results) ASSERT_TRUE(r.is_object()) << r;
  // The search registered the meeting as source 1, the number that the closing text cites as [1].
  EXPECT_EQ(results[0]["_source"], "Fuente [1]: Comité de presupuesto\n\n");
  EXPECT_EQ(results[0]["type"], "calendar_events");
  EXPECT_EQ(results[1]["event_id"], today_id_);
  EXPECT_EQ(results[1]["hint"].get<std::string>().rfind("Reunión de Teams", 0), 0u);
  EXPECT_EQ(results[2]["transcripts"][0]["speakers"], (json{"Lucía Prado", "Tomás Ibarra"}));

  ASSERT_TRUE(a.ok);
  IpcAnswer messages = call("get_thread_messages", {{"threadId", thread.value}});
  ASSERT_TRUE(messages.ok);
  std::string answer;
  // Keeps the last assistant message it meets, which is the turn's final text.
  for (const auto& m : json::parse(messages.value.dump()))
    if (m.value("role", "") == "assistant") answer = m.value("content", "");
  EXPECT_EQ(answer,
            "Hoy tienes «Comité de presupuesto» [1]. En la transcripción, Lucía Prado dijo: «Aprobamos el presupuesto de "
            "laboratorio».");
}

}  // namespace calendar_chat
