/*
 * Finds which mails of the enabled mailbox folders are new, changed or gone compared with the
 * stored ones, then fetches the wanted ones whole as items for the pipeline. Discovery packs
 * folder id and name into the key of each new or modified item, and download splits that key again
 * to group its work by folder, so the key format binds the two steps. Both walk a folder through
 * the same pager and apply the same time window. A folder or message that fails is recorded and
 * passed over, while cancellation ends the whole call with an error.
 */
#include "sync_v2/email/provider.h"

#include "config/app_config.h"
#include "core/text.h"
#include "logger/logger.h"
#include "microsoft_search/mail_client.h"
#include "microsoft_search/mail_message.h"
#include "pipeline/failure_words.h"
#include "store/rows/mail_rows.h"
#include "store/sqlite/store.h"
#include "sync_v2/email/email_item.h"
#include "sync_v2/email/mail_mirror.h"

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

// The token and the error are both tested, because a request cut short by cancellation may surface
// as another kind of error, and a cancelled run must not be reported as a provider failure.
core::Error graph_failure(const core::Error& e, const core::CancellationToken& cancel) {
  if (cancel.is_cancelled() || e.is(core::ErrorKind::Cancelled)) return failed(SyncError::Cancelled{});
  return failed(SyncError::Provider{e});
}

// The parts of the mailbox that failed, as the user reads them.
std::string folder_name(std::string_view name) { return "Carpeta " + pipeline::quoted_name(name); }
// An empty subject is replaced before quoting, so the user does not read a failure about a mail
// with a blank name.
std::string mail_name(std::string_view subject, std::string_view folder) {
  return fmt::format("Correo {} de la carpeta {}", pipeline::quoted_name(subject.empty() ? "(Sin asunto)" : subject),
                     pipeline::quoted_name(folder));
}

// A folder's pages: the service's next link when it gives one, else the
// next $skip window.
class FolderPager {
 public:
  explicit FolderPager(std::string request) : guard_(std::move(request)) {}

  // Reading does not move the pager: until `advance` succeeds, a second call asks for the same
  // position. The first call has no link yet and so starts at offset 0.
  core::Result<microsoft_search::FolderMessagesPage> read(const MicrosoftSearchClient& client,
                                                          const std::string& folder_id) const {
    if (link_) return client.get_folder_messages_at(*link_, skip_, kPageSize);
    return client.get_folder_messages(folder_id, skip_, kPageSize);
  }

  // Call it only with the page just read. With a link the offset grows by the messages received,
  // without one by a whole window: from 50, a linked page of 30 messages gives 80, an unlinked one
  // gives 100.
  core::Status advance(const microsoft_search::FolderMessagesPage& page) {
    if (page.next_link) {
      // The guard is asked before any field changes, so a refused link returns its error and
      // leaves the pager where it was.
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

}  // namespace

// The name goes last because it may itself hold a bar: `download` cuts at the first two bars only
// and takes the rest as the name. A bar inside the id would shift that split.
std::string folder_key(std::string_view folder_id, std::string_view folder_name) {
  return fmt::format("Email|{}|{}", folder_id, folder_name);
}

// Names are matched exactly, case included, in English or Spanish. The result points into the
// caller's `s`, so it must not outlive it, and writing through it flips the setting.
bool* folder_switch(std::string_view name, config::EmailSyncConfig& s) {
  if (name == "Inbox" || name == "Bandeja de entrada") return &s.include_inbox;
  if (name == "Sent Items" || name == "Elementos enviados") return &s.include_sent;
  if (name == "Drafts" || name == "Borradores") return &s.include_drafts;
  if (name == "Archive" || name == "Archivo") return &s.include_archive;
  return nullptr;
}

bool folder_enabled(std::string_view name, const config::EmailSyncConfig& s) {
  // `folder_switch` needs a mutable config, so it works on a local copy. The pointer refers to
  // that copy and must be read before the function returns.
  config::EmailSyncConfig copy = s;
  const bool* on = folder_switch(name, copy);
  return on != nullptr && *on;
}

bool EmailProvider::in_window(std::string_view received) const {
  if (!sync_from_) return true;
  auto t = core::parse_rfc3339(received);
  // The failed parse is tested first, so the time is dereferenced only when there is one.
  return !t.ok() || *t >= *sync_from_;
}

// Each listed mail inside the window is sorted by looking its id up in the stored mails: absent
// means new, differing means modified, otherwise it only raises the unchanged count. Deletions are
// worked out last, once all folders have been walked. The sync state is not used; the comparison
// rests on the store alone.
core::Result<pipeline::DiscoveryResult> EmailProvider::discover(const pipeline::SyncState&,
                                                                const core::CancellationToken& cancel) {
  auto client = MicrosoftSearchClient::with_token_provider(tokens_, graph_base_);
  client.with_cancellation(cancel);
  pipeline::DiscoveryResult result = pipeline::DiscoveryResult::start("email");

  auto known = known_mails(*db_);
  if (!known.ok()) return failed(SyncError::Database{known.error()});
  const KnownMails& stored = *known;

  // Without the folder list there is nothing to compare, so this failure ends discovery, unlike a
  // failed page further down, which costs one folder.
  auto mailbox = client.get_mailbox_info();
  if (!mailbox.ok()) return graph_failure(mailbox.error(), cancel);
  logger::info(kProviderLogModule,
               fmt::format("Discovered {} folders in mailbox: {}", mailbox->folders.size(), mailbox->email));

  // Shared by all folders, so a stored mail that now turns up in another enabled folder is not
  // taken for a deleted one.
  std::set<std::string> seen;
  std::set<std::string> read_folders;
  // Every listed folder is recorded with the settings' choice, so the
  // folder records say what this road reads.
  record_folders(*db_, mailbox->folders, switches_, false, kProviderLogModule);
  for (const auto& folder : mailbox->folders) {
    if (cancel.is_cancelled()) return failed(SyncError::Cancelled{});
    if (!folder_enabled(folder.display_name, switches_)) {
      logger::info(kProviderLogModule, fmt::format("Skipping folder '{}' (type: {}, not enabled)", folder.display_name,
                                        core::debug_optional(folder.folder_type)));
      continue;
    }
    // Taken before the pages are read, so it marks the start of the folder's reading. If it cannot
    // be written, that is logged and the folder is read all the same.
    logger::warn_unless_ok(kProviderLogModule,
                           store::mail::set_folder_sync_time(*db_, folder.id, core::Instant::now().unix_seconds()),
                           "record the sync time of folder " + folder.display_name);

    logger::info(kProviderLogModule, fmt::format("Discovering emails from folder: {} ({})", folder.display_name, folder.id));
    std::size_t counted = 0;
    FolderPager pager("mail folder " + folder.display_name);
    bool failed_page = false;
    bool capped = false;
    // The loop ends on the last page, at the message cap, on a failed read or on a refused
    // advance. Only the first of these lets the folder take part in the deletion check.
    while (true) {
      auto page = pager.read(client, folder.id);
      if (!page.ok()) {
        // Checked before the failure is recorded, so a read that broke off through cancellation
        // does not appear as a broken folder.
        if (cancel.is_cancelled()) return failed(SyncError::Cancelled{});
        logger::warn(kProviderLogModule, fmt::format("Failed to discover emails from '{}': {}", folder.display_name,
                                          page.error().full_message()));
        // Items collected from the folder's earlier pages stay in the result; only the rest of the
        // folder is given up.
        result.skipped.push_back("Folder:" + folder.display_name);
        result.failures.push_back(pipeline::named_failure(folder_name(folder.display_name), page.error()));
        failed_page = true;
        break;
      }
      for (const auto& message : page->messages) {
        // Listed on the server: never a vanished mail, in the window or not.
        seen.insert(message.id);
        if (!in_window(message.received_datetime)) continue;
        ++counted;
        const auto known_mail = stored.find(message.id);
        if (known_mail != stored.end() && !listing_differs(message, known_mail->second, folder.id)) {
          ++result.unchanged_count;
          continue;
        }
        pipeline::DiscoveredItem item;
        item.key = folder_key(folder.id, folder.display_name);
        item.ref_text = message.id;
        item.label_text = folder.id;
        // The received time stands in as the remote modification time, and is left unset when it
        // does not parse.
        if (core::parse_rfc3339(message.received_datetime).ok()) item.remote_modified_at = message.received_datetime;
        if (known_mail == stored.end()) {
          item.change = pipeline::ChangeKind::New;
          result.new_items.push_back(std::move(item));
        } else {
          // Read, edited or moved on the service: fetched and stored again.
          item.local_id = known_mail->second.id;
          item.change = pipeline::ChangeKind::Modified;
          result.modified_items.push_back(std::move(item));
        }
      }
      // Tested before the cap, so a folder whose last page reaches the cap still counts as wholly
      // read.
      if (!page->has_more) break;
      // Checked between pages, so the count can pass the limit: 480 counted mails plus a page of
      // 50 in the window give 530 before the folder stops.
      if (counted >= kMaxFolderMessages) {
        capped = true;
        break;
      }
      if (auto moved = pager.advance(*page); !moved.ok()) {
        logger::warn(kProviderLogModule, fmt::format("Failed to discover emails from '{}': {}", folder.display_name,
                                                     moved.error().message()));
        result.skipped.push_back("Folder:" + folder.display_name);
        result.failures.push_back(pipeline::named_failure(folder_name(folder.display_name), moved.error()));
        failed_page = true;
        break;
      }
    }
    logger::info(kProviderLogModule, fmt::format("Discovered {} emails from folder: {}", counted, folder.display_name));
    // Unseen mail counts as deleted only where the folder's whole window was read.
    if (!failed_page && !capped) read_folders.insert(folder.id);
  }

  // A stored mail is reported as deleted only if no folder listed it and its own folder was read
  // to the end. Mails of disabled, failed or capped folders are therefore kept, as are those
  // without a folder id, for which nothing can be concluded.
  for (const auto& [key, mail] : stored) {
    if (seen.contains(key) || mail.folder_id.empty() || !read_folders.contains(mail.folder_id)) continue;
    pipeline::DiscoveredItem item;
    item.local_id = mail.id;
    // A deletion carries the bare message id as its key, not a folder key, since there is nothing
    // left to fetch from a folder.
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

// Walks each wanted folder's listing again and fetches every wanted message by its id. Failures go
// into `progress`, so a successful result can hold fewer mails than were asked for.
core::Result<std::vector<std::unique_ptr<pipeline::SyncItem>>> EmailProvider::download(
    const std::vector<pipeline::DiscoveredItem>& items, pipeline::PipelineProgress& progress,
    const core::CancellationToken& cancel) {
  auto client = MicrosoftSearchClient::with_token_provider(tokens_, graph_base_);
  client.with_cancellation(cancel);

  struct Group {
    std::string folder_id;
    std::string folder_name;
    // A set, so an id asked for twice counts once when the number of fetched mails is compared
    // with its size.
    std::set<std::string> wanted;
  };
  std::vector<Group> groups;
  // Holds positions in `groups` rather than pointers, which would dangle when the vector grows.
  std::map<std::string, std::size_t> by_key;
  for (const auto& item : items) {
    std::vector<std::string> parts;
    std::string_view rest = item.key;
    // At most two cuts: "Email|7|Work|Old" gives "Email", "7" and "Work|Old".
    for (int i = 0; i < 2; ++i) {
      const auto bar = rest.find('|');
      if (bar == std::string_view::npos) break;
      parts.emplace_back(rest.substr(0, bar));
      rest.remove_prefix(bar + 1);
    }
    parts.emplace_back(rest);
    // A key without a bar names no folder, so its item is left out.
    if (parts.size() < 2) continue;
    auto [it, inserted] = by_key.try_emplace(item.key, groups.size());
    if (inserted) groups.push_back(Group{parts[1], parts.size() > 2 ? parts[2] : parts[1], {}});
    groups[it->second].wanted.insert(item.ref_text);
  }
  // Progress counts folders, not mails.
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
        progress.add_failure(pipeline::named_failure(folder_name(group.folder_name), page.error()));
        break;
      }
      for (const auto& summary : page->messages) {
        if (!group.wanted.contains(summary.id) || !in_window(summary.received_datetime)) continue;
        // Every full message is a request of its own, so cancellation is checked before each one
        // and not just once per page.
        if (cancel.is_cancelled()) return failed(SyncError::Cancelled{});
        logger::info(kProviderLogModule, fmt::format("Fetching full email: {}", summary.id));
        auto message = client.get_message(summary.id, microsoft_search::kStoredMessageSelect);
        if (!message.ok()) {
          logger::warn(kProviderLogModule,
                       fmt::format("Failed to fetch full email {}: {}", summary.id, message.error().full_message()));
          progress.add_failure(pipeline::named_failure(mail_name(summary.subject, group.folder_name), message.error()));
          continue;
        }
        pipeline::EmailItemRecord r = mail_record(*message, group.folder_id, group.folder_name);
        out.push_back(std::make_unique<EmailItem>(std::move(r)));
        ++produced;
      }
      // Stops early once everything wanted is there: with 3 wanted mails all found on the first
      // page, no second page is read. A mail that failed to load is not counted, so the listing is
      // then followed to its end.
      if (!page->has_more || produced >= group.wanted.size()) break;
      if (auto moved = pager.advance(*page); !moved.ok()) {
        logger::warn(kProviderLogModule, fmt::format("Failed to fetch emails from folder {}: {}", group.folder_id,
                                                     moved.error().message()));
        progress.add_failure(pipeline::named_failure(folder_name(group.folder_name), moved.error()));
        break;
      }
    }
    // Reached after a failed folder too, so the bar still arrives at its total.
    ++progress.current;
  }
  return out;
}

core::Result<std::shared_ptr<pipeline::SyncProvider>> make_email_provider(const pipeline::ProviderContext& context) {
  // Checked first, so no provider is built with a null token source.
  if (!context.graph_tokens) return failed(SyncError::AuthenticationRequired{});
  const config::EmailSyncConfig& c = context.config.integrations.email_sync;
  return std::shared_ptr<pipeline::SyncProvider>(std::make_shared<EmailProvider>(
      context.store, context.graph_tokens, context.graph_base,
      pipeline::sync_window_start(c.history_days, context.now), c));
}

}  // namespace velmor::sync_v2::email
