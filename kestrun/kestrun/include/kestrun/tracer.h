#pragma once
// Writes one JSON object per line into a trace file for every notable event
// of a run, for developers reading a run after the fact.

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/mutex.h"
#include "core/result.h"
#include "kestrun/middleware.h"

namespace kestrun {

class JsonTracer final : public Middleware {
 public:
  // Opens `path` for appending, creating it (owner read and write only) when
  // absent. Payloads (texts, arguments, results) are written. `clock` gives
  // the lines' time stamps.
  static velmor::core::Result<std::shared_ptr<JsonTracer>> create(
      const std::filesystem::path& path, Clock& clock = velmor::core::system_clock());

  ~JsonTracer() override;
  JsonTracer(const JsonTracer&) = delete;
  JsonTracer& operator=(const JsonTracer&) = delete;

  // Adds "kind", "schema" and "ts_ms" to `members` and writes the line. A
  // failure is reported once per tracer on standard error, never to the run.
  void write_event(std::string_view name, nlohmann::json members);

  std::optional<std::string> on_run_start(const Uuid& run_id, const std::vector<AgentMessage>& input,
                                          const RunOptions& options, const CancellationToken& cancel) override;
  void before_request(const Uuid& run_id, const Uuid& step_id, ModelRequest& request,
                      const CancellationToken& cancel) override;
  void on_chunk(const AgentChunk& chunk) override;
  void on_run_finished(const Uuid& run_id, const StopReason& reason, const RunUsage& usage,
                       const std::vector<AgentMessage>& new_messages) override;
  void on_run_error(const Uuid& run_id, const EngineError& error) override;
  ToolCallDecision before_tool_call(const Uuid& run_id, const Uuid& step_id, const std::string& name,
                                    const nlohmann::json& args, const CancellationToken& cancel) override;
  void after_tool_call(const Uuid& run_id, const Uuid& step_id, const std::string& name,
                       const nlohmann::json& args, const ToolOutput& result, const CancellationToken& cancel) override;

 private:
  JsonTracer(int fd, Clock& clock) : fd_(fd), clock_(clock) {}
  void report_failure(const std::string& what);

  int fd_;
  Clock& clock_;
  bool payloads_ = true;
  velmor::core::Mutex file_mu_;  // one line at a time
  std::atomic<bool> failure_reported_{false};
};

// {"kind": name, "detail": text for aborted and other}.
nlohmann::json stop_reason_json(const StopReason& reason);
// The six counters a trace keeps (not the reasoning tokens).
nlohmann::json usage_json(const RunUsage& usage);

}  // namespace kestrun
