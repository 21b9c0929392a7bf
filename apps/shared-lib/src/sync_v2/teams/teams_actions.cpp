// The Teams commands' work with Graph: a message's content with its
// pictures inlined, the profile photos through their cache, the clean-up of
// messages deleted on the service, and the update check.

#include "sync_v2/teams/teams_actions.h"

#include "core/encoding.h"
#include "core/regex.h"
#include "core/time.h"
#include "graph_client/graph_url.h"
#include "indexer_v2/teams/storage.h"
#include "logger/logger.h"
#include "store/sqlite/store.h"
#include "sync_v2/teams/teams_embeddings.h"
#include "sync_v2/teams/teams_service.h"

#include <fmt/format.h>

#include <cstdlib>
#include <unordered_set>

namespace velmor::sync_v2::teams {
namespace {

using nlohmann::ordered_json;

// Seven days (7 × 86400 seconds); cache_photo adds it to the time of the fetch to get the moment
// the stored photo expires.
constexpr std::int64_t kPhotoLifetimeSecs = 604800;
// check_for_updates subtracts this from the current time to get its bound: at second 10000 the
// bound is 9700.
constexpr std::int64_t kChannelStaleSecs = 300;

// With type image/png and the two bytes "hi" this gives data:image/png;base64,aGk=.
std::string data_url(std::string_view type, std::string_view bytes) {
  return fmt::format("data:{};base64,{}", type, core::base64_encode(bytes));
}

// A Graph time; one written without its zone is read as UTC.
std::optional<core::Instant> parse_graph_datetime(std::string_view text) {
  // A text that parses as it stands keeps its own zone. "2024-05-01T10:00:00" fails here and is
  // tried again with a Z appended; one already ending in Z gets no second try, and the caller
  // falls back to comparing the texts.
  if (auto t = core::parse_rfc3339(text); t.ok()) return *t;
  if (!text.ends_with("Z")) {
    if (auto t = core::parse_rfc3339(std::string(text) + "Z"); t.ok()) return *t;
  }
  return std::nullopt;
}

}  // namespace

core::Result<ordered_json> message_content(const store::Store& db, const GraphConnector& connect,
                                           const std::string& message_id) {
  logger::info(kTeamsModule, fmt::format("Getting content with images for message: {}", message_id));
  VELMOR_ASSIGN_OR_RETURN(auto stored, stored_message(db, message_id));
  const std::string& body = stored.body;
  if (body.empty()) return ordered_json("");
  const std::string& source_type = stored.source_type;
  const std::string& source_id = stored.source_id;
  const std::optional<std::string>& team_id = stored.team_id;
  // Stored keys combine conversation and message, so the id Graph knows has to be recovered before
  // it can go into a request address. cleanup_deleted converts the other way with message_key.
  const std::string graph_id(indexer_v2::teams::graph_message_id(message_id, source_id));

  // The first capture is the whole address between the quotes, the second the content id. For
  // src="x/hostedContents/abc/$value" they are x/hostedContents/abc/$value and abc.
  static const core::Regex hosted(R"re(src="([^"]*hostedContents/([^"/]+)/\$value)")re");
  const auto matches = hosted.find_all(body);
  if (matches.empty()) {
    logger::debug(kTeamsModule, "No hostedContents found in message, returning original");
    return ordered_json(body);
  }
  // Connecting waits until a picture needs it, so a body without any does not depend on the
  // sign-in. From here on failures cost only pictures: without a client the stored body is
  // answered, and a picture that fails keeps its original src while the loop goes on.
  auto client = connect();
  if (!client.ok()) {
    logger::warn(kTeamsModule, "Auth failed, returning content without images: " + client.error().message());
    return ordered_json(body);
  }
  std::string result = body;
  // Matches are taken from the stored body while replacements go into the copy. When one address
  // occurs twice, the first successful pass replaces both places and the later pass finds nothing
  // left to replace.
  for (const auto& m : matches) {
    const std::string source_url(m.groups.at(0).value_or(""));
    const std::string content_id(m.groups.at(1).value_or(""));
    // The address comes from the stored ids, never from the captured URL.
    std::vector<std::string> ids;
    // Any source type other than "channel" is addressed as a chat. A channel address also needs
    // the team id, so without one the picture keeps its src.
    std::string pattern;
    if (source_type != "channel") {
      ids = {source_id, graph_id, content_id};
      pattern = "/chats/{}/messages/{}/hostedContents/{}/$value";
    } else if (team_id) {
      ids = {*team_id, source_id, graph_id, content_id};
      pattern = "/teams/{}/channels/{}/messages/{}/hostedContents/{}/$value";
    } else {
      continue;
    }
    std::vector<std::string> segments;
    // One id that cannot become a path segment drops the whole picture, because the segments must
    // match the placeholders one for one.
    bool bad = false;
    for (const auto& id : ids) {
      auto seg = graph_client::path_segment(id);
      if (!seg.ok()) {
        bad = true;
        break;
      }
      segments.push_back(*seg);
    }
    if (bad) continue;
    // Each {} takes the next segment, and the extra ++i steps over the closing brace. Only the
    // pattern is scanned, so braces inside an id are not taken for placeholders.
    // "/chats/{}/messages/{}" with c1 and m1 ends in /chats/c1/messages/m1.
    std::string url = client->base();
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (pattern.compare(i, 2, "{}") == 0) {
        url += segments[next++];
        ++i;
      } else {
        url += pattern[i];
      }
    }
    logger::debug(kTeamsModule, "Downloading image: " + url);
    auto image = client->download_hosted_content(url);
    if (!image.ok()) {
      logger::warn(kTeamsModule, fmt::format("Failed to download image {}: {}", content_id, image.error().message()));
      continue;
    }
    // Only pictures are inlined: another type could make the view run it.
    if (!image->content_type.starts_with("image/")) {
      logger::warn(kTeamsModule, fmt::format("Failed to download image {}: not an image ({})", content_id,
                                             image->content_type));
      continue;
    }
    // The search text includes src= and both quotes, so the same address in a link or in plain
    // text stays as it is.
    const std::string from = "src=\"" + source_url + "\"";
    const std::string to = "src=\"" + data_url(image->content_type, image->bytes) + "\"";
    // The search resumes behind the inserted data, so the new text is not scanned again.
    for (std::size_t at = result.find(from); at != std::string::npos; at = result.find(from, at + to.size()))
      result.replace(at, from.size(), to);
    logger::debug(kTeamsModule, fmt::format("Replaced image {} with base64 ({} bytes)", content_id, image->bytes.size()));
  }
  logger::info(kTeamsModule,
               fmt::format("Processed message content with images: {} -> {} bytes", body.size(), result.size()));
  return ordered_json(result);
}

core::Result<ordered_json> user_photo(const store::Store& db, const GraphConnector& connect, core::Clock& clock,
                                      const std::string& user_id) {
  // One clock reading serves both the cache lookup and the expiry of a newly stored photo.
  const std::int64_t now = core::Instant(clock.system_now()).unix_seconds();
  VELMOR_ASSIGN_OR_RETURN(auto cached, cached_photo(db, user_id, now));
  if (cached) {
    logger::debug(kTeamsModule, "User photo cache hit for " + user_id);
    return ordered_json(data_url(cached->content_type, cached->bytes));
  }
  VELMOR_ASSIGN_OR_RETURN(auto client, connect());
  auto photo = client.get_user_photo(user_id);
  if (!photo.ok()) return photo.error().outermost().context("Graph API error");
  // A successful request can still hold no photo. That outcome is answered as null and not cached,
  // so the next call asks Graph again.
  if (!*photo) {
    logger::debug(kTeamsModule, fmt::format("User {} has no profile photo", user_id));
    return ordered_json(nullptr);
  }
  const graph_client::HostedContent& p = **photo;
  cache_photo(db, user_id, {p.bytes, p.content_type}, now, kPhotoLifetimeSecs);
  logger::debug(kTeamsModule, "Cached photo for user " + user_id);
  return ordered_json(data_url(p.content_type, p.bytes));
}

core::Result<ordered_json> cleanup_deleted(const store::Store& db, const GraphConnector& connect,
                                           const std::optional<std::vector<std::string>>& chat_ids) {
  logger::info(kTeamsModule, "Starting cleanup of deleted messages");
  VELMOR_ASSIGN_OR_RETURN(auto client, connect());
  // No list means all stored chats, while a list that is given but empty means none and answers 0.
  const std::vector<std::string> chats = chat_ids ? *chat_ids : teams::chat_ids(db);
  if (chats.empty()) {
    logger::info(kTeamsModule, "No chats to check for deleted messages");
    return ordered_json(0);
  }
  logger::info(kTeamsModule, fmt::format("Checking {} chats for deleted messages", chats.size()));
  std::uint32_t deleted = 0;
  for (const auto& chat : chats) {
    // With nothing stored there is nothing to delete, which saves the request. A failed read of
    // the stored ids also arrives as an empty list and leaves the chat untouched.
    const auto local = chat_message_ids(db, chat);
    if (local.empty()) continue;
    // Graph refuses pages above 50 chat messages; every page is read, or nothing is judged.
    auto remote = client.list_all_chat_message_ids(chat, 50);
    // A failed listing must skip the chat: taken as an empty one, it would make every stored
    // message look deleted.
    if (!remote.ok()) {
      logger::debug(kTeamsModule,
                    fmt::format("Could not fetch remote messages for chat {}: {}", chat, remote.error().message()));
      continue;
    }
    // Stored messages are keyed by chat and id.
    std::unordered_set<std::string> present;
    for (const auto& id : *remote) present.insert(indexer_v2::teams::message_key(chat, id));
    for (const auto& id : local) {
      if (present.contains(id)) continue;
      logger::debug(kTeamsModule, fmt::format("Deleting message {} (no longer exists remotely)", id));
      if (delete_message(db, id)) ++deleted;
    }
  }
  // The full-text rows are rebuilt once after all chats, and only if something went. A failure is
  // just logged, since the messages are already gone and the count holds.
  if (deleted > 0) {
    if (auto rebuilt = kTeamsIndex.rebuild_fts(db); !rebuilt.ok())
      logger::warn(kTeamsModule, "Failed to rebuild FTS index after cleanup: " + rebuilt.error().message());
  }
  logger::info(kTeamsModule, fmt::format("Cleanup completed: {} messages deleted", deleted));
  return ordered_json(deleted);
}

core::Result<ordered_json> check_for_updates(const store::Store& db, const GraphConnector& connect, core::Clock& clock) {
  logger::info(kTeamsModule, "Checking for Teams updates...");
  VELMOR_ASSIGN_OR_RETURN(auto figures, update_figures(db));
  const ordered_json last_sync = figures.last_chat_sync ? ordered_json(*figures.last_chat_sync) : ordered_json(nullptr);
  // The early answers use this too, so they carry the same five keys, with the last sync and the
  // message total taken from the store.
  auto answer = [&](bool initial, ordered_json chats, ordered_json channels) {
    ordered_json out;
    out["needs_initial_sync"] = initial;
    out["chats_with_updates"] = std::move(chats);
    out["channels_with_updates"] = std::move(channels);
    out["last_sync_timestamp"] = last_sync;
    out["total_local_messages"] = figures.total_messages;
    return out;
  };
  if (figures.total_messages == 0) {
    logger::info(kTeamsModule, "No local data, initial sync needed");
    return answer(true, ordered_json::array(), ordered_json::array());
  }
  auto client = connect();
  // Without a client the answer lists no updates instead of failing; the channels are not looked
  // at either.
  if (!client.ok()) {
    logger::warn(kTeamsModule, "Could not get access token for update check: " + client.error().message());
    return answer(false, ordered_json::array(), ordered_json::array());
  }
  // A failed listing leaves this empty and so reports no chats, but the channel check below still
  // runs because it needs only stored rows.
  std::vector<graph_client::Chat> remote;
  if (auto listed = client->list_chats(); listed.ok())
    remote = std::move(listed).value();
  else
    logger::warn(kTeamsModule, "Could not fetch remote chats: " + listed.error().message());

  ordered_json changed = ordered_json::array();
  if (!remote.empty()) {
    VELMOR_ASSIGN_OR_RETURN(const auto local, chat_update_times(db));
    for (const auto& chat : remote) {
      auto found = local.find(chat.id);
      // A chat not stored yet counts as changed. One stored without a time is changed once the
      // service gives a time, and one for which the service gives none stays unchanged.
      bool updated = false;
      if (found == local.end()) {
        updated = true;
      } else if (!found->second) {
        updated = chat.last_updated_date_time.has_value();
      } else if (chat.last_updated_date_time) {
        const auto a = parse_graph_datetime(*found->second);
        const auto b = parse_graph_datetime(*chat.last_updated_date_time);
        if (a && b) {
          // Differences below two whole seconds are ignored, in either direction: 10:00:00 against
          // 10:00:01 gives 1 and is unchanged, against 10:00:02 gives 2 and is changed.
          updated = std::llabs(a->unix_seconds() - b->unix_seconds()) >= 2;
        } else {
          logger::debug(kTeamsModule, fmt::format("Timestamp parse failed, using string comparison: local={}, remote={}",
                                                  *found->second, *chat.last_updated_date_time));
          // If either time cannot be parsed, any difference in the text counts as a change.
          updated = *found->second != *chat.last_updated_date_time;
        }
      }
      if (updated) changed.push_back(chat.id);
    }
  }
  const std::int64_t bound = core::Instant(clock.system_now()).unix_seconds() - kChannelStaleSecs;
  VELMOR_ASSIGN_OR_RETURN(const auto stale, stale_channels(db, bound));
  ordered_json channels = stale;
  logger::info(kTeamsModule, fmt::format("Update check complete: {} chats have updates, {} channels need sync",
                                         changed.size(), channels.size()));
  return answer(false, std::move(changed), std::move(channels));
}

}  // namespace velmor::sync_v2::teams
