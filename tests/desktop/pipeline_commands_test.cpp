// The five pipeline commands through the dispatcher, over the runner, a real
// database and the small model.

#include "commands/commands.h"
#include "core/task_pool.h"
#include "desktop/ipc_support.h"
#include "desktop/pipeline_fixture.h"
#include "ipc/dispatcher.h"

#include <gtest/gtest.h>

#include <future>

namespace {

namespace ipc = velmor::ipc;
using nlohmann::json;
using velmor::pipeline::ChangeKind;
using velmor::testing::discovered;

// One row of a command table. Rows run in order against the same application, so a row may depend
// on what an earlier one changed.
struct Call {
  const char* command;
  json args;
  bool ok;
  json answer;  // the value, or the error text
};

class PipelineCommandsTest : public velmor::testing::PipelineFixture {
 protected:
  // The base fills the managed states first. Registration comes after dispatcher_ was constructed,
  // so the tests rely on commands being looked up in registry_ at call time.
  void SetUp() override {
    PipelineFixture::SetUp();
    velmor::commands::register_pipeline_commands(registry_);
  }

  velmor::testing::IpcAnswer call(const std::string& name, json args) {
    return velmor::testing::call_command(dispatcher_, name, std::move(args), &app_);
  }

  void expect_calls(const std::vector<Call>& calls) {
    for (const Call& c : calls) {
      SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
      auto a = call(c.command, c.args);
      EXPECT_EQ(a.ok, c.ok);
      // Answers keep their keys in insertion order; reading the text back as plain json makes the
      // comparison independent of that order.
      EXPECT_EQ(json::parse(a.value.dump()), c.answer);
    }
  }

  velmor::core::TaskPool pool_{velmor::core::TaskPoolOptions{.workers = 2}};
  ipc::CommandRegistry registry_;
  ipc::Dispatcher dispatcher_{registry_, app_.managed, pool_};
};

// Status of an integration with no run to report: never started, reset, or already ended, whether
// by completion or by a cancel.
const json kIdle = {{"is_running", false}, {"phase", "Idle"}, {"current", 0},
                    {"total", 0},          {"message", ""},   {"elapsed_secs", 0.0}};

// load_model splits the test: without it pipeline_start fails and leaves the other commands
// uninitialized, with it the next start builds the components. Integration names are checked
// before that, so calendar is unknown either way.
TEST_F(PipelineCommandsTest, AnswersBeforeAndAfterARun) {
  const json files = {{"integration", "files"}};
  // Before the first run nothing is built, and only pipeline_start builds.
  expect_calls({
      {"pipeline_cancel", files, false, "Pipeline not initialized"},
      {"pipeline_get_status", files, false, "Pipeline not initialized"},
      {"pipeline_reset", files, false, "Pipeline not initialized"},
      {"pipeline_is_running", json::object(), true, false},
      {"pipeline_is_running", files, true, false},
      {"pipeline_start", {{"integration", "calendar"}}, false, "Unknown integration: calendar"},
      {"pipeline_start", {{"integration", "one_note"}}, false, "Unknown integration: one_note"},
      {"pipeline_start", files, false, "Pipeline failed: Sync failed: EmbeddingsManager not available"},
  });
  EXPECT_TRUE(app_.recorder.events().empty());

  load_model();
  files_->discovery.new_items = {discovered("/d/a.txt", ChangeKind::New)};
  files_->contents = {{"/d/a.txt", "Minutes of the planning meeting."}};
  auto started = call("pipeline_start", {{"integration", "Files"}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  EXPECT_EQ(started.value["integration"], "files");
  EXPECT_EQ(started.value["items_embedded"], 1);
  // A key-sorted object would begin with duration_ms.
  EXPECT_EQ(started.value.begin().key(), "integration");

  expect_calls({
      {"pipeline_start", {{"integration", "email"}}, false,
       "Pipeline failed: Sync failed: Failed to get access token: User not authenticated. Please sign in with "
       "Microsoft."},
      {"pipeline_cancel", files, false, "Failed to cancel: Integration files is not running"},
      {"pipeline_cancel", {{"integration", "Drive"}}, false, "Unknown integration: Drive"},
      {"pipeline_get_status", files, true, kIdle},
      {"pipeline_get_status", {{"integration", "onedrive"}}, true, kIdle},
      {"pipeline_reset", files, true, nullptr},
      {"pipeline_is_running", json::object(), true, false},
      {"pipeline_is_running", {{"integration", "OneNote"}}, true, false},
      {"pipeline_is_running", {{"integration", "calendar"}}, false, "Unknown integration: calendar"},
  });
  // expect_calls ignores key order, so the order of the status keys is checked here.
  auto status = call("pipeline_get_status", files);
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"is_running", "phase", "current", "total", "message", "elapsed_secs"}));
}

TEST_F(PipelineCommandsTest, CommandsDuringARun) {
  load_model();
  ASSERT_TRUE(call("pipeline_start", {{"integration", "files"}}).ok);  // builds the components
  app_.recorder.clear();

  // The hold must be in place before the run starts, or discovery could finish unobserved. The
  // start goes on its own thread because the call answers only once the run has ended.
  files_->hold();
  auto run = std::async(std::launch::async, [&] { return call("pipeline_start", {{"integration", "files"}}); });
  // The start above that built the components was entry 1, so this run's discovery is entry 2.
  files_->wait_entered(2);
  const json files = {{"integration", "files"}};
  auto status = call("pipeline_get_status", files);
  EXPECT_EQ(status.value["is_running"], true);
  EXPECT_EQ(status.value["phase"], "Syncing");
  EXPECT_EQ(status.value["message"], "Discovering Files items...");
  // The rows after the reset keep two things apart: is_running reads the record and turns false,
  // while a start is still refused and a cancel still finds the run. The refusal quotes the name
  // as it was sent.
  expect_calls({
      {"pipeline_is_running", files, true, true},
      {"pipeline_is_running", json::object(), true, true},
      {"pipeline_start", files, false, "Pipeline for 'files' is already running"},
      // A reset empties the record but leaves the run, and its claim, alone.
      {"pipeline_reset", files, true, nullptr},
      {"pipeline_get_status", files, true, kIdle},
      {"pipeline_is_running", files, true, false},
      {"pipeline_start", {{"integration", "FILES"}}, false, "Pipeline for 'FILES' is already running"},
      {"pipeline_cancel", files, true, nullptr},
  });
  // The cancel is already requested here, so the run meets it once discovery returns.
  files_->release();
  auto ended = run.get();
  EXPECT_FALSE(ended.ok);
  EXPECT_EQ(ended.value, "Pipeline cancelled");
  // Neither refused start reached the provider, and the single started event below shows that they
  // announced nothing either.
  EXPECT_EQ(files_->entered(), 2);
  ASSERT_FALSE(app_.recorder.events().empty());
  EXPECT_EQ(app_.recorder.events().front().name, "pipeline://started");
  EXPECT_EQ(app_.recorder.events().back().name, "pipeline://cancelled");
  EXPECT_EQ(app_.recorder.payloads("pipeline://started").size(), 1u);
  expect_calls({{"pipeline_get_status", files, true, kIdle}});
}

}  // namespace
