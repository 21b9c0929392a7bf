#pragma once
// Rows read from `emails`, `email_folders` and the mail chunks of the
// unified index.

#include "core/result.h"
#include "store/sqlite/row.h"
#include "store/sqlite/value.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::store {

template <class T>
class Columns;

// A stored email for the user interface (named record).
struct LocalEmailForFrontend {
  std::int64_t id = 0;
  std::string message_id;
  std::optional<std::string> subject;
  std::optional<std::string> from_name;
  std::optional<std::string> from_email;
  std::optional<std::string> to_recipients;
  std::optional<std::string> cc_recipients;
  std::optional<std::string> body_content;
  std::optional<std::string> body_preview;
  std::string received_datetime;
  std::optional<std::string> web_link;
  std::string importance;
  bool is_read = false;
  bool has_attachments = false;
  std::optional<std::string> folder_id;
  bool include_in_rag = false;
  bool has_embeddings = false;  // selected as COALESCE(e.has_embeddings, 0) as has_embeddings

  static core::Result<LocalEmailForFrontend> decode(const Row& row);
  // Its select list over `emails` named `alias` ("e").
  static std::string select_list(std::string_view alias);
};
nlohmann::ordered_json to_json(const LocalEmailForFrontend& email);

// What the mail provider compares with the mailbox (named record).
struct EmailSyncRow {
  std::int64_t id = 0;
  std::string message_id;
  std::optional<std::string> subject;
  std::optional<std::string> from_name;
  std::optional<std::string> from_email;
  std::optional<std::string> to_recipients;
  std::optional<std::string> cc_recipients;
  std::optional<std::string> body_content;
  std::optional<std::string> body_preview;
  std::string received_datetime;
  std::optional<std::string> web_link;
  std::optional<std::string> importance;
  std::optional<bool> is_read;
  std::optional<bool> has_attachments;
  std::optional<std::string> folder_id;
  std::optional<bool> include_in_rag;

  static core::Result<EmailSyncRow> decode(const Row& row);
};

// A mail folder with its local counts (named record).
struct EmailFolderLocal {
  std::string id;
  std::string display_name;
  std::optional<std::string> folder_type;
  bool sync_enabled = false;
  bool include_in_rag = false;
  std::int64_t local_count = 0;
  std::int64_t emails_with_embeddings = 0;

  static core::Result<EmailFolderLocal> decode(const Row& row);
};
nlohmann::ordered_json to_json(const EmailFolderLocal& folder);

// A mail folder's sync settings (named record).
struct EmailFolderConfig {
  std::string id;
  std::string display_name;
  std::optional<std::string> folder_type;
  bool sync_enabled = false;
  bool include_in_rag = false;
  std::int32_t total_count = 0;  // as reported by the mail service
  std::int64_t local_count = 0;

  static core::Result<EmailFolderConfig> decode(const Row& row);
};
nlohmann::ordered_json to_json(const EmailFolderConfig& folder);

// Positional: id, display_name, folder_type, sync_enabled, include_in_rag.
struct EmailFolderSyncRow {
  std::string id;
  std::string display_name;
  std::optional<std::string> folder_type;
  bool sync_enabled = false;
  bool include_in_rag = false;

  static core::Result<EmailFolderSyncRow> decode(const Row& row);
};

// Positional: a full-text hit on a mail chunk joined to its email.
struct EmailFtsHitRow {
  std::string message_id;
  std::optional<std::string> subject;
  std::optional<std::string> from_name;
  std::optional<std::string> from_email;
  std::string received_datetime;
  std::string chunk_text;
  std::optional<std::string> web_link;
  std::optional<std::string> folder_id;
  double score = 0.0;

  static core::Result<EmailFtsHitRow> decode(const Row& row);
};

// Positional: an email that still needs embeddings, with its folder's name.
struct PendingEmailEmbeddingRow {
  std::int64_t id = 0;
  std::string message_id;
  std::optional<std::string> folder_id;
  std::optional<std::string> subject;
  std::optional<std::string> embedding_content;
  std::optional<std::string> body_content;
  std::optional<std::string> from_name;
  std::optional<std::string> from_email;
  std::optional<std::string> to_recipients;
  std::optional<std::string> folder_name;

  static core::Result<PendingEmailEmbeddingRow> decode(const Row& row);
};

// One row of `emails` as the mail sources write it; its column table
// drives their inserts and updates (rows/columns.h).
struct EmailRecord {
  std::string message_id;
  std::optional<std::string> subject;
  std::optional<std::string> from_name;
  std::optional<std::string> from_email;
  std::optional<std::string> to_recipients;
  std::optional<std::string> cc_recipients;
  std::optional<std::string> body_content;
  std::optional<std::string> body_preview;
  std::string received_datetime;
  std::optional<std::string> web_link;
  std::optional<std::string> importance;
  bool is_read = false;
  bool has_attachments = false;
  std::optional<std::string> folder_id;
  bool include_in_rag = true;
  std::optional<std::string> embedding_content;
  bool needs_embedding = true;
  bool has_embeddings = false;
  std::string sync_state = "synced";
  std::int64_t last_sync = 0;
};
const Columns<EmailRecord>& email_record_columns();

}  // namespace velmor::store
