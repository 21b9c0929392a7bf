/*
 * Turns a parsed Graph message into one flat MailMessageFull and a recipient into display text.
 * Missing subject, sender and body text become empty strings, while preview, received time,
 * importance, conversation id, link and read flag stay optional, so a caller can still tell absent
 * from empty.
 */
#include "microsoft_search/mail_message.h"

#include "core/text.h"

namespace velmor::microsoft_search {
namespace {

// An absent list and an empty one both give an empty vector. A recipient whose address object
// lacks the address itself is kept, with "" as its address.
std::vector<MailRecipient> recipients_of(const std::optional<std::vector<GraphRecipient>>& list) {
  std::vector<MailRecipient> out;
  if (!list) return out;
  for (const GraphRecipient& r : *list) {
    if (!r.email_address) continue;
    out.push_back(MailRecipient{r.email_address->address.value_or(""), r.email_address->name});
  }
  return out;
}

}  // namespace

MailMessageFull graph_message_into_email(const GraphMessage& m) {
  MailMessageFull out;
  out.id = m.id;
  out.subject = m.subject.value_or("");
  if (m.from && m.from->email_address) {
    out.from_name = m.from->email_address->name.value_or("");
    out.from_email = m.from->email_address->address.value_or("");
  }
  out.to_recipients = recipients_of(m.to_recipients);
  out.cc_recipients = recipients_of(m.cc_recipients);
  if (m.body) {
    out.body_content = m.body->content.value_or("");
    out.body_content_type = m.body->content_type.value_or("text");
  }
  out.body_preview = m.body_preview;
  out.received_datetime = m.received_date_time;
  out.categories = m.categories.value_or(std::vector<std::string>{});
  out.importance = m.importance;
  out.conversation_id = m.conversation_id;
  out.web_link = m.web_link;
  out.has_attachments = m.has_attachments.value_or(false);
  out.is_read = m.is_read;
  // Works on a lowered copy, so out.subject keeps its case. "RE: Budget" sets is_reply, but "Ext:
  // Re: Budget" does not, as the prefix must come first.
  const std::string lower = core::to_ascii_lower(out.subject);
  out.is_reply = lower.starts_with("re:");
  out.is_forward = lower.starts_with("fw:") || lower.starts_with("fwd:");
  return out;
}

std::string recipient_text(const MailRecipient& r) {
  if (r.name) return *r.name + " <" + r.address + ">";
  return r.address;
}

}  // namespace velmor::microsoft_search
