#pragma once
// An engine over a scripted model, with tools and recorders added per test.

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "fakes.h"
#include "kestrun/engine.h"
#include "support/fake_clock.h"

namespace kestrun::testing {

class EngineTest : public ::testing::Test {
 protected:
  velmor::testing::FakeClock fake_clock;
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>(std::vector<Turn>{}, fake_clock);
  std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
  ActivationSet active;
  MiddlewareChain middlewares;
  RetryPolicy retry{1, std::chrono::seconds(1), std::chrono::seconds(20), false};
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();

  void add_tool(std::shared_ptr<Tool> tool, bool is_active = true) {
    std::string name = tool->name();
    ASSERT_TRUE(registry->register_tool(std::move(tool)).ok());
    if (is_active) active.activate(std::move(name));
  }

  std::shared_ptr<Recorder> add_recorder(std::string label) {
    auto r = std::make_shared<Recorder>(std::move(label), log);
    middlewares.push_back(r);
    return r;
  }

  // One engine per test, made at the first run (after tools were added).
  const Engine& engine() {
    if (!engine_) engine_.emplace(model, registry, active, retry, fake_clock);
    return *engine_;
  }

  // Runs with the fixture's middlewares unless the options name their own.
  std::vector<RunItem> run(std::vector<AgentMessage> messages, RunOptions options = {}) {
    if (options.middlewares.empty()) options.middlewares = middlewares;
    auto stream = engine().run(std::move(messages), std::move(options));
    return collect(stream);
  }

  // Runs on a thread of its own; join() waits for the items.
  struct Background {
    std::thread thread;
    std::vector<RunItem> items;
    void join() { thread.join(); }
  };
  std::unique_ptr<Background> run_in_background(std::vector<AgentMessage> messages, RunOptions options) {
    auto bg = std::make_unique<Background>();
    if (options.middlewares.empty()) options.middlewares = middlewares;
    auto stream = std::make_shared<RunStream>(engine().run(std::move(messages), std::move(options)));
    Background* raw = bg.get();
    bg->thread = std::thread([raw, stream] { raw->items = collect(*stream); });
    return bg;
  }

 private:
  std::optional<Engine> engine_;
};

}  // namespace kestrun::testing
