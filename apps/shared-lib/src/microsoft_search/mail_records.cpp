/*
 * Binds the members of the mail records to the JSON keys Graph uses for them. Each json_table
 * builds its table in a function-local static on the first call and hands out a reference to it
 * from then on. The kind of entry follows the member's type: optional for std::optional members,
 * defaulted for plain members with an initialiser, and required for plain members without one.
 * Adding a field therefore means changing both the struct and its table here.
 */
#include "microsoft_search/mail_records.h"

namespace velmor::microsoft_search {

using core::json::Record;

// The language runs the initialiser of a local static once, even when several threads make the
// first call together, and the table then lives until the program ends, so callers may keep the
// reference.
const Record<GraphMessageBody>& GraphMessageBody::json_table() {
  static const auto table = Record<GraphMessageBody>("GraphMessageBody")
                                .optional("contentType", &GraphMessageBody::content_type)
                                .optional("content", &GraphMessageBody::content);
  return table;
}

// The pair of name and address sits one level below "emailAddress", which is why the sender and
// recipient tables bind that key to this record instead of listing the two keys themselves.
const Record<GraphEmailAddressInner>& GraphEmailAddressInner::json_table() {
  static const auto table = Record<GraphEmailAddressInner>("GraphEmailAddressInner")
                                .optional("name", &GraphEmailAddressInner::name)
                                .optional("address", &GraphEmailAddressInner::address);
  return table;
}

const Record<GraphEmailAddress>& GraphEmailAddress::json_table() {
  static const auto table =
      Record<GraphEmailAddress>("GraphEmailAddress").optional("emailAddress", &GraphEmailAddress::email_address);
  return table;
}

const Record<GraphRecipient>& GraphRecipient::json_table() {
  static const auto table =
      Record<GraphRecipient>("GraphRecipient").optional("emailAddress", &GraphRecipient::email_address);
  return table;
}

// The id is the one required key; the rest may be missing from an answer. sentDateTime is bound
// here although graph_message_into_email does not carry it over.
const Record<GraphMessage>& GraphMessage::json_table() {
  static const auto table = Record<GraphMessage>("GraphMessage")
                                .required("id", &GraphMessage::id)
                                .optional("subject", &GraphMessage::subject)
                                .optional("bodyPreview", &GraphMessage::body_preview)
                                .optional("body", &GraphMessage::body)
                                .optional("from", &GraphMessage::from)
                                .optional("toRecipients", &GraphMessage::to_recipients)
                                .optional("ccRecipients", &GraphMessage::cc_recipients)
                                .optional("receivedDateTime", &GraphMessage::received_date_time)
                                .optional("sentDateTime", &GraphMessage::sent_date_time)
                                .optional("hasAttachments", &GraphMessage::has_attachments)
                                .optional("importance", &GraphMessage::importance)
                                .optional("isRead", &GraphMessage::is_read)
                                .optional("categories", &GraphMessage::categories)
                                .optional("conversationId", &GraphMessage::conversation_id)
                                .optional("webLink", &GraphMessage::web_link);
  return table;
}

// The three counts and the hidden flag are defaulted, so they need no optional in the struct and
// start from the initialisers there (0 and false). The size stays optional, which keeps an unknown
// size apart from a size of 0.
const Record<MailFolder>& MailFolder::json_table() {
  static const auto table = Record<MailFolder>("MailFolder")
                                .required("id", &MailFolder::id)
                                .required("displayName", &MailFolder::display_name)
                                .optional("parentFolderId", &MailFolder::parent_folder_id)
                                .defaulted("childFolderCount", &MailFolder::child_folder_count)
                                .defaulted("unreadItemCount", &MailFolder::unread_item_count)
                                .defaulted("totalItemCount", &MailFolder::total_item_count)
                                .optional("sizeInBytes", &MailFolder::size_in_bytes)
                                .defaulted("isHidden", &MailFolder::is_hidden);
  return table;
}

// In OData answers "@odata.nextLink" is there while more pages follow, so its absence marks the
// last page and cannot be an error.
const Record<MailFoldersResponse>& MailFoldersResponse::json_table() {
  static const auto table = Record<MailFoldersResponse>("MailFoldersResponse")
                                .required("value", &MailFoldersResponse::value)
                                .optional("@odata.nextLink", &MailFoldersResponse::next_link);
  return table;
}

// The count is optional because an OData service sends "@odata.count" when the request asks for
// it; the list itself must be there, though it may be empty.
const Record<MessagesResponse>& MessagesResponse::json_table() {
  static const auto table = Record<MessagesResponse>("MessagesResponse")
                                .optional("@odata.count", &MessagesResponse::count)
                                .optional("@odata.nextLink", &MessagesResponse::next_link)
                                .required("value", &MessagesResponse::value);
  return table;
}

}  // namespace velmor::microsoft_search
