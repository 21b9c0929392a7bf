/*
 * Asks a language model to rate documents against a query and turns its free-form reply into
 * scores sorted highest first. The instance method takes the current client from the slot and
 * hands over to the static one, which builds a numbered prompt, sends it, cuts the JSON array out
 * of the reply, parses, sorts and caps it. A failed call comes back as an error, while a missing
 * client or an unreadable reply gives an empty success.
 */
#include "search/llm_reranker.h"

#include "logger/logger.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace velmor::search {
namespace {

constexpr std::size_t kDocumentBytes = 300;
constexpr std::size_t kLoggedQueryBytes = 80;

// UTF-8 bytes after a character's first have the form 10xxxxxx, so 0x80 matches and a lead byte
// such as 0xE2 does not.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The characters that begin before byte `limit`, then "...".
std::string cut_document(const std::string& doc) {
  if (doc.size() <= kDocumentBytes) return doc;
  // Moves forward, so a character across the limit is kept whole: one in bytes 299 to 301 moves
  // the end from 300 to 302.
  std::size_t end = kDocumentBytes;
  while (end < doc.size() && is_continuation(static_cast<unsigned char>(doc[end]))) ++end;
  return doc.substr(0, end) + "...";
}

core::Result<std::vector<RerankScore>> parse_scores(const std::string& json_text) {
  // The false turns exceptions off, so malformed text gives a discarded value that the next line
  // tests.
  nlohmann::json parsed = nlohmann::json::parse(json_text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return core::Error("Invalid JSON array in rerank response");
  std::vector<RerankScore> scores;
  for (const auto& item : parsed) {
    // One bad item rejects the whole reply. An index of -1 or 1.0 fails here, as it is not an
    // unsigned integer.
    if (!item.is_object() || !item.contains("index") || !item.contains("score") ||
        !item["index"].is_number_unsigned() || !item["score"].is_number())
      return core::Error("Invalid JSON array in rerank response");
    scores.push_back(RerankScore{item["index"].get<std::size_t>(), item["score"].get<float>()});
  }
  return scores;
}

}  // namespace

const char* const kRerankSystemPrompt =
    "You are a relevance ranking system. Given a query and numbered documents, rate ALL documents by relevance and "
    "return a JSON array of objects with \"index\" (0-based document number) and \"score\" (0.0 to 1.0 relevance). "
    "Include EVERY document even if marginally relevant \u2014 assign low scores (0.05-0.2) to weak matches rather "
    "than omitting them. Sort by score descending. Reply ONLY with the JSON array, no explanation.";

std::string cut_to_boundary(const std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Moves back, unlike cut_document, so the result never exceeds max_bytes: with a limit of 300, a
  // character in bytes 299 to 301 is dropped and 299 bytes remain.
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
  return text.substr(0, end);
}

core::Result<std::vector<RerankScore>> LlmReranker::rerank(const std::string& query,
                                                           const std::vector<std::string>& documents) {
  llm_client::LlmClientPtr client = slot_ ? slot_->get() : nullptr;
  if (!client) {
    logger::warn("reranker", "LLM client not available yet, skipping rerank");
    return std::vector<RerankScore>();
  }
  return rerank_with(client, query, documents);
}

core::Result<std::vector<RerankScore>> LlmReranker::rerank_with(const llm_client::LlmClientPtr& client,
                                                                const std::string& query,
                                                                const std::vector<std::string>& documents) {
  logger::debug("reranker", fmt::format("Reranking {} documents for query: '{}'", documents.size(),
                                        cut_to_boundary(query, kLoggedQueryBytes)));
  std::string prompt = fmt::format("Query: {}\n\nDocuments:\n", query);
  // Numbers start at 0, as the system prompt says, so a returned index is a position in
  // `documents`.
  for (std::size_t i = 0; i < documents.size(); ++i) prompt += fmt::format("[{}] {}\n", i, cut_document(documents[i]));

  llm_client::LlmRequest request;
  request.messages.push_back(llm_client::LlmMessage{"system", kRerankSystemPrompt, {}, {}, {}, {}});
  request.messages.push_back(llm_client::LlmMessage{"user", std::move(prompt), {}, {}, {}, {}});
  request.max_tokens = 1000;
  request.temperature = 0.0f;
  auto answer = client->chat(std::move(request));
  if (!answer.ok()) return std::move(answer).error().context("LLM reranker chat_completion failed");

  const std::string& text = answer->content;
  // Taking the first '[' to the last ']' drops prose around the array. Without such a pair the
  // whole text goes to the parser.
  const std::size_t open = text.find('[');
  const std::size_t close = text.rfind(']');
  const std::string json_text =
      open != std::string::npos && close != std::string::npos && open < close ? text.substr(open, close - open + 1)
                                                                              : text;
  auto scores = parse_scores(json_text);
  if (!scores.ok()) {
    logger::warn("reranker", fmt::format("Failed to parse LLM rerank response, returning empty: {}",
                                         scores.error().message()));
    logger::debug("reranker", fmt::format("Raw response: {}", text));
    return std::vector<RerankScore>();
  }
  // Equal scores keep the model's order. Sorting must come before the resize, so that the surplus
  // cut off is the lowest scores.
  std::stable_sort(scores->begin(), scores->end(),
                   [](const RerankScore& a, const RerankScore& b) { return a.score > b.score; });
  if (scores->size() > documents.size()) scores->resize(documents.size());
  return std::move(scores).value();
}

}  // namespace velmor::search
