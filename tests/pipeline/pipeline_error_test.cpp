#include "pipeline/pipeline_error.h"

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
  }
  EXPECT_TRUE(PipelineError(PipelineError::Cancelled{}).is<PipelineError::Cancelled>());
}
