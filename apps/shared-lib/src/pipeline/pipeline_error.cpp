#include "pipeline/pipeline_error.h"

namespace velmor::pipeline {
namespace {

struct Text {
  std::string operator()(const PipelineError::SyncFailed& e) const { return "Sync failed: " + e.reason; }
  std::string operator()(const PipelineError::Storage& e) const { return "Storage error: " + e.message; }
  std::string operator()(const PipelineError::Embedding& e) const { return "Embedding error: " + e.message; }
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

core::Error PipelineError::to_error() const {
  const core::ErrorKind kind = is<Cancelled>() ? core::ErrorKind::Cancelled : core::ErrorKind::Other;
  return core::Error(message(), kind).with_payload(*this);
}

}  // namespace velmor::pipeline
