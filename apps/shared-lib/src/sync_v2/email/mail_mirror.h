#pragma once
// What the two mail roads (the pipeline's provider and the mail view's own
// sync) share, so that both leave the copy as the service has it: the stored
// mail a folder's listing is compared with, when a listed mail is fetched
// again, the item built from a whole message, the folder records with the
// settings' choice, and the removal of a mail the service no longer has.

#include "config/integrations.h"
#include "core/result.h"
#include "microsoft_search/mail_client.h"
#include "microsoft_search/mail_records.h"
#include "pipeline/item_storage.h"
#include "pipeline/synced_items.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmor::store {
class Store;
}

namespace velmor::sync_v2::email {

// A stored mail as far as a folder's listing can tell it apart.
struct KnownMail {
  std::int64_t id = 0;
  std::string folder_id;
  bool is_read = false;
  std::string subject;
  std::string body_preview;
  std::string received_datetime;
};
using KnownMails = std::unordered_map<std::string, KnownMail>;

core::Result<KnownMails> known_mails(const store::Store& db);

// A listed mail whose read flag, folder, subject or preview differ from its
// stored copy has changed on the service and is stored again.
bool listing_differs(const microsoft_search::MailMessageSummary& listed, const KnownMail& stored,
                     std::string_view folder_id);

// The item of a whole message as the mail store keeps it.
pipeline::EmailItemRecord mail_record(const microsoft_search::GraphMessage& message, const std::string& folder_id,
                                      const std::string& folder_name);

// Records the listed folders with the settings' choice as their sync
// switch (on every call, so no other switch can disagree): every folder
// with `every_folder`, else the chosen ones, a stored folder not chosen
// only switched off. A new folder starts in retrieval when it is chosen, a
// known one keeps the user's choice.
void record_folders(const store::Store& db, const std::vector<microsoft_search::MailboxFolder>& folders,
                    const config::EmailSyncConfig& switches, bool every_folder, std::string_view log_module);

// Takes a mail out of the copy with its index rows, as a deletion on the
// service is carried over.
core::Status remove_mail(const store::Store& db, pipeline::ItemStorage& storage, const std::string& message_id);

}  // namespace velmor::sync_v2::email
