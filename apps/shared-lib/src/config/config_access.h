#pragma once
// The configuration as the services reach it: behind a read-write lock,
// saved whole.

#include "config/app_config.h"
#include "core/mutex.h"
#include "core/result.h"

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace velmor::config {

class ConfigAccess {
 public:
  virtual ~ConfigAccess() = default;
  // Runs fn under the read lock.
  virtual void read(const std::function<void(const AppConfig&)>& fn) = 0;
  // Runs fn under the write lock (a change and its save happen inside).
  virtual void write(const std::function<void(AppConfig&)>& fn) = 0;
  // Writes the configuration to its file; called with the write lock held.
  virtual core::Status save(const AppConfig& config) = 0;
  // Called by a change the user started, before its write and without the
  // lock: stores the new secrets of `proposed` (the configuration as the
  // change will make it), which may wait for the user to answer the keyring.
  virtual core::Status prepare_secrets(const AppConfig& proposed) {
    (void)proposed;
    return {};
  }
};

// A ConfigAccess over a configuration held in memory with its own lock.
class LockedConfig final : public ConfigAccess {
 public:
  using Saver = std::function<core::Status(const AppConfig&)>;
  LockedConfig(AppConfig config, Saver saver, Saver secret_preparer = {})
      : config_(std::move(config)), saver_(std::move(saver)), preparer_(std::move(secret_preparer)) {}

  void read(const std::function<void(const AppConfig&)>& fn) override {
    std::shared_lock guard(lock_);
    fn(config_);
  }
  void write(const std::function<void(AppConfig&)>& fn) override {
    std::unique_lock guard(lock_);
    fn(config_);
  }
  core::Status save(const AppConfig& config) override { return saver_(config); }
  core::Status prepare_secrets(const AppConfig& proposed) override {
    return preparer_ ? preparer_(proposed) : core::Status{};
  }

 private:
  core::SharedMutex lock_;
  AppConfig config_ VELMOR_GUARDED_BY(lock_);
  Saver saver_;
  Saver preparer_;
};

}  // namespace velmor::config
