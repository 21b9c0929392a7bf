// The sync tool over the application's trigger: names, a real run of the
// local files and the answer for a second run of the same integration.

#include "desktop/pipeline_fixture.h"
#include "mcp_servers/internal/integrations/integrations_server.h"
#include "setup/sync_trigger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace velmor::setup {
namespace {

using nlohmann::json;
using pipeline::ChangeKind;
using testing::discovered;

// Puts the integrations tool server on top of the pipeline fixture. Sync calls go from the server
// through the SyncSlot to the trigger made from app_, and so into the pipeline whose files, events
// and tables the tests inspect.
class SyncTriggerTest : public testing::PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    auto state = std::make_shared<mcp_servers::integrations::IntegrationsServer>();
    state->sync = std::make_shared<mcp_servers::integrations::SyncSlot>();
    state->sync->install(make_sync_trigger(app_));
    server_ = mcp_servers::integrations::make_integrations_server(state);
  }
  // Parsing drops the layout of the answer, so a test that cares about layout has to call the
  // server itself.
  json call(const json& args) {
    return json::parse(server_->call_tool("sync_integration", args, core::CancellationToken::none()));
  }
  std::shared_ptr<mcp_servers::ToolServer> server_;
};

TEST_F(SyncTriggerTest, NamesAndARealRun) {
  struct Case {
    const char* name;
    const char* message;
  };
  // " email" with its leading space is refused, while "FILES" and "Files" further down are
  // accepted: case is forgiven, a stray space is not.
  for (const Case& c : {Case{"calendar", "Unknown integration: 'calendar'. Valid: email, teams, onenote, onedrive, files"},
                        Case{" email", "Unknown integration: ' email'. Valid: email, teams, onenote, onedrive, files"}}) {
    EXPECT_EQ(call({{"integration", c.name}})["message"], c.message);
  }
  EXPECT_TRUE(app_.recorder.events().empty());  // no run started

  load_model();
  files_->discovery.new_items = {discovered("/d/a.txt", ChangeKind::New)};
  files_->contents = {{"/d/a.txt", "Minutes of the planning meeting."}};
  // The integration is named under "source" here and under "integration" in the other calls; both
  // keys are taken.
  const std::string text = server_->call_tool("sync_integration", {{"source", "FILES"}}, core::CancellationToken::none());
  json r = json::parse(text);
  ASSERT_FALSE(r.contains("error")) << text;
  // The 28 characters are brace and line break (2), two spaces, the quoted key (13), colon and
  // space (2), "files" in quotes (7), comma and line break (2).
  EXPECT_EQ(text.substr(0, 28), "{\n  \"integration\": \"files\",\n");
  EXPECT_EQ(r["items_synced"], 1);
  EXPECT_EQ(r["items_embedded"], 1);
  EXPECT_TRUE(r["duration_secs"].is_number());
  EXPECT_EQ(r["errors"], json::array());
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_embeddings WHERE source_type = 'LocalFile'"), 1);
  EXPECT_EQ(app_.recorder.payloads("pipeline://completed").size(), 1u);
}

TEST_F(SyncTriggerTest, ASecondRunOfTheSameIntegrationIsRefused) {
  load_model();
  files_->discovery.new_items = {discovered("/d/a.txt", ChangeKind::New)};
  files_->contents = {{"/d/a.txt", "Text."}};
  // The first run has to be under way before the second call is made, or the two could simply
  // follow each other: hold() keeps it in the files source, wait_entered(1) waits until it is
  // there, release() lets it finish.
  files_->hold();
  json first;
  std::thread t([&] { first = call({{"integration", "files"}}); });
  files_->wait_entered(1);
  EXPECT_EQ(call({{"integration", "Files"}})["message"], "Sync for 'files' is already running");
  files_->release();
  // The thread writes first, so it may be read only after join().
  t.join();
  EXPECT_EQ(first["integration"], "files");
  // Other failures of a run keep the pipeline's own text.
  EXPECT_EQ(call({{"integration", "email"}})["message"],
            "Sync failed: Failed to get access token: User not authenticated. Please sign in with Microsoft.");
}

}  // namespace
}  // namespace velmor::setup
