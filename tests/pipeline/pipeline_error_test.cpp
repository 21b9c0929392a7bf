/*
 * Checks how PipelineError and SyncError turn into text and into core errors. Each case is
 * converted with to_error(), often wrapped in a further context, and then read back through
 * payload<>() to show that the original case is still reachable. The error kind, HTTP status and
 * retry delay must survive too, because callers decide on them. The last test nests a provider
 * failure in a pipeline failure and follows it back to its cause.
 */
#include "pipeline/pipeline_error.h"
#include "pipeline/sync_error.h"

#include <gtest/gtest.h>

using velmor::pipeline::PipelineError;

TEST(PipelineError, Messages) {
  // Pairs each case with its exact text; message() and to_string() have to agree on it.
  struct Case {
    PipelineError error;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {PipelineError::SyncFailed{velmor::core::Error("token expired")}, "Sync failed: token expired"},
      {PipelineError::Storage{velmor::core::Error("disk full")}, "Storage error: disk full"},
      {PipelineError::Embedding{velmor::core::Error("model missing")}, "Embedding error: model missing"},
      {PipelineError::Cancelled{}, "Pipeline cancelled"},
      {PipelineError::AlreadyRunning{}, "Pipeline already running"},
      {PipelineError::Configuration{"no folders"}, "Configuration error: no folders"},
      {PipelineError::ProviderNotFound{"teams"}, "Provider not found: teams"},
      {PipelineError::IntegrationNotRunning{"email"}, "Integration email is not running"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.expected);
    EXPECT_EQ(c.error.to_string(), c.expected);
    // Passed on as a core error, the text and the case stay under contexts.
    const velmor::core::Error passed = c.error.to_error().context("Pipeline failed");
    EXPECT_EQ(passed.full_message(), std::string("Pipeline failed: ") + c.expected);
    // The payload pointer is dereferenced on the next line, so a missing payload ends the test
    // here.
    ASSERT_NE(passed.payload<PipelineError>(), nullptr);
    // Comparing the variant indexes proves that the same alternative came back without naming each
    // type.
    EXPECT_EQ(passed.payload<PipelineError>()->value().index(), c.error.value().index());
    // Holds in both directions: the cancelled case has the Cancelled kind, and no other case in
    // the table may have it.
    EXPECT_EQ(passed.is(velmor::core::ErrorKind::Cancelled), c.error.is<PipelineError::Cancelled>());
  }
  EXPECT_TRUE(PipelineError(PipelineError::Cancelled{}).is<PipelineError::Cancelled>());
}

// A provider's failure keeps its case as the payload of the core error it
// becomes, and the kind a caller decides on.
TEST(SyncError, TheCoreFormCarriesTheCase) {
  using velmor::core::ErrorKind;
  using velmor::pipeline::SyncError;
  struct Case {
    SyncError error;
    const char* expected;
    ErrorKind kind;
  };
  // Cases without a cause have a kind of their own, while Provider and Database take over the kind
  // of their cause. Their texts differ: Provider prints the whole chain, "listing: refused", but
  // Database prints only the outermost context, "outer", and leaves "disk I/O error" to the chain.
  const std::vector<Case> cases = {
      {SyncError(SyncError::RateLimited{30}), "rate limited, retry after 30s", ErrorKind::RateLimited},
      {SyncError(SyncError::Api{404, velmor::core::Error("gone")}), "API error (404): gone", ErrorKind::Other},
      {SyncError(SyncError::Cancelled{}), "cancelled", ErrorKind::Cancelled},
      {SyncError(SyncError::AuthenticationRequired{}), "authentication required", ErrorKind::Unauthenticated},
      {SyncError(SyncError::TokenExpired{}), "token expired", ErrorKind::Unauthenticated},
      {SyncError(SyncError::DeltaTokenExpired{"onedrive"}), "delta token expired for onedrive", ErrorKind::Expired},
      {SyncError(SyncError::Provider{velmor::core::Error("refused", ErrorKind::Unauthenticated).context("listing")}),
       "provider error: listing: refused", ErrorKind::Unauthenticated},
      {SyncError(SyncError::Database{velmor::core::Error("disk I/O error", ErrorKind::Io).context("outer")}),
       "database error: outer", ErrorKind::Io},
  };
  for (const auto& c : cases) {
    // The added context puts the case one level down, so the checks below also show that payload
    // and kind are found through it.
    const velmor::core::Error passed = c.error.to_error().context("Sync failed");
    EXPECT_EQ(passed.full_message(), std::string("Sync failed: ") + c.expected);
    ASSERT_NE(passed.payload<SyncError>(), nullptr);
    EXPECT_EQ(passed.payload<SyncError>()->kind().index(), c.error.kind().index());
    EXPECT_EQ(passed.kind(), c.kind) << c.expected;
  }
  // The delay and the status are available as numbers, so a caller need not parse them out of the
  // message.
  EXPECT_EQ(SyncError(SyncError::RateLimited{30}).to_error().retry_after_seconds(), 30);
  EXPECT_EQ(SyncError(SyncError::Api{404, velmor::core::Error("gone")}).to_error().http_status(), 404);
}

// The failure a case came from stays whole: its chain, its HTTP data and its
// own payload, for the caller that decides on them.
TEST(SyncError, TheCauseIsKeptWhole) {
  using velmor::core::Error;
  using velmor::core::ErrorKind;
  using velmor::pipeline::SyncError;
  // A payload type known only to this test, to show that a cause may carry data the pipeline code
  // has no knowledge of.
  struct Detail {
    int code = 0;
  };
  // Carries everything that could be lost on the way: a kind, a status of 429 with a 12 second
  // delay, a payload and an outer context.
  const Error cause =
      Error("Graph API returned error: 429 Too Many Requests - {}", ErrorKind::RateLimited)
          .with_http_status(429, 12)
          .with_payload(Detail{7})
          .context("Failed to list channels");
  // The status, delay and kind must be readable on the converted error itself, without going down
  // to the cause.
  const Error passed = SyncError(SyncError::Provider{cause}).to_error();
  EXPECT_TRUE(passed.is(ErrorKind::RateLimited));
  EXPECT_EQ(passed.http_status(), 429);
  EXPECT_EQ(passed.retry_after_seconds(), 12);
  const Error* kept = passed.payload<SyncError>()->cause();
  ASSERT_NE(kept, nullptr);
  // Equal chains mean that no level of context was dropped or merged when the cause was stored.
  EXPECT_EQ(kept->chain(), cause.chain());
  ASSERT_NE(kept->payload<Detail>(), nullptr);
  EXPECT_EQ(kept->payload<Detail>()->code, 7);

  // A failed run keeps the provider's failure under its own case.
  using velmor::pipeline::PipelineError;
  // Adds a second level: the SyncError's core form becomes the cause of a PipelineError. Each
  // level puts its own prefix in front, and kind and delay still come through from the innermost
  // failure.
  const Error run = PipelineError(PipelineError::SyncFailed{passed}).to_error();
  EXPECT_EQ(run.message(), "Sync failed: provider error: Failed to list channels: Graph API returned error: 429 Too "
                           "Many Requests - {}");
  EXPECT_TRUE(run.is(ErrorKind::RateLimited));
  EXPECT_EQ(run.retry_after_seconds(), 12);
  // get_if gives null when the variant holds another case, so the assertion below also checks the
  // case itself.
  const auto* failed = std::get_if<PipelineError::SyncFailed>(&PipelineError::of(run)->value());
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->cause.payload<SyncError>(), nullptr);

  // So does a failure of the embeddings store.
  const Error store = PipelineError(PipelineError::Storage{Error("disk I/O error", ErrorKind::Io).context("listing")})
                          .to_error();
  // A storage failure prints only its outermost context; the root message stays reachable through
  // cause(), as the last check shows.
  EXPECT_EQ(store.message(), "Storage error: listing");
  EXPECT_TRUE(store.is(ErrorKind::Io));
  ASSERT_NE(PipelineError::of(store)->cause(), nullptr);
  EXPECT_EQ(PipelineError::of(store)->cause()->root_message(), "disk I/O error");
}
