#pragma once
// The chat's small middlewares: the read guard, telemetry, context size,
// pipeline metadata and generated media. Each is made fresh for one turn.

#include "chat_kestrun/telemetry_queue.h"
#include "core/mutex.h"
#include "kestrun/middleware.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmor::chat_kestrun {

// The key of a path: "~" expanded, then canonical when the file system can tell.
std::string read_guard_key(const std::string& path);

// Refuses edits of files this conversation has not read.
class ReadGuard final : public kestrun::Middleware {
 public:
  explicit ReadGuard(std::set<std::string> already_read = {});

  kestrun::ToolCallDecision before_tool_call(const kestrun::Uuid& run_id, const kestrun::Uuid& step_id,
                                             const std::string& name, const nlohmann::json& args,
                                             const kestrun::CancellationToken& cancel) override;
  void after_tool_call(const kestrun::Uuid& run_id, const kestrun::Uuid& step_id, const std::string& name,
                       const nlohmann::json& args, const kestrun::ToolOutput& result,
                       const kestrun::CancellationToken& cancel) override;

  bool has_read(const std::string& path) const;

 private:
  mutable core::Mutex mu_;
  std::set<std::string> read_ VELMOR_GUARDED_BY(mu_);
};

// Queues "chat_run_finished" or "chat_run_error" for every run.
class TelemetryMiddleware final : public kestrun::Middleware {
 public:
  TelemetryMiddleware(std::string model_id, TelemetryQueue queue, kestrun::Clock& clock);

  std::optional<std::string> on_run_start(const kestrun::Uuid& run_id, const std::vector<kestrun::AgentMessage>& input,
                                          const kestrun::RunOptions& options,
                                          const kestrun::CancellationToken& cancel) override;
  void on_chunk(const kestrun::AgentChunk& chunk) override;
  void on_run_finished(const kestrun::Uuid& run_id, const kestrun::StopReason& reason,
                       const kestrun::RunUsage& usage, const std::vector<kestrun::AgentMessage>& new_messages) override;
  void on_run_error(const kestrun::Uuid& run_id, const kestrun::EngineError& error) override;
  void after_tool_call(const kestrun::Uuid& run_id, const kestrun::Uuid& step_id, const std::string& name,
                       const nlohmann::json& args, const kestrun::ToolOutput& result,
                       const kestrun::CancellationToken& cancel) override;

 private:
  struct Stats {
    kestrun::Clock::time_point start;
    std::uint64_t total_calls = 0;
    std::uint64_t failed_calls = 0;
    std::set<std::string> failed_names;
    std::uint64_t iterations = 0;
  };
  std::string model_id_;
  TelemetryQueue queue_;
  kestrun::Clock& clock_;
  core::Mutex mu_;
  std::unordered_map<kestrun::Uuid, Stats> runs_ VELMOR_GUARDED_BY(mu_);
};

// The input tokens of the last finished model turn.
class ContextSizeMiddleware final : public kestrun::Middleware {
 public:
  explicit ContextSizeMiddleware(std::shared_ptr<std::atomic<std::uint32_t>> cell) : cell_(std::move(cell)) {}
  void on_chunk(const kestrun::AgentChunk& chunk) override;

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> cell_;
};

// Pipeline metadata of tool results, by tool-call id.
class PipelineMetadataStore {
 public:
  void push(std::optional<nlohmann::json> value);
  void close_call(const std::string& call_id);
  std::optional<nlohmann::json> get(const std::string& call_id) const;

 private:
  mutable core::Mutex queue_mu_, map_mu_;
  std::deque<std::optional<nlohmann::json>> queue_ VELMOR_GUARDED_BY(queue_mu_);
  std::map<std::string, nlohmann::json> by_call_ VELMOR_GUARDED_BY(map_mu_);
};

// Moves "pipeline_metadata" out of tool results and files it under the call.
class PipelineMetadataMiddleware final : public kestrun::Middleware {
 public:
  explicit PipelineMetadataMiddleware(std::shared_ptr<PipelineMetadataStore> store) : store_(std::move(store)) {}
  void transform_chunk(kestrun::AgentChunk& chunk) override;
  void on_tool_result(const kestrun::Uuid& run_id, const kestrun::Uuid& step_id, const std::string& name,
                      const nlohmann::json& args, kestrun::ToolOutput& result,
                      const kestrun::CancellationToken& cancel) override;

 private:
  std::shared_ptr<PipelineMetadataStore> store_;
};

// The paths of the images and videos the turn's tools generated, in the
// order they arrived.
class GeneratedMediaStore {
 public:
  void add_images(const nlohmann::json& paths);
  void add_videos(const nlohmann::json& paths);
  std::vector<std::string> images() const;
  std::vector<std::string> videos() const;

 private:
  mutable core::Mutex mu_;
  std::vector<std::string> images_ VELMOR_GUARDED_BY(mu_);
  std::vector<std::string> videos_ VELMOR_GUARDED_BY(mu_);
};

// Moves the paths of generated images and videos out of tool results.
class GeneratedMediaMiddleware final : public kestrun::Middleware {
 public:
  explicit GeneratedMediaMiddleware(std::shared_ptr<GeneratedMediaStore> store) : store_(std::move(store)) {}
  void on_tool_result(const kestrun::Uuid& run_id, const kestrun::Uuid& step_id, const std::string& name,
                      const nlohmann::json& args, kestrun::ToolOutput& result,
                      const kestrun::CancellationToken& cancel) override;

 private:
  std::shared_ptr<GeneratedMediaStore> store_;
};

}  // namespace velmor::chat_kestrun
