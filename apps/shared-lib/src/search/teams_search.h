#pragma once
// The Teams messages of the local mirror found by meaning (hybrid search,
// one hit per message, best first) or by words (full-text rank), and one
// message with the messages around it as a block the model can cite.

#include "core/result.h"
#include "search/hybrid_search.h"
#include "store/sqlite/store.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmor::search {

inline constexpr std::string_view kTeamsSearchModule = "teams_search";

struct TeamsMessageHit {
  std::string message_id;
  std::string source_id;
  std::string source_name;
  std::string source_type;
  std::string from_user_name;
  std::string content_preview;  // the best-scoring chunk's text
  std::optional<std::string> team_name;
  std::optional<std::string> created_date_time;
  std::optional<std::string> web_url;
  std::vector<std::string> matched_keywords;
  std::int64_t numeric_id = 0;  // the message's rowid
  float score = 0.0f;
  std::uint32_t chunk_count = 0;
};

struct TeamsMessageContent {
  std::string message_id;
  std::string chat_title;
  std::string source_type;
  std::string from_user_name;
  std::string created_date_time;
  // "[TEAMS:{numeric id}|{title}]", the kind, sender, date and address, then the body.
  std::string content;
  std::optional<std::string> team_name;
  std::optional<std::string> web_url;
  std::int64_t numeric_id = 0;
  std::size_t content_length = 0;
  std::size_t context_messages_count = 0;
};

// One message's metadata as a search reads it; a bot or app message has no
// user sender, so the sender, source and time may be empty.
struct TeamsMessageMeta {
  std::int64_t numeric_id = 0;
  std::string source_type;
  std::string source_id;
  std::string chat_title;
  std::optional<std::string> team_name;
  std::string from_user_name;
  std::optional<std::string> created_date_time;
  std::optional<std::string> web_url;
};

// The hybrid search's chunk hits as one hit per admitted message: the first
// hit of a message makes it (with its metadata, else the hit's own title and
// local id), each later one counts a chunk and a strictly better score takes
// over the score and the chunk text. Highest score first, cut to `limit`.
std::vector<TeamsMessageHit> merge_message_hits(const std::vector<SearchResult>& results,
                                                const std::unordered_set<std::string>& admitted,
                                                const std::unordered_map<std::string, TeamsMessageMeta>& metas,
                                                const std::vector<std::string>& keywords, std::size_t limit);

// The query's white-space separated words of at least 2 bytes, as typed.
std::vector<std::string> teams_query_keywords(std::string_view query);

class TeamsSearchService {
 public:
  // `source_filter`: a chat or channel id that `search` keeps to.
  TeamsSearchService(std::optional<std::string> source_filter, std::size_t limit, store::Store store,
                     std::shared_ptr<const HybridSearch> hybrid)
      : source_filter_(std::move(source_filter)), limit_(limit), store_(std::move(store)), hybrid_(std::move(hybrid)) {}

  core::Result<std::vector<TeamsMessageHit>> search(const std::string& query) const;
  // Ignores the source filter.
  core::Result<std::vector<TeamsMessageHit>> fts_search(const std::string& query) const;
  // None for an unknown numeric id.
  core::Result<std::optional<TeamsMessageContent>> get_message_content(std::int64_t numeric_id) const;

 private:
  std::optional<std::string> source_filter_;
  std::size_t limit_;
  store::Store store_;
  std::shared_ptr<const HybridSearch> hybrid_;
};

// For callers on a thread that the search itself may need (the model's
// tools): the work runs on the blocking pool while the caller waits. An
// absent or empty query searches for "*".
core::Result<std::vector<TeamsMessageHit>> run_search_messages(const TeamsSearchService& service,
                                                               const std::optional<std::string>& query);
core::Result<std::optional<TeamsMessageContent>> run_get_message_content(const TeamsSearchService& service,
                                                                         std::int64_t numeric_id);

}  // namespace velmor::search
