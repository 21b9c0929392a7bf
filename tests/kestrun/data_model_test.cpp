/*
 * Checks the small value types that runs pass around: error texts and their causes, stop reason
 * names, usage totals and run ids. Each test builds values directly and compares what they render,
 * with no engine or model involved.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kestrun/errors.h"
#include "kestrun/stop_reason.h"
#include "kestrun/uuid.h"

namespace kestrun {
namespace {

// Registry and history errors keep their own text as the cause, while the rendered text puts a
// prefix before it. Model errors and the iteration limit have no cause.
TEST(EngineErrorText, EachVariantRendersItsText) {
  struct Case {
    EngineError error;
    std::string text;
    std::string variant;
    std::optional<std::string> cause;
  };
  const Case cases[] = {
      {ModelError::permanent("HTTP 401"), "model error: HTTP 401", "Model", std::nullopt},
      {ModelError::transient("timed out", std::chrono::seconds(3)), "model error: timed out", "Model", std::nullopt},
      {RegistryError::not_found("x"), "tool error: Tool 'x' not found", "Tool", "Tool 'x' not found"},
      {RegistryError::already_registered("x"), "tool error: Tool x already registered", "Tool",
       "Tool x already registered"},
      {HistoryError::not_enough_history(), "context error: Not enough history to compact", "Context",
       "Not enough history to compact"},
      {HistoryError::summarization_failed("boom"), "context error: Summarization failed: boom", "Context",
       "Summarization failed: boom"},
      {MaxIterationsExceeded{10}, "agent loop exceeded max iterations (10)", "MaxIterationsExceeded", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.variant_name(), c.variant);
    EXPECT_EQ(c.error.cause(), c.cause) << c.text;
    // rfind with position 0 can match only at the start, so this is a prefix test: the debug form
    // must begin with the variant name and an opening bracket.
    EXPECT_EQ(c.error.debug().rfind(c.variant + "(", 0), 0u) << c.error.debug();
  }
}

TEST(StopReasonNames, TraceNamesOfAllSix) {
  const std::pair<StopReason, std::string> cases[] = {
      {StopReason::end_turn(), "end_turn"},         {StopReason::tool_use(), "tool_use"},
      {StopReason::max_tokens(), "max_tokens"},     {StopReason::stop_sequence(), "stop_sequence"},
      {StopReason::aborted("why"), "aborted"},      {StopReason::other("provider"), "other"},
  };
  for (const auto& [reason, name] : cases) EXPECT_EQ(reason.name(), name);
  // The detail takes part in equality, even though both values share the name "aborted".
  EXPECT_NE(StopReason::aborted("a"), StopReason::aborted("b"));
}

TEST(RunUsage, AddsFieldByFieldAndSaturates) {
  RunUsage total{1, 2, 3, 4, 5, 6, 7};
  total += RunUsage{10, 20, 30, 40, 50, 60, 70};
  EXPECT_EQ(total, (RunUsage{11, 22, 33, 44, 55, 66, 77}));
  total.input_tokens = std::numeric_limits<std::uint32_t>::max() - 1;
  // Only the first field is set; the others are zero. The total stands one below the maximum, so a
  // plain 32-bit addition of 5 would wrap round to 3, where the test expects it to stop at the
  // maximum.
  total += RunUsage{5};
  EXPECT_EQ(total.input_tokens, std::numeric_limits<std::uint32_t>::max());
}

TEST(Uuid, TextFormIsHyphenatedLowerHexVersion4) {
  Uuid id = Uuid::new_v4();
  std::string text = id.to_string();
  ASSERT_EQ(text.size(), 36u);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[i], '-');
  // The first digit of the third group carries the version, and index 14 is the place just after
  // the second hyphen.
  EXPECT_EQ(text[14], '4');
  EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(Uuid::parse(text), id);
  EXPECT_NE(Uuid::new_v4(), id);
  EXPECT_FALSE(Uuid::parse("not-a-uuid").has_value());
}

}  // namespace
}  // namespace kestrun
