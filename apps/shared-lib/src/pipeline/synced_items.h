#pragma once
// The Microsoft 365 sources' items as the pipeline stores and embeds them,
// built from the rows their providers read back from each source's table.
// A builder fails its whole batch on the first required date it cannot read
// ("parse error: invalid created_date_time: {}" and its siblings); the items
// built before it are dropped with the batch.
//
// The text an item's `content` answers is the document that is chunked and
// embedded for it, so its labels and layout are what searches later match.

#include "core/result.h"
#include "core/time.h"
#include "pipeline/sync_item.h"
#include "store/rows/mail_rows.h"
#include "store/rows/onedrive_files.h"
#include "store/rows/onenote_rows.h"
#include "store/rows/teams_rows.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::pipeline {

using embeddings_v2::SourceType;

// The plain text of a Teams message body (HTML); none for bodies that hold
// no text (system events, bare markup).
using TeamsTextExtractor = std::function<std::optional<std::string>(std::string_view html)>;

class TeamsMessageItem final : public SyncItem {
 public:
  std::string remote_id;
  bool from_channel = false;
  std::string source_id;
  std::optional<std::string> team_id;
  std::optional<std::string> from_user_id;
  std::optional<std::string> from_user_name;
  std::string body_content;
  std::optional<std::string> body_preview;
  std::optional<std::string> web_url;
  std::optional<std::string> importance;
  bool has_attachments = false;
  ItemHeader common;
  // Without one the item has no content.
  TeamsTextExtractor extract_text;

  std::string key() const override { return remote_id; }
  SourceType source_type() const override { return SourceType::TeamsMessage; }
  // "From: {name}" (when known) and the body's text, joined by a blank line.
  std::optional<std::string> content() const override;
  const ItemHeader& header() const override { return common; }
  nlohmann::json metadata() const override;
  std::string title() const override { return body_preview.value_or("Teams Message"); }
  std::string content_id() const override { return "teams_msg:" + remote_id; }
};

class OneNotePageItem final : public SyncItem {
 public:
  std::string page_id;
  std::string notebook_id;
  std::string notebook_name;
  std::string section_id;
  std::string section_name;
  std::string page_title;
  std::string html;
  std::optional<std::string> content_preview;
  std::optional<std::string> web_url;
  ItemHeader common;

  std::string key() const override { return page_id; }
  SourceType source_type() const override { return SourceType::OneNotePage; }
  // The title, notebook and section labels, then the page's text.
  std::optional<std::string> content() const override;
  const ItemHeader& header() const override { return common; }
  nlohmann::json metadata() const override;
  std::string title() const override { return page_title.empty() ? "(Sin titulo)" : page_title; }
  std::string content_id() const override { return "note:" + page_id; }
};

class OneDriveFileItem final : public SyncItem {
 public:
  std::string remote_id;
  std::string name;
  std::string remote_path;
  std::int64_t size_bytes = 0;
  std::optional<std::string> mime_type;
  std::optional<std::string> web_url;
  // The file's extracted text, when the download step read one.
  std::optional<std::string> text;
  std::optional<std::string> text_excerpt;
  std::optional<std::string> excerpt_method;
  std::optional<std::string> parent_folder_id;
  ItemHeader common;

  std::string key() const override { return remote_id; }
  SourceType source_type() const override { return SourceType::OneDriveFile; }
  // Name, location and the first 3,000 characters of the text; a picture
  // without text gets its type instead, any other file no content.
  std::optional<std::string> content() const override;
  const ItemHeader& header() const override { return common; }
  nlohmann::json metadata() const override;
  std::string title() const override { return name; }
  std::string content_id() const override { return "drive:" + remote_id; }
};

// The records the mail and Teams chat items are made of; their item
// operations belong to those sources.
struct EmailItemRecord {
  ItemHeader common;
  std::string message_id;
  std::optional<std::string> subject;
  std::optional<std::string> from_name;
  std::optional<std::string> from_email;
  std::vector<std::string> to_recipients;
  std::vector<std::string> cc_recipients;
  std::optional<std::string> body_content;
  std::optional<std::string> body_preview;
  std::optional<std::string> web_link;
  std::optional<std::string> importance;
  bool is_read = false;
  bool has_attachments = false;
  std::string folder_id;
  std::string folder_name;
  std::optional<bool> include_in_rag;
};

struct TeamsChatItemRecord {
  ItemHeader common;
  std::string chat_id;
  std::string chat_type;
  std::optional<std::string> topic;
  std::optional<std::string> web_url;
  std::int64_t member_count = 0;
  std::optional<std::string> members_json;
};

// `now` dates a chat that has no created date.
std::vector<TeamsChatItemRecord> teams_chat_items(const std::vector<store::TeamsChatSyncRow>& rows,
                                                  core::Instant now);
core::Result<std::vector<std::unique_ptr<TeamsMessageItem>>> teams_message_items(
    const std::vector<store::TeamsMessageSyncRow>& rows, TeamsTextExtractor extract_text = {});
core::Result<std::vector<EmailItemRecord>> email_items(const std::vector<store::EmailSyncRow>& rows);
core::Result<std::vector<std::unique_ptr<OneNotePageItem>>> onenote_page_items(
    const std::vector<store::OneNotePageSyncRow>& rows);
core::Result<std::vector<std::unique_ptr<OneDriveFileItem>>> onedrive_file_items(
    const std::vector<store::OneDriveFile>& rows);

// A page's HTML as one line of words: line-breaking tags become breaks,
// every tag goes, the six common entities are decoded ("&amp;" first), and
// white space runs become one blank.
std::string onenote_plain_text(std::string_view html);

// One message of a Graph message list; every text is optional but the id.
struct GraphMailMessage {
  std::string id;
  std::optional<std::string> subject;
  std::optional<std::string> from_name;
  std::optional<std::string> from_address;
  std::vector<std::string> to_addresses;
  std::optional<std::string> body_preview;
  std::optional<std::string> received_date_time;
  bool has_attachments = false;
  std::optional<std::string> importance;
  std::optional<bool> is_read;
  std::optional<std::string> web_link;
  std::optional<std::string> conversation_id;
};

// The messages of a Graph list that carry a text id, in order; anything
// that is not a list gives none.
std::vector<GraphMailMessage> read_graph_mail_messages(const nlohmann::json& list);

}  // namespace velmor::pipeline
