#include "sync_v2/email/provider.h"

#include "config/app_config.h"
#include "core/text.h"
#include "logger/logger.h"
#include "microsoft_search/mail_client.h"
#include "microsoft_search/mail_message.h"
#include "store/rows/mail_rows.h"
#include "store/sqlite/store.h"
#include "sync_v2/email/email_item.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <unordered_map>

namespace velmor::sync_v2::email {
namespace {

using microsoft_search::MicrosoftSearchClient;
using pipeline::SyncError;


template <class K>
core::Error failed(K kind) {
  return SyncError(SyncError::Kind(std::move(kind))).to_error();
}

core::Error graph_failure(const core::Error& e, const core::CancellationToken& cancel) {
  if (cancel.is_cancelled() || e.is(core::ErrorKind::Cancelled)) return failed(SyncError::Cancelled{});
  return failed(SyncError::Provider{e.full_message()});
}

// A folder's pages: the service's next link when it gives one, else the
// next $skip window.
class FolderPager {
 public:
  explicit FolderPager(std::string request) : guard_(std::move(request)) {}

  core::Result<microsoft_search::FolderMessagesPage> read(const MicrosoftSearchClient& client,
                                                          const std::string& folder_id) const {
    if (link_) return client.get_folder_messages_at(*link_, skip_, kPageSize);
    return client.get_folder_messages(folder_id, skip_, kPageSize);
  }

  core::Status advance(const microsoft_search::FolderMessagesPage& page) {
    if (page.next_link) {
      VELMOR_TRY(guard_.next(*page.next_link));
      link_ = page.next_link;
      skip_ += static_cast<std::uint32_t>(page.messages.size());
    } else {
      link_.reset();
      skip_ += kPageSize;
    }
    return {};
  }

 private:
  graph_client::PageGuard guard_;
  std::optional<std::string> link_;
  std::uint32_t skip_ = 0;
};

struct StoredMail {
  std::int64_t id = 0;
  std::string folder_id;
};

}  // namespace

std::string folder_key(std::string_view folder_id, std::string_view folder_name) {
  return fmt::format("Email|{}|{}", folder_id, folder_name);
}

bool folder_enabled(std::string_view name, const config::EmailSyncConfig& s) {
  if (name == "Inbox" || name == "Bandeja de entrada") return s.include_inbox;
  if (name == "Sent Items" || name == "Elementos enviados") return s.include_sent;
  if (name == "Drafts" || name == "Borradores") return s.include_drafts;
  if (name == "Archive" || name == "Archivo") return s.include_archive;
  return false;
}

bool EmailProvider::in_window(std::string_view received) const {
  if (!sync_from_) return true;
  auto t = core::parse_rfc3339(received);
  return !t.ok() || *t >= *sync_from_;
}

core::Result<pipeline::DiscoveryResult> EmailProvider::discover(const pipeline::SyncState&,
                                                                const core::CancellationToken& cancel) {
  auto client = MicrosoftSearchClient::with_token_provider(tokens_, graph_base_);
  client.with_cancellation(cancel);
  pipeline::DiscoveryResult result = pipeline::DiscoveryResult::start("email");

  auto rows = db_->fetch_all<store::EmailSyncRow>(
      "SELECT id, message_id, subject, from_name, from_email, to_recipients, cc_recipients, body_content, "
      "body_preview, received_datetime, web_link, importance, is_read, has_attachments, folder_id, include_in_rag "
      "FROM emails");
  if (!rows.ok()) return failed(SyncError::Database{rows.error().message()});
  std::unordered_map<std::string, StoredMail> stored;
  for (const auto& row : *rows) stored[row.message_id] = StoredMail{row.id, row.folder_id.value_or("")};

  auto mailbox = client.get_mailbox_info();
  if (!mailbox.ok()) return graph_failure(mailbox.error(), cancel);
  logger::info(kProviderLogModule,
               fmt::format("Discovered {} folders in mailbox: {}", mailbox->folders.size(), mailbox->email));

  std::set<std::string> seen;
  std::set<std::string> read_folders;
  for (const auto& folder : mailbox->folders) {
    if (cancel.is_cancelled()) return failed(SyncError::Cancelled{});
    if (!folder_enabled(folder.display_name, switches_)) {
      logger::info(kProviderLogModule, fmt::format("Skipping folder '{}' (type: {}, not enabled)", folder.display_name,
                                        core::debug_optional(folder.folder_type)));
      continue;
    }
    auto written = db_->execute(
        "INSERT INTO email_folders (id, display_name, folder_type, total_count, unread_count, sync_enabled, "
        "include_in_rag, last_sync) VALUES (?, ?, ?, ?, ?, 1, 1, ?) ON CONFLICT(id) DO UPDATE SET "
        "display_name = excluded.display_name, folder_type = excluded.folder_type, total_count = "
        "excluded.total_count, unread_count = excluded.unread_count, last_sync = excluded.last_sync",
        {folder.id, folder.display_name, folder.folder_type, folder.total_count, folder.unread_count,
         core::Instant::now().unix_seconds()});
    if (!written.ok())
      logger::warn(kProviderLogModule, fmt::format("Failed to upsert folder '{}': {}", folder.display_name,
                                        written.error().message()));

    logger::info(kProviderLogModule, fmt::format("Discovering emails from folder: {} ({})", folder.display_name, folder.id));
    std::size_t counted = 0;
    FolderPager pager("mail folder " + folder.display_name);
    bool failed_page = false;
    bool capped = false;
    while (true) {
      auto page = pager.read(client, folder.id);
      if (!page.ok()) {
        if (cancel.is_cancelled()) return failed(SyncError::Cancelled{});
        logger::warn(kProviderLogModule, fmt::format("Failed to discover emails from '{}': {}", folder.display_name,
                                          page.error().full_message()));
        result.skipped.push_back("Folder:" + folder.display_name);
        failed_page = true;
        break;
      }
      for (const auto& message : page->messages) {
        // Listed on the server: never a vanished mail, in the window or not.
        seen.insert(message.id);
        if (!in_window(message.received_datetime)) continue;
        ++counted;
        if (stored.contains(message.id)) {
          ++result.unchanged_count;
          continue;
        }
        pipeline::DiscoveredItem item;
        item.key = folder_key(folder.id, folder.display_name);
        item.ref_text = message.id;
        item.label_text = folder.id;
        if (core::parse_rfc3339(message.received_datetime).ok()) item.remote_modified_at = message.received_datetime;
        item.change = pipeline::ChangeKind::New;
        result.new_items.push_back(std::move(item));
      }
      if (!page->has_more) break;
      if (counted >= kMaxFolderMessages) {
        capped = true;
        break;
      }
      if (auto moved = pager.advance(*page); !moved.ok()) {
        logger::warn(kProviderLogModule, fmt::format("Failed to discover emails from '{}': {}", folder.display_name,
                                                     moved.error().message()));
        result.skipped.push_back("Folder:" + folder.display_name);
        failed_page = true;
        break;
      }
    }
    logger::info(kProviderLogModule, fmt::format("Discovered {} emails from folder: {}", counted, folder.display_name));
    // Unseen mail counts as deleted only where the folder's whole window was read.
    if (!failed_page && !capped) read_folders.insert(folder.id);
  }

  for (const auto& [key, mail] : stored) {
    if (seen.contains(key) || mail.folder_id.empty() || !read_folders.contains(mail.folder_id)) continue;
    pipeline::DiscoveredItem item;
    item.local_id = mail.id;
    item.key = key;
    item.ref_text = key;
    item.label_text = mail.folder_id;
    item.change = pipeline::ChangeKind::Deleted;
    result.deleted_items.push_back(std::move(item));
  }
  if (!result.deleted_items.empty())
    logger::info(kProviderLogModule, fmt::format("Detected {} emails deleted remotely", result.deleted_items.size()));
  return result;
}

core::Result<std::vector<std::unique_ptr<pipeline::SyncItem>>> EmailProvider::download(
    const std::vector<pipeline::DiscoveredItem>& items, pipeline::PipelineProgress& progress,
    const core::CancellationToken& cancel) {
  auto client = MicrosoftSearchClient::with_token_provider(tokens_, graph_base_);
  client.with_cancellation(cancel);

  struct Group {
    std::string folder_id;
    std::string folder_name;
    std::set<std::string> wanted;
  };
  std::vector<Group> groups;
  std::map<std::string, std::size_t> by_key;
  for (const auto& item : items) {
    std::vector<std::string> parts;
    std::string_view rest = item.key;
    for (int i = 0; i < 2; ++i) {
      const auto bar = rest.find('|');
      if (bar == std::string_view::npos) break;
      parts.emplace_back(rest.substr(0, bar));
      rest.remove_prefix(bar + 1);
    }
    parts.emplace_back(rest);
    if (parts.size() < 2) continue;
    auto [it, inserted] = by_key.try_emplace(item.key, groups.size());
    if (inserted) groups.push_back(Group{parts[1], parts.size() > 2 ? parts[2] : parts[1], {}});
    groups[it->second].wanted.insert(item.ref_text);
  }
  progress.total = groups.size();
  progress.current = 0;

  std::vector<std::unique_ptr<pipeline::SyncItem>> out;
  for (const Group& group : groups) {
    if (cancel.is_cancelled()) return failed(SyncError::Cancelled{});
    progress.set_message("Descargando correos de: " + group.folder_name);
    std::size_t produced = 0;
    FolderPager pager("mail folder " + group.folder_name);
    while (true) {
      auto page = pager.read(client, group.folder_id);
      if (!page.ok()) {
        if (cancel.is_cancelled()) return failed(SyncError::Cancelled{});
        logger::warn(kProviderLogModule, fmt::format("Failed to fetch emails from folder {}: {}", group.folder_id,
                                          page.error().full_message()));
        ++progress.failed;
        break;
      }
      for (const auto& summary : page->messages) {
        if (!group.wanted.contains(summary.id) || !in_window(summary.received_datetime)) continue;
        if (cancel.is_cancelled()) return failed(SyncError::Cancelled{});
        logger::info(kProviderLogModule, fmt::format("Fetching full email: {}", summary.id));
        auto message = client.get_message(summary.id);
        if (!message.ok()) {
          logger::warn(kProviderLogModule,
                       fmt::format("Failed to fetch full email {}: {}", summary.id, message.error().full_message()));
          ++progress.failed;
          continue;
        }
        const microsoft_search::MailMessageFull full = microsoft_search::graph_message_into_email(*message);
        pipeline::EmailItemRecord r;
        r.message_id = full.id;
        r.subject = full.subject;
        if (message->from && message->from->email_address) {
          r.from_name = message->from->email_address->name;
          r.from_email = message->from->email_address->address;
        }
        for (const auto& to : full.to_recipients) r.to_recipients.push_back(microsoft_search::recipient_text(to));
        for (const auto& cc : full.cc_recipients) r.cc_recipients.push_back(microsoft_search::recipient_text(cc));
        r.body_content = full.body_content;
        r.body_preview = full.body_preview;
        r.web_link = full.web_link;
        r.importance = full.importance;
        r.is_read = full.is_read.value_or(true);
        r.has_attachments = full.has_attachments;
        r.folder_id = group.folder_id;
        r.folder_name = group.folder_name;
        auto received = core::parse_rfc3339(full.received_datetime.value_or(""));
        const core::Instant at = received.ok() ? *received : core::Instant::now();
        pipeline::ItemHeader& h = r.common;
        h.key = full.id;
        h.parent = group.folder_id;
        h.qualified_parent = "Email:" + group.folder_name;
        h.created_at = at;
        h.modified_at = at;
        out.push_back(std::make_unique<EmailItem>(std::move(r)));
        ++produced;
      }
      if (!page->has_more || produced >= group.wanted.size()) break;
      if (auto moved = pager.advance(*page); !moved.ok()) {
        logger::warn(kProviderLogModule, fmt::format("Failed to fetch emails from folder {}: {}", group.folder_id,
                                                     moved.error().message()));
        ++progress.failed;
        break;
      }
    }
    ++progress.current;
  }
  return out;
}

core::Result<std::shared_ptr<pipeline::SyncProvider>> make_email_provider(const pipeline::ProviderContext& context) {
  if (!context.graph_tokens) return failed(SyncError::AuthenticationRequired{});
  const config::EmailSyncConfig& c = context.config.integrations.email_sync;
  return std::shared_ptr<pipeline::SyncProvider>(std::make_shared<EmailProvider>(
      context.store, context.graph_tokens, context.graph_base,
      pipeline::sync_window_start(c.history_days, context.now), c));
}

}  // namespace velmor::sync_v2::email
