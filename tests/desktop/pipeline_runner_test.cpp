// Pipeline runs through the runner over a real database and the small
// embedding model: what they leave in the tables, the events the window
// gets and in which order, start-up failures, cancels and concurrent runs.

#include "desktop/pipeline_fixture.h"
#include "pipeline_runner/pipeline_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velmor::pipeline_runner {
namespace {

using pipeline::ChangeKind;
using pipeline::IntegrationType;
using pipeline::PipelineError;
using testing::discovered;

// Gives both outcomes a text, so one EXPECT_EQ covers an expected error and an expected
// "<success>" alike.
std::string error_text(const RunOutcome& r) {
  return !r.ok() ? r.error().message() : "<success>";
}

class RunnerTest : public testing::PipelineFixture {
 protected:
  // Blocks until the run is over, so its events and rows can be checked right after it returns.
  RunOutcome run(IntegrationType t) { return run_pipeline(app_, t, TriggerSource::PipelineCommands); }

  // The events end with `last`, start with "pipeline://started", and every
  // one between is progress that never names a Failed or Cancelled phase.
  void expect_run_events(const std::string& last) {
    auto events = app_.recorder.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().name, "pipeline://started");
    EXPECT_EQ(events.back().name, last);
    // Written as i + 1 < size so that both ends are left out: with 5 events it checks 1 to 3, with
    // 2 it checks none.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].name, "pipeline://progress") << i;
      EXPECT_NE(events[i].payload["pipelinePhase"], "failed");
      EXPECT_NE(events[i].payload["pipelinePhase"], "cancelled");
    }
  }
};

// Discovery reports one skipped and one failed part; only the failure is counted and quoted, and
// neither turns the run into a failed one.
TEST_F(RunnerTest, PartsThatFailedAreNamedInTheCompletedRun) {
  load_model();
  files_->discovery.skipped = {"/d/aula (a1): timeout"};
  files_->discovery.failures = {"Carpeta «/d/aula»: tiempo agotado"};
  auto done = run(IntegrationType::Files);
  ASSERT_TRUE(done.ok()) << error_text(done);
  expect_run_events("pipeline://completed");
  const auto payload = app_.recorder.events().back().payload;
  EXPECT_EQ(payload["success"], true);
  EXPECT_EQ(payload["items_failed"], 1);
  EXPECT_EQ(payload["errors"], nlohmann::json::array({"Carpeta «/d/aula»: tiempo agotado"}));
}

TEST_F(RunnerTest, RunsStoreEmbedAndDeleteAndTellTheWindow) {
  load_model();
  files_->discovery.new_items = {discovered("/d/a.txt", ChangeKind::New), discovered("/d/b.txt", ChangeKind::New)};
  files_->contents = {{"/d/a.txt", "The first version of the quarterly report."},
                      {"/d/b.txt", "Notes from the budget meeting."}};
  auto first = run(IntegrationType::Files);
  ASSERT_TRUE(first.ok()) << error_text(first);
  const auto answer = first.value().to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"integration", "success", "items_synced", "items_deleted",
                                            "items_indexed", "items_embedded", "items_skipped", "items_failed",
                                            "duration_ms", "errors"}));
  EXPECT_EQ(answer["integration"], "files");
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["items_synced"], 2);
  EXPECT_EQ(answer["items_embedded"], 2);
  EXPECT_EQ(answer["items_skipped"], 0);
  // Each short text makes one chunk, so two files give two embedding rows and two vectors.
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE has_embeddings = 1"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_embeddings WHERE source_type = 'LocalFile'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_vec_embeddings"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_metadata WHERE integration = 'files'"), 1);

  expect_run_events("pipeline://completed");
  auto events = app_.recorder.events();
  EXPECT_EQ(events.front().payload, (nlohmann::json{{"integration", "files"}}));
  // The completed event carries the same answer the caller got, duration_ms included; the reparse
  // only drops the key order.
  EXPECT_EQ(events.back().payload, nlohmann::json::parse(answer.dump()));
  const auto progress = app_.recorder.payloads("pipeline://progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["pipelinePhase"], "completed");

  // The next run edits a and deletes b: a is embedded again from its new text.
  app_.recorder.clear();
  // A fresh result clears the first run's new_items, which would otherwise report both files as
  // new again.
  files_->discovery = pipeline::DiscoveryResult::start("files");
  files_->discovery.modified_items = {discovered("/d/a.txt", ChangeKind::Modified)};
  files_->discovery.deleted_items = {discovered("/d/b.txt", ChangeKind::Deleted)};
  files_->contents = {{"/d/a.txt", "The second version of the quarterly report."}};
  auto second = run(IntegrationType::Files);
  ASSERT_TRUE(second.ok()) << error_text(second);
  EXPECT_EQ(second.value().items_deleted, 1u);
  EXPECT_EQ(second.value().items_embedded, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 1);
  // Editing a replaces its chunk and deleting b removes its own, so neither old text may be found
  // and the vectors go from 2 to 1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_embeddings WHERE chunk_text LIKE '%second version%'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_embeddings WHERE chunk_text LIKE '%first version%' OR "
                  "chunk_text LIKE '%budget%'"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_vec_embeddings"), 1);
  expect_run_events("pipeline://completed");
}

// The cases share one fixture and their order matters: files runs while no model exists, and the
// later cases need the one loaded on the way.
TEST_F(RunnerTest, StartUpFailuresSendNoEvent) {
  struct Case {
    IntegrationType integration;
    bool model;
    const char* error;
  };
  const Case cases[] = {
      {IntegrationType::Files, false, "Sync failed: EmbeddingsManager not available"},
      // Once the model exists the next run builds the components.
      {IntegrationType::Calendar, true, "Sync failed: Calendar is real-time only and cannot be synced via the pipeline"},
      {IntegrationType::Email, true,
       "Sync failed: Failed to get access token: User not authenticated. Please sign in with Microsoft."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    if (c.model && !app_state_->embeddings) load_model();
    // A second try meets the same failure: the first gave its claim back.
    for (int attempt = 0; attempt < 2; ++attempt) EXPECT_EQ(error_text(run(c.integration)), c.error);
    EXPECT_TRUE(app_.recorder.events().empty());
    // Components exist exactly when a model does, even though the runs failed: calendar and the
    // missing token are refused after the build.
    EXPECT_EQ(pipeline_->components() != nullptr, c.model);
    // cancel answers nullopt when it found a run to cancel, so an error here means none is
    // registered. The condition also keeps coordinator() from dereferencing null components.
    if (c.model) EXPECT_NE(coordinator().cancel(c.integration), std::nullopt);  // no token left behind
  }
  // The failed registrations gave their claims back.
  EXPECT_EQ(error_text(run(IntegrationType::Files)), "<success>");
}

TEST_F(RunnerTest, AnIntegrationWithoutProviderFailsAfterStarting) {
  load_model();
  // With a token present, the missing provider is what remains to fail. That happens after the
  // started event, hence the failed event that start-up failures do not send.
  sign_in();
  auto r = run(IntegrationType::OneNote);
  EXPECT_EQ(error_text(r), "Provider not found: onenote");
  expect_run_events("pipeline://failed");
  EXPECT_EQ(app_.recorder.events().back().payload,
            (nlohmann::json{{"integration", "onenote"}, {"error", "Provider not found: onenote"}}));
  EXPECT_FALSE(coordinator().is_running(IntegrationType::OneNote));
}

TEST_F(RunnerTest, CancelDuringStorageOrEmbeddingsEndsCancelled) {
  load_model();
  // Called from inside the run, by the provider or the model, so a run must be registered and
  // nullopt is the expected answer.
  auto cancel = [this] { EXPECT_EQ(coordinator().cancel(IntegrationType::Files), std::nullopt); };
  for (const char* stage : {"storage", "embeddings"}) {
    SCOPED_TRACE(stage);
    app_.recorder.clear();
    // A key per stage keeps the second round's file from being the one the first round already
    // handled.
    const std::string key = std::string("/d/") + stage + ".txt";
    files_->discovery = pipeline::DiscoveryResult::start("files");
    files_->discovery.new_items = {discovered(key, ChangeKind::New)};
    files_->contents = {{key, "Text that is never embedded."}};
    if (std::string(stage) == "storage") {
      files_->on_download = cancel;
    } else {
      // The download hook must be gone, or the run would already be cancelled in storage and never
      // reach the model.
      files_->on_download = nullptr;
      model_->set_hook(cancel);
    }
    auto r = run(IntegrationType::Files);
    ASSERT_TRUE(!r.ok()) << stage;
    EXPECT_TRUE(PipelineError::in<PipelineError::Cancelled>(r.error()));
    expect_run_events("pipeline://cancelled");
    EXPECT_EQ(app_.recorder.events().back().payload, (nlohmann::json{{"integration", "files"}}));
    model_->set_hook(nullptr);
  }
  // The hooked model goes on to return the inner model's result after the cancel, so zero rows
  // shows that the run drops the vectors instead of storing them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_embeddings"), 0);
  EXPECT_FALSE(coordinator().is_running(IntegrationType::Files));
}

TEST_F(RunnerTest, OneRunPerIntegrationWhileIntegrationsRunInParallel) {
  load_model();
  sign_in();
  files_->hold();
  mail_->hold();
  testing::LogCapture log;
  // Start values for the threads to overwrite. The cancelled error matches neither outcome
  // expected below, so a run that never assigned its result would show.
  RunOutcome a = PipelineError(PipelineError::Cancelled{}).to_error(), b = a, c = a;
  // Counts the files runs that returned. The holder of the claim is stuck in discovery, so the
  // wait below ends only when the other one has been refused.
  std::atomic<int> files_done{0};
  std::thread t1([&] { a = run(IntegrationType::Files); ++files_done; });
  std::thread t2([&] { b = run(IntegrationType::Files); ++files_done; });
  std::thread t3([&] { c = run(IntegrationType::Email); });
  files_->wait_entered(1);
  mail_->wait_entered(1);  // both integrations inside their discovery at once
  while (files_done.load() == 0) std::this_thread::yield();

  // A reset clears the record's running flag but not the run's claim.
  coordinator().find_progress(IntegrationType::Files)->reset();
  EXPECT_FALSE(coordinator().is_running(IntegrationType::Files));
  EXPECT_EQ(error_text(run(IntegrationType::Files)), "Pipeline already running");

  files_->release();
  mail_->release();
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(files_->entered(), 1);
  // Which thread wins is up to the scheduling; exactly one of the two must.
  EXPECT_EQ(a.ok() + b.ok(), 1);
  EXPECT_EQ(error_text(!a.ok() ? a : b), "Pipeline already running");
  // Mail runs beside files to its end.
  EXPECT_EQ(error_text(c), "<success>");
  // Three runs started together, yet the components were built once.
  EXPECT_EQ(log.count("Initializing pipeline components"), 1u);

  int files_started = 0, mail_started = 0;
  for (const auto& p : app_.recorder.payloads("pipeline://started"))
    (p["integration"] == "files" ? files_started : mail_started) += 1;
  EXPECT_EQ(files_started, 1);
  EXPECT_EQ(mail_started, 1);
  // One completed event each for files and mail. The refused runs add nothing, not even a failed
  // event.
  EXPECT_EQ(app_.recorder.payloads("pipeline://completed").size(), 2u);
  EXPECT_EQ(app_.recorder.payloads("pipeline://failed").size(), 0u);
}

}  // namespace
}  // namespace velmor::pipeline_runner
