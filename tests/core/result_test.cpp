/*
 * Checks that a Result carries either a value or an Error, and that an Error keeps its kind, HTTP
 * data and payload while context is added or its text is rewritten. Small helper functions run the
 * propagation macros in their plain form and in the form with a context text. The tests call these
 * helpers with positive and non-positive numbers and compare the values or the message chains that
 * come out.
 */
#include "core/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

using velmor::core::Error;
using velmor::core::ErrorKind;
using velmor::core::Result;
using velmor::core::Status;

namespace {

// Zero counts as not positive. Both returns rely on implicit conversion, from an Error and from a
// plain int.
Result<int> parse_positive(int v) {
  if (v <= 0) return Error("not positive", ErrorKind::InvalidInput);
  return v;
}

// The macro either declares x with the value or returns the error from this function at once, so 4
// gives 8 and 0 never reaches the multiplication.
Result<int> doubled(int v) {
  VELMOR_ASSIGN_OR_RETURN(int x, parse_positive(v));
  return x * 2;
}

// The value is thrown away; only an error passes on, from a Result<int> into a Status, which has
// no value.
Status check(int v) {
  VELMOR_TRY(parse_positive(v));
  return {};
}

Status check_with_context(int v) {
  VELMOR_TRY(parse_positive(v), "Failed to check the count");
  return {};
}

// Same path as doubled, but the error leaves with "Failed to double" in front of its own message.
Result<int> doubled_with_context(int v) {
  VELMOR_ASSIGN_OR_RETURN(int x, parse_positive(v), "Failed to double");
  return x * 2;
}

// A type known only to this test, so the payload must be found again by its type.
struct QuotaDetail {
  int remaining = 0;
};

}  // namespace

TEST(Result, ContextChainIsOutermostFirstAndKeepsKind) {
  // The context added last becomes message(), and the first error stays as root_message().
  // full_message() joins them from the outside in with ": ".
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

TEST(Result, ContextFormsOfTheMacrosWrapTheErrorAndKeepItsData) {
  EXPECT_TRUE(check_with_context(2).ok());
  EXPECT_EQ(*doubled_with_context(3), 6);
  const Status checked = check_with_context(-1);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().full_message(), "Failed to check the count: not positive");
  EXPECT_TRUE(checked.error().is(ErrorKind::InvalidInput));
  const Result<int> d = doubled_with_context(0);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().full_message(), "Failed to double: not positive");
  EXPECT_TRUE(d.error().is(ErrorKind::InvalidInput));
}

TEST(Result, HttpDataAndPayloadSurviveContextRewordingAndCuts) {
  const Error base = Error("API error (429 Too Many Requests): busy", ErrorKind::Other)
                         .with_http_status(429, 12)
                         .from_http_client()
                         .with_payload(QuotaDetail{3});
  // The checks after the loop pick entries by index, so a new case belongs at the end.
  const Error cases[] = {
      base.context("Request failed"),
      base.context("inner").context("outer"),
      Error(base).reworded("El servicio está saturado"),
      base.context("inner").context("outer").outermost(),
      base.context("inner").prefixed("outer"),
      base.context("inner").flattened(),
      base.context("inner").with_kind(ErrorKind::Parse),
  };
  for (const Error& e : cases) {
    SCOPED_TRACE(e.full_message());
    EXPECT_EQ(e.http_status(), 429);
    EXPECT_EQ(e.retry_after_seconds(), 12);
    EXPECT_TRUE(e.is_http_client_error());
    ASSERT_NE(e.payload<QuotaDetail>(), nullptr);
    EXPECT_EQ(e.payload<QuotaDetail>()->remaining, 3);
    // Asking for a type other than the stored one gives null instead of a pointer to the wrong
    // type.
    EXPECT_EQ(e.payload<int>(), nullptr);
  }
  EXPECT_EQ(cases[2].full_message(), "El servicio está saturado");
  // outermost() drops the inner texts, yet the loop has shown that status, retry time and payload
  // stay.
  EXPECT_EQ(cases[3].full_message(), "outer");
  // prefixed() and flattened() write the chain into one message, so message() and full_message()
  // agree and the flattened chain has length 1. context() would add a link instead.
  EXPECT_EQ(cases[4].message(), "outer: inner: API error (429 Too Many Requests): busy");
  EXPECT_EQ(cases[4].full_message(), cases[4].message());
  EXPECT_EQ(cases[5].message(), "inner: API error (429 Too Many Requests): busy");
  EXPECT_EQ(cases[5].chain().size(), 1u);
  EXPECT_TRUE(cases[6].is(ErrorKind::Parse));
  EXPECT_EQ(cases[6].full_message(), "inner: API error (429 Too Many Requests): busy");
  EXPECT_EQ(Error("plain").payload<QuotaDetail>(), nullptr);
}

TEST(Result, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r(std::make_unique<int>(7));
  ASSERT_TRUE(r.ok());
  // A unique_ptr cannot be copied, so value() has to be called on an rvalue to move it out.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);
}

TEST(Result, MakesItsValueInPlace) {
  // The arguments after std::in_place go to the constructor of the pair, so no finished pair has
  // to be passed in.
  const Result<std::pair<std::string, int>> r(std::in_place, "siete", 7);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first, "siete");
  EXPECT_EQ(r->second, 7);
}
