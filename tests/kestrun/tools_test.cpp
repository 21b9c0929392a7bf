/*
 * Checks how tools are registered, made available and limited in time, and how a whole run is cut
 * off. A registry holds the tools by name, a separate activation set records which are switched
 * on, and only tools found in both are offered. The time-limited wrapper and the run guard both
 * cancel a token when the fake clock reaches a deadline. Tests with a blocking call put it on a
 * thread and wait for the expected number of clock waiters before they move the time, since a
 * limit counts from the start of the call.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fakes.h"
#include "kestrun/registry.h"
#include "kestrun/time_limit.h"
#include "support/fake_clock.h"

namespace kestrun {
namespace {

using namespace std::chrono_literals;
using testing::fake_tool;
using testing::output_text;
using velmor::testing::FakeClock;

TEST(ToolRegistry, KeepsRegistrationOrderAndRefusesDuplicates) {
  ToolRegistry registry;
  ASSERT_TRUE(registry.register_tool(fake_tool("search_tools")).ok());
  ASSERT_TRUE(registry.register_tool(fake_tool("read_file", nullptr, {ToolTag::read_only()})).ok());
  ASSERT_TRUE(registry.register_tool(fake_tool("shell_exec", nullptr, {ToolTag::custom("shell")})).ok());

  // A second tool under a taken name is refused, and the size stays at 3.
  auto again = registry.register_tool(fake_tool("search_tools"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "Tool search_tools already registered");
  EXPECT_EQ(registry.size(), 3u);

  auto missing = registry.get("x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "Tool 'x' not found");
  EXPECT_TRUE(registry.contains("read_file"));
  EXPECT_EQ((*registry.get("shell_exec"))->name(), "shell_exec");
}

TEST(ToolRegistry, NamesWithTags) {
  ToolRegistry registry;
  (void)registry.register_tool(fake_tool("a", nullptr, {ToolTag::network(), ToolTag::custom("mail")}));
  (void)registry.register_tool(fake_tool("b", nullptr, {ToolTag::read_only()}));
  (void)registry.register_tool(fake_tool("c", nullptr, {ToolTag::custom("mail")}));
  // One shared tag is enough for a match: a has network and b has read_only, so asking for both
  // tags gives both tools. Names come in registration order, and an empty tag list matches
  // nothing.
  const std::pair<std::vector<ToolTag>, std::vector<std::string>> cases[] = {
      {{ToolTag::custom("mail")}, {"a", "c"}},
      {{ToolTag::read_only(), ToolTag::network()}, {"a", "b"}},
      {{ToolTag::custom("network")}, {}},  // a free text never equals a fixed kind
      {{}, {}},
  };
  for (const auto& [tags, names] : cases) EXPECT_EQ(registry.names_with_tags(tags), names);
}

TEST(ToolActivation, AttachedAndDetachedHandles) {
  auto registry = std::make_shared<ToolRegistry>();
  (void)registry->register_tool(fake_tool("a"));
  (void)registry->register_tool(fake_tool("b"));
  auto active = std::make_shared<ActivationSet>();
  // Switched on before a, so that the activation order b, a differs from the registration order a,
  // b and the two lists below can be told apart.
  active->activate("b");

  ToolActivation attached(registry, active);
  EXPECT_TRUE(attached.activate("a").ok());
  EXPECT_TRUE(attached.activate("b").ok());  // already active: order unchanged
  EXPECT_EQ(active->active_names(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(active->active_registered_names(*registry), (std::vector<std::string>{"a", "b"}));

  auto missing = attached.activate("missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "Tool 'missing' is not registered");

  // A handle built without a registry and a set has nothing to change, so it refuses even a name
  // that is registered elsewhere.
  auto detached = ToolActivation().activate("a");
  ASSERT_FALSE(detached.ok());
  EXPECT_EQ(detached.error().text(), "ToolActivation is detached and cannot mutate any registry");
}

TEST(ToolActivation, OnlyActiveRegisteredToolsAreOffered) {
  ToolRegistry registry;
  (void)registry.register_tool(fake_tool("a"));
  (void)registry.register_tool(fake_tool("deferred"));
  (void)registry.register_tool(fake_tool("c"));
  ActivationSet active;
  active.activate("c");
  active.activate("a");
  // The set itself takes a name without checking it. Names unknown to the registry drop out when
  // the definitions are collected, and the rest follow registration order, not activation order.
  active.activate("not_registered");
  std::vector<std::string> offered;
  for (const auto& def : active.active_definitions(registry)) offered.push_back(def.name);
  EXPECT_EQ(offered, (std::vector<std::string>{"a", "c"}));
}

// A tool that answers once its token is cancelled, waiting on the fake clock.
std::shared_ptr<testing::FakeTool> hanging_tool(std::string name, Clock& clock, std::string answer = "late") {
  // The clock is captured by reference and must outlive the tool; the answer is copied into the
  // function.
  return fake_tool(std::move(name), [&clock, answer](const nlohmann::json&, const ToolContext& ctx) {
    // The wait has no deadline of its own and ends only when the token in ctx is cancelled.
    ctx.cancel.wait(clock, Clock::never());
    return ToolOutput::text(answer);
  });
}

TEST(TimeLimitedTool, AnswersTheInnerOutputOrTheTimeOut) {
  struct Case {
    std::string name;
    Duration limit;
    bool inner_hangs;
    // Plays no part when inner_hangs is set, since hanging_tool brings its own answer.
    ToolOutput inner_answer;
    ToolOutput expected;
  };
  // An answer given in time passes through unchanged, whether it is an error or not. On a time-out
  // the text names the tool and gives the limit in seconds, with a fraction where needed: 1500ms
  // becomes 1.5s.
  const Case cases[] = {
      {"generate_image", 200s, false, ToolOutput::text("done"), ToolOutput::text("done")},
      {"generate_image", 200s, false, ToolOutput::error("inner failed"), ToolOutput::error("inner failed")},
      {"generate_image", 200s, true, {}, ToolOutput::error("Tool 'generate_image' timed out after 200s")},
      {"shell_exec", 660s, true, {}, ToolOutput::error("Tool 'shell_exec' timed out after 660s")},
      {"search", 1500ms, true, {}, ToolOutput::error("Tool 'search' timed out after 1.5s")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto answer = c.inner_answer;
    auto inner = c.inner_hangs ? hanging_tool(c.name, clock)
                               : fake_tool(c.name, [answer](const nlohmann::json&, const ToolContext&) {
                                   return answer;
                                 });
    TimeLimitedTool wrapped(inner, c.limit, clock);
    std::optional<ToolOutput> out;
    // The call blocks until the tool answers or the time runs out, so it needs its own thread
    // while this one moves the clock.
    std::thread caller([&] { out = wrapped.call(nlohmann::json::object(), ToolContext{}); });
    if (c.inner_hangs) {
      // The tool and the timer both wait on the clock.
      ASSERT_TRUE(clock.wait_for_waiters(2));
      // The two steps add up to exactly the limit, and reaching it is enough to expire.
      clock.advance(c.limit - 1ns);
      clock.advance(1ns);
    }
    caller.join();
    // The hanging tool answers "late" once it is cancelled, but that text must not replace the
    // time-out error.
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(inner->calls(), 1);
  }
}

TEST(TimeLimitedTool, AnOverflowingLimitNeverExpires) {
  FakeClock clock;
  auto inner = hanging_tool("slow", clock, "finished");
  // The current time plus the largest duration does not fit a time point, so no timer is set and
  // the call runs without a limit.
  TimeLimitedTool wrapped(inner, Duration::max(), clock);
  CancellationToken run;
  std::optional<ToolOutput> out;
  std::thread caller([&] { out = wrapped.call({}, ToolContext{run, {}}); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(clock.waiters(), 1u);  // only the tool: no timer
  run.cancel();                    // the run's cancellation still reaches the call
  caller.join();
  // No time-out is in play, so the tool's own answer is returned even though it came after the
  // cancellation.
  EXPECT_EQ(out, ToolOutput::text("finished"));
}

TEST(TimeLimitedTool, DefinitionIsTheInnerOneWithoutTagsOrLimit) {
  auto inner = fake_tool("docx_read", nullptr, {ToolTag::read_only()});
  TimeLimitedTool wrapped(inner, 30s);
  // Name, description and parameters come from the inner tool. The read_only tag is dropped, and
  // the wrapper's 30s do not appear as a time limit.
  ToolDef def = wrapped.definition();
  EXPECT_EQ(wrapped.name(), "docx_read");
  EXPECT_EQ(def.name, "docx_read");
  EXPECT_EQ(def.description, "the docx_read tool");
  EXPECT_EQ(def.parameters, inner->definition().parameters);
  EXPECT_TRUE(def.tags.empty());
  EXPECT_FALSE(def.time_limit.has_value());
}

TEST(RunGuard, FiresWithTheTextOfWhatHappened) {
  struct Case {
    std::string name;
    bool has_token;
    std::optional<Duration> limit;
    // Needs has_token, because the test cancels through the optional token.
    bool cancel;
    Duration advance;
    std::optional<std::string> fired;
  };
  // Reaching the limit fires, while 1 ms short of it does not. When the limit of 250ms has passed
  // and the token is cancelled as well, the cancellation gives the text.
  const Case cases[] = {
      {"neither", false, std::nullopt, false, 1000h, std::nullopt},
      {"token only, not cancelled", true, std::nullopt, false, 1000h, std::nullopt},
      {"cancelled", true, std::nullopt, true, 0s, "cancelled by caller"},
      {"limit not reached", false, 2s, false, 1999ms, std::nullopt},
      {"limit reached", false, 2s, false, 2s, "timeout exceeded after 2s"},
      {"both: cancellation is looked at first", true, 250ms, true, 1s, "cancelled by caller"},
      {"overflowing limit", false, Duration::max(), false, 1000h, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    std::optional<CancellationToken> token;
    if (c.has_token) token.emplace();
    RunGuard guard(clock, token, c.limit);
    // Cancelled after the guard was built, so the guard has to follow the caller's token and not
    // just its state at the start.
    if (c.cancel) token->cancel();
    clock.advance(c.advance);
    EXPECT_EQ(guard.fired(), c.fired);
    // The guard's own token must be cancelled exactly when there is a text.
    EXPECT_EQ(guard.token().is_cancelled(), c.fired.has_value());
  }
}

TEST(RunGuard, TheDeadlineCancelsABlockedWait) {
  FakeClock clock;
  RunGuard guard(clock, std::nullopt, 2s);
  std::thread waiter([&] { guard.token().wait(clock, Clock::never()); });
  // One waiter is the thread, the other the guard's own timer. Both must be in place before the
  // time moves.
  ASSERT_TRUE(clock.wait_for_waiters(2));
  clock.advance(2s);
  waiter.join();
  EXPECT_EQ(guard.fired(), "timeout exceeded after 2s");
}

}  // namespace
}  // namespace kestrun
