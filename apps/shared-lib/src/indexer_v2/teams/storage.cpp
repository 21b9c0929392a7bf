/*
 * Keeps Teams messages from chats and channels in one table, under keys that join the conversation
 * id and the message id. The write step stores the message with its index text and decides whether
 * existing embeddings still hold; list_pending_embeddings hands out that text, or composes it from
 * the body when none was stored. Both counts end in the base class's count_between.
 */
#include "indexer_v2/teams/storage.h"

#include "pipeline/storage_values.h"
#include "store/rows/columns.h"
#include "store/rows/teams_rows.h"
#include "store/sqlite/store.h"
#include "teams_processor/teams_text.h"

#include <fmt/format.h>

namespace velmor::indexer_v2::teams {
namespace {

using pipeline::PendingEmbedding;
using pipeline::SourceType;
using pipeline::StoredItem;
using pipeline::storage_values::db_error;

}  // namespace

std::string message_key(std::string_view conversation_id, std::string_view message_id) {
  return fmt::format("{}/{}", conversation_id, message_id);
}

// Undoes message_key: key "c1/42" with conversation "c1" gives "42", and a bare "42" comes back
// unchanged. The result points into the key's own characters, so it must not outlive them.
std::string_view graph_message_id(std::string_view key, std::string_view conversation_id) {
  // The length test comes first so that the index stays in range. The slash test keeps
  // conversation "c1" from matching the key "c12/42", which is returned whole.
  if (key.size() > conversation_id.size() && key.starts_with(conversation_id) && key[conversation_id.size()] == '/')
    key.remove_prefix(conversation_id.size() + 1);
  return key;
}

// The returned function captures nothing, so it can be kept and called for as long as needed.
pipeline::TeamsTextExtractor message_text_extractor() {
  return [](std::string_view html) -> std::optional<std::string> {
    std::string text = teams_processor::extract_teams_message_text(html);
    // Empty text becomes no value, which lets callers tell "nothing to index" by testing the
    // optional alone.
    if (text.empty()) return std::nullopt;
    return text;
  };
}

TeamsMessageStorage::TeamsMessageStorage(std::shared_ptr<store::Store> store)
    : TableStorage(
          std::move(store),
          pipeline::with_tombstones(
              {.source = SourceType::TeamsMessage,
               .source_name = "TeamsMessage",
               .table = std::string(store::teams::kMessagesTable),
               .key_column = std::string(store::teams::kKeyColumn),
               .id_column = std::string(store::teams::kIdColumn),
               .stored_columns = std::string(store::teams::kMessageStoredColumns),
               .untitled = "Teams Message"})) {}

core::Result<std::int64_t> TeamsMessageStorage::write(const store::Executor& db, const pipeline::SyncItem& item,
                                                      const std::optional<std::string>& content,
                                                      const StoredItem* existing) {
  // Items of another type are refused before a row is built.
  const auto* m = dynamic_cast<const pipeline::TeamsMessageItem*>(&item);
  if (!m) return foreign_item();
  store::TeamsMessageRecord row;
  row.id = m->remote_id;
  row.source_type = m->from_channel ? "channel" : "chat";
  row.source_id = m->source_id;
  row.team_id = m->team_id;
  row.from_user_id = m->from_user_id;
  row.from_user_name = m->from_user_name;
  row.body_content = m->body_content;
  row.body_preview = m->body_preview;
  row.created_date_time = core::format_rfc3339(m->common.created_at);
  row.last_modified_date_time = core::format_rfc3339(m->common.modified_at);
  row.web_url = m->web_url;
  row.has_attachments = m->has_attachments;
  row.importance = m->importance;
  row.embedding_content = content;

  const auto& table = store::teams_message_record_columns();
  // has_embeddings is left out of this list because the extra clause below assigns it. SQLite
  // evaluates that clause against the old row, so it compares the stored text with the new one:
  // "hi" to "hi" keeps the flag, "hi" to "hi all" resets it to 0. IS is used instead of = because
  // it treats two NULLs as equal, so a message that still has no text keeps its flag too.
  static const auto set = table.except({"id", "created_date_time", "has_embeddings"});
  // An edited text is embedded again: its old chunks no longer say what the message says.
  return write_row(db, table, set, row, existing,
                   "has_embeddings = CASE WHEN embedding_content IS ? THEN has_embeddings ELSE 0 END", {content});
}

core::Result<std::vector<PendingEmbedding>> TeamsMessageStorage::list_pending_embeddings(std::size_t limit) {
  auto rows = store::teams::pending_messages(*store_, static_cast<std::int64_t>(limit));
  if (!rows.ok()) return db_error(rows.error());
  std::vector<PendingEmbedding> out;
  for (const auto& row : *rows) {
    std::optional<std::string> text = row.embedding_content;
    // The fallback needs a body; the sender's name is passed along for the composed text.
    if (!text && row.body_content)
      text = teams_processor::compose_message_index_text(*row.body_content, row.from_user_name);
    // Messages with neither stored text nor a body are passed over and stay out of the result.
    if (!text) continue;
    out.push_back(pending(row.id, row.source_id.value_or(""), std::move(text), row.rowid));
  }
  return out;
}

// Leaving out both bounds counts by the filter alone.
core::Result<std::int64_t> TeamsMessageStorage::count(const pipeline::ItemCountFilter& filter) {
  return count_created_between(filter, std::nullopt, std::nullopt);
}

// Text comparison follows time order only while the stored times share one format, which is why
// write formats them with core::format_rfc3339.
core::Result<std::int64_t> TeamsMessageStorage::count_created_between(const pipeline::ItemCountFilter& filter,
                                                                      std::optional<core::Instant> from,
                                                                      std::optional<core::Instant> to) {
  return count_between(filter, "created_date_time", from, to);
}

}  // namespace velmor::indexer_v2::teams
