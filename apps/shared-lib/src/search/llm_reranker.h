#pragma once
// Relevance scores of search rows from the user's current language model.

#include "core/result.h"
#include "llm_client/llm_client.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace velmor::search {

struct RerankScore {
  std::size_t index = 0;
  float score = 0.0f;
};

// The system prompt sent with every rerank request.
extern const char* const kRerankSystemPrompt;

class LlmReranker {
 public:
  explicit LlmReranker(std::shared_ptr<llm_client::ActiveClientSlot> slot) : slot_(std::move(slot)) {}

  // Scores, highest first, at most one per document. Empty when no model is
  // installed yet or its answer cannot be read; an error when the call fails.
  core::Result<std::vector<RerankScore>> rerank(const std::string& query, const std::vector<std::string>& documents);

  // The same with this client in place of the slot's.
  static core::Result<std::vector<RerankScore>> rerank_with(const llm_client::LlmClientPtr& client,
                                                            const std::string& query,
                                                            const std::vector<std::string>& documents);

 private:
  std::shared_ptr<llm_client::ActiveClientSlot> slot_;
};

// The bytes of `text` up to `max_bytes`, shortened to a character boundary.
std::string cut_to_boundary(const std::string& text, std::size_t max_bytes);

}  // namespace velmor::search
