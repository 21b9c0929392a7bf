/*
 * Drives three middlewares by calling their hooks directly, with no model behind them. Two of them
 * change the request in place before it is sent: one writes the system text from prompt sections,
 * the other fills in default settings. The third runs before a tool call and returns a decision,
 * which comes from a handler when the tool is one to confirm.
 */
#include <gtest/gtest.h>

#include "fakes.h"
#include "kestrun/builtin_middleware.h"

namespace kestrun {
namespace {

using nlohmann::json;

// Only the tool names matter to these tests, so each tool gets an empty description and an empty
// schema.
ModelRequest request_offering(std::vector<std::string> tools) {
  ModelRequest r({}, 4096);
  for (auto& name : tools) r.tools.push_back(tool_def_new(std::move(name), "", json::object()));
  return r;
}

TEST(PromptSections, AssemblesTheSystemText) {
  using Sections = std::vector<PromptSection>;
  using Bound = std::vector<PromptSectionsMiddleware::ToolSection>;
  struct Case {
    std::string name;
    Sections always;
    Bound by_tool;
    std::vector<std::string> offered;
    std::string text;
  };
  // Each section ends with a blank line, and a heading goes in front as "## Tools". Sections bound
  // to tools follow the fixed ones in the order they were given: with "a" and "b" offered, the
  // section for "b" still comes first because it was listed first.
  const Case cases[] = {
      {"heading", {{"A", std::nullopt}, {"B", "Tools"}}, {}, {}, "A\n\n## Tools\n\nB\n\n"},
      {"nothing chosen", {}, {{{"T", std::nullopt}, {"x"}}}, {"y"}, ""},
      {"bound section once however many tools match",
       {{"A", std::nullopt}},
       {{{"Files", std::nullopt}, {"read_file", "fs_write_file"}}},
       {"read_file", "fs_write_file"},
       "A\n\nFiles\n\n"},
      {"bound sections in their own order",
       {},
       {{{"one", std::nullopt}, {"b"}}, {{"two", "H"}, {"a"}}},
       {"a", "b"},
       "one\n\n## H\n\ntwo\n\n"},
      {"no tools offered", {}, {{{"T", std::nullopt}, {"x"}}}, {}, ""},
  };
  for (const auto& c : cases) {
    PromptSectionsMiddleware mw(c.always, c.by_tool);
    ModelRequest request = request_offering(c.offered);
    // Text already in the request shows that the assembled text replaces it, even when no section
    // applies and the result is empty.
    request.system = SystemValue(std::vector<std::string>{"earlier"});
    mw.before_request({}, {}, request, CancellationToken::none());
    EXPECT_EQ(request.system, SystemValue(c.text)) << c.name;
  }
}

TEST(RequestDefaults, FillOnlyWhatTheRequestLacks) {
  RequestDefaults d;
  d.temperature = 0.7f;
  d.top_p = 0.9f;
  d.top_k = 40;
  d.stop_sequences = {"END"};
  d.tool_choice = ToolChoice::tool("search");
  d.parallel_tool_calls = false;
  d.reasoning_effort = ReasoningEffort{ReasoningEffort::Kind::High};
  d.max_tokens = 1000;
  d.extra = json{{"seed", 1}};
  int hook_calls = 0;
  d.request_hook = [&](ModelRequest& r) {
    ++hook_calls;
    // The bare request has no temperature of its own, so seeing one here proves that the defaults
    // were filled in before the hook ran.
    EXPECT_TRUE(r.temperature.has_value());  // called last
  };
  RequestDefaultsMiddleware mw(d);

  ModelRequest bare({}, 4096);
  mw.before_request({}, {}, bare, CancellationToken::none());
  EXPECT_EQ(bare.temperature, 0.7f);
  EXPECT_EQ(bare.top_p, 0.9f);
  EXPECT_EQ(bare.top_k, 40u);
  EXPECT_EQ(bare.stop_sequences, std::vector<std::string>{"END"});
  EXPECT_EQ(bare.tool_choice, ToolChoice::tool("search"));
  EXPECT_EQ(bare.parallel_tool_calls, false);
  EXPECT_EQ(bare.reasoning_effort, ReasoningEffort{ReasoningEffort::Kind::High});
  EXPECT_EQ(bare.max_tokens, 1000u);
  EXPECT_EQ(bare.extra, json({{"seed", 1}}));

  ModelRequest own({}, 50);
  own.temperature = 0.1f;
  own.stop_sequences = {"STOP"};
  own.reasoning_effort = ReasoningEffort::budget(2048);
  own.extra = json{{"seed", 2}};
  mw.before_request({}, {}, own, CancellationToken::none());
  EXPECT_EQ(own.temperature, 0.1f);
  EXPECT_EQ(own.stop_sequences, std::vector<std::string>{"STOP"});
  EXPECT_EQ(own.reasoning_effort, ReasoningEffort::budget(2048));
  // Both objects use the key "seed", and the request's value 2 wins over the default 1.
  EXPECT_EQ(own.extra, json({{"seed", 2}}));
  EXPECT_EQ(own.max_tokens, 1000u);  // the default replaces the request's own value
  // The hook runs once per request, also for the one that brought its own values.
  EXPECT_EQ(hook_calls, 2);

  EXPECT_FALSE(RequestDefaults{}.any_set());
}

TEST(ConfirmTools, AsksTheHandlerForTheChosenTools) {
  struct Case {
    // No set and an empty set are opposites: nullopt asks for whichever tool is called, while an
    // empty set asks for none.
    std::optional<std::set<std::string>> names;
    std::string tool;
    bool asked;
  };
  const Case cases[] = {
      {std::nullopt, "read_file", true},
      {std::set<std::string>{"shell_exec"}, "read_file", false},
      {std::set<std::string>{"shell_exec"}, "shell_exec", true},
      {std::set<std::string>{}, "shell_exec", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    ConfirmToolsMiddleware mw(c.names, [&](const std::string& name, const json& args, const CancellationToken&) {
      asked.push_back(name);
      EXPECT_EQ(args, json({{"cmd", "ls"}}));
      return ToolCallDecision::skip("El usuario rechazó esta operación.");
    });
    auto d = mw.before_tool_call({}, {}, c.tool, json{{"cmd", "ls"}}, CancellationToken::none());
    EXPECT_EQ(asked.size(), c.asked ? 1u : 0u) << c.tool;
    // The handler's skip must come back unchanged, message included. A tool that is not chosen
    // proceeds without the handler being called.
    EXPECT_EQ(d, c.asked ? ToolCallDecision::skip("El usuario rechazó esta operación.") : ToolCallDecision::proceed());
  }
}

}  // namespace
}  // namespace kestrun
