/*
 * Gives each test a folder on disk, a configuration that lists it and a dispatcher that answers
 * commands by name. The pipeline fixture's own set-up has to come first, because the provider and
 * the configuration write use the state it prepares. A test then writes files below the folder,
 * starts a run and reads the result back from the store with a scalar query. Work on other threads
 * is awaited by polling.
 */
#pragma once
// The files integration through the dispatcher: the pipeline fixture with
// the real files provider, one configured folder "docs" on disk, the small
// model, and the pipeline, watcher and configuration commands.

#include "commands/commands.h"
#include "commands/settings_commands.h"
#include "core/task_pool.h"
#include "desktop/ipc_support.h"
#include "desktop/pipeline_fixture.h"
#include "ipc/dispatcher.h"
#include "watcher/files_indexing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace velmor::testing {

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  // The stream is a temporary, so the file is written out and closed when this statement ends and
  // a run may start on the next line.
  std::ofstream(p, std::ios::binary) << text;
}

// Polls for up to 30 s.
inline bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 1500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return pred();
}

class FilesFixture : public PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    watcher::register_files_provider(app_state_, *pipeline_);
    commands::register_pipeline_commands(registry_);
    commands::register_files_watcher_commands(registry_);
    commands::register_config_commands(registry_);
    root_ = (dir_.path() / "docs").string();
    std::filesystem::create_directories(root_);
    app_state_->config->write([&](config::AppConfig& c) {
      config::FolderConfig f;
      f.path = root_;
      f.name = "Docs";
      f.index_status = config::IndexStatus::Completed;
      // Replaces the whole list, so root_ is the one configured folder.
      c.folders = {f};
    });
    load_model();
  }
  void TearDown() override { app_state_->watchers->clear(); }

  IpcAnswer call(const std::string& name, nlohmann::json args) {
    return call_command(dispatcher_, name, std::move(args), &app_);
  }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }
  std::int64_t scalar(const std::string& sql, store::Params p = {}) {
    auto rows = store_->fetch_rows(sql, p);
    EXPECT_TRUE(rows.ok()) << sql;
    // No COUNT can give -1, so a failed query cannot pass for a real count.
    return rows.ok() && !rows->empty() ? rows->front().value(0).integer() : -1;
  }
  void run_files() {
    auto r = call("pipeline_start", {{"integration", "files"}});
    ASSERT_TRUE(r.ok) << r.value.dump();
  }

  core::TaskPool pool_{core::TaskPoolOptions{.workers = 2}};
  ipc::CommandRegistry registry_;
  // Built from registry_ and pool_, so it must stay declared after them.
  ipc::Dispatcher dispatcher_{registry_, app_.managed, pool_};
  std::string root_;
};

}  // namespace velmor::testing
