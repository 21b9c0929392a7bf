// The cause of a failed part in words, decided by the error's kind, status
// and payload: the same text with another kind reads otherwise.

#include "auth/token_manager.h"
#include "pipeline/failure_words.h"
#include "pipeline/sync_error.h"

#include <gtest/gtest.h>

namespace velmor::pipeline {
namespace {

// Runs a table of errors through failure_cause and compares the exact Spanish words, then checks
// the full sentence that named_failure builds around such a cause. The rows reach their kind or
// status by different routes: the constructor, with_http_status, from_http_client, or to_error on
// a token or sync error.
TEST(FailureWords, CauseComesFromKindStatusAndPayload) {
  struct Case {
    const char* name;
    core::Error error;
    const char* words;
  };
  // Rows with the same text isolate what decides: "request failed" gives "tiempo agotado" for
  // Timeout but "sin conexión" for Connect. Rows wrapped with context or prefixed check that added
  // text leaves the cause unchanged.
  const Case cases[] = {
      {"timeout", core::Error("request failed", core::ErrorKind::Timeout), "tiempo agotado"},
      {"refused connection", core::Error("request failed", core::ErrorKind::Connect), "sin conexión"},
      {"dropped while sending", core::Error("request failed", core::ErrorKind::Send), "sin conexión"},
      {"transfer broken without an answer", core::Error("reset").from_http_client(), "sin conexión"},
      {"damaged answer", core::Error("Failed to parse Graph API response", core::ErrorKind::Parse).context("outer"),
       "respuesta dañada"},
      {"401", core::Error("Graph API returned error").with_http_status(401), "sesión caducada"},
      {"ended session", auth::TokenError(auth::TokenError::Kind::SessionExpired).to_error().prefixed("Failed to get access token"),
       "sesión caducada"},
      {"sync error", SyncError(SyncError::TokenExpired{}).to_error(), "sesión caducada"},
      {"refused credentials", core::Error("Lo sentimos", core::ErrorKind::Unauthenticated).context("outer"),
       "sesión caducada"},
      {"server error", core::Error("Graph API returned error").with_http_status(500), "el servicio respondió 500"},
      // Words in the text decide nothing.
      {"text only", core::Error("operation timed out: connection refused, session expired"), "error inesperado"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the name tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(failure_cause(c.error), c.words) << c.name;
  // Relies on the timeout row staying first, since cases[0] supplies "tiempo agotado" after the
  // colon.
  EXPECT_EQ(named_failure("Canal " + quoted_name("General"), cases[0].error), "Canal «General»: tiempo agotado");
}

}  // namespace
}  // namespace velmor::pipeline
