/*
 * Keeps the stored mail in step with what Graph lists. known_mails loads the stored side once,
 * keyed by message id, and listing_differs compares a listed mail with one of those entries;
 * mail_record turns a full message into the record to store. record_folders writes the folder
 * choices and remove_mail takes a mail out of both index and storage. No state is kept between
 * calls.
 */
#include "sync_v2/email/mail_mirror.h"

#include "core/time.h"
#include "embeddings_v2/unified_index.h"
#include "logger/logger.h"
#include "microsoft_search/mail_message.h"
#include "store/rows/mail_rows.h"
#include "store/sqlite/store.h"
#include "sync_v2/email/provider.h"

#include <fmt/format.h>

namespace velmor::sync_v2::email {

core::Result<KnownMails> known_mails(const store::Store& db) {
  VELMOR_ASSIGN_OR_RETURN(std::vector<store::mail::ListingRow> rows, store::mail::listing_rows(db));
  KnownMails out;
  for (store::mail::ListingRow& r : rows) {
    KnownMail m;
    m.id = r.id;
    m.folder_id = std::move(r.folder_id);
    m.is_read = r.is_read;
    m.subject = std::move(r.subject);
    m.body_preview = std::move(r.body_preview);
    m.received_datetime = std::move(r.received_datetime);
    out.emplace(std::move(r.message_id), std::move(m));
  }
  return out;
}

bool listing_differs(const microsoft_search::MailMessageSummary& listed, const KnownMail& stored,
                     std::string_view folder_id) {
  if (stored.folder_id != folder_id) return true;
  // A listing without a read state is no evidence of a change. The received time is not compared.
  if (listed.is_read && *listed.is_read != stored.is_read) return true;
  return listed.subject != stored.subject || listed.body_preview != stored.body_preview;
}

pipeline::EmailItemRecord mail_record(const microsoft_search::GraphMessage& message, const std::string& folder_id,
                                      const std::string& folder_name) {
  const microsoft_search::MailMessageFull full = microsoft_search::graph_message_into_email(message);
  pipeline::EmailItemRecord r;
  r.message_id = full.id;
  r.subject = full.subject;
  // Taken from the raw message so that a missing sender leaves both fields unset;
  // EmailItem::content() uses the address only when the name is absent.
  if (message.from && message.from->email_address) {
    r.from_name = message.from->email_address->name;
    r.from_email = message.from->email_address->address;
  }
  for (const auto& to : full.to_recipients) r.to_recipients.push_back(microsoft_search::recipient_text(to));
  for (const auto& cc : full.cc_recipients) r.cc_recipients.push_back(microsoft_search::recipient_text(cc));
  r.body_content = full.body_content;
  r.body_preview = full.body_preview;
  r.web_link = full.web_link;
  r.importance = full.importance;
  r.is_read = full.is_read.value_or(true);
  r.has_attachments = full.has_attachments;
  r.folder_id = folder_id;
  r.folder_name = folder_name;
  auto received = core::parse_rfc3339(full.received_datetime.value_or(""));
  // A missing or unreadable date falls back to the current time, so building the record again
  // gives another time. Both header times take this value.
  const core::Instant at = received.ok() ? *received : core::Instant::now();
  pipeline::ItemHeader& h = r.common;
  h.key = full.id;
  h.parent = folder_id;
  h.qualified_parent = "Email:" + folder_name;
  h.created_at = at;
  h.modified_at = at;
  return r;
}

void record_folders(const store::Store& db, const std::vector<microsoft_search::MailboxFolder>& folders,
                    const config::EmailSyncConfig& switches, bool every_folder, std::string_view log_module) {
  for (const auto& folder : folders) {
    const bool chosen = folder_enabled(folder.display_name, switches);
    // An unchosen folder is only switched off, without refreshing its name or counts, unless
    // `every_folder` asks for all to be written; then it is stored with `chosen` false.
    if (!chosen && !every_folder) {
      logger::warn_unless_ok(log_module, store::mail::switch_off_folder(db, folder.id),
                             "switch off folder " + folder.display_name);
      continue;
    }
    auto written = store::mail::upsert_folder(
        db, {folder.id, folder.display_name, folder.folder_type, folder.total_count, folder.unread_count}, chosen);
    // One failed folder is logged and the rest still go through.
    if (!written.ok())
      logger::warn(log_module,
                   fmt::format("Failed to upsert folder '{}': {}", folder.display_name, written.error().message()));
  }
}

core::Status remove_mail(const store::Store& db, pipeline::ItemStorage& storage, const std::string& message_id) {
  // Index rows go first: if that fails, the mail itself is still stored and the removal can be
  // repeated. The reverse order could leave chunks whose mail is gone.
  auto cleared = embeddings_v2::delete_content_index_rows(db, message_id, "Email");
  if (!cleared.ok()) return std::move(cleared).error();
  auto gone = storage.hard_delete(message_id);
  if (!gone.ok()) return std::move(gone).error();
  return core::ok();
}

}  // namespace velmor::sync_v2::email
