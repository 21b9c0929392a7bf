#include "store/rows/mail_rows.h"

#include "store/sqlite/decode.h"

#include "store/rows/json_fields.h"

namespace velmor::store {
using rows_detail::or_null;

core::Result<LocalEmailForFrontend> LocalEmailForFrontend::decode(const Row& row) {
  LocalEmailForFrontend e;
  RowReader in(row);
  in.named("id", e.id)
      .named("message_id", e.message_id)
      .named("subject", e.subject)
      .named("from_name", e.from_name)
      .named("from_email", e.from_email)
      .named("to_recipients", e.to_recipients)
      .named("cc_recipients", e.cc_recipients)
      .named("body_content", e.body_content)
      .named("body_preview", e.body_preview)
      .named("received_datetime", e.received_datetime)
      .named("web_link", e.web_link)
      .named("importance", e.importance)
      .named("is_read", e.is_read)
      .named("has_attachments", e.has_attachments)
      .named("folder_id", e.folder_id)
      .named("include_in_rag", e.include_in_rag)
      .named("has_embeddings", e.has_embeddings);
  return in.finish(std::move(e));
}

nlohmann::ordered_json to_json(const LocalEmailForFrontend& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = e.id;
  j["message_id"] = e.message_id;
  j["subject"] = or_null(e.subject);
  j["from_name"] = or_null(e.from_name);
  j["from_email"] = or_null(e.from_email);
  j["to_recipients"] = or_null(e.to_recipients);
  j["cc_recipients"] = or_null(e.cc_recipients);
  j["body_content"] = or_null(e.body_content);
  j["body_preview"] = or_null(e.body_preview);
  j["received_datetime"] = e.received_datetime;
  j["web_link"] = or_null(e.web_link);
  j["importance"] = e.importance;
  j["is_read"] = e.is_read;
  j["has_attachments"] = e.has_attachments;
  j["folder_id"] = or_null(e.folder_id);
  j["include_in_rag"] = e.include_in_rag;
  j["has_embeddings"] = e.has_embeddings;
  return j;
}

core::Result<EmailSyncRow> EmailSyncRow::decode(const Row& row) {
  EmailSyncRow e;
  RowReader in(row);
  in.named("id", e.id)
      .named("message_id", e.message_id)
      .named("subject", e.subject)
      .named("from_name", e.from_name)
      .named("from_email", e.from_email)
      .named("to_recipients", e.to_recipients)
      .named("cc_recipients", e.cc_recipients)
      .named("body_content", e.body_content)
      .named("body_preview", e.body_preview)
      .named("received_datetime", e.received_datetime)
      .named("web_link", e.web_link)
      .named("importance", e.importance)
      .named("is_read", e.is_read)
      .named("has_attachments", e.has_attachments)
      .named("folder_id", e.folder_id)
      .named("include_in_rag", e.include_in_rag);
  return in.finish(std::move(e));
}

core::Result<EmailFolderLocal> EmailFolderLocal::decode(const Row& row) {
  EmailFolderLocal f;
  RowReader in(row);
  in.named("id", f.id)
      .named("display_name", f.display_name)
      .named("folder_type", f.folder_type)
      .named("sync_enabled", f.sync_enabled)
      .named("include_in_rag", f.include_in_rag)
      .named("local_count", f.local_count)
      .named("emails_with_embeddings", f.emails_with_embeddings);
  return in.finish(std::move(f));
}

nlohmann::ordered_json to_json(const EmailFolderLocal& f) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = f.id;
  j["display_name"] = f.display_name;
  j["folder_type"] = or_null(f.folder_type);
  j["sync_enabled"] = f.sync_enabled;
  j["include_in_rag"] = f.include_in_rag;
  j["local_count"] = f.local_count;
  j["emails_with_embeddings"] = f.emails_with_embeddings;
  return j;
}

core::Result<EmailFolderConfig> EmailFolderConfig::decode(const Row& row) {
  EmailFolderConfig f;
  RowReader in(row);
  in.named("id", f.id)
      .named("display_name", f.display_name)
      .named("folder_type", f.folder_type)
      .named("sync_enabled", f.sync_enabled)
      .named("include_in_rag", f.include_in_rag)
      .named("total_count", f.total_count)
      .named("local_count", f.local_count);
  return in.finish(std::move(f));
}

nlohmann::ordered_json to_json(const EmailFolderConfig& f) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = f.id;
  j["display_name"] = f.display_name;
  j["folder_type"] = or_null(f.folder_type);
  j["sync_enabled"] = f.sync_enabled;
  j["include_in_rag"] = f.include_in_rag;
  j["total_count"] = f.total_count;
  j["local_count"] = f.local_count;
  return j;
}

core::Result<EmailFolderSyncRow> EmailFolderSyncRow::decode(const Row& row) {
  EmailFolderSyncRow r;
  RowReader in(row);
  in.next(r.id).next(r.display_name).next(r.folder_type).next(r.sync_enabled).next(r.include_in_rag);
  return in.finish(std::move(r));
}

core::Result<EmailVectorRow> EmailVectorRow::decode(const Row& row) {
  EmailVectorRow r;
  RowReader in(row);
  in.next(r.content_id).next(r.chunk_text).next(r.vector);
  return in.finish(std::move(r));
}

core::Result<EmailFtsHitRow> EmailFtsHitRow::decode(const Row& row) {
  EmailFtsHitRow r;
  RowReader in(row);
  in.next(r.message_id)
      .next(r.subject)
      .next(r.from_name)
      .next(r.from_email)
      .next(r.received_datetime)
      .next(r.chunk_text)
      .next(r.web_link)
      .next(r.folder_id)
      .next(r.score);
  return in.finish(std::move(r));
}

core::Result<PendingEmailEmbeddingRow> PendingEmailEmbeddingRow::decode(const Row& row) {
  PendingEmailEmbeddingRow r;
  RowReader in(row);
  in.next(r.id)
      .next(r.message_id)
      .next(r.folder_id)
      .next(r.subject)
      .next(r.embedding_content)
      .next(r.body_content)
      .next(r.from_name)
      .next(r.from_email)
      .next(r.to_recipients)
      .next(r.folder_name);
  return in.finish(std::move(r));
}

core::Result<EmailHitDetailsRow> EmailHitDetailsRow::decode(const Row& row) {
  EmailHitDetailsRow r;
  RowReader in(row);
  in.next(r.email_id)
      .next(r.message_id)
      .next(r.subject)
      .next(r.from_name)
      .next(r.from_email)
      .next(r.content_preview)
      .next(r.received_datetime)
      .next(r.folder_name)
      .next(r.has_attachments)
      .next(r.importance)
      .next(r.is_read)
      .next(r.web_link);
  return in.finish(std::move(r));
}

core::Result<EmailSearchRow> EmailSearchRow::decode(const Row& row) {
  EmailSearchRow r;
  RowReader in(row);
  in.next(r.numeric_id)
      .next(r.message_id)
      .next(r.subject)
      .next(r.from_name)
      .next(r.from_email)
      .next(r.content_preview)
      .next(r.received_datetime)
      .next(r.has_attachments)
      .next(r.importance)
      .next(r.is_read)
      .next(r.web_link)
      .next(r.folder_name);
  return in.finish(std::move(r));
}

}  // namespace velmor::store
