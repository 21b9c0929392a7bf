#pragma once
// Stops a run that has fallen into a loop: the same tool call again and
// again, or the same assistant text step after step while tools are called.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/mutex.h"
#include "kestrun/middleware.h"

namespace kestrun {

// Equal after trimming Unicode white space at both ends.
bool text_equal_trimmed(std::string_view a, std::string_view b);

class AntiLoopMiddleware final : public Middleware {
 public:
  using TextComparator = std::function<bool(std::string_view, std::string_view)>;
  // Calls with equal identity texts count as the same call.
  using Identity = std::function<std::string(const std::string& name, const nlohmann::json& args)>;

  AntiLoopMiddleware() = default;

  AntiLoopMiddleware& set_identity(Identity identity);
  // 0 turns a check off.
  AntiLoopMiddleware& set_max_identical_calls(std::size_t n);
  AntiLoopMiddleware& set_max_repeated_texts(std::size_t n);
  AntiLoopMiddleware& set_text_comparator(TextComparator comparator);

  std::optional<std::string> on_run_start(const Uuid& run_id, const std::vector<AgentMessage>& input,
                                          const RunOptions& options, const CancellationToken& cancel) override;
  void on_chunk(const AgentChunk& chunk) override;
  void on_run_finished(const Uuid& run_id, const StopReason& reason, const RunUsage& usage,
                       const std::vector<AgentMessage>& new_messages) override;
  void on_run_error(const Uuid& run_id, const EngineError& error) override;
  ToolCallDecision before_tool_call(const Uuid& run_id, const Uuid& step_id, const std::string& name,
                                    const nlohmann::json& args, const CancellationToken& cancel) override;

 private:
  struct RunState {
    std::string step_text;
    std::optional<Uuid> last_step_id;
    std::optional<std::pair<std::string, nlohmann::json>> last_call;
    std::optional<std::string> last_identity;
    std::size_t identical_calls = 0;
    std::optional<std::string> last_text;
    std::size_t repeated_texts = 0;
  };

  void forget(const Uuid& run_id);

  TextComparator comparator_ = text_equal_trimmed;
  std::size_t max_identical_calls_ = 3;
  std::size_t max_repeated_texts_ = 3;
  Identity identity_;

  velmor::core::Mutex mu_;
  std::unordered_map<Uuid, RunState> runs_ VELMOR_GUARDED_BY(mu_);
  // Texts are attributed to the run whose StepStarted was seen last.
  std::optional<Uuid> current_run_ VELMOR_GUARDED_BY(mu_);
};

}  // namespace kestrun
