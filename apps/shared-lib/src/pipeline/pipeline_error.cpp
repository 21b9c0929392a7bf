/*
 * Gives each pipeline failure case its text and converts it to a core::Error. to_error builds on
 * message() and cause(), then attaches the whole PipelineError as payload, which is what lets
 * PipelineError::of recover the exact case from a plain core::Error.
 */
#include "pipeline/pipeline_error.h"

namespace velmor::pipeline {
namespace {

// std::visit needs an overload for each alternative of Case, so a case added there without one
// here does not compile.
struct Text {
  std::string operator()(const PipelineError::SyncFailed& e) const { return "Sync failed: " + e.cause.message(); }
  std::string operator()(const PipelineError::Storage& e) const { return "Storage error: " + e.cause.message(); }
  std::string operator()(const PipelineError::Embedding& e) const { return "Embedding error: " + e.cause.message(); }
  std::string operator()(const PipelineError::Cancelled&) const { return "Pipeline cancelled"; }
  std::string operator()(const PipelineError::AlreadyRunning&) const { return "Pipeline already running"; }
  std::string operator()(const PipelineError::Configuration& e) const { return "Configuration error: " + e.reason; }
  std::string operator()(const PipelineError::ProviderNotFound& e) const { return "Provider not found: " + e.name; }
  std::string operator()(const PipelineError::IntegrationNotRunning& e) const {
    return "Integration " + e.integration + " is not running";
  }
};

}  // namespace

std::string PipelineError::message() const { return std::visit(Text{}, case_); }

const core::Error* PipelineError::cause() const {
  return std::visit(
      [](const auto& c) -> const core::Error* {
        // Chosen per case at compile time by whether it has a `cause` member. The pointer refers
        // into this object and must not outlive it.
        if constexpr (requires { c.cause; })
          return &c.cause;
        else
          return nullptr;
      },
      case_);
}

core::Error PipelineError::to_error() const {
  if (const core::Error* from = cause()) {
    core::Error out(message(), from->kind());
    // The retry wait travels only together with a status.
    if (const auto status = from->http_status())
      out = std::move(out).with_http_status(*status, from->retry_after_seconds());
    return std::move(out).with_payload(*this);
  }
  const core::ErrorKind kind = is<Cancelled>() ? core::ErrorKind::Cancelled : core::ErrorKind::Other;
  return core::Error(message(), kind).with_payload(*this);
}

}  // namespace velmor::pipeline
