#include "pipeline/pipeline_error.h"
#include "pipeline/sync_error.h"

#include <gtest/gtest.h>

using velmor::pipeline::PipelineError;

TEST(PipelineError, Messages) {
  struct Case {
    PipelineError error;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {PipelineError::SyncFailed{"token expired"}, "Sync failed: token expired"},
      {PipelineError::Storage{"disk full"}, "Storage error: disk full"},
      {PipelineError::Embedding{"model missing"}, "Embedding error: model missing"},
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
    ASSERT_NE(passed.payload<PipelineError>(), nullptr);
    EXPECT_EQ(passed.payload<PipelineError>()->value().index(), c.error.value().index());
    EXPECT_EQ(passed.is(velmor::core::ErrorKind::Cancelled), c.error.is<PipelineError::Cancelled>());
  }
  EXPECT_TRUE(PipelineError(PipelineError::Cancelled{}).is<PipelineError::Cancelled>());
}

// A provider's failure keeps its case as the payload of the core error it
// becomes, and cancellation its kind.
TEST(SyncError, TheCoreFormCarriesTheCase) {
  using velmor::pipeline::SyncError;
  struct Case {
    SyncError error;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {SyncError(SyncError::RateLimited{30}), "rate limited, retry after 30s"},
      {SyncError(SyncError::Api{404, "gone"}), "API error (404): gone"},
      {SyncError(SyncError::Cancelled{}), "cancelled"},
  };
  for (const auto& c : cases) {
    const velmor::core::Error passed = c.error.to_error().context("Sync failed");
    EXPECT_EQ(passed.full_message(), std::string("Sync failed: ") + c.expected);
    ASSERT_NE(passed.payload<SyncError>(), nullptr);
    EXPECT_EQ(passed.payload<SyncError>()->kind().index(), c.error.kind().index());
    EXPECT_EQ(passed.is(velmor::core::ErrorKind::Cancelled), c.error.is<SyncError::Cancelled>());
  }
}
