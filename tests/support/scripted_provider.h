/*
 * Discovery passes a gate and then answers from the script; download turns the items it is handed
 * into ScriptedFile objects with the scripted text. The gate (open_, entered_) lives under mu_
 * with cv_, while the code here reads the script under script_mu_, and the two mutexes are not
 * held together. To line runs up, a test calls hold before starting a run, wait_entered to learn
 * that discovery has arrived, and release to let it go on.
 */
#pragma once
// The pipeline's one provider double: it answers the discovery the test
// scripted and "downloads" local-file items whose text the test set. `hold`
// keeps discovery waiting until `release`, so tests can line runs up.

#include "pipeline/sync_provider.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmor::testing {

// A local file under /d as the files storage stores it.
class ScriptedFile final : public pipeline::SyncItem {
 public:
  ScriptedFile(std::string path, std::string content) : content_(std::move(content)) {
    header_.key = std::move(path);
    header_.parent = "/d";
    // The time is the same whatever the text, so a changed text does not show in the header.
    header_.modified_at = core::Instant::from_unix(1000);
  }
  std::string key() const override { return header_.key; }
  embeddings_v2::SourceType source_type() const override { return embeddings_v2::SourceType::LocalFile; }
  std::optional<std::string> content() const override { return content_; }
  const pipeline::ItemHeader& header() const override { return header_; }
  nlohmann::json metadata() const override { return {{"name", name()}, {"folder", "/d"}}; }
  std::string title() const override { return name(); }
  std::string content_id() const override { return "file:" + header_.key; }

 private:
  // "/d/a.txt" gives "a.txt"; a key without a slash comes back whole, because npos + 1 wraps to 0.
  std::string name() const { return header_.key.substr(header_.key.rfind('/') + 1); }
  pipeline::ItemHeader header_;
  std::string content_;
};

inline pipeline::DiscoveredItem discovered(std::string key, pipeline::ChangeKind change) {
  pipeline::DiscoveredItem d;
  d.key = std::move(key);
  d.change = change;
  return d;
}

class ScriptedProvider final : public pipeline::SyncProvider {
 public:
  explicit ScriptedProvider(pipeline::IntegrationType t = pipeline::IntegrationType::Files) : type_(t) {}

  pipeline::IntegrationType integration() const override { return type_; }
  bool is_file_based() const override { return true; }
  core::Result<pipeline::DiscoveryResult> discover(const pipeline::SyncState& state,
                                                   const core::CancellationToken&) override {
    {
      std::unique_lock lock(mu_);
      // Counted before the wait, so wait_entered also sees a discovery that is still held.
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    std::lock_guard g(script_mu_);
    seen_state = state;
    // discover_error wins over discover_failure, and either one wins over discovery.
    if (discover_error) return core::Error(*discover_error);
    if (discover_failure) return *discover_failure;
    return discovery;
  }
  core::Result<std::vector<std::unique_ptr<pipeline::SyncItem>>> download(
      const std::vector<pipeline::DiscoveredItem>& items, pipeline::PipelineProgress& progress,
      const core::CancellationToken&) override {
    std::vector<std::unique_ptr<pipeline::SyncItem>> out;
    std::function<void()> hook;
    std::optional<core::Error> failure;
    {
      std::lock_guard g(script_mu_);
      failure = download_failure;
      for (const auto& item : items) {
        // A key without scripted text gets an empty entry in contents, so its file downloads as
        // empty text.
        out.push_back(std::make_unique<ScriptedFile>(item.key, contents[item.key]));
        progress.current += 1;
      }
      hook = on_download;
    }
    // Runs after the lock is gone and the failure is copied: a failure set by the hook counts from
    // the next download on.
    if (hook) hook();
    // Answered last, so progress has already counted the items of a failed download.
    if (failure) return *std::move(failure);
    return out;
  }
  std::string display_name() const override { return "Files"; }

  // Stops discoveries that have not yet passed the gate; a held one waits for release and does not
  // look at its cancellation token.
  void hold() {
    std::lock_guard g(mu_);
    open_ = false;
  }
  void release() {
    std::lock_guard g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // n is a total since construction, as entered_ is not reset between runs.
  void wait_entered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard g(mu_);
    return entered_;
  }

  // The script; set it between runs.
  pipeline::DiscoveryResult discovery = pipeline::DiscoveryResult::start("files");
  std::map<std::string, std::string> contents;
  std::optional<std::string> discover_error;
  std::optional<pipeline::SyncState> seen_state;
  std::function<void()> on_download;
  // The whole error discovery or download answers (its kind and data kept).
  std::optional<core::Error> discover_failure;
  std::optional<core::Error> download_failure;

 private:
  pipeline::IntegrationType type_;
  std::mutex script_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int entered_ = 0;
};

}  // namespace velmor::testing
