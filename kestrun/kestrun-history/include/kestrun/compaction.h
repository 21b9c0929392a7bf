#pragma once
// Keeping a conversation's history within the model's context window.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kestrun/async.h"
#include "kestrun/errors.h"
#include "kestrun/estimator.h"
#include "kestrun/expected.h"
#include "kestrun/message.h"
#include "kestrun/model.h"

namespace kestrun {

struct CompactedHistory {
  std::vector<AgentMessage> messages;
  std::vector<bool> pinned;  // one per message
};

// A compaction strategy.
class Summarizer {
 public:
  virtual ~Summarizer() = default;
  // "truncate" or "summarize".
  virtual std::string name() const = 0;
  // Keeps at least the newest `keep_recent` messages and every pinned one.
  virtual Expected<CompactedHistory, HistoryError> compact(const std::vector<AgentMessage>& history,
                                                           const std::vector<bool>& pinned, std::size_t keep_recent,
                                                           const CancellationToken& cancel) = 0;
};

// A User message none of whose blocks is a tool result (an empty one counts).
bool is_genuine_user_turn(const AgentMessage& message);

// The start of the kept tail: n - keep_recent, moved back until it is a
// genuine user turn (or 0), so a tool result never loses its call.
// NotEnoughHistory when the history has no more than keep_recent messages.
Expected<std::size_t, HistoryError> compaction_boundary(const std::vector<AgentMessage>& history,
                                                        std::size_t keep_recent);

// Drops the unpinned messages before the boundary.
class TruncateSummarizer final : public Summarizer {
 public:
  std::string name() const override { return "truncate"; }
  Expected<CompactedHistory, HistoryError> compact(const std::vector<AgentMessage>& history,
                                                   const std::vector<bool>& pinned, std::size_t keep_recent,
                                                   const CancellationToken& cancel) override;
};

// A text-only message of the same role, for the summarizing model.
AgentMessage render_for_summary(const AgentMessage& message);

// Replaces the unpinned messages before the boundary with a summary that the
// model writes.
class ModelSummarizer final : public Summarizer {
 public:
  ModelSummarizer(std::string system_prompt, std::shared_ptr<Model> model, std::uint32_t max_tokens)
      : system_prompt_(std::move(system_prompt)), model_(std::move(model)), max_tokens_(max_tokens) {}

  std::string name() const override { return "summarize"; }
  Expected<CompactedHistory, HistoryError> compact(const std::vector<AgentMessage>& history,
                                                   const std::vector<bool>& pinned, std::size_t keep_recent,
                                                   const CancellationToken& cancel) override;

 private:
  Expected<std::string, HistoryError> summarize(std::vector<AgentMessage> rendered, const CancellationToken& cancel);

  std::string system_prompt_;
  std::shared_ptr<Model> model_;
  std::uint32_t max_tokens_;
};

struct CompactionSettings {
  std::shared_ptr<TokenEstimator> estimator = std::make_shared<LengthEstimator>();
  std::shared_ptr<Summarizer> strategy = std::make_shared<TruncateSummarizer>();
  // Compaction runs when the estimate is at least this.
  std::size_t context_window = 100000;
  // Newest messages a compaction keeps at least; must be at least 1.
  std::size_t keep_recent = 4;
};

}  // namespace kestrun
