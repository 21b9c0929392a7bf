// The calendar commands through the dispatcher: a real database in a
// temporary home, the fake Graph, a fake clock for the cache's lifetimes.

#include "auth/token_manager.h"
#include "calendar/account_guard.h"
#include "calendar/graph_cache.h"
#include "calendar/rate_limiter.h"
#include "commands/commands.h"
#include "config/config_access.h"
#include "config/json_tables.h"
#include "core/task_pool.h"
#include "ipc/dispatcher.h"
#include "ipc_support.h"
#include "state/app_state.h"
#include "store/store_test_support.h"
#include "support/fake_app.h"
#include "support/fake_clock.h"
#include "secrets/memory_store.h"
#include "support/fake_graph.h"
#include "support/fake_identity.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace config = velmor::config;
namespace calendar = velmor::calendar;
using nlohmann::json;
using velmor::testing::FakeGraph;
using velmor::testing::FakeHttpResponse;
using velmor::testing::graph_path;

// Builds a Graph event in which just the id and the subject vary, so the tests tell one answer
// from another by its subject. The hour is fixed at 09:00 to 10:00 UTC on 2025-03-04, inside the
// March 2025 that the month requests below ask for.
json event(const std::string& id, const std::string& subject) {
  return {{"id", id},
          {"subject", subject},
          {"start", {{"dateTime", "2025-03-04T09:00:00.0000000"}, {"timeZone", "UTC"}}},
          {"end", {{"dateTime", "2025-03-04T10:00:00.0000000"}, {"timeZone", "UTC"}}}};
}

// Wires the commands to a store, a cache, a limiter and an account guard as one app state. A
// signed-in account has two halves here, the address in email_ and the token in tokens_, and
// sign_in and sign_out change both. The cache ages by clock_, while token expiry is set from the
// real system clock, so advancing clock_ makes a cached month stale without ending the sign-in.
class CalendarCommandsTest : public ::testing::Test {
 protected:
  CalendarCommandsTest() {
    velmor::commands::register_calendar_commands(registry_);
    auto opened = velmor::testing::open_store(dir_.path() / "velmor.db");
    EXPECT_TRUE(opened.ok());
    store_ = std::make_shared<velmor::store::Store>(std::move(opened).value());
    velmor::testing::create_full_schema(*store_);

    app_ = std::make_shared<velmor::state::AppState>();
    app_->store = store_;
    // The callback stands for the write to disk. It checks fail_saves_ before it touches saved_,
    // so saved_ holds the last configuration that was really saved and stays empty while no save
    // has succeeded.
    app_->config = std::make_shared<config::LockedConfig>(config::AppConfig::default_config(),
                                                          [this](const config::AppConfig& c) -> velmor::core::Status {
                                                            if (fail_saves_) return velmor::core::Error("disk full");
                                                            saved_ = c;
                                                            return velmor::core::ok();
                                                          });
    app_->concurrency_limit = std::make_shared<velmor::core::Semaphore>(velmor::state::kConcurrencyLimit);
    app_->graph_cache = std::make_shared<calendar::GraphCache>(*store_, clock_, pool_);
    // The limiter gets the same semaphore as the app state, so a test can read the waiting
    // requests and the free permits of Graph calls from app_->concurrency_limit.
    app_->graph_limiter = std::make_shared<calendar::GraphRateLimiter>(app_->concurrency_limit);
    // The guard learns the current address through this callback and not from the token. The
    // callback takes mu_, because commands and refreshes may run on other threads while a test
    // changes the account.
    app_->calendar_account =
        std::make_shared<calendar::CacheAccountGuard>(app_->graph_cache, [this]() -> std::optional<std::string> {
          std::lock_guard lock(mu_);
          return email_;
        });
    app_->graph_base = graph_.base();
    app_->outlook_web_base = "https://outlook.example.org/";
    fake_app_.managed.manage(app_);

    tokens_ = std::make_shared<velmor::auth::TokenManager>(300);
    // The guard has to be listening before the first sign_in below; otherwise the manager would
    // take token-1 without the guard hearing of it.
    tokens_->add_listener(app_->calendar_account);
    sign_in("uno@edu.example", "token-1");
    fake_app_.managed.manage(
        std::make_shared<velmor::state::TokenManagerState>(velmor::state::TokenManagerState{tokens_}));
  }

  // The order matters: Graph accepts the token first, then the address changes, and the manager is
  // told last, so a listener that asks for the address at that moment finds the new one. The lock
  // is released before the manager is called, since the guard's callback locks mu_ too and a
  // std::mutex cannot be locked twice by one thread.
  void sign_in(std::string email, std::string token) {
    graph_.accept_token(token);
    {
      std::lock_guard lock(mu_);
      email_ = std::move(email);
    }
    tokens_->update_cached_token(std::move(token), std::chrono::system_clock::now() + std::chrono::hours(1));
  }
  // Clears the address before the token for the same reason as sign_in, and again leaves mu_ free
  // while the manager tells its listeners. The cached rows are gone by the time this returns,
  // which the account test checks without any command in between.
  void sign_out() {
    {
      std::lock_guard lock(mu_);
      email_.reset();
    }
    tokens_->invalidate();
  }

  velmor::testing::IpcAnswer call(std::string name, json payload = json::object()) {
    return velmor::testing::call_command(dispatcher_, std::move(name), std::move(payload), &fake_app_);
  }

  // Compares whole paths segment by segment and ignores the query, so requests for different
  // months add up under one path, while "/me/events/x" does not count as
  // "/me/events/x/attachments".
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    const auto wanted = graph_path(path);
    for (const auto& r : graph_.requests())
      if (r.segments == wanted) ++n;
    return n;
  }

  // Counts the rows of every account and kind together, so 0 means the cache is empty and not just
  // that one entry is missing.
  std::int64_t cached_rows() const { return store_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM graph_cache").value(); }

  // Members are destroyed in reverse order. The directory comes first so that it outlives the
  // database opened inside it, and the clock and the pool stand above the holders of the cache
  // that was built on them.
  velmor::testing::TempDir dir_;
  velmor::testing::FakeClock clock_;
  velmor::core::TaskPool pool_{velmor::core::TaskPoolOptions{.workers = 2}};
  velmor::ipc::CommandRegistry registry_;
  velmor::testing::FakeApp fake_app_;
  // Built before the constructor's body runs, so the registry, the managed states and the pool
  // must be declared above it. The commands and the states are added to them afterwards.
  velmor::ipc::Dispatcher dispatcher_{registry_, fake_app_.managed, pool_};
  FakeGraph graph_;
  std::shared_ptr<velmor::store::Store> store_;
  std::shared_ptr<velmor::state::AppState> app_;
  std::shared_ptr<velmor::auth::TokenManager> tokens_;
  // Guards email_, which the test thread writes and the account guard's callback reads.
  std::mutex mu_;
  std::optional<std::string> email_;
  std::atomic<bool> fail_saves_{false};
  std::optional<config::AppConfig> saved_;
  // Pins the process to UTC during a test, so times and month limits do not depend on the zone of
  // the machine.
  velmor::testing::ScopedEnv tz_{"TZ", "UTC"};
};

// Follows one cache entry across its lifetime: at 899 s it is served with no request, at 900 s it
// is still served at once but starts a background refresh, and the next call gets the refreshed
// month.
TEST_F(CalendarCommandsTest, MonthIsCachedFor900SecondsThenServedStaleAndRefreshed) {
  graph_.set_collection(graph_path("/me/calendarView"), {event("ev-1", "Clase de álgebra")});
  const json month = {{"year", 2025}, {"month", 3}, {"page", 1}, {"pageSize", 50}};
  auto first = call("calendar_get_events_by_period", month);
  ASSERT_TRUE(first.ok) << first.value.dump();
  ASSERT_EQ(first.value.size(), 1u);
  // Graph sent four fields, yet the command answers with 20, so the page gets the full shape even
  // where the source left values out.
  EXPECT_EQ(first.value[0].size(), 20u);
  EXPECT_EQ(first.value[0]["subject"], "Clase de álgebra");
  EXPECT_EQ(first.value[0]["start_datetime"], "2025-03-04T09:00:00.0000000");

  clock_.advance(std::chrono::seconds(899));
  auto second = call("calendar_get_events_by_period", month);
  EXPECT_EQ(second.value, first.value);
  EXPECT_EQ(requests_to("/me/calendarView"), 1u);

  // Graph's copy changes before the entry expires, so the subject shows which of the two answers a
  // call returned.
  graph_.set_collection(graph_path("/me/calendarView"), {event("ev-1", "Clase movida")});
  // 899 + 1 = 900 seconds: the first moment at which the entry counts as stale.
  clock_.advance(std::chrono::seconds(1));
  auto stale = call("calendar_get_events_by_period", month);
  EXPECT_EQ(stale.value, first.value);  // at once, the old answer
  // The refresh runs in the background. Without this wait the count below could be read before its
  // request arrived, and the following call could still see the old subject.
  app_->graph_cache->wait_for_refreshes();
  EXPECT_EQ(requests_to("/me/calendarView"), 2u);
  auto refreshed = call("calendar_get_events_by_period", month);
  EXPECT_EQ(refreshed.value[0]["subject"], "Clase movida");
  // Still two requests: the refresh stored its answer with a new lifetime, so this call came from
  // the cache.
  EXPECT_EQ(requests_to("/me/calendarView"), 2u);
}

// A token Graph refuses before its expiry: the command's request is sent
// again once with the token the manager renewed.
TEST_F(CalendarCommandsTest, ARevokedTokenIsRenewedOnceForTheCommand) {
  velmor::testing::FakeIdentity identity;
  velmor::secrets::MemorySecretStore secrets;
  identity.set_account(velmor::testing::fake_account("uno@example.edu"));
  // Ties Graph's check to the identity server, so revoking tokens there makes Graph refuse them
  // here.
  graph_.accept_tokens_of(identity);
  velmor::auth::AuthEnv env{identity.settings(9898), &secrets, &velmor::core::system_clock()};
  auto client = velmor::auth::MicrosoftAuthClient::new_default(env);
  ASSERT_TRUE(client.ok());
  // Goes through a full sign-in with an authorization code, because the renewal further down needs
  // a stored grant to renew from.
  const auto authorized = identity.authorize(*client->get_auth_url(std::nullopt));
  auto grant = client->exchange_code(authorized.code, authorized.state);
  ASSERT_TRUE(grant.ok()) << grant.error().full_message();
  ASSERT_TRUE(client->store_grant(*grant).ok());
  tokens_->set_auth_client(*client);
  // The token still has an hour to run, so its expiry gives the manager no cause to renew it. The
  // refusal by Graph is what has to start the renewal.
  tokens_->update_cached_token(grant->answer.access_token, std::chrono::system_clock::now() + std::chrono::hours(1));
  identity.revoke_access_tokens();

  graph_.set_collection(graph_path("/me/calendarView"), {event("ev-1", "Clase de álgebra")});
  auto month = call("calendar_get_events_by_period", {{"year", 2025}, {"month", 3}, {"page", 1}, {"pageSize", 50}});
  ASSERT_TRUE(month.ok) << month.value.dump();
  EXPECT_EQ(month.value[0]["subject"], "Clase de álgebra");
  EXPECT_EQ(requests_to("/me/calendarView"), 2u);  // refused, then sent again
  // Counts the refresh grants alone. The exchange of the authorization code also went to the token
  // endpoint and would otherwise be counted as a renewal.
  std::size_t refreshes = 0;
  for (const auto& form : identity.token_requests())
    if (form.count("grant_type") && form.at("grant_type") == "refresh_token") ++refreshes;
  EXPECT_EQ(refreshes, 1u);
  // The client was built with a pointer to the local secret store, and tokens_ outlives this body,
  // so the client is taken out before the store is destroyed.
  tokens_->set_auth_client(std::nullopt);
}

TEST_F(CalendarCommandsTest, UpdatingTheSelectionDropsTheCachedCalendars) {
  graph_.set_collection(graph_path("/me/calendars"),
                        {{{"id", "cal-1"}, {"name", "Calendario"}, {"isDefaultCalendar", true}},
                         {{"id", "cal-2"}, {"name", "Compartido"}, {"canEdit", false}, {"isShared", true},
                          {"owner", {{"name", "Usuaria Dos"}, {"address", "dos@edu.example"}}}}});
  auto listed = call("calendar_get_available_calendars");
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  // Compares the serialized text and not the parsed value, which also pins the order of the keys
  // and the explicit null for a calendar without a color.
  EXPECT_EQ(listed.value[1].dump(),
            R"({"id":"cal-2","name":"Compartido","is_default":false,"can_edit":false,)"
            R"("owner_email":"dos@edu.example","color":null,"is_shared":true})");
  EXPECT_TRUE(call("calendar_get_available_calendars").ok);
  EXPECT_EQ(requests_to("/me/calendars"), 1u);

  // One of the two calendars stays enabled, since a list in which none is enabled is refused
  // before it reaches the save.
  const json selection = {{"enabled_calendars",
                           {{{"id", "cal-1"}, {"name", "Calendario"}, {"is_enabled", true}, {"is_shared", false},
                             {"owner_email", nullptr}},
                            {{"id", "cal-2"}, {"name", "Compartido"}, {"is_enabled", false}, {"is_shared", true},
                             {"owner_email", "dos@edu.example"}}}}};
  auto updated = call("calendar_update_sync_config", {{"config", selection}});
  ASSERT_TRUE(updated.ok) << updated.value.dump();
  EXPECT_TRUE(updated.value.is_null());
  ASSERT_TRUE(saved_);
  EXPECT_EQ(saved_->integrations.calendar_sync.enabled_calendars.size(), 2u);
  const auto stored = call("calendar_get_sync_config").value;
  // Both sides are read into the config type before they are compared, so a difference in key
  // order does not count as a difference in the selection.
  EXPECT_EQ(velmor::core::json::from_value<config::CalendarSyncConfig>(json::parse(stored.dump())).value(),
            velmor::core::json::from_value<config::CalendarSyncConfig>(selection).value());

  EXPECT_TRUE(call("calendar_get_available_calendars").ok);
  // The list had been cached before the update, so a second request shows that the saved selection
  // dropped that entry.
  EXPECT_EQ(requests_to("/me/calendars"), 2u);

  // An unsaved selection leaves the cache alone.
  fail_saves_ = true;
  // An empty list passes the rule that one calendar must be enabled and gets as far as the save,
  // which is why the error here is the save's own.
  auto unsaved = call("calendar_update_sync_config", {{"config", {{"enabled_calendars", json::array()}}}});
  EXPECT_FALSE(unsaved.ok);
  EXPECT_EQ(unsaved.value, "Failed to save config: disk full");
  EXPECT_TRUE(call("calendar_get_available_calendars").ok);
  EXPECT_EQ(requests_to("/me/calendars"), 2u);
}

// Changes the account in both ways the app can see, with a sign-out in between and without one.
// The month asked for is the same all along, so an entry left from an earlier account would show
// up as the wrong subject.
TEST_F(CalendarCommandsTest, AnotherAccountNeverSeesTheFirstOnesEvents) {
  const json month = {{"year", 2025}, {"month", 3}};
  graph_.set_collection(graph_path("/me/calendarView"), {event("ev-a", "Tutoría de Uno")});
  ASSERT_EQ(call("calendar_get_events_by_period", month).value[0]["subject"], "Tutoría de Uno");

  // Signed out, then in as another address.
  sign_out();
  EXPECT_EQ(cached_rows(), 0);
  graph_.set_collection(graph_path("/me/calendarView"), {event("ev-b", "Tutoría de Dos")});
  sign_in("dos@edu.example", "token-2");
  EXPECT_EQ(call("calendar_get_events_by_period", month).value[0]["subject"], "Tutoría de Dos");

  // A new sign-in without a sign-out in between.
  graph_.set_collection(graph_path("/me/calendarView"), {event("ev-c", "Tutoría de Tres")});
  // Nothing calls sign_out here, so the guard has to notice from the new token and address alone
  // that the cached month belongs to someone else.
  sign_in("Tres@edu.Example", "token-3");
  EXPECT_EQ(call("calendar_get_events_by_period", month).value[0]["subject"], "Tutoría de Tres");
  // One request for each of the three accounts: no account was answered from another's entry.
  EXPECT_EQ(requests_to("/me/calendarView"), 3u);
}

// Switches accounts while a request of the first one is still open at Graph. Emptying the cache at
// the switch is not enough for this, because the late answer arrives afterwards and must not be
// written then.
TEST_F(CalendarCommandsTest, AnswersStillOnTheirWayFromTheFirstAccountAreNotCached) {
  // Each account's token gets its own event; the first account's answer is
  // held until the second account has been served.
  std::mutex mu;
  std::condition_variable changed;
  bool hold = false, held = false, released = false;
  // The token in the header decides whose event is returned. A held request waits on the condition
  // variable, which gives up the mutex, so the second account's request can pass through the same
  // handler meanwhile.
  graph_.set_handler("GET", graph_path("/me/calendarView"), [&](const velmor::testing::GraphRequest& r) {
    const bool first = r.header("Authorization") == "Bearer token-1";
    if (first) {
      std::unique_lock lock(mu);
      // Holding is off while a case prepares its cache, so the call that fills the month for the
      // stale case goes straight through.
      if (hold) {
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
      }
    }
    const json page = {{"value", {first ? event("ev-a", "Tutoría de Uno") : event("ev-b", "Tutoría de Dos")}}};
    return FakeHttpResponse::json(200, page.dump());
  });
  // Looks for the first account's event id inside the stored JSON, so a row is found under
  // whatever key it was written.
  auto rows_of_the_first = [&] {
    return store_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM graph_cache WHERE data_json LIKE '%ev-a%'").value();
  };

  struct Case {
    const char* name;
    bool stale;     // the held request is the background refresh of a stale month
    bool sign_out;  // a sign-out comes before the second sign-in
  };
  const Case cases[] = {
      {"miss, new sign-in", false, false},
      {"stale refresh, new sign-in", true, false},
      {"miss, sign-out first", false, true},
  };
  const json month = {{"year", 2025}, {"month", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Coming from the second account of the previous case, this switch also empties the cache, so
    // the cases without a stale entry start with a real miss.
    sign_in("uno@edu.example", "token-1");
    if (c.stale) {
      ASSERT_EQ(call("calendar_get_events_by_period", month).value[0]["subject"], "Tutoría de Uno");
      // Exactly the lifetime of a month, so the next call answers with the old entry and its
      // background refresh becomes the held request.
      clock_.advance(std::chrono::seconds(900));
    }
    {
      std::lock_guard lock(mu);
      hold = true;
      held = released = false;
    }
    velmor::testing::IpcAnswer first;
    // On a miss this call does not return until the held request is released, so it needs a thread
    // of its own. In the stale case it returns at once and the refresh stays behind.
    std::thread first_account([&] { first = call("calendar_get_events_by_period", month); });
    {
      std::unique_lock lock(mu);
      // The account may change only after the request has reached Graph with token-1; an earlier
      // switch would leave no late answer to test.
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
    }

    if (c.sign_out) sign_out();
    sign_in("dos@edu.example", "token-2");
    EXPECT_EQ(call("calendar_get_events_by_period", month).value[0]["subject"], "Tutoría de Dos");

    {
      std::lock_guard lock(mu);
      hold = false;
      released = true;
    }
    changed.notify_all();
    first_account.join();
    // In the stale case the held request belongs to the refresh and not to the joined call, so its
    // end has to be awaited before the rows are counted.
    app_->graph_cache->wait_for_refreshes();
    EXPECT_EQ(first.value[0]["subject"], "Tutoría de Uno");  // the caller still gets what it asked for
    EXPECT_EQ(rows_of_the_first(), 0);
    // The late answer has neither replaced nor removed what the second account sees.
    EXPECT_EQ(call("calendar_get_events_by_period", month).value[0]["subject"], "Tutoría de Dos");
  }
}

// Five months are asked for at once. Four requests reach Graph, the fifth waits for a permit, and
// it gets one as soon as a single request has been answered.
TEST_F(CalendarCommandsTest, FourMonthRequestsInFlightAtMostAcrossCommands) {
  std::mutex mu;
  std::condition_variable changed;
  int arrived = 0, released = 0;
  // Numbers the requests as they arrive and holds each until released reaches its number. With
  // released at 1 the first goes and the second to fourth stay; with 5 all of them go.
  graph_.set_handler("GET", graph_path("/me/calendarView"), [&](const velmor::testing::GraphRequest&) {
    std::unique_lock lock(mu);
    const int mine = ++arrived;
    changed.notify_all();
    changed.wait(lock, [&] { return released >= mine; });
    return FakeHttpResponse::json(200, R"({"value":[]})");
  });
  // Gives up after 10 seconds and returns false, so a request that never arrives fails the test
  // and does not hang it.
  auto wait_for = [&](int n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= n; });
  };

  std::vector<std::thread> calls;
  std::atomic<int> answered{0};
  // Five different months, so no call can be answered from an entry that another one has cached.
  for (std::uint32_t month = 1; month <= 5; ++month)
    calls.emplace_back([&, month] {
      if (call("calendar_get_events_by_period", {{"year", 2025}, {"month", month}}).ok) ++answered;
    });
  ASSERT_TRUE(wait_for(4));
  // The fifth waits for a permit: nothing more reaches Graph meanwhile.
  for (int i = 0; i < 1000 && app_->concurrency_limit->waiting() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The poll above ends at the first waiter or after about ten seconds. Looking at arrived before
  // the fifth call has queued would prove nothing, as it might simply not have started.
  EXPECT_EQ(app_->concurrency_limit->waiting(), 1u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(arrived, 4);
    // Lets one request finish. Its permit is the only one that comes free, so the arrival of a
    // fifth request shows that permits are handed on.
    released = 1;
  }
  changed.notify_all();
  ASSERT_TRUE(wait_for(5));
  {
    std::lock_guard lock(mu);
    released = 5;
  }
  changed.notify_all();
  for (auto& t : calls) t.join();
  EXPECT_EQ(answered, 5);
  // Every permit is back, so an answered request leaves none behind that would shrink the limit
  // for later commands.
  EXPECT_EQ(app_->concurrency_limit->available_permits(), velmor::state::kConcurrencyLimit);
}

// Each row has to fail before anything is requested, cached or saved. Months 0 and 13 are the
// nearest values outside the range, and the query of three blanks counts as empty because it is
// trimmed.
TEST_F(CalendarCommandsTest, BadInputGetsItsTextAndWritesNothing) {
  struct Case {
    const char* command;
    json payload;
    std::string error;  // empty: the argument reader's own text
  };
  const Case cases[] = {
      {"calendar_get_events_by_period", {{"year", 2025}, {"month", 13}},
       "Failed to fetch events: month must be 1-12, got 13"},
      {"calendar_get_events_by_period", {{"year", 2025}, {"month", 0}},
       "Failed to fetch events: month must be 1-12, got 0"},
      {"calendar_search_events", {{"query", "   "}}, "Search failed: search_events requires a non-empty query"},
      {"calendar_update_sync_config",
       {{"config", {{"enabled_calendars",
                     {{{"id", "a"}, {"name", "A"}, {"is_enabled", false}, {"is_shared", false}, {"owner_email", nullptr}},
                      {{"id", "b"}, {"name", "B"}, {"is_enabled", false}, {"is_shared", false}, {"owner_email", nullptr}}}}}}},
       "At least one calendar must be enabled"},
      {"calendar_update_sync_config", {{"config", {{"enabled_calendars", "todos"}}}}, ""},
      {"calendar_update_sync_config", json::object(), ""},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.payload);
    EXPECT_FALSE(answer.ok) << c.command << " " << c.payload.dump();
    // A refusal is a plain string, also where the argument cannot be read at all: a text in place
    // of the list, or no config. For those two rows the wording is left open.
    ASSERT_TRUE(answer.value.is_string());
    if (!c.error.empty()) {
      EXPECT_EQ(answer.value, c.error) << c.payload.dump();
    }
  }
  EXPECT_TRUE(graph_.requests().empty());
  EXPECT_EQ(cached_rows(), 0);
  EXPECT_FALSE(saved_);

  sign_out();
  // With no token the command answers with the sign-in text, which the page can show as it stands.
  auto no_token = call("calendar_get_event_details", {{"eventId", "ev-1"}});
  EXPECT_FALSE(no_token.ok);
  EXPECT_EQ(no_token.value, "User not authenticated. Please sign in with Microsoft.");
}

TEST_F(CalendarCommandsTest, InlineImagesComeFromTheEventsInlineImageAttachmentsOnly) {
  // The body refers to two content ids. Three attachments compete for them, and a1 alone is both
  // inline and an image: a2 shares its id but is not inline, and a3 is inline but a shell script.
  json with_images = event("ev-img", "Cartel");
  with_images["body"] = {{"contentType", "html"},
                         {"content", R"(<img src="cid:image001"><img src="cid:run.sh">)"}};
  graph_.set_json(graph_path("/me/events/ev-img"), with_images);
  graph_.set_json(graph_path("/me/events/ev-img/attachments"),
                  {{"value",
                    {{{"id", "a1"}, {"isInline", true}, {"contentType", "image/png"}, {"contentId", "image001"},
                      {"contentBytes", "iVBORw0KGgo="}},
                     {{"id", "a2"}, {"isInline", false}, {"contentType", "image/jpeg"}, {"contentId", "image001"},
                      {"contentBytes", "/9j/4AAQ"}},
                     {{"id", "a3"}, {"isInline", true}, {"contentType", "application/x-sh"}, {"contentId", "run.sh"},
                      {"contentBytes", "ZWNobyBoaQ=="}}}}});
  auto answer = call("calendar_get_event_with_images", {{"eventId", "ev-img"}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value.size(), 22u);
  // The first reference became a data URI made of a1's type and bytes. The second is left as it
  // was, since the script is not put into the page.
  EXPECT_EQ(answer.value["body_content"], R"(<img src="data:image/png;base64,iVBORw0KGgo="><img src="cid:run.sh">)");

  // Without "cid:" nothing more is asked; a failed attachment read answers the plain details.
  json plain = event("ev-plain", "Sin imágenes");
  plain["body"] = {{"contentType", "html"}, {"content", "<p>hola</p>"}};
  graph_.set_json(graph_path("/me/events/ev-plain"), plain);
  EXPECT_EQ(call("calendar_get_event_with_images", {{"eventId", "ev-plain"}}).value["body_content"], "<p>hola</p>");
  EXPECT_EQ(requests_to("/me/events/ev-plain/attachments"), 0u);

  // The same body with its cid references, so the attachments are asked for, but this time that
  // request fails.
  json broken = with_images;
  broken["id"] = "ev-broken";
  graph_.set_json(graph_path("/me/events/ev-broken"), broken);
  graph_.fail_path("GET", graph_path("/me/events/ev-broken/attachments"), FakeGraph::server_error());
  auto details = call("calendar_get_event_details", {{"eventId", "ev-broken"}});
  auto fallback = call("calendar_get_event_with_images", {{"eventId", "ev-broken"}});
  ASSERT_TRUE(fallback.ok) << fallback.value.dump();
  // A failed read of the attachments costs the pictures and not the event: the answer equals the
  // one from the plain details command.
  EXPECT_EQ(fallback.value, details.value);
}

TEST_F(CalendarCommandsTest, SearchAsksForFiftyByDefaultAndAnswersHits) {
  // Follows the nesting of a Graph search answer: value, then hitsContainers, then hits. The hit
  // has no summary, which is why the preview further down is the event's subject.
  graph_.set_response(
      "POST", graph_path("/search/query"),
      FakeHttpResponse::json(200, json({{"value",
                      {{{"hitsContainers",
                         {{{"total", 1},
                           {"moreResultsAvailable", false},
                           {"hits", {{{"hitId", "ev-s"}, {"resource", event("ev-s", "Examen final")}}}}}}}}}}})
                                      .dump()));
  auto answer = call("calendar_search_events", {{"query", " examen "}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  ASSERT_EQ(answer.value.size(), 1u);
  EXPECT_EQ(answer.value[0]["event_id"], "ev-s");
  EXPECT_EQ(answer.value[0]["content_preview"], "Examen final");
  const auto sent = json::parse(graph_.requests().back().body);
  // The payload named no limit, so 50 is the command's own default. The blanks around the query
  // are gone as well: " examen " was sent as "examen".
  EXPECT_EQ(sent["requests"][0]["size"], 50);
  EXPECT_EQ(sent["requests"][0]["query"]["queryString"], "examen");
}

TEST_F(CalendarCommandsTest, OpenEventEncodesTheIdUnderTheConfiguredHttpsAddress) {
  // A stand-in for xdg-open that notes the address it was given.
  const auto bin = dir_.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto opened = dir_.path() / "opened.txt";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  }
  // Without the execute bit the script would be passed over when the command looks for a program
  // to run.
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  // The script's directory goes in front, so it is found before an installed xdg-open. The rest of
  // the path is kept, and the old value returns at the end of the test.
  velmor::testing::ScopedEnv path("PATH", bin.string() + ":" + std::string(std::getenv("PATH")));

  auto answer = call("calendar_open_event", {{"eventId", "AAMk+a/b c=="}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_TRUE(answer.value.is_null());
  std::string line;
  // The command may answer before the script has written its line, so the file is read up to 200
  // times, 10 ms apart, about two seconds in all.
  for (int i = 0; i < 200 && line.empty(); ++i) {
    std::ifstream in(opened);
    std::getline(in, line);
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The id is encoded as one path segment: "+" becomes %2B, "/" %2F, the blank %20 and "=" %3D. An
  // unencoded slash would split the id in two. The slash at the end of the configured base is not
  // doubled.
  EXPECT_EQ(line, "https://outlook.example.org/calendar/item/AAMk%2Ba%2Fb%20c%3D%3D");

  // The base is read when the command runs, so changing it here takes effect at once. An http
  // address is refused with an error that names it.
  app_->outlook_web_base = "http://outlook.example.org";
  auto refused = call("calendar_open_event", {{"eventId", "x"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Failed to open URL: the Outlook web address must be https: http://outlook.example.org");
}

}  // namespace
