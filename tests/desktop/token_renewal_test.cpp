// Every road to Graph outside the calendar asks the token manager at each
// request: a token the service stops taking before its local expiry is
// renewed once and the refused request sent again, for the Teams and mail
// commands, the mail view's full sync, the mail status, the settings'
// fetches on a switch and the drive downloads of the viewer and the tools.

#include "auth/sign_in_fixture.h"
#include "commands/commands.h"
#include "config/app_config.h"
#include "core/task_pool.h"
#include "desktop/ipc_support.h"
#include "graph_client/graph_client.h"
#include "ipc/dispatcher.h"
#include "mcp_servers/internal/onedrive_resolver.h"
#include "settings/integrations_service.h"
#include "state/app_state.h"
#include "store/store_test_support.h"
#include "support/fake_app.h"
#include "support/fake_graph.h"
#include "support/temp_home.h"
#include "task_manager/task_manager.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

namespace {

namespace ipc = velmor::ipc;
using nlohmann::json;
using velmor::testing::FakeGraph;
using velmor::testing::FakeHttpResponse;
using velmor::testing::graph_path;
using velmor::testing::GraphPath;
using velmor::testing::GraphRequest;

// Initialised at namespace scope, so the environment is registered before the tests run, as
// googletest requires. Googletest takes ownership of the object and deletes it; the pointer is
// kept just to give the call a place to run.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new velmor::testing::TempHomeEnvironment);

// Joins the sign-in fakes of the base class to a real store, the command registry and a
// dispatcher. The members are public because the roads' lambdas are handed a TokenRenewalTest& and
// reach into them from outside the class.
class TokenRenewalTest : public velmor::testing::SignInFixture {
 public:
  TokenRenewalTest() : SignInFixture(static_cast<std::uint16_t>(velmor::testing::unused_loopback_port())) {}

  void SetUp() override {
    auto opened = velmor::testing::open_store(dir_.path() / "velmor.db");
    // A fatal failure here leaves SetUp at once and googletest skips the test body, so the move
    // out of opened below is reached only with a value in it.
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    store_ = std::make_shared<velmor::store::Store>(std::move(opened).value());
    velmor::testing::create_full_schema(*store_);

    app_state_ = std::make_shared<velmor::state::AppState>();
    app_state_->store = store_;
    app_state_->config = config_;
    app_state_->graph_base = graph_.base();
    app_state_->tasks = std::make_shared<velmor::task_manager::TaskManager>(&app_.recorder);
    app_.managed.manage(app_state_);
    // The commands get the manager through the managed state, while the roads that bypass the
    // dispatcher use tokens_ directly. Both must be the same manager, or the bearers compared in
    // the test would come from different sessions.
    app_.managed.manage(std::make_shared<velmor::state::TokenManagerState>(velmor::state::TokenManagerState{tokens_}));
    velmor::commands::register_email_commands(registry_);
    velmor::commands::register_teams_commands(registry_, clock_);
  }

  // Lets go of the service before the token manager. The second reset drops the fixture's own
  // hold; the TokenManagerState built in SetUp was given the manager as well.
  void TearDown() override {
    service_.reset();
    tokens_.reset();
  }

  // One JSON answer; the first request to it also revokes every access
  // token issued so far (the service revoking the session mid-run).
  void serve_then_revoke(const GraphPath& path, json body) {
    // The flag lives behind a shared pointer because the lambda is not mutable and could not
    // change a captured bool; copies of the handler also share the one flag. The handler uses
    // fake_ through this, so it must not run after the fixture is gone.
    graph_.set_handler("GET", path, [this, body, done = std::make_shared<bool>(false)](const GraphRequest&) {
      if (!*done) {
        *done = true;
        // The revocation happens while this request is being answered, so the request itself still
        // gets its 200 and the next one with the old token is refused. Later calls skip this
        // branch, which leaves the renewed token valid.
        fake_.revoke_access_tokens();
      }
      return FakeHttpResponse::json(200, body.dump());
    });
  }

  // Serves a profile, one folder and one mail, with folder counts that agree with the single
  // unread mail. With revoke_on_folders the session ends as the folder list is answered; otherwise
  // the caller has to revoke it.
  void serve_mailbox(bool revoke_on_folders) {
    const json me = {{"mail", "ana@brenlow.example"}, {"displayName", "Ana Brenlow"}};
    // json::array keeps the outer braces a list even with one element, and the inner pairs become
    // the folder object.
    const json folders = {{"value", json::array({{{"id", "f-inbox"},
                                                  {"displayName", "Inbox"},
                                                  {"totalItemCount", 1},
                                                  {"unreadItemCount", 1},
                                                  {"isHidden", false}}})}};
    graph_.set_json(graph_path("/me"), me);
    if (revoke_on_folders) serve_then_revoke(graph_path("/me/mailFolders"), folders);
    else graph_.set_json(graph_path("/me/mailFolders"), folders);
    // The received time is taken at the moment of the call, so the mail stays recent whenever the
    // test runs. Both handlers below capture the mail by value, since this local is gone by the
    // time requests arrive.
    const json mail = {{"id", "m-1"},
                       {"subject", "Horario de tutorías"},
                       {"from", {{"emailAddress", {{"name", "Luis"}, {"address", "luis@brenlow.example"}}}}},
                       {"toRecipients", json::array({{{"emailAddress", {{"address", "ana@brenlow.example"}}}}})},
                       {"receivedDateTime", velmor::core::format_rfc3339(velmor::core::Instant::now(),
                                                                         velmor::core::FractionDigits::None, true)},
                       {"bodyPreview", "Las tutorías pasan al jueves"},
                       {"body", {{"contentType", "html"}, {"content", "<p>Las tutorías pasan al jueves</p>"}}},
                       {"isRead", false},
                       {"webLink", "https://correo.brenlow.example/m-1"}};
    graph_.set_handler("GET", graph_path("/me/mailFolders/f-inbox/messages"), [mail](const GraphRequest& r) {
      return FakeHttpResponse::json(
          200, json{{"@odata.count", 1}, {"value", json::array({velmor::testing::select_fields(mail, r)})}}.dump());
    });
    graph_.set_handler("GET", graph_path("/me/messages/m-1"), [mail](const GraphRequest& r) {
      return FakeHttpResponse::json(200, velmor::testing::select_fields(mail, r).dump());
    });
  }

  // Runs a command by name through the dispatcher. On failure ok is false and value holds what
  // answer_fault prints.
  velmor::testing::IpcAnswer call(const std::string& name, json args = json::object()) {
    return velmor::testing::call_command(dispatcher_, name, std::move(args), &app_);
  }

  // The context carries a raw pointer to the token manager, so it must not outlive tokens_. The
  // roads build it inside run, well before TearDown.
  velmor::settings::IntegrationContext integrations() {
    return velmor::settings::IntegrationContext{*config_, *store_, app_.recorder, nullptr, nullptr, tokens_.get(),
                                                graph_.base()};
  }

  // Counts over the fake's whole record of token requests, so a caller needs the difference
  // between two readings. The key is looked up with count first because at throws when a form
  // lacks it.
  std::size_t refresh_grants() const {
    std::size_t n = 0;
    for (const auto& form : fake_.token_requests())
      if (form.count("grant_type") && form.at("grant_type") == "refresh_token") ++n;
    return n;
  }

  // Lists the Authorization header of each request to exactly this path, in recorded order. A
  // request without the header yields an empty string instead of being dropped, so it still shows
  // up as a mismatch.
  std::vector<std::string> bearers_of(const GraphPath& path) const {
    std::vector<std::string> out;
    for (const auto& r : graph_.requests())
      if (r.segments == path) out.push_back(r.header("Authorization").value_or(""));
    return out;
  }

  // Members are destroyed in reverse order, so the directory is declared ahead of the store whose
  // database file lies in it.
  velmor::testing::TempDir dir_;
  std::shared_ptr<velmor::store::Store> store_;
  // The callback accepts any config and writes nothing, so switching an integration changes just
  // the copy in memory.
  std::shared_ptr<velmor::config::LockedConfig> config_ = std::make_shared<velmor::config::LockedConfig>(
      velmor::config::AppConfig::default_config(), [](const velmor::config::AppConfig&) { return velmor::core::ok(); });
  std::shared_ptr<velmor::state::AppState> app_state_;
  // Built over the base class's fake_, the same object whose access tokens the test revokes.
  FakeGraph graph_{fake_};
  velmor::testing::FakeApp app_;
  velmor::core::TaskPool pool_{velmor::core::TaskPoolOptions{.workers = 2}};
  ipc::CommandRegistry registry_;
  // Constructed from the registry, the managed state and the pool, so it must stay declared after
  // all three.
  ipc::Dispatcher dispatcher_{registry_, app_.managed, pool_};
};

// A road: what the fake serves (and when it revokes the session), the call,
// and the request that is refused and then sent again with the new token.
// Where the mail roads' first request, the profile, is the refused one (the
// identity platform's fake answers it and records nothing), the next
// request goes with the new token alone.
struct Road {
  const char* name;
  std::function<void(TokenRenewalTest&)> serve;  // revokes before the call when it does not
  // True when serve installs a handler that revokes during the run; the test then must not revoke
  // beforehand.
  bool serve_revokes;
  std::function<std::string(TokenRenewalTest&)> run;  // empty when the answer is right
  GraphPath checked;
  // True expects the old bearer and then the new one at checked; false expects a single request
  // there, with the new one.
  bool refused_there = true;
};

std::string answer_fault(const velmor::testing::IpcAnswer& a) {
  return a.ok ? std::string() : "failed: " + a.value.dump();
}

// Signs in once and runs the roads in order on one fixture, so the store, the config and the token
// carry over: the token renewed on one road is the one revoked on the next.
TEST_F(TokenRenewalTest, ATokenRevokedBeforeItsExpiryIsRenewedOnceOnEveryRoad) {
  const std::vector<Road> roads = {
      {"teams_get_user_photo",
       [](TokenRenewalTest& t) {
         FakeHttpResponse photo = FakeHttpResponse::text(200, "JPEGBYTES");
         photo.content_type = "image/jpeg";
         t.graph_.set_response("GET", graph_path("/users/u-1/photo/$value"), photo);
       },
       false,
       [](TokenRenewalTest& t) {
         auto a = t.call("teams_get_user_photo", {{"userId", "u-1"}});
         if (!a.ok) return answer_fault(a);
         // The nine bytes of JPEGBYTES encode to twelve base64 characters without padding; the
         // first three, JPE, give SlBF.
         return a.value == "data:image/jpeg;base64,SlBFR0JZVEVT" ? std::string() : "photo: " + a.value.dump();
       },
       graph_path("/users/u-1/photo/$value")},
      {"email_get_mailbox_info", [](TokenRenewalTest& t) { t.serve_mailbox(false); }, false,
       [](TokenRenewalTest& t) {
         auto a = t.call("email_get_mailbox_info");
         if (!a.ok) return answer_fault(a);
         return a.value["folders"].size() == 1u ? std::string() : "folders: " + a.value.dump();
       },
       graph_path("/me/mailFolders"), false},
      {"email_get_sync_status", [](TokenRenewalTest& t) { t.serve_mailbox(false); }, false,
       [](TokenRenewalTest& t) {
         auto a = t.call("email_get_sync_status");
         if (!a.ok) return answer_fault(a);
         const auto& folders = a.value["folders"];
         return folders.size() == 1u && folders[0]["id"] == "f-inbox" ? std::string() : "folders: " + a.value.dump();
       },
       graph_path("/me/mailFolders"), false},
      {"email_sync_all", [](TokenRenewalTest& t) { t.serve_mailbox(true); }, true,
       [](TokenRenewalTest& t) {
         auto a = t.call("email_sync_all");
         if (!a.ok) return answer_fault(a);
         if (a.value != 1) return "synced: " + a.value.dump();
         auto subject = t.store_->fetch_optional<std::string>("SELECT subject FROM emails WHERE message_id = 'm-1'");
         // A missing row gives an empty optional, which compares unequal to the subject and so
         // reports the mail as not stored.
         return subject.ok() && *subject == std::optional<std::string>("Horario de tutorías") ? std::string()
                                                                                              : "the mail is not stored";
       },
       graph_path("/me/mailFolders/f-inbox/messages")},
      {"calendar switched on",
       [](TokenRenewalTest& t) {
         t.graph_.set_collection(graph_path("/me/calendars"), {{{"id", "cal-1"}, {"name", "Calendario"}}});
       },
       false,
       [](TokenRenewalTest& t) {
         auto ctx = t.integrations();
         auto st = velmor::settings::update_integration(ctx, "calendar", true);
         if (!st.ok()) return st.error().full_message();
         std::size_t n = 0;
         t.config_->read([&](const velmor::config::AppConfig& c) {
           n = c.integrations.calendar_sync.enabled_calendars.size();
         });
         return n == 1u ? std::string() : fmt::format("{} calendars chosen", n);
       },
       graph_path("/me/calendars")},
      {"OneNote switched on",
       [](TokenRenewalTest& t) {
         t.graph_.set_collection(graph_path("/me/onenote/notebooks"),
                                 {{{"id", "nb-1"}, {"displayName", "Apuntes"}, {"createdDateTime", "2026-01-05T10:00:00Z"},
                                   {"lastModifiedDateTime", "2026-01-06T10:00:00Z"}}});
       },
       false,
       [](TokenRenewalTest& t) {
         auto ctx = t.integrations();
         auto st = velmor::settings::update_integration(ctx, "onenote", true);
         if (!st.ok()) return st.error().full_message();
         auto n = t.store_->fetch_optional<std::int64_t>("SELECT COUNT(*) FROM onenote_notebooks WHERE id = 'nb-1'");
         return n.ok() && *n == std::optional<std::int64_t>(1) ? std::string() : "the notebook is not stored";
       },
       graph_path("/me/onenote/notebooks")},
      {"drive download",
       [](TokenRenewalTest& t) {
         t.graph_.set_response("GET", graph_path("/me/drive/items/item-1/content"),
                               FakeHttpResponse::text(200, "informe trimestral"));
       },
       false,
       [](TokenRenewalTest& t) {
         auto path = velmor::graph_client::download_drive_item_to_temp(*t.tokens_, t.graph_.base(), "item-1",
                                                                        "informe.txt", t.dir_.path());
         return path.ok() ? std::string() : path.error().full_message();
       },
       graph_path("/me/drive/items/item-1/content")},
      {"drive file for the file tools",
       [](TokenRenewalTest& t) {
         // ASSERT_TRUE leaves this lambda, not the test. The row ties the path /Docs/acta.txt to
         // item-2, the id that appears in the checked request, while run passes the path alone.
         ASSERT_TRUE(t.store_
                         ->execute("INSERT INTO onedrive_files (remote_id, name, remote_path, modified_at) VALUES "
                                   "('item-2', 'acta.txt', '/Docs/acta.txt', '2026-01-10T10:00:00+00:00')")
                         .ok());
         t.graph_.set_response("GET", graph_path("/me/drive/items/item-2/content"),
                               FakeHttpResponse::text(200, "acta del claustro"));
       },
       false,
       [](TokenRenewalTest& t) {
         const velmor::mcp_servers::onedrive_resolver::ResolverContext ctx{t.dir_.path() / "files", t.store_,
                                                                          t.tokens_, t.graph_.base()};
         auto path = velmor::mcp_servers::onedrive_resolver::resolve_onedrive_path(ctx, "/Docs/acta.txt");
         return path.ok() ? std::string() : path.error().full_message();
       },
       graph_path("/me/drive/items/item-2/content")},
  };

  ASSERT_TRUE(sign_in().ok());
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    // Drops the previous road's requests, since several roads check the same folder path.
    graph_.clear_requests();
    const std::size_t grants_before = refresh_grants();
    // Must be read before the session is revoked, as it is the bearer expected on the refused
    // request.
    const std::string first = "Bearer " + tokens_->get_token().value();
    road.serve(*this);
    // Revoking here on the sync road too would have its first request refused, and the messages
    // path would then see the new token alone.
    if (!road.serve_revokes) fake_.revoke_access_tokens();

    EXPECT_EQ(road.run(*this), "");
    // An unchanged count means the refused token was never renewed; two more would mean a second,
    // needless renewal. It is read before the get_token below, so a renewal caused by that call
    // cannot hide a missing one.
    EXPECT_EQ(refresh_grants(), grants_before + 1);
    const std::string renewed = "Bearer " + tokens_->get_token().value();
    EXPECT_NE(renewed, first);
    const auto sent = road.refused_there ? std::vector<std::string>{first, renewed} : std::vector<std::string>{renewed};
    // Compares the whole list, so an extra retry, a wrong order or a repeated old bearer fails as
    // well.
    EXPECT_EQ(bearers_of(road.checked), sent);
  }
}

}  // namespace
