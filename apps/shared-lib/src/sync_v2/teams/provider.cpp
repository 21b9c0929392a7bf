/*
 * Mirrors Teams chats and channels by comparing what Graph returns with the rows in the store.
 * Discovery loads the stored messages and chats into maps, walks the chats and then the teams, and
 * sorts what it finds into new, modified, kept, deleted or unchanged. Along the way it writes the
 * chat, member, team and channel rows itself; messages only become items. Download regroups the
 * chosen items by the ref_text that discovery wrote, fetches each chat or channel again and turns
 * the wanted messages into records. The two passes must therefore agree on the ref_text prefixes
 * and on the message keys.
 */
#include "sync_v2/teams/provider.h"

#include "config/app_config.h"
#include "indexer_v2/teams/chat_storage.h"
#include "indexer_v2/teams/storage.h"
#include "logger/logger.h"
#include "pipeline/failure_words.h"
#include "pipeline/sync_error.h"
#include "store/rows/teams_rows.h"
#include "store/sqlite/store.h"
#include "sync_v2/teams/queries.h"
#include "teams_processor/teams_text.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <unordered_map>

namespace velmor::sync_v2::teams {
namespace {

using pipeline::ChangeKind;
using pipeline::DiscoveredItem;
using pipeline::SyncError;

// Wraps one alternative of SyncError::Kind into the core::Error that the provider's methods
// return, so each call site names only the kind.
template <class K>
core::Error failed(K kind) {
  return SyncError(SyncError::Kind(std::move(kind))).to_error();
}
core::Error cancelled() { return failed(SyncError::Cancelled{}); }

// The cancel test comes first because a request stopped by the token also comes back as an error;
// without it a cancelled run would be reported as a provider failure.
core::Error graph_failure(const core::Error& e, const core::CancellationToken& cancel) {
  if (cancel.is_cancelled() || e.is(core::ErrorKind::Cancelled)) return cancelled();
  return failed(SyncError::Provider{e});
}
// For places that log a failure and carry on with the next chat, team or channel: a cancellation
// must end the run there instead of being recorded as a skip.
bool is_cancel(const core::Error& e, const core::CancellationToken& cancel) {
  return cancel.is_cancelled() || e.is(core::ErrorKind::Cancelled);
}

// A missing time and one that does not parse both give nullopt, so callers treat either as
// unknown.
std::optional<core::Instant> parse_time(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = core::parse_rfc3339(*text);
  if (!t.ok()) return std::nullopt;
  return *t;
}

// What discovery compares a fetched message with.
struct StoredMessage {
  // Handed on as the local_id of the discovered item.
  std::int64_t rowid = 0;
  // Tells which switch governs the row: with chats off the rows where this is false are reported
  // deleted, with channels off the rows where it is true.
  bool channel = false;
  std::string source_id;
  bool deleted_locally = false;
  // None when the stored creation time does not parse: compared as unknown.
  std::optional<core::Instant> modified;
};

// The stored side of a chat's own record, apart from its messages. Its time is not optional, so
// only the remote time can be unknown in the comparison.
struct StoredChat {
  std::int64_t rowid = 0;
  bool deleted_locally = false;
  core::Instant modified;
};

// Counts bytes, not characters. It shortens ids for progress messages; an id shorter than n comes
// back whole.
std::string first_chars(std::string_view id, std::size_t n) { return std::string(id.substr(0, std::min(n, id.size()))); }

// A message deleted on the service: its stored row (and so its text and
// index rows) goes; one never stored is nothing to us.
void classify_deleted(const graph_client::TeamsMessage& m, const std::string& parent, bool channel,
                      const std::unordered_map<std::string, StoredMessage>& stored, pipeline::DiscoveryResult& out) {
  // Stored rows are looked up by the key built from parent and message id, not by the bare Graph
  // id, so parent must be the same chat or channel id the row was stored under.
  const std::string key = indexer_v2::teams::message_key(parent, m.id);
  auto found = stored.find(key);
  if (found == stored.end()) return;
  DiscoveredItem gone;
  gone.local_id = found->second.rowid;
  gone.key = key;
  gone.label_text = parent;
  gone.ref_text = (channel ? "Channel:" : "Chat:") + parent;
  gone.change = ChangeKind::Deleted;
  out.deleted_items.push_back(std::move(gone));
}

// Puts one fetched message into its list.
void classify_message(const graph_client::TeamsMessage& m, const std::string& parent, const std::string& ref,
                      const std::unordered_map<std::string, StoredMessage>& stored, pipeline::DiscoveryResult& out) {
  // The ref given here is what download parses later, while label_text carries the chat or channel
  // id it groups by.
  DiscoveredItem item;
  item.key = indexer_v2::teams::message_key(parent, m.id);
  item.label_text = parent;
  item.ref_text = ref;
  const std::optional<core::Instant> remote = parse_time(m.last_modified_date_time);
  auto found = stored.find(item.key);
  if (found == stored.end()) {
    // An unknown remote time does not hold back a new message; the item just goes out without
    // remote_modified_at.
    if (remote) item.remote_modified_at = core::format_rfc3339(*remote);
    item.change = ChangeKind::New;
    out.new_items.push_back(std::move(item));
    return;
  }
  item.local_id = found->second.rowid;
  // The local deletion is tested before the times, so a message the user removed stays removed
  // even when it was edited on the service afterwards. Strictly newer counts as modified: stored
  // 10:00:00 against remote 10:00:00 is unchanged, remote 10:00:01 is modified. If either time is
  // unknown the message also counts as unchanged.
  if (found->second.deleted_locally) {
    item.change = ChangeKind::Kept;
    out.kept_items.push_back(std::move(item));
  } else if (remote && found->second.modified && *remote > *found->second.modified) {
    item.remote_modified_at = core::format_rfc3339(*remote);
    item.change = ChangeKind::Modified;
    out.modified_items.push_back(std::move(item));
  } else {
    out.unchanged_count += 1;
  }
}

// Records one failure twice: a technical line with key and id, and a named one in the user's
// words. A chat with id c1 and topic Ventas that fails with "timeout" gives "Chat:Ventas (c1):
// timeout" in skipped.
void skip(pipeline::DiscoveryResult& out, const std::string& id, const std::string& key, const core::Error& error,
          std::string_view named) {
  out.skipped.push_back(fmt::format("{} ({}): {}", key, id, error.message()));
  out.failures.push_back(pipeline::named_failure(named, error));
}

// These three build the Spanish subject of a failure shown to the user. Discovery and download
// both use them, so the same chat or channel is worded alike in either pass.
std::string chat_name(std::string_view label) { return "Chat " + pipeline::quoted_name(label); }
std::string team_name(std::string_view team) { return "Equipo " + pipeline::quoted_name(team); }
std::string channel_name(std::string_view channel, std::string_view team) {
  return fmt::format("Canal {} del equipo {}", pipeline::quoted_name(channel), pipeline::quoted_name(team));
}

}  // namespace

// The cutoff looks at creation, not at the last edit: with a cutoff of 1 March, a message written
// on 28 February and edited on 2 March is left out. One created exactly at the cutoff stays in. A
// creation time that does not parse lets the message through here; the conversion to a record then
// reports it.
bool message_is_wanted(const graph_client::TeamsMessage& message, std::optional<core::Instant> cutoff) {
  if (teams_processor::is_system_event_message(message.body.content)) return false;
  if (cutoff) {
    auto created = core::parse_rfc3339(message.created_date_time);
    if (created.ok() && *created < *cutoff) return false;
  }
  return true;
}

// Builds the record the pipeline stores. Only a bad creation time makes it fail, since the header
// needs one; source_id is the chat or channel id and team_id is set for channels only.
core::Result<std::unique_ptr<pipeline::TeamsMessageItem>> teams_message_to_record(
    const graph_client::TeamsMessage& m, bool is_channel, const std::string& source_id,
    const std::optional<std::string>& team_id) {
  auto created = core::parse_rfc3339(m.created_date_time);
  if (!created.ok()) return created.error().outermost().prefixed("invalid created_date_time");
  auto item = std::make_unique<pipeline::TeamsMessageItem>();
  // Must be the same key discovery compares with, or the next run would find the message missing
  // from the store and call it new again.
  const std::string key = indexer_v2::teams::message_key(source_id, m.id);
  item->remote_id = key;
  item->from_channel = is_channel;
  item->source_id = source_id;
  item->team_id = team_id;
  // Both the sender and its user part can be absent; the user fields then keep their defaults.
  if (m.from && m.from->user) {
    item->from_user_id = m.from->user->id;
    item->from_user_name = m.from->user->display_name;
  }
  item->body_content = m.body.content;
  item->body_preview = teams_processor::make_body_preview(teams_processor::extract_teams_message_text(m.body.content));
  item->web_url = m.web_url;
  item->importance = m.importance;
  item->has_attachments = m.attachments && !m.attachments->empty();
  item->extract_text = indexer_v2::teams::message_text_extractor();
  pipeline::ItemHeader& h = item->common;
  h.key = key;
  h.parent = source_id;
  // Same form as the ref_text of a deleted message, with a colon, unlike the bar used in the refs
  // that download parses.
  h.qualified_parent = (is_channel ? "Channel:" : "Chat:") + source_id;
  h.created_at = *created;
  // Without a usable modification time the creation time stands in, the same fallback discovery
  // applies to stored rows.
  h.modified_at = parse_time(m.last_modified_date_time).value_or(*created);
  return item;
}

// Falls back to the id both when the query fails and when no topic is stored, so wording a failure
// cannot itself fail.
std::string TeamsProvider::chat_label(const std::string& chat_id) const {
  auto topic = store::teams::chat_topic(*store_, chat_id);
  return topic.ok() && *topic ? **topic : chat_id;
}

// Returns the channel first and the team second, the reverse of the parameter order. Each name
// falls back to its own id independently.
std::pair<std::string, std::string> TeamsProvider::channel_labels(const std::string& team_id,
                                                                  const std::string& channel_id) const {
  auto channel = store::teams::channel_name(*store_, channel_id);
  auto team = store::teams::team_name(*store_, team_id);
  return {channel.ok() && *channel ? **channel : channel_id, team.ok() && *team ? **team : team_id};
}

// The token is set on a copy, so client_ does not keep the token of a run that has ended.
graph_client::GraphClient TeamsProvider::client_for(const core::CancellationToken& cancel) const {
  graph_client::GraphClient client = client_;
  client.with_cancellation(cancel);
  return client;
}

// The sync state is ignored: every run compares what it fetches with the whole store. A stored
// message that is merely absent from a fetched page is not reported deleted, as the fetch is
// bounded by kFetchLimit and absence proves nothing. Deletions come only from the service's own
// deletion time or from a switch that is off. Failing to list the chats or the joined teams ends
// the run; a failure inside one chat, team or channel is recorded and the others go on.
core::Result<pipeline::DiscoveryResult> TeamsProvider::discover(const pipeline::SyncState&,
                                                                const core::CancellationToken& cancel) {
  auto result = pipeline::DiscoveryResult::start("teams");
  // Read once, so all the rows upserted by this discovery are given the same time.
  const std::int64_t now_secs = now().unix_seconds();

  auto message_rows = store::teams::message_sync_rows(*store_);
  if (!message_rows.ok()) return failed(SyncError::Database{message_rows.error()});
  std::unordered_map<std::string, StoredMessage> stored;
  for (const auto& row : *message_rows) {
    StoredMessage s;
    s.rowid = row.rowid;
    s.channel = row.source_type == "channel";
    s.source_id = row.source_id;
    // A null flag counts as not deleted.
    s.deleted_locally = row.deleted_locally.value_or(0) != 0;
    if (auto created = core::parse_rfc3339(row.created_date_time); created.ok()) {
      s.modified = parse_time(row.last_modified_date_time).value_or(*created);
    } else {
      // One bad stored time must not stop every later discovery.
      logger::warn(kLogModule, fmt::format("Stored message {} has an invalid created_date_time: {}", row.id,
                                           created.error().message()));
    }
    // The row id must have the form message_key builds, since both classify functions search the
    // map with such keys.
    stored.emplace(row.id, std::move(s));
  }
  // Loaded before the loop below upserts chat rows. Read afterwards, a chat seen for the first
  // time could already be in the store and would no longer be classed as new.
  auto chat_records = indexer_v2::teams::load_teams_chat_records(*store_, now());
  if (!chat_records.ok()) return failed(SyncError::Database{chat_records.error()});
  std::unordered_map<std::string, StoredChat> chats_stored;
  for (const auto& c : *chat_records)
    chats_stored[c.chat_id] = StoredChat{c.common.local_id.value_or(0), c.common.deleted_locally, c.common.modified_at};

  const graph_client::GraphClient client = client_for(cancel);

  if (switches_.include_chats) {
    auto chats = client.fetch_user_chats(kFetchLimit);
    if (!chats.ok()) return graph_failure(chats.error(), cancel);
    for (const auto& chat : *chats) {
      if (cancel.is_cancelled()) return cancelled();
      const std::string label = chat.topic.value_or(chat.id);
      // A failed write of the chat row is only logged; its messages can still be compared and
      // downloaded.
      if (auto st = upsert_chat_row(*store_, chat, now_secs); !st.ok())
        logger::warn(kLogModule, fmt::format("Failed to upsert chat '{}': {}", label, st.error().message()));
      // The stored members are replaced only after a successful listing, so a failed request
      // leaves the previous ones in place.
      auto members = client.list_chat_members(chat.id);
      if (!members.ok()) {
        if (is_cancel(members.error(), cancel)) return cancelled();
        logger::warn(kLogModule,
                     fmt::format("Failed to sync members for chat '{}': {}", label, members.error().message()));
      } else if (auto st = replace_chat_members(*store_, chat.id, *members); !st.ok()) {
        logger::warn(kLogModule, fmt::format("Failed to sync members for chat '{}': {}", label, st.error().message()));
      }

      // The chat itself is an item of its own, next to its messages. Its "ChatMeta:" ref sends it
      // down a separate path in download.
      DiscoveredItem meta;
      meta.key = chat.id;
      meta.label_text = chat.id;
      meta.ref_text = "ChatMeta:" + chat.id;
      const std::optional<core::Instant> updated = parse_time(chat.last_updated_date_time);
      auto found = chats_stored.find(chat.id);
      if (found == chats_stored.end()) {
        if (updated) meta.remote_modified_at = core::format_rfc3339(*updated);
        meta.change = ChangeKind::New;
        result.new_items.push_back(std::move(meta));
      } else {
        meta.local_id = found->second.rowid;
        // Only the chat's own record is kept back here. Its messages are still fetched below, and
        // each follows its own deletion flag.
        if (found->second.deleted_locally) {
          meta.change = ChangeKind::Kept;
          result.kept_items.push_back(std::move(meta));
        } else if (updated && *updated > found->second.modified) {
          meta.remote_modified_at = core::format_rfc3339(*updated);
          meta.change = ChangeKind::Modified;
          result.modified_items.push_back(std::move(meta));
        } else {
          result.unchanged_count += 1;
        }
      }

      // The chat's item is already in its list by now, so a failure here skips only the messages.
      // Their stored rows stay, because nothing is added to deleted_items.
      auto messages = client.fetch_chat_messages(chat.id, kFetchLimit, cutoff_);
      if (!messages.ok()) {
        if (is_cancel(messages.error(), cancel)) return cancelled();
        logger::warn(kLogModule, fmt::format("Skipping chat messages '{}': {}", label, messages.error().message()));
        skip(result, chat.id, "Chat:" + label, messages.error(), chat_name(label));
        continue;
      }
      for (const auto& m : messages->value) {
        // Deletion is checked before the filter: a stored message that was deleted on the service
        // must go even if it is now older than the cutoff.
        if (m.deleted_date_time) classify_deleted(m, chat.id, false, stored, result);
        else if (message_is_wanted(m, cutoff_)) classify_message(m, chat.id, "Chat|" + chat.id, stored, result);
      }
    }
  } else {
    // With chats switched off no request is made; each stored chat message is reported deleted,
    // straight from the map.
    for (const auto& [id, s] : stored) {
      if (s.channel) continue;
      DiscoveredItem gone;
      gone.local_id = s.rowid;
      // The message id, so the pipeline's delete removes the row and its index rows.
      gone.key = id;
      gone.label_text = s.source_id;
      gone.ref_text = "Chat:" + s.source_id;
      gone.change = ChangeKind::Deleted;
      result.deleted_items.push_back(std::move(gone));
    }
    // The messages leave through deleted_items, but the chats are cleared here directly. A failure
    // ends discovery with a database error.
    if (auto r = store::teams::clear_chats(*store_); !r.ok()) return failed(SyncError::Database{r.error()});
  }

  if (switches_.include_channels) {
    auto teams = client.list_joined_teams();
    if (!teams.ok()) return graph_failure(teams.error(), cancel);
    for (const auto& team : *teams) {
      if (cancel.is_cancelled()) return cancelled();
      if (auto st = upsert_team_row(*store_, team, now_secs); !st.ok())
        logger::warn(kLogModule, fmt::format("Failed to upsert team '{}': {}", team.display_name, st.error().message()));
      // If the channels cannot be listed the whole team is skipped, and its stored messages stay
      // as they are.
      auto channels = client.list_team_channels(team.id);
      if (!channels.ok()) {
        if (is_cancel(channels.error(), cancel)) return cancelled();
        logger::warn(kLogModule, fmt::format("Skipping team '{}': {}", team.display_name, channels.error().message()));
        skip(result, team.id, "Team:" + team.display_name, channels.error(), team_name(team.display_name));
        continue;
      }
      for (const auto& channel : *channels) {
        if (cancel.is_cancelled()) return cancelled();
        if (auto st = upsert_channel_row(*store_, team.id, channel, now_secs); !st.ok())
          logger::warn(kLogModule,
                       fmt::format("Failed to upsert channel '{}': {}", channel.display_name, st.error().message()));
        // Unlike the chat fetch, this call takes no cutoff, so message_is_wanted alone drops the
        // older channel messages.
        auto messages = client.fetch_channel_messages(team.id, channel.id, kFetchLimit);
        if (!messages.ok()) {
          if (is_cancel(messages.error(), cancel)) return cancelled();
          logger::warn(kLogModule, fmt::format("Skipping channel '{}' in team '{}': {}", channel.display_name,
                                               team.display_name, messages.error().message()));
          skip(result, channel.id, fmt::format("Channel:{}:{}", channel.display_name, team.display_name),
               messages.error(), channel_name(channel.display_name, team.display_name));
          continue;
        }
        // Carries both ids because fetching a channel needs its team too, and label_text holds
        // only the channel id. The order, channel then team, is what download relies on.
        const std::string ref = fmt::format("Channel|{}|{}", channel.id, team.id);
        for (const auto& m : messages->value) {
          if (m.deleted_date_time) classify_deleted(m, channel.id, true, stored, result);
          else if (message_is_wanted(m, cutoff_)) classify_message(m, channel.id, ref, stored, result);
        }
      }
    }
  } else {
    // The counterpart of the chats branch: stored channel messages are reported deleted, then the
    // channel data is cleared.
    for (const auto& [id, s] : stored) {
      if (!s.channel) continue;
      DiscoveredItem gone;
      gone.local_id = s.rowid;
      gone.key = id;
      gone.label_text = s.source_id;
      gone.ref_text = "Channel:" + s.source_id;
      gone.change = ChangeKind::Deleted;
      result.deleted_items.push_back(std::move(gone));
    }
    if (auto r = store::teams::clear_channels(*store_); !r.ok())
      return failed(SyncError::Database{r.error()});
  }
  return result;
}

// Items are grouped first so that each chat or channel is fetched once however many of its
// messages changed: three changed messages in one chat cost one call to fetch_chat_messages. The
// sets hold the wanted keys and absorb duplicates.
core::Result<std::vector<std::unique_ptr<pipeline::SyncItem>>> TeamsProvider::download(
    const std::vector<pipeline::DiscoveredItem>& items, pipeline::PipelineProgress& progress,
    const core::CancellationToken& cancel) {
  std::set<std::string> chat_metas;
  std::map<std::string, std::set<std::string>> chat_groups;
  std::map<std::pair<std::string, std::string>, std::set<std::string>> channel_groups;  // (team, channel)
  for (const auto& item : items) {
    const std::string_view ref = item.ref_text;
    // The character after the prefix matters: "Chat|" marks a message and "ChatMeta:" the chat
    // record. Refs of deleted items, "Chat:" or "Channel:", match no branch and are passed over.
    if (ref.starts_with("ChatMeta:")) {
      chat_metas.insert(item.key);
    } else if (ref.starts_with("Chat|")) {
      chat_groups[item.label_text].insert(item.key);
    } else if (ref.starts_with("Channel|")) {
      // The search starts at 8, just past "Channel|", to find the second bar. In "Channel|C1|T1"
      // it is at 10, so the team is "T1". A ref without that bar names no team and is passed over.
      const std::size_t second = ref.find('|', 8);
      if (second == std::string_view::npos) continue;
      const std::string team(ref.substr(second + 1));
      channel_groups[{team, item.label_text}].insert(item.key);
    }
  }
  // Progress counts units of work, not messages: one for each chat record, one for each chat with
  // messages and one for each channel.
  progress.total = chat_metas.size() + chat_groups.size() + channel_groups.size();
  const graph_client::GraphClient client = client_for(cancel);
  std::vector<std::unique_ptr<pipeline::SyncItem>> out;

  // The chat list is requested again only when a chat record is wanted. Unlike a failure in the
  // message groups below, a failure here ends the whole download.
  if (!chat_metas.empty()) {
    auto chats = client.fetch_user_chats(kFetchLimit);
    if (!chats.ok()) return graph_failure(chats.error(), cancel);
    for (const auto& chat : *chats) {
      // The listing covers the user's chats up to the limit, so those discovery did not pick are
      // passed over.
      if (!chat_metas.contains(chat.id)) continue;
      if (cancel.is_cancelled()) return cancelled();
      progress.set_message(fmt::format("Descargando chat: {}", chat.topic.value_or(first_chars(chat.id, 20))));
      pipeline::TeamsChatItemRecord record;
      record.chat_id = chat.id;
      record.chat_type = chat.chat_type;
      record.topic = chat.topic;
      record.web_url = chat.web_url;
      pipeline::ItemHeader& h = record.common;
      h.key = chat.id;
      h.parent = chat.id;
      h.qualified_parent = "ChatMeta:" + chat.id;
      // An unknown creation time becomes the current time, and an unknown update time becomes the
      // creation time, so both header times are set.
      h.created_at = parse_time(chat.created_date_time).value_or(now());
      h.modified_at = parse_time(chat.last_updated_date_time).value_or(h.created_at);
      out.push_back(std::make_unique<indexer_v2::teams::TeamsChatItem>(std::move(record)));
      progress.current += 1;
    }
  }

  for (const auto& [chat_id, wanted] : chat_groups) {
    if (cancel.is_cancelled()) return cancelled();
    progress.set_message(fmt::format("Descargando mensajes: {}", first_chars(chat_id, 20)));
    // Uses the same limit and cutoff as discovery.
    auto page = client.fetch_chat_messages(chat_id, kFetchLimit, cutoff_);
    if (!page.ok()) {
      if (is_cancel(page.error(), cancel)) return cancelled();
      logger::warn(kLogModule,
                   fmt::format("Failed to download messages from chat {}: {}", chat_id, page.error().message()));
      progress.add_failure(pipeline::named_failure(chat_name(chat_label(chat_id)), page.error()));
    } else {
      for (const auto& m : page->value) {
        // The page holds the unchanged messages too, hence the key test. Deletion and the filter
        // are tested again because a message may have changed on the service since discovery.
        if (m.deleted_date_time || !wanted.contains(indexer_v2::teams::message_key(chat_id, m.id)) ||
            !message_is_wanted(m, cutoff_))
          continue;
        auto record = teams_message_to_record(m, false, chat_id, std::nullopt);
        if (!record.ok()) {
          logger::warn(kLogModule,
                       fmt::format("Failed to convert message in chat {}: {}", chat_id, record.error().message()));
          // One message that cannot be converted counts as one failure, and the rest of the chat
          // goes on.
          progress.failed += 1;
          continue;
        }
        out.push_back(std::move(*record));
      }
    }
    // Also reached after a failed fetch, so a chat that could not be read does not hold progress
    // back.
    progress.current += 1;
  }

  for (const auto& [group, wanted] : channel_groups) {
    // Same order as the map key built above: team first, then channel.
    const auto& [team_id, channel_id] = group;
    if (cancel.is_cancelled()) return cancelled();
    progress.set_message(fmt::format("Descargando canal: {}", first_chars(channel_id, 20)));
    auto page = client.fetch_channel_messages(team_id, channel_id, kFetchLimit);
    if (!page.ok()) {
      if (is_cancel(page.error(), cancel)) return cancelled();
      logger::warn(kLogModule, fmt::format("Failed to download messages from channel {} in team {}: {}", channel_id,
                                           team_id, page.error().message()));
      // Download has only the ids from the items, so the names for the user's message are read
      // from the store.
      const auto [channel, team] = channel_labels(team_id, channel_id);
      progress.add_failure(pipeline::named_failure(channel_name(channel, team), page.error()));
    } else {
      for (const auto& m : page->value) {
        if (m.deleted_date_time || !wanted.contains(indexer_v2::teams::message_key(channel_id, m.id)) ||
            !message_is_wanted(m, cutoff_))
          continue;
        // The same conversion as for chats, but marked as a channel message and given its team id.
        auto record = teams_message_to_record(m, true, channel_id, team_id);
        if (!record.ok()) {
          logger::warn(kLogModule, fmt::format("Failed to convert message in channel {} (team {}): {}", channel_id,
                                               team_id, record.error().message()));
          progress.failed += 1;
          continue;
        }
        out.push_back(std::move(*record));
      }
    }
    progress.current += 1;
  }
  return out;
}

// The returned function reads the settings and the time from the context of each call, so changed
// switches or history days take effect with the next provider it builds.
pipeline::ProviderFactory provider_factory() {
  return [](const pipeline::ProviderContext& context) -> core::Result<std::shared_ptr<pipeline::SyncProvider>> {
    // Either form of sign-in is enough. This check also guards the dereference of access_token
    // below, which is reached only when there is no token provider.
    if (!context.graph_tokens && !context.access_token)
      return core::Error("Teams integration requires Microsoft authentication");
    const auto& settings = context.config.integrations.teams_sync;
    auto client = context.graph_tokens
                      ? graph_client::GraphClient::with_token_provider(context.graph_tokens, context.graph_base)
                      : graph_client::GraphClient::from_token(*context.access_token, context.graph_base);
    // The history window becomes a fixed cutoff here, so discovery and download of the same
    // provider filter by the same instant.
    return std::shared_ptr<pipeline::SyncProvider>(std::make_shared<TeamsProvider>(
        std::move(client), context.store, pipeline::sync_window_start(settings.history_days, context.now),
        TeamsSwitches{settings.include_chats, settings.include_channels}));
  };
}

}  // namespace velmor::sync_v2::teams
