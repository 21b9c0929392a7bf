/*
 * Builds an error through each of four factories and checks that its text is that case's fixed
 * prefix, a colon and the detail passed in, so database("locked") reads "Database error: locked".
 */
#include "embeddings_v2/embeddings_init_error.h"

#include <gtest/gtest.h>

using velmor::embeddings_v2::EmbeddingsInitError;

TEST(EmbeddingsInitError, Messages) {
  struct Case {
    EmbeddingsInitError error;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {EmbeddingsInitError::schema_migration("no vec0"), "Schema migration failed: no vec0"},
      {EmbeddingsInitError::chunker_init("no tokenizer"), "Chunker initialization failed: no tokenizer"},
      {EmbeddingsInitError::missing_dependency("sqlite-vec"), "Missing dependency: sqlite-vec"},
      {EmbeddingsInitError::database("locked"), "Database error: locked"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.expected);
}
