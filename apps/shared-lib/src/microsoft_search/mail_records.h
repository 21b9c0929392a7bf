/*
 * Plain value types that mirror the JSON of Graph's mail answers. They compare member by member,
 * and each names its JSON keys through a static json_table. std::optional marks a key that may be
 * missing, so absent stays distinct from an empty string, zero or false; code that wants a plain
 * value picks the fallback itself, as graph_message_into_email does.
 */
#pragma once
// The mail records of Graph's answers: folders, pages of messages and one
// whole message.

#include "core/json_record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmor::microsoft_search {

struct GraphMessageBody {
  std::optional<std::string> content_type;
  std::optional<std::string> content;
  bool operator==(const GraphMessageBody&) const = default;
  static const core::json::Record<GraphMessageBody>& json_table();
};

// Shared by GraphEmailAddress and GraphRecipient, which both wrap it under one key; either part
// may be missing by itself.
struct GraphEmailAddressInner {
  std::optional<std::string> name;
  std::optional<std::string> address;
  bool operator==(const GraphEmailAddressInner&) const = default;
  static const core::json::Record<GraphEmailAddressInner>& json_table();
};

// The sender of a message.
struct GraphEmailAddress {
  std::optional<GraphEmailAddressInner> email_address;
  bool operator==(const GraphEmailAddress&) const = default;
  static const core::json::Record<GraphEmailAddress>& json_table();
};

// Same shape as the sender's type, but kept as the element type of the to and cc lists.
struct GraphRecipient {
  std::optional<GraphEmailAddressInner> email_address;
  bool operator==(const GraphRecipient&) const = default;
  static const core::json::Record<GraphRecipient>& json_table();
};

struct GraphMessage {
  std::string id;
  std::optional<std::string> subject;
  std::optional<std::string> body_preview;
  std::optional<GraphMessageBody> body;
  std::optional<GraphEmailAddress> from;
  std::optional<std::vector<GraphRecipient>> to_recipients;
  std::optional<std::vector<GraphRecipient>> cc_recipients;
  // Times stay the text Graph sent; nothing here parses or checks them.
  std::optional<std::string> received_date_time;
  std::optional<std::string> sent_date_time;
  std::optional<bool> has_attachments;
  std::optional<std::string> importance;
  std::optional<bool> is_read;
  std::optional<std::vector<std::string>> categories;
  std::optional<std::string> conversation_id;
  std::optional<std::string> web_link;
  bool operator==(const GraphMessage&) const = default;
  static const core::json::Record<GraphMessage>& json_table();
};

struct MailFolder {
  std::string id;
  std::string display_name;
  std::optional<std::string> parent_folder_id;
  std::int32_t child_folder_count = 0;
  std::int32_t unread_item_count = 0;
  std::int32_t total_item_count = 0;
  // Needs 64 bits, since a signed 32-bit count would end at 2,147,483,647 bytes, just under 2 GiB.
  std::optional<std::int64_t> size_in_bytes;
  bool is_hidden = false;
  bool operator==(const MailFolder&) const = default;
  static const core::json::Record<MailFolder>& json_table();
};

struct MailFoldersResponse {
  std::vector<MailFolder> value;
  // Empty on the last page of folders.
  std::optional<std::string> next_link;
  bool operator==(const MailFoldersResponse&) const = default;
  static const core::json::Record<MailFoldersResponse>& json_table();
};

// The messages stay parsed JSON values; the client reads them further.
struct MessagesResponse {
  // When present, this is the service's total for the query, which can be larger than the number
  // of entries in value.
  std::optional<std::int32_t> count;
  std::optional<std::string> next_link;
  std::vector<nlohmann::json> value;
  bool operator==(const MessagesResponse&) const = default;
  static const core::json::Record<MessagesResponse>& json_table();
};

}  // namespace velmor::microsoft_search
