/*
 * Maps the JSON objects of Graph's Teams answers onto the structs of this module. Each
 * json_table() builds its table in a function-local static on the first call and returns a
 * reference to that one object from then on; C++ runs the initialization once even when several
 * threads arrive together. An entry pairs a JSON key with a pointer to member, so the wire name
 * and the field name can differ. The tables nest through their fields: a TeamsMessage leads to
 * MessageFrom, MessageBody and MessageAttachment, and MessageFrom leads to UserIdentity.
 */
#include "graph_client/teams_records.h"

namespace velmor::graph_client {

using core::json::Record;

const Record<Team>& Team::json_table() {
  // The strings are Graph's own key names, case included, so "displayName" fills display_name.
  // Renaming a C++ member must leave them as they are. A required key goes with a plain field and
  // an optional one with a std::optional field, so a change here needs the matching change in the
  // struct.
  static const auto table = Record<Team>("Team")
                                .required("id", &Team::id)
                                .required("displayName", &Team::display_name)
                                .optional("description", &Team::description)
                                .optional("webUrl", &Team::web_url)
                                .optional("createdDateTime", &Team::created_date_time);
  return table;
}

const Record<Channel>& Channel::json_table() {
  static const auto table = Record<Channel>("Channel")
                                .required("id", &Channel::id)
                                .required("displayName", &Channel::display_name)
                                .optional("description", &Channel::description)
                                .optional("webUrl", &Channel::web_url);
  return table;
}

const Record<Chat>& Chat::json_table() {
  // The topic is optional because Graph gives null for a chat nobody has named, as with one-on-one
  // chats.
  static const auto table = Record<Chat>("Chat")
                                .required("id", &Chat::id)
                                .required("chatType", &Chat::chat_type)
                                .optional("topic", &Chat::topic)
                                .optional("webUrl", &Chat::web_url)
                                .optional("createdDateTime", &Chat::created_date_time)
                                .optional("lastUpdatedDateTime", &Chat::last_updated_date_time);
  return table;
}

const Record<ChatMember>& ChatMember::json_table() {
  // No key is required, so a member without an e-mail address or user id still yields an entry,
  // and readers test each field before using it.
  static const auto table = Record<ChatMember>("ChatMember")
                                .optional("id", &ChatMember::id)
                                .optional("userId", &ChatMember::user_id)
                                .optional("displayName", &ChatMember::display_name)
                                .optional("email", &ChatMember::email);
  return table;
}

const Record<UserIdentity>& UserIdentity::json_table() {
  static const auto table = Record<UserIdentity>("UserIdentity")
                                .optional("id", &UserIdentity::id)
                                .optional("displayName", &UserIdentity::display_name);
  return table;
}

const Record<MessageFrom>& MessageFrom::json_table() {
  // The user is optional because Graph also reports messages sent by applications, where it is
  // null.
  static const auto table = Record<MessageFrom>("MessageFrom").optional("user", &MessageFrom::user);
  return table;
}

const Record<MessageBody>& MessageBody::json_table() {
  static const auto table = Record<MessageBody>("MessageBody")
                                .required("contentType", &MessageBody::content_type)
                                .required("content", &MessageBody::content);
  return table;
}

const Record<MessageAttachment>& MessageAttachment::json_table() {
  static const auto table = Record<MessageAttachment>("MessageAttachment")
                                .optional("id", &MessageAttachment::id)
                                .optional("contentType", &MessageAttachment::content_type)
                                .optional("name", &MessageAttachment::name)
                                .optional("contentUrl", &MessageAttachment::content_url);
  return table;
}

const Record<TeamsMessage>& TeamsMessage::json_table() {
  // Graph sends a null "from" on system event messages, hence the optional sender. The body is
  // required and brings the two required keys of MessageBody with it.
  static const auto table = Record<TeamsMessage>("TeamsMessage")
                                .required("id", &TeamsMessage::id)
                                .optional("from", &TeamsMessage::from)
                                .required("body", &TeamsMessage::body)
                                .required("createdDateTime", &TeamsMessage::created_date_time)
                                .optional("lastModifiedDateTime", &TeamsMessage::last_modified_date_time)
                                .optional("webUrl", &TeamsMessage::web_url)
                                .optional("attachments", &TeamsMessage::attachments)
                                .optional("importance", &TeamsMessage::importance)
                                .optional("deletedDateTime", &TeamsMessage::deleted_date_time);
  return table;
}

}  // namespace velmor::graph_client
