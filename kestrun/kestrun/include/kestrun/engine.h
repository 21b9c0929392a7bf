#pragma once
// The engine: runs model turns and tool calls until the model stops asking
// for tools, a limit is reached, a middleware stops the run or the caller
// cancels it.

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "kestrun/async.h"
#include "kestrun/chunk.h"
#include "kestrun/errors.h"
#include "kestrun/expected.h"
#include "kestrun/model.h"
#include "kestrun/registry.h"
#include "kestrun/retry.h"
#include "kestrun/run_options.h"

namespace kestrun {

// One item of a run: a chunk, or the error that ends a failed run.
using RunItem = std::variant<AgentChunk, EngineError>;
using RunSink = std::function<void(RunItem&&)>;

namespace detail {
struct EngineShared {
  std::shared_ptr<Model> model;
  std::shared_ptr<const ToolRegistry> registry;
  ActivationSet active;  // as built; runs work on copies
  RetryPolicy retry;
  Clock* clock = nullptr;
};
}  // namespace detail

// A run, idle until driven. It is driven on the caller's thread; to stop it,
// cancel the token given in its options.
class RunStream {
 public:
  // Runs to the end, handing every item to `sink` as it happens. A run that
  // does not fail ends with exactly one RunFinished; a failed one with one
  // EngineError. Only the first call runs anything.
  void drive(const RunSink& sink);
  // Drives the run and keeps only its outcome: the RunFinished or the error.
  Expected<chunk::RunFinished, EngineError> finish();

  const Uuid& run_id() const { return run_id_; }

 private:
  friend class Engine;
  friend class Agent;
  RunStream(std::shared_ptr<const detail::EngineShared> engine, std::vector<AgentMessage> input, RunOptions options);

  std::shared_ptr<const detail::EngineShared> engine_;
  std::vector<AgentMessage> input_;
  RunOptions options_;
  Uuid run_id_;
  std::shared_ptr<ActivationSet> active_snapshot_;
  // Announced through on_chunk only, before the run's own items.
  std::optional<chunk::HistoryCompacted> prelude_;
  bool consumed_ = false;
};

class Engine {
 public:
  Engine(std::shared_ptr<Model> model, std::shared_ptr<const ToolRegistry> registry, ActivationSet active,
         RetryPolicy retry, Clock& clock = velmor::core::system_clock());

  // A run over `messages`; its tool set starts from a copy of the active set.
  RunStream run(std::vector<AgentMessage> messages, RunOptions options) const;

  const ToolRegistry& registry() const { return *shared_->registry; }
  const ActivationSet& active() const { return shared_->active; }
  const std::shared_ptr<Model>& model() const { return shared_->model; }

 private:
  std::shared_ptr<const detail::EngineShared> shared_;
};

}  // namespace kestrun
