/*
 * Turns searches over stored Teams messages into one hit per message, and one message into a text
 * block with its surroundings. The meaning-based path asks the hybrid search for Teams rows,
 * optionally keeps those of one conversation, loads their metadata in a batch, then merges the
 * rows by message, sorts and cuts them. The word-based path queries the full-text table directly
 * and looks up metadata message by message. Both build hits through the same row reader and share
 * the keyword splitter. A failed search or metadata query ends the call with a prefixed error,
 * while a failed lookup of surrounding messages only shortens the block.
 */
#include "search/teams_search.h"

#include "core/task_pool.h"
#include "core/text.h"
#include "core/time.h"
#include "logger/logger.h"
#include "search/fts_match_query.h"
#include "store/rows/teams_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace velmor::search {
namespace {

using store::text_at;
using store::int_at;
using store::real_at;


// numeric id, source type, source id, title, team name, sender, creation time, web address.
TeamsMessageMeta tm_meta_from(const store::Row& row, std::size_t first) {
  // Eight consecutive columns are read starting at `first`. Batch rows carry the message key in
  // column 0 and so pass 1, single-message rows pass 0; a change to the column order must be made
  // in both queries and here.
  TeamsMessageMeta m;
  m.numeric_id = int_at(row.value(first));
  m.source_type = text_at(row.value(first + 1)).value_or("");
  m.source_id = text_at(row.value(first + 2)).value_or("");
  m.chat_title = text_at(row.value(first + 3)).value_or("Chat");
  // A null stays absent here, while the sender, source type and source id turn a null into an
  // empty string.
  m.team_name = text_at(row.value(first + 4));
  m.from_user_name = text_at(row.value(first + 5)).value_or("");
  m.created_date_time = text_at(row.value(first + 6));
  m.web_url = text_at(row.value(first + 7));
  return m;
}

// Score, preview and keywords are left for the caller to fill. The count starts at 1 for the chunk
// that made the hit.
TeamsMessageHit tm_hit_from(const std::string& id, const TeamsMessageMeta& m) {
  TeamsMessageHit h;
  h.message_id = id;
  h.source_id = m.source_id;
  h.source_name = m.chat_title;
  h.source_type = m.source_type;
  h.from_user_name = m.from_user_name;
  h.team_name = m.team_name;
  h.created_date_time = m.created_date_time;
  h.web_url = m.web_url;
  h.numeric_id = m.numeric_id;
  h.chunk_count = 1;
  return h;
}

}  // namespace

// The length test counts bytes, so a lone accented letter of two UTF-8 bytes is kept while "a" is
// dropped: "a Q4 plan" gives "Q4" and "plan".
std::vector<std::string> teams_query_keywords(std::string_view query) {
  std::vector<std::string> out;
  // Words of one byte are left out.
  for (std::string_view word : core::split_whitespace(query))
    if (word.size() >= 2) out.emplace_back(word);
  return out;
}

std::vector<TeamsMessageHit> merge_message_hits(const std::vector<SearchResult>& results,
                                                const std::unordered_set<std::string>& admitted,
                                                const std::unordered_map<std::string, TeamsMessageMeta>& metas,
                                                const std::vector<std::string>& keywords, std::size_t limit) {
  std::unordered_map<std::string, TeamsMessageHit> merged;
  for (const auto& r : results) {
    if (!admitted.contains(r.content_id)) continue;
    auto seen = merged.find(r.content_id);
    if (seen != merged.end()) {
      seen->second.chunk_count += 1;
      // Only a strictly higher score replaces the preview, so text and score stay from the same
      // chunk. Chunks scored 0.4, 0.7 and 0.7 end as a count of 3, score 0.7 and the second
      // chunk's text.
      if (r.score > seen->second.score) {
        seen->second.score = r.score;
        seen->second.content_preview = r.content;
      }
      continue;
    }
    TeamsMessageHit hit;
    if (auto m = metas.find(r.content_id); m != metas.end()) {
      hit = tm_hit_from(r.content_id, m->second);
    } else {
      // Index rows whose message is no longer stored.
      hit.message_id = r.content_id;
      hit.source_name = r.title;
      hit.numeric_id = r.local_id;
      hit.chunk_count = 1;
    }
    hit.content_preview = r.content;
    hit.score = r.score;
    hit.matched_keywords = keywords;
    merged.emplace(r.content_id, std::move(hit));
  }
  std::vector<TeamsMessageHit> out;
  out.reserve(merged.size());
  for (auto& [id, hit] : merged) out.push_back(std::move(hit));
  // The map hands its hits over in no useful order, so the ranking is rebuilt here from the
  // scores.
  std::stable_sort(out.begin(), out.end(),
                   [](const TeamsMessageHit& a, const TeamsMessageHit& b) { return a.score > b.score; });
  // The size is tested first because resize would otherwise pad a short list with empty hits.
  if (out.size() > limit) out.resize(limit);
  return out;
}

core::Result<std::vector<TeamsMessageHit>> TeamsSearchService::search(const std::string& query) const {
  // Without a hybrid search the answer is an empty list and a warning, not an error.
  if (!hybrid_) {
    logger::warn(kTeamsSearchModule, "HybridSearch not available, returning empty results");
    return std::vector<TeamsMessageHit>{};
  }
  logger::info(kTeamsSearchModule, fmt::format("HybridSearch for: '{}' (max={})", query, limit_));
  // The conversation filter runs after the search and can discard rows, so three times the limit
  // is requested: a limit of 10 asks for 30. The merge cuts back to the limit.
  const std::size_t ask = source_filter_ ? limit_ * 3 : limit_;
  auto outcome = hybrid_->search(query, std::vector<SourceType>{SourceType::TeamsMessage}, ask);
  if (!outcome.ok()) return outcome.error().outermost().prefixed("HybridSearch failed");
  const auto& results = outcome->results;

  std::vector<std::string> ids;
  for (const auto& r : results) ids.push_back(r.content_id);

  std::unordered_set<std::string> admitted;
  if (source_filter_ && !ids.empty()) {
    // Asks the store which of the found messages belong to the conversation; an error here fails
    // the search instead of returning unfiltered hits.
    auto rows = store::teams::keys_in_conversation(store_, ids, *source_filter_);
    if (!rows.ok()) return rows.error().outermost().prefixed("Failed to filter by source_id");
    std::unordered_set<std::string> found;
    for (const auto& row : *rows) found.insert(text_at(row.value(0)).value_or(""));
    // Counts result rows rather than distinct messages, so that the log compares it with the
    // number of results on equal terms.
    std::size_t kept = 0;
    for (const auto& id : ids)
      if (found.contains(id)) {
        admitted.insert(id);
        ++kept;
      }
    logger::debug(kTeamsSearchModule, fmt::format("Post-filter by source_id '{}': {} -> {} results", *source_filter_,
                                                  results.size(), kept));
  } else {
    // With no filter every result is admitted. An empty result list also ends up here, and the
    // metadata query below is then skipped.
    admitted.insert(ids.begin(), ids.end());
  }

  std::unordered_map<std::string, TeamsMessageMeta> metas;
  if (!admitted.empty()) {
    std::vector<std::string> wanted;
    for (const auto& id : ids)
      if (admitted.contains(id)) wanted.push_back(id);
    // One query covers all admitted messages. An id without a row in the answer is not dropped:
    // the merge builds its hit from the search result itself.
    auto rows = store::teams::message_metas(store_, wanted);
    if (!rows.ok()) return rows.error().outermost().prefixed("Failed to batch-fetch message metadata");
    for (const auto& row : *rows) metas.emplace(text_at(row.value(0)).value_or(""), tm_meta_from(row, 1));
  }

  std::vector<TeamsMessageHit> out =
      merge_message_hits(results, admitted, metas, teams_query_keywords(query), limit_);
  logger::info(kTeamsSearchModule, fmt::format("HybridSearch complete: {} results", out.size()));
  return out;
}

core::Result<std::vector<TeamsMessageHit>> TeamsSearchService::fts_search(const std::string& query) const {
  logger::info(kTeamsSearchModule, fmt::format("FTS-only search for: '{}'", query));
  const std::string match = build_fts_match_query(query);
  // A query that yields no match expression returns an empty list without touching the database.
  if (match.empty()) return std::vector<TeamsMessageHit>{};
  const std::vector<std::string> keywords = teams_query_keywords(query);
  // SQLite's bm25 gives better matches lower values, hence the ascending order.
  auto rows = store_.fetch_rows(
      "SELECT content_id, chunk_text, bm25(unified_chunks_fts) AS score FROM unified_chunks_fts "
      "WHERE source_type = 'TeamsMessage' AND unified_chunks_fts MATCH ? ORDER BY score ASC",
      {match});
  if (!rows.ok()) return rows.error().outermost().prefixed("FTS search failed");
  logger::debug(kTeamsSearchModule, fmt::format("Found {} FTS-only results", rows->size()));

  std::unordered_set<std::string> seen;
  std::vector<TeamsMessageHit> out;
  for (const auto& row : *rows) {
    const std::string id = text_at(row.value(0)).value_or("");
    // Rows arrive best first, so the first row of a message is its best chunk and later ones are
    // skipped. Unlike the merge, they are not added to chunk_count, which stays 1.
    if (!seen.insert(id).second) continue;
    auto meta = store::teams::message_meta(store_, id);
    if (!meta.ok()) return meta.error().outermost().prefixed("Failed to fetch message metadata");
    // An indexed message that is no longer stored is left out here, whereas the hybrid path keeps
    // it with fallback fields.
    if (meta->empty()) continue;
    TeamsMessageHit hit = tm_hit_from(id, tm_meta_from(meta->front(), 0));
    hit.content_preview = text_at(row.value(1)).value_or("");
    // This is the raw bm25 value, where lower is better. It must not be compared with the scores
    // from `search`, where higher is better.
    hit.score = static_cast<float>(real_at(row.value(2)));
    hit.matched_keywords = keywords;
    out.push_back(std::move(hit));
  }
  // Cut only after the lookups, so messages that were skipped do not use up places in the limit.
  if (out.size() > limit_) out.resize(limit_);
  return out;
}

core::Result<std::optional<TeamsMessageContent>> TeamsSearchService::get_message_content(
    std::int64_t numeric_id) const {
  logger::info(kTeamsSearchModule, fmt::format("Getting content for message_id: {}", numeric_id));
  auto rows = store::teams::message_content(store_, numeric_id);
  if (!rows.ok()) return rows.error().outermost().prefixed("Failed to fetch message");
  // An unknown id is logged as an error but returned as a successful, empty optional, so callers
  // must test both layers.
  if (rows->empty()) {
    logger::error(kTeamsSearchModule, fmt::format("Message not found: {}", numeric_id));
    return std::optional<TeamsMessageContent>();
  }
  const store::Row& row = rows->front();
  TeamsMessageContent out;
  out.message_id = text_at(row.value(0)).value_or("");
  out.source_type = text_at(row.value(1)).value_or("");
  out.chat_title = text_at(row.value(2)).value_or("Chat");
  out.team_name = text_at(row.value(3));
  out.from_user_name = text_at(row.value(4)).value_or("");
  const std::string body = text_at(row.value(5)).value_or("");
  out.created_date_time = text_at(row.value(6)).value_or("");
  out.web_url = text_at(row.value(7));
  out.numeric_id = numeric_id;
  // Length in bytes of the message body alone, without the header lines or the thread put around
  // it.
  out.content_length = body.size();

  // The conversation one hour either side, compared as points in time.
  std::vector<store::Row> context;
  // A creation time that is missing or does not parse leaves the context empty, and the block then
  // shows only the body.
  if (auto created = core::parse_rfc3339(out.created_date_time); created.ok()) {
    const std::int64_t ms = created->unix_millis();
    // 3600000 milliseconds are one hour. A failed query is ignored on purpose of the result: the
    // message itself can still be shown.
    auto found = store::teams::conversation_around(store_, out.message_id, ms - 3600000, ms + 3600000);
    if (found.ok()) context = std::move(found).value();
  }
  out.context_messages_count = context.size();
  std::string shown;
  // Fewer than two rows make no conversation, so the body is shown alone; the context count still
  // reports the 0 or 1 rows found.
  if (context.size() < 2) {
    shown = body;
  } else {
    std::string thread;
    for (const auto& c : context)
      thread += fmt::format("[{}] {}: {}\n\n", text_at(c.value(2)).value_or(""), text_at(c.value(0)).value_or(""),
                            text_at(c.value(1)).value_or(""));
    shown = "Conversation thread:\n" + thread;
  }
  const bool channel = out.source_type == "channel";
  const std::string team_label = channel ? fmt::format("Team: {} | ", out.team_name.value_or("Unknown")) : "";
  // For id 42, title "Standup" and team "Core" a channel message starts with "[TEAMS:42|Standup]",
  // then "Team: Core | Channel"; a chat has just "Chat" on the second line. A missing address
  // leaves its line empty.
  out.content = fmt::format("[TEAMS:{}|{}]\n{}{}\nFrom: {} | Date: {}\n{}\n---\n\n{}", numeric_id, out.chat_title,
                            team_label, channel ? "Channel" : "Chat", out.from_user_name, out.created_date_time,
                            out.web_url.value_or(""), shown);
  return std::optional<TeamsMessageContent>(std::move(out));
}

core::Result<std::vector<TeamsMessageHit>> run_search_messages(const TeamsSearchService& service,
                                                               const std::optional<std::string>& query) {
  // "*" is a single byte, so the keyword splitter drops it and such hits carry no matched
  // keywords.
  std::string q = query && !query->empty() ? *query : "*";
  // The task captures copies of the service and the query, so it does not depend on the caller's
  // references.
  auto task = core::default_task_pool().spawn_blocking([service, q] { return service.search(q); });
  return task.wait();
}

core::Result<std::optional<TeamsMessageContent>> run_get_message_content(const TeamsSearchService& service,
                                                                         std::int64_t numeric_id) {
  // The service is copied into the task here as well, and the result or error comes back unchanged
  // through wait.
  auto task =
      core::default_task_pool().spawn_blocking([service, numeric_id] { return service.get_message_content(numeric_id); });
  return task.wait();
}

}  // namespace velmor::search
