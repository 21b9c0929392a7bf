/*
 * Reads and writes the local Teams rows for the commands, turning raw columns into plain values
 * and prefixing query errors with the text the user gets. Embedding a chat or channel runs from a
 * row query through candidates into embed_all, which extracts each message's text, has kTeamsIndex
 * embed it and rebuilds the full-text rows at the end. Turning retrieval off clears index rows
 * inside one transaction with the flag. The remaining functions serve message_content, user_photo,
 * cleanup_deleted and check_for_updates, which do the Graph side.
 */
#include "sync_v2/teams/teams_service.h"

#include "embeddings_v2/unified_index.h"
#include "logger/logger.h"
#include "pipeline/embedding_columns.h"
#include "store/rows/teams_rows.h"
#include "store/sqlite/store.h"
#include "sync_v2/teams/teams_embeddings.h"
#include "sync_v2/teams/teams_sidebar.h"
#include "teams_processor/teams_text.h"

#include <fmt/format.h>

namespace velmor::sync_v2::teams {
namespace {

using store::int_at;
using store::text_at;

// One message to embed. The rowid goes to the index as the local id and the text id as the content
// id; a null body stays distinct from an empty one.
struct Candidate {
  std::int64_t rowid = 0;
  std::string id;
  std::optional<std::string> body;
};

// Takes the query's result whole, so callers can pass it on unchecked and a failure comes back
// with the prefix. The query must select rowid, id and body in that order.
core::Result<std::vector<Candidate>> candidates(core::Result<std::vector<store::Row>> rows) {
  if (!rows.ok()) return rows.error().outermost().prefixed("Failed to fetch messages");
  std::vector<Candidate> out;
  for (const auto& r : *rows) out.push_back({int_at(r.value(0)), text_at(r.value(1)).value_or(""), text_at(r.value(2))});
  return out;
}

// Embeds each candidate's text (deleting its old rows first when asked),
// then rebuilds the full-text rows; answers the rows written.
std::uint64_t embed_all(const store::Store& db, embeddings::EmbeddingsManager& manager,
                        const std::vector<Candidate>& list, bool replace) {
  std::uint64_t total = 0;
  for (const auto& c : list) {
    // Messages without a body, or whose body has no text left after extraction, are passed over,
    // so the rows written say nothing about how many messages were handled.
    if (!c.body) continue;
    const std::string text = teams_processor::extract_teams_message_text(*c.body);
    if (text.empty()) continue;
    // The old rows must go before the new ones are written, or the removal would take the fresh
    // rows with it.
    if (replace) (void)kTeamsIndex.remove(db, c.id);
    total += kTeamsIndex.embed(db, c.id, c.rowid, text, manager);
  }
  // Rebuilt once for the whole list instead of per message. A failure is only logged, and the
  // total still counts the vectors written.
  logger::warn_unless_ok(kTeamsModule, kTeamsIndex.rebuild_fts(db), "rebuild the Teams full-text rows");
  return total;
}

// A failed query gives an empty list, the same as no rows. For the clean-up that means nothing is
// checked or deleted.
std::vector<std::string> ids_of(const core::Result<std::vector<store::Row>>& rows) {
  std::vector<std::string> out;
  if (!rows.ok()) return out;
  for (const auto& r : *rows) out.push_back(text_at(r.value(0)).value_or(""));
  return out;
}

}  // namespace

void ensure_teams_columns(const store::Store& db) {
  // Returns early when the columns exist, so repeated calls cost one check. A failure to add them
  // is logged and not reported to the caller.
  if (store::teams::has_index_columns(db)) return;
  if (auto st = pipeline::ensure_item_tables(db); !st.ok())
    logger::warn(kTeamsModule, "Failed to add the Teams embedding columns: " + st.error().message());
}

// ---- embeddings of a chat or channel ---------------------------------------------

core::Result<std::uint64_t> generate_source_embeddings(const store::Store& db, embeddings::EmbeddingsManager* manager,
                                                       const Scope& scope, const std::string& source_id) {
  logger::info(kTeamsModule, fmt::format("Generating embeddings for {}: {}", scope.kind, source_id));
  // The manager may be null; this is checked before any row is read.
  if (!manager) return core::Error("Embeddings manager not available");
  VELMOR_ASSIGN_OR_RETURN(auto list,
                          candidates(store::teams::unindexed_bodies(db, scope.conversation, source_id)));
  logger::info(kTeamsModule, fmt::format("Found {} messages without embeddings in {}", list.size(), scope.kind));
  // The query picks only messages without embeddings, so there are no old rows to remove first and
  // replace is false.
  const std::uint64_t total = embed_all(db, *manager, list, false);
  logger::info(kTeamsModule,
               fmt::format("Generated {} embeddings for {} messages in {}", total, list.size(), scope.kind));
  return total;
}

core::Result<std::uint64_t> regenerate_source_embeddings(const store::Store& db,
                                                         embeddings::EmbeddingsManager* manager, const Scope& scope,
                                                         const std::string& source_id) {
  logger::info(kTeamsModule, fmt::format("Regenerating all embeddings for {}: {}", scope.kind, source_id));
  if (!manager) return core::Error("Embeddings manager not available");
  // Reads all bodies, indexed or not, which is why embed_all is told to replace the rows already
  // there.
  VELMOR_ASSIGN_OR_RETURN(auto list, candidates(store::teams::bodies(db, scope.conversation, source_id)));
  logger::info(kTeamsModule,
               fmt::format("Found {} messages to regenerate embeddings in {}", list.size(), scope.kind));
  const std::uint64_t total = embed_all(db, *manager, list, true);
  logger::info(kTeamsModule,
               fmt::format("Regenerated {} embeddings for {} messages in {}", total, list.size(), scope.kind));
  return total;
}

core::Result<std::uint64_t> delete_source_embeddings(const store::Store& db, const Scope& scope,
                                                     const std::string& source_id) {
  logger::info(kTeamsModule, fmt::format("Deleting all embeddings for {}: {}", scope.kind, source_id));
  auto rows = store::teams::message_keys(db, scope.conversation, source_id);
  if (!rows.ok()) return rows.error().outermost().prefixed("Failed to fetch messages");
  std::uint64_t total = 0;
  // Adds up what the index reports as removed for each message, so the total counts index rows,
  // not messages. The message rows themselves stay.
  for (const auto& r : *rows) total += kTeamsIndex.remove(db, text_at(r.value(0)).value_or(""));
  logger::warn_unless_ok(kTeamsModule, kTeamsIndex.rebuild_fts(db), "rebuild the Teams full-text rows");
  if (scope.kind == "chat")
    logger::info(kTeamsModule, fmt::format("Deleted {} embeddings from chat {}", total, source_id));
  else
    logger::info(kTeamsModule, fmt::format("Deleted {} embeddings for channel {}", total, source_id));
  return total;
}

core::Status set_source_rag_enabled(const store::Store& db, const Scope& scope, const std::string& source_id,
                                    bool enabled) {
  logger::info(kTeamsModule, fmt::format("Setting {} {} RAG enabled: {}", scope.kind, source_id, enabled));
  // Holds the flag update's own error text, so the final message can prefer it to whatever text
  // the transaction returns.
  std::optional<std::string> update_error;
  std::size_t cleaned = 0;
  // The flag and the removal of the index rows happen together or not at all.
  auto done = db.transaction(
      [&](const store::Executor& tx) -> core::Status {
        // The flag is written first, and if that fails nothing is removed. Enabling stops right
        // after it: no embeddings are generated here, that takes a separate call to
        // generate_source_embeddings.
        auto updated = store::teams::set_in_retrieval(tx, scope.conversation, source_id, enabled);
        if (!updated.ok()) {
          update_error = updated.error().message();
          return std::move(updated).error();
        }
        if (enabled) return core::ok();
        auto rows = store::teams::indexed_message_keys(tx, scope.conversation, source_id);
        if (!rows.ok() || rows->empty()) return core::ok();
        std::vector<std::string> ids;
        for (const auto& r : *rows) ids.push_back(text_at(r.value(0)).value_or(""));
        embeddings_v2::clear_content_embeddings(tx, ids, "TeamsMessage");
        // The messages' index flags are cleared along with their embeddings, otherwise they would
        // still be marked as indexed with no rows behind them. An error here makes the whole
        // transaction fail.
        VELMOR_TRY(store::teams::clear_index_flags(tx, scope.conversation, source_id));
        cleaned = ids.size();
        return core::ok();
      },
      store::TransactionMode::Immediate);
  if (!done.ok()) {
    const std::string cause = update_error.value_or(done.error().message());
    return core::Error(fmt::format("Failed to update {} RAG status: {}", scope.kind, cause));
  }
  // The count is set inside the transaction but logged only after it has succeeded. It counts
  // messages, not vectors.
  if (cleaned > 0)
    logger::info(kTeamsModule,
                 fmt::format("Cleaned up embeddings for {} messages in disabled {} {}", cleaned, scope.kind, source_id));
  return core::ok();
}

// ---- stored messages -------------------------------------------------------------

core::Result<MessageBody> stored_message(const store::Store& db, const std::string& message_id) {
  auto rows = store::teams::message_body(db, message_id);
  if (!rows.ok()) return rows.error().outermost().prefixed("Failed to fetch message");
  // A missing row is an error here, unlike in the lookups below, which answer an empty optional.
  if (rows->empty()) return core::Error("Message not found");
  const store::Row& row = rows->front();
  // Null texts become empty strings, except the team id, which stays optional: message_content
  // uses that to tell a channel message without a team.
  return MessageBody{text_at(row.value(0)).value_or(""), text_at(row.value(1)).value_or(""),
                       text_at(row.value(2)).value_or(""), text_at(row.value(3))};
}

core::Result<std::optional<MessageLink>> message_link(const store::Store& db, std::int64_t numeric_id) {
  auto rows = store::teams::message_link(db, numeric_id);
  if (!rows.ok()) return rows.error().outermost().prefixed("Failed to fetch message");
  // An unknown id is a success with no value, so a caller can tell it from a failed query.
  if (rows->empty()) return std::optional<MessageLink>();
  const store::Row& row = rows->front();
  return std::optional<MessageLink>(
      MessageLink{text_at(row.value(0)), text_at(row.value(1)).value_or(""), text_at(row.value(2)).value_or("")});
}

core::Result<std::optional<std::string>> source_link(const store::Store& db, bool chat, const std::string& source_id) {
  auto rows = store::teams::conversation_link(
      db, chat ? store::teams::Conversation::Chat : store::teams::Conversation::Channel, source_id);
  if (!rows.ok()) return rows.error().outermost().prefixed(chat ? "Failed to fetch chat" : "Failed to fetch channel");
  // A missing row and a row with a null link both come out as an empty optional.
  if (rows->empty()) return std::optional<std::string>();
  return text_at(rows->front().value(0));
}

core::Result<std::optional<std::string>> message_id_of(const store::Store& db, std::int64_t numeric_id) {
  auto rows = store::teams::message_key(db, numeric_id);
  if (!rows.ok()) return rows.error().outermost().prefixed("Failed to fetch message");
  if (rows->empty()) return std::optional<std::string>();
  // A row with a null key gives an empty string, whereas an empty optional means that there is no
  // such row.
  return std::optional<std::string>(text_at(rows->front().value(0)).value_or(""));
}

// ---- profile photos ----------------------------------------------------------------

core::Result<std::optional<Photo>> cached_photo(const store::Store& db, const std::string& user_id, std::int64_t now) {
  auto cached = store::teams::cached_photo(db, user_id, now);
  if (!cached.ok()) return cached.error().outermost().prefixed("Database error");
  if (cached->empty()) return std::optional<Photo>();
  const store::Value& data = cached->front().value(0);
  Photo photo;
  // The bytes are accepted as a blob or as text. Any other storage class leaves them empty, but
  // the entry still counts as cached.
  if (data.storage_class() == store::StorageClass::Blob) {
    const auto& blob = data.blob();
    photo.bytes.assign(blob.begin(), blob.end());
  } else if (data.storage_class() == store::StorageClass::Text) {
    photo.bytes = data.text();
  }
  photo.content_type = text_at(cached->front().value(1)).value_or("image/jpeg");
  return std::optional<Photo>(std::move(photo));
}

void cache_photo(const store::Store& db, const std::string& user_id, const Photo& photo, std::int64_t now,
                 std::int64_t lifetime_secs) {
  // Copied into the store's byte type so that the photo is bound as bytes. The expiry is an
  // absolute second: now 1000 with a lifetime of 604800 expires at 605800.
  store::Bytes bytes(photo.bytes.begin(), photo.bytes.end());
  // Only a cache: the photo is answered either way and fetched again later.
  logger::warn_unless_ok(
      kTeamsModule,
      store::teams::cache_photo(db, user_id, std::move(bytes), photo.content_type, now, now + lifetime_secs),
      "cache the photo of user " + user_id);
}

// ---- clean-up and update check --------------------------------------------------------

std::vector<std::string> chat_ids(const store::Store& db) { return ids_of(store::teams::chat_keys(db)); }

std::vector<std::string> chat_message_ids(const store::Store& db, const std::string& chat_id) {
  return ids_of(store::teams::chat_message_keys(db, chat_id));
}

bool delete_message(const store::Store& db, const std::string& message_id) {
  (void)kTeamsIndex.remove(db, message_id);
  // The index rows are removed first, and the result tells only whether the message's own deletion
  // succeeded. The full-text rebuild is left to the caller, so that a loop over many messages runs
  // it once.
  return store::teams::delete_message(db, message_id).ok();
}

core::Result<UpdateFigures> update_figures(const store::Store& db) {
  auto total = store::teams::count_messages(db);
  if (!total.ok()) return total.error().outermost().prefixed("Failed to count messages");
  auto last = store::teams::last_chat_sync(db);
  if (!last.ok()) return last.error().outermost().prefixed("Failed to get last sync");
  UpdateFigures out;
  out.total_messages = *total;
  // Without a row, or with a value that is not an integer such as null, the time stays empty, and
  // check_for_updates then answers null for it.
  if (!last->empty() && last->front().value(0).storage_class() == store::StorageClass::Integer)
    out.last_chat_sync = last->front().value(0).integer();
  return out;
}

core::Result<std::map<std::string, std::optional<std::string>>> chat_update_times(const store::Store& db) {
  auto rows = store::teams::chat_update_times(db);
  if (!rows.ok()) return rows.error().outermost().prefixed("Failed to fetch local chats");
  std::map<std::string, std::optional<std::string>> local;
  // Null times are kept as entries without a value, because check_for_updates treats a chat with
  // no stored time differently from a chat that is not stored.
  for (const auto& r : *rows) local[text_at(r.value(0)).value_or("")] = text_at(r.value(1));
  return local;
}

// The bound is an absolute unix second worked out by the caller, so this function needs no clock.
core::Result<std::vector<std::string>> stale_channels(const store::Store& db, std::int64_t bound) {
  auto rows = store::teams::stale_channels(db, bound);
  if (!rows.ok()) return rows.error().outermost().prefixed("Failed to check channels");
  std::vector<std::string> out;
  for (const auto& r : *rows) out.push_back(text_at(r.value(0)).value_or(""));
  return out;
}

}  // namespace velmor::sync_v2::teams
