/*
 * Plain value types for what Graph returns about Teams, filled through the key table that each
 * struct names in json_table(). A plain member is one its table requires; a std::optional member
 * may be missing, which stays distinct from an empty string. Times are kept as the text Graph
 * sent, so code that compares or computes with them has to parse them first.
 */
#pragma once
// Teams teams, channels, chats, chat members and messages as Graph lists them.

#include "core/json_record.h"

#include <optional>
#include <string>
#include <vector>

namespace velmor::graph_client {

struct Team {
  std::string id;
  std::string display_name;
  std::optional<std::string> description;
  std::optional<std::string> web_url;
  std::optional<std::string> created_date_time;
  static const core::json::Record<Team>& json_table();
};

struct Channel {
  std::string id;
  std::string display_name;
  std::optional<std::string> description;
  std::optional<std::string> web_url;
  static const core::json::Record<Channel>& json_table();
};

struct Chat {
  std::string id;
  std::string chat_type;
  std::optional<std::string> topic;
  std::optional<std::string> web_url;
  std::optional<std::string> created_date_time;
  std::optional<std::string> last_updated_date_time;
  static const core::json::Record<Chat>& json_table();
};

struct ChatMember {
  // In Graph this is the id of the membership, while userId names the person, so the two are not
  // interchangeable.
  std::optional<std::string> id;
  std::optional<std::string> user_id;
  std::optional<std::string> display_name;
  std::optional<std::string> email;
  static const core::json::Record<ChatMember>& json_table();
};

struct UserIdentity {
  std::optional<std::string> id;
  std::optional<std::string> display_name;
  static const core::json::Record<UserIdentity>& json_table();
};

struct MessageFrom {
  // Reaching a sender's name takes three tests: TeamsMessage::from, this user, and then its
  // display_name can each be absent.
  std::optional<UserIdentity> user;
  static const core::json::Record<MessageFrom>& json_table();
};

struct MessageBody {
  // Graph gives "text" or "html" here, which tells how the content has to be read.
  std::string content_type;
  std::string content;
  static const core::json::Record<MessageBody>& json_table();
};

struct MessageAttachment {
  std::optional<std::string> id;
  std::optional<std::string> content_type;
  std::optional<std::string> name;
  std::optional<std::string> content_url;
  static const core::json::Record<MessageAttachment>& json_table();
};

struct TeamsMessage {
  std::string id;
  std::optional<MessageFrom> from;
  MessageBody body;
  std::string created_date_time;
  std::optional<std::string> last_modified_date_time;
  std::optional<std::string> web_url;
  // A missing list and an empty one are different values here, so test the optional before
  // looping.
  std::optional<std::vector<MessageAttachment>> attachments;
  std::optional<std::string> importance;
  // Set once the message was deleted; Graph still lists it, without its text.
  std::optional<std::string> deleted_date_time;
  static const core::json::Record<TeamsMessage>& json_table();
};

}  // namespace velmor::graph_client
