#pragma once
// One whole message as the mail commands and the mail provider read it,
// converted from Graph's message record.

#include "microsoft_search/mail_records.h"

#include <optional>
#include <string>
#include <vector>

namespace velmor::microsoft_search {

struct MailRecipient {
  std::string address;  // empty when Graph gives none
  std::optional<std::string> name;
  bool operator==(const MailRecipient&) const = default;
};

struct MailMessageFull {
  std::string id;
  std::string subject;
  std::string from_name;
  std::string from_email;
  std::vector<MailRecipient> to_recipients;
  std::vector<MailRecipient> cc_recipients;
  std::string body_content;
  std::string body_content_type = "text";
  std::optional<std::string> body_preview;
  std::optional<std::string> received_datetime;
  std::vector<std::string> categories;
  std::optional<std::string> importance;
  std::optional<std::string> conversation_id;
  std::optional<std::string> web_link;
  bool has_attachments = false;
  std::optional<bool> is_read;
  bool is_reply = false;
  bool is_forward = false;
  bool operator==(const MailMessageFull&) const = default;
};

// Recipients without an address object are left out; the reply and forward
// flags come from the subject's lower-case start ("re:", "fw:", "fwd:").
MailMessageFull graph_message_into_email(const GraphMessage& message);

// "{name} <{address}>" with a name, else the address alone.
std::string recipient_text(const MailRecipient& recipient);

}  // namespace velmor::microsoft_search
