#pragma once
// The store side of the Teams commands: the on-demand embeddings of a chat
// or a channel and its RAG flag, the stored message a command opens or
// shows, the profile photo cache, the deleted-message clean-up and the
// figures of the update check. Error texts are the commands' answers.

#include "core/result.h"
#include "store/rows/teams_rows.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::store {
class Store;
}
namespace velmor::embeddings {
class EmbeddingsManager;
}

namespace velmor::sync_v2::teams {

// The chat and channel members of the embedding family differ in these texts.
struct Scope {
  std::string_view kind;  // "chat" / "channel"
  store::teams::Conversation conversation;
};
inline constexpr Scope kChatScope{"chat", store::teams::Conversation::Chat};
inline constexpr Scope kChannelScope{"channel", store::teams::Conversation::Channel};

// The embedding columns of the Teams tables come with the pipeline's first
// set-up; the commands may run before it (a fresh database).
void ensure_teams_columns(const store::Store& db);

// The source's messages without rows (for a channel, the countable ones),
// embedded; answers the rows written.
core::Result<std::uint64_t> generate_source_embeddings(const store::Store& db, embeddings::EmbeddingsManager* manager,
                                                       const Scope& scope, const std::string& source_id);
// Every message of the source with a body, its rows replaced.
core::Result<std::uint64_t> regenerate_source_embeddings(const store::Store& db,
                                                         embeddings::EmbeddingsManager* manager, const Scope& scope,
                                                         const std::string& source_id);
core::Result<std::uint64_t> delete_source_embeddings(const store::Store& db, const Scope& scope,
                                                     const std::string& source_id);
// Switching RAG off takes the source's messages out of the index in the same
// transaction as the flag.
core::Status set_source_rag_enabled(const store::Store& db, const Scope& scope, const std::string& source_id,
                                    bool enabled);

struct MessageBody {
  std::string body;
  std::string source_type;
  std::string source_id;
  std::optional<std::string> team_id;
};
// "Failed to fetch message: {}" or "Message not found".
core::Result<MessageBody> stored_message(const store::Store& db, const std::string& message_id);

struct MessageLink {
  std::optional<std::string> web_url;
  std::string source_type;
  std::string source_id;
};
// The message with this row id, or none.
core::Result<std::optional<MessageLink>> message_link(const store::Store& db, std::int64_t numeric_id);
// The chat's (or else the channel's) own link, or none.
core::Result<std::optional<std::string>> source_link(const store::Store& db, bool chat, const std::string& source_id);
core::Result<std::optional<std::string>> message_id_of(const store::Store& db, std::int64_t numeric_id);

struct Photo {
  std::string bytes;
  std::string content_type;
};
// The cached photo that has not expired at `now`.
core::Result<std::optional<Photo>> cached_photo(const store::Store& db, const std::string& user_id, std::int64_t now);
void cache_photo(const store::Store& db, const std::string& user_id, const Photo& photo, std::int64_t now,
                 std::int64_t lifetime_secs);

// Every stored chat id; none on a failed read.
std::vector<std::string> chat_ids(const store::Store& db);
// The stored message ids of one chat; none on a failed read.
std::vector<std::string> chat_message_ids(const store::Store& db, const std::string& chat_id);
// The message and its index rows; whether the message row went.
bool delete_message(const store::Store& db, const std::string& message_id);

struct UpdateFigures {
  std::int64_t total_messages = 0;
  std::optional<std::int64_t> last_chat_sync;
};
core::Result<UpdateFigures> update_figures(const store::Store& db);
// Chat id to its stored last-updated time.
core::Result<std::map<std::string, std::optional<std::string>>> chat_update_times(const store::Store& db);
// The channels never synced or last synced before `bound` (Unix seconds).
core::Result<std::vector<std::string>> stale_channels(const store::Store& db, std::int64_t bound);

}  // namespace velmor::sync_v2::teams
