/*
 * Writes the events of runs to a file, one JSON object per line. Each middleware hook gathers the
 * members of its event and hands them to write_event, which adds the common fields, serializes the
 * object and writes the line under a lock. Ids, names and sizes are recorded regardless, while
 * message text, tool arguments and tool results go in only when payloads_ is set. A failure to
 * serialize or write is reported on stderr the first time and does not stop the run.
 */
#include "kestrun/tracer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kestrun/run_options.h"

namespace kestrun {

using nlohmann::json;

// The mode counts only when open creates the file; an existing file keeps its permissions and is
// appended to. The tracer takes over the descriptor, and its destructor closes it.
velmor::core::Result<std::shared_ptr<JsonTracer>> JsonTracer::create(const std::filesystem::path& path,
                                                                     Clock& clock) {
  // Traces hold prompts and tool results: readable by the owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return velmor::core::Error(std::strerror(errno), velmor::core::ErrorKind::Io);
  return std::shared_ptr<JsonTracer>(new JsonTracer(fd, clock));
}

JsonTracer::~JsonTracer() { ::close(fd_); }

void JsonTracer::report_failure(const std::string& what) {
  // The exchange sets the flag and returns its old value in one atomic step, so when two threads
  // fail at once only one of them prints.
  if (failure_reported_.exchange(true)) return;
  std::fprintf(stderr, "JsonTracer IO failure (further errors suppressed): %s\n", what.c_str());
}

// The common fields are set after the event's own, so a member named schema, ts_ms or kind would
// be overwritten.
void JsonTracer::write_event(std::string_view name, json members) {
  auto since_epoch = clock_.system_now().time_since_epoch();
  std::uint64_t ts_ms = 0;
  // A clock set before 1970 yields 0, because a negative count would wrap to a huge number in the
  // unsigned field.
  if (since_epoch.count() > 0) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    // The whole seconds are split off and the rest is cut, not rounded, to milliseconds: 12.3459 s
    // gives 12 * 1000 + 345 = 12345.
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
    ts_ms = static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1000000;
  }
  members["schema"] = 1;
  members["ts_ms"] = ts_ms;
  members["kind"] = std::string(name);

  std::string line;
  try {
    // Strict mode throws on text that is not valid UTF-8. The event is then dropped rather than
    // written with altered text.
    line = members.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    report_failure(std::string("serialize: ") + e.what());
    return;
  }
  line.push_back('\n');

  // Held over the whole loop, because one line may take several writes and a line from another
  // thread must not land between them.
  std::lock_guard lock(file_mu_);
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, data, left);
    // A signal came before any byte was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      report_failure(std::string("write: ") + std::strerror(errno));
      return;
    }
    // Treated as a failure, since retrying without progress could loop forever.
    if (n == 0) {
      report_failure("write: failed to write whole buffer");
      return;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

json stop_reason_json(const StopReason& reason) {
  json out = {{"kind", std::string(reason.name())}};
  // The member is absent, not null, for reasons without a detail, so a reader of the trace must
  // treat it as optional.
  if (reason.has_detail()) out["detail"] = reason.detail;
  return out;
}

json usage_json(const RunUsage& u) {
  return {{"input_tokens", u.input_tokens},
          {"output_tokens", u.output_tokens},
          {"cached_input_tokens", u.cached_input_tokens},
          {"cache_creation_input_tokens", u.cache_creation_input_tokens},
          {"cache_creation_5m_tokens", u.cache_creation_5m_tokens},
          {"cache_creation_1h_tokens", u.cache_creation_1h_tokens}};
}

std::optional<std::string> JsonTracer::on_run_start(const Uuid& run_id, const std::vector<AgentMessage>& input,
                                                    const RunOptions& options, const CancellationToken&) {
  write_event("run_started", {{"run_id", run_id.to_string()},
                              {"messages", input.size()},
                              {"max_iterations", options.max_iterations},
                              {"max_tokens", options.max_tokens}});
  // A text returned here would abort the run, and the tracer only watches.
  return std::nullopt;
}

void JsonTracer::before_request(const Uuid& run_id, const Uuid& step_id, ModelRequest& request,
                                const CancellationToken&) {
  write_event("chat_request", {{"run_id", run_id.to_string()},
                               {"step_id", step_id.to_string()},
                               {"messages", request.messages.size()},
                               {"tools", request.tools.size()},
                               {"max_tokens", request.max_tokens}});
}

void JsonTracer::on_run_finished(const Uuid& run_id, const StopReason& reason, const RunUsage& usage,
                                 const std::vector<AgentMessage>& new_messages) {
  write_event("run_finished", {{"run_id", run_id.to_string()},
                               {"reason", stop_reason_json(reason)},
                               {"usage", usage_json(usage)},
                               {"new_messages", new_messages.size()}});
}

void JsonTracer::on_run_error(const Uuid& run_id, const EngineError& error) {
  write_event("run_error", {{"run_id", run_id.to_string()}, {"error", error.text()}});
}

ToolCallDecision JsonTracer::before_tool_call(const Uuid& run_id, const Uuid& step_id, const std::string& name,
                                              const json& args, const CancellationToken&) {
  json members = {{"run_id", run_id.to_string()}, {"step_id", step_id.to_string()}, {"name", name}};
  if (payloads_) members["args"] = args;
  write_event("before_tool_call", std::move(members));
  return ToolCallDecision::proceed();
}

// The engine also comes here for skipped calls, with their error result. A call that was stopped
// or interrupted can leave a before_tool_call line with no matching after_tool_call.
void JsonTracer::after_tool_call(const Uuid& run_id, const Uuid& step_id, const std::string& name, const json& args,
                                 const ToolOutput& result, const CancellationToken&) {
  json members = {{"run_id", run_id.to_string()},
                  {"step_id", step_id.to_string()},
                  {"name", name},
                  {"outcome", result.is_error ? "error" : "text"}};
  if (payloads_) {
    members["args"] = args;
    members["result"] = join_text_parts(result.content, "\n");
  }
  write_event("after_tool_call", std::move(members));
}

// RunStarted and RunFinished match no branch and write nothing here, because the run hooks above
// record both ends of a run. A new chunk type stays just as silent until it gets a branch of its
// own.
void JsonTracer::on_chunk(const AgentChunk& c) {
  std::visit(
      [this](const auto& ch) {
        using T = std::decay_t<decltype(ch)>;
        if constexpr (std::is_same_v<T, chunk::TextDelta>) {
          // The number is a count of bytes, so "ñ" in UTF-8 adds 2 to chars.
          json m = {{"chars", ch.text.size()}};
          if (payloads_) m["text"] = ch.text;
          write_event("text_delta", std::move(m));
        } else if constexpr (std::is_same_v<T, chunk::ToolCallStarted>) {
          write_event("tool_call_started", {{"call_id", ch.id}, {"name", ch.name}});
        } else if constexpr (std::is_same_v<T, chunk::ToolCallFinished>) {
          json m = {{"call_id", ch.id}, {"name", ch.name}};
          if (payloads_) m["args"] = ch.input;
          write_event("tool_call_finished", std::move(m));
        } else if constexpr (std::is_same_v<T, chunk::ReasoningDelta>) {
          json m = {{"chars", ch.text.size()}};
          if (payloads_) m["text"] = ch.text;
          write_event("reasoning_delta", std::move(m));
        } else if constexpr (std::is_same_v<T, chunk::ReasoningFinished>) {
          write_event("reasoning_finished", {{"has_signature", ch.signature.has_value()}});
        } else if constexpr (std::is_same_v<T, chunk::RedactedReasoning>) {
          write_event("redacted_reasoning", {{"bytes", ch.data.size()}});
        } else if constexpr (std::is_same_v<T, chunk::TurnFinished>) {
          // Unlike the detail of a stop reason, service_tier is written even when unset, as null.
          write_event("turn_finished", {{"reason", stop_reason_json(ch.stop_reason)},
                                        {"usage", usage_json(ch.usage)},
                                        {"service_tier", ch.service_tier ? json(*ch.service_tier) : json(nullptr)}});
        } else if constexpr (std::is_same_v<T, chunk::StepStarted>) {
          write_event("step_started", {{"run_id", ch.run_id.to_string()},
                                       {"step_id", ch.step_id.to_string()},
                                       {"iteration", ch.iteration}});
        } else if constexpr (std::is_same_v<T, chunk::StepFinished>) {
          // The list is held by pointer and may be null, which counts as 0. When the engine fills
          // it, it spans all steps of the run so far.
          write_event("step_finished", {{"run_id", ch.run_id.to_string()},
                                        {"step_id", ch.step_id.to_string()},
                                        {"iteration", ch.iteration},
                                        {"new_messages", ch.new_messages ? ch.new_messages->size() : 0}});
        } else if constexpr (std::is_same_v<T, chunk::ToolResult>) {
          json m = {{"run_id", ch.run_id.to_string()},
                    {"step_id", ch.step_id.to_string()},
                    {"call_id", ch.call_id},
                    {"outcome", ch.is_error ? "error" : "text"}};
          if (payloads_) m["body"] = join_text_parts(ch.content, "\n");
          write_event("tool_result", std::move(m));
        } else if constexpr (std::is_same_v<T, chunk::HistoryCompacted>) {
          write_event("history_compacted", {{"run_id", ch.run_id.to_string()},
                                            {"before", ch.before},
                                            {"after", ch.after},
                                            {"strategy", ch.strategy}});
        }
      },
      c);
}

}  // namespace kestrun
