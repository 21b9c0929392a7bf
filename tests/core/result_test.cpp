#include "core/result.h"

#include <gtest/gtest.h>

#include <memory>

using velmor::core::Error;
using velmor::core::ErrorKind;
using velmor::core::Result;
using velmor::core::Status;

namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return Error("not positive", ErrorKind::InvalidInput);
  return v;
}

Result<int> doubled(int v) {
  VELMOR_ASSIGN_OR_RETURN(int x, parse_positive(v));
  return x * 2;
}

Status check(int v) {
  VELMOR_TRY(parse_positive(v));
  return {};
}

}  // namespace

TEST(Result, ContextChainIsOutermostFirstAndKeepsKind) {
  Result<int> r = Result<int>(parse_positive(-1)).context("Failed to read count").context("Failed to load");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Failed to load");
  EXPECT_EQ(r.error().root_message(), "not positive");
  EXPECT_EQ(r.error().full_message(), "Failed to load: Failed to read count: not positive");
  EXPECT_TRUE(r.error().is(ErrorKind::InvalidInput));
}

TEST(Result, MacrosPropagateErrorsAndValues) {
  EXPECT_EQ(*doubled(4), 8);
  EXPECT_EQ(doubled(0).error().message(), "not positive");
  EXPECT_TRUE(check(1).ok());
  EXPECT_FALSE(check(-3).ok());
}

TEST(Result, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r(std::make_unique<int>(7));
  ASSERT_TRUE(r.ok());
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);
}
