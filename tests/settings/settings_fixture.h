#pragma once
// A configuration behind its lock, saved to a temporary file with its
// secrets in a memory store; the save can be made to fail.

#include "config/app_config.h"
#include "llm_client/model_service.h"
#include "secrets/memory_store.h"
#include "store/store_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>

namespace velmor::testing {

class SettingsFixture : public ::testing::Test {
 protected:
  SettingsFixture() { reset(config::AppConfig::default_config()); }

  void reset(config::AppConfig initial) {
    access = std::make_unique<config::LockedConfig>(std::move(initial), [this](const config::AppConfig& c) {
      if (fail_save.load()) return core::Status(core::Error("Failed to write config.json: disk full"));
      ++saves;
      return c.save_to(file(), secrets);
    });
  }

  config::AppConfig current() {
    config::AppConfig copy;
    access->read([&](const config::AppConfig& c) { copy = c; });
    return copy;
  }

  // What the file holds, read back with its secrets.
  config::AppConfig on_disk() {
    auto loaded = config::AppConfig::load_from(file(), secrets);
    EXPECT_TRUE(loaded.ok()) << loaded.error().full_message();
    return loaded.ok() ? *loaded : config::AppConfig{};
  }

  std::filesystem::path file() const { return dir.path() / "config.json"; }

  TempDir dir;
  secrets::MemorySecretStore secrets;
  std::unique_ptr<config::LockedConfig> access;
  std::atomic<bool> fail_save{false};
  std::atomic<int> saves{0};
};

}  // namespace velmor::testing
