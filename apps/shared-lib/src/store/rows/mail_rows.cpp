#include "store/rows/mail_rows.h"

#include "store/rows/columns.h"

namespace velmor::store {

namespace {

// The columns of `emails` from message_id to include_in_rag, as the rows
// read them and the mail sources write them.
template <class T>
Columns<T> mail_columns(Columns<T> table) {
  table.column("message_id", &T::message_id)
      .column("subject", &T::subject)
      .column("from_name", &T::from_name)
      .column("from_email", &T::from_email)
      .column("to_recipients", &T::to_recipients)
      .column("cc_recipients", &T::cc_recipients)
      .column("body_content", &T::body_content)
      .column("body_preview", &T::body_preview)
      .column("received_datetime", &T::received_datetime)
      .column("web_link", &T::web_link)
      .column("importance", &T::importance)
      .column("is_read", &T::is_read)
      .column("has_attachments", &T::has_attachments)
      .column("folder_id", &T::folder_id)
      .column("include_in_rag", &T::include_in_rag);
  return table;
}

// The columns that LocalEmailForFrontend and EmailSyncRow both read from `emails`.
template <class T>
Columns<T> email_columns() {
  return mail_columns(std::move(Columns<T>::named().column("id", &T::id)));
}

// The columns that EmailFolderLocal and EmailFolderConfig both read from `email_folders`.
template <class T>
Columns<T> folder_columns() {
  return Columns<T>::named()
      .column("id", &T::id)
      .column("display_name", &T::display_name)
      .column("folder_type", &T::folder_type)
      .column("sync_enabled", &T::sync_enabled)
      .column("include_in_rag", &T::include_in_rag);
}

const Columns<LocalEmailForFrontend>& frontend_email_table() {
  using T = LocalEmailForFrontend;
  static const auto table = email_columns<T>().column("has_embeddings", &T::has_embeddings);
  return table;
}

const Columns<EmailFolderLocal>& folder_local_table() {
  using T = EmailFolderLocal;
  static const auto table = folder_columns<T>()
                                .column("local_count", &T::local_count)
                                .column("emails_with_embeddings", &T::emails_with_embeddings);
  return table;
}

const Columns<EmailFolderConfig>& folder_config_table() {
  using T = EmailFolderConfig;
  static const auto table =
      folder_columns<T>().column("total_count", &T::total_count).column("local_count", &T::local_count);
  return table;
}

}  // namespace

const Columns<EmailRecord>& email_record_columns() {
  using T = EmailRecord;
  static const auto table = mail_columns(Columns<T>::named())
                                .column("embedding_content", &T::embedding_content)
                                .column("needs_embedding", &T::needs_embedding)
                                .column("has_embeddings", &T::has_embeddings)
                                .column("sync_state", &T::sync_state)
                                .column("last_sync", &T::last_sync);
  return table;
}

core::Result<LocalEmailForFrontend> LocalEmailForFrontend::decode(const Row& row) {
  return frontend_email_table().decode(row);
}
std::string LocalEmailForFrontend::select_list(std::string_view alias) {
  const std::string a(alias);
  return frontend_email_table().except({"has_embeddings"}).select_list(a + ".") + ", COALESCE(" + a +
         ".has_embeddings, 0) AS has_embeddings";
}

nlohmann::ordered_json to_json(const LocalEmailForFrontend& email) { return frontend_email_table().to_json(email); }

core::Result<EmailSyncRow> EmailSyncRow::decode(const Row& row) {
  static const auto table = email_columns<EmailSyncRow>();
  return table.decode(row);
}

core::Result<EmailFolderLocal> EmailFolderLocal::decode(const Row& row) { return folder_local_table().decode(row); }
nlohmann::ordered_json to_json(const EmailFolderLocal& folder) { return folder_local_table().to_json(folder); }

core::Result<EmailFolderConfig> EmailFolderConfig::decode(const Row& row) {
  return folder_config_table().decode(row);
}
nlohmann::ordered_json to_json(const EmailFolderConfig& folder) { return folder_config_table().to_json(folder); }

core::Result<EmailFolderSyncRow> EmailFolderSyncRow::decode(const Row& row) {
  using T = EmailFolderSyncRow;
  static const auto table = Columns<T>::positional()
                                .column("id", &T::id)
                                .column("display_name", &T::display_name)
                                .column("folder_type", &T::folder_type)
                                .column("sync_enabled", &T::sync_enabled)
                                .column("include_in_rag", &T::include_in_rag);
  return table.decode(row);
}

core::Result<EmailFtsHitRow> EmailFtsHitRow::decode(const Row& row) {
  using T = EmailFtsHitRow;
  static const auto table = Columns<T>::positional()
                                .column("message_id", &T::message_id)
                                .column("subject", &T::subject)
                                .column("from_name", &T::from_name)
                                .column("from_email", &T::from_email)
                                .column("received_datetime", &T::received_datetime)
                                .column("chunk_text", &T::chunk_text)
                                .column("web_link", &T::web_link)
                                .column("folder_id", &T::folder_id)
                                .column("score", &T::score);
  return table.decode(row);
}

core::Result<PendingEmailEmbeddingRow> PendingEmailEmbeddingRow::decode(const Row& row) {
  using T = PendingEmailEmbeddingRow;
  static const auto table = Columns<T>::positional()
                                .column("id", &T::id)
                                .column("message_id", &T::message_id)
                                .column("folder_id", &T::folder_id)
                                .column("subject", &T::subject)
                                .column("embedding_content", &T::embedding_content)
                                .column("body_content", &T::body_content)
                                .column("from_name", &T::from_name)
                                .column("from_email", &T::from_email)
                                .column("to_recipients", &T::to_recipients)
                                .column("folder_name", &T::folder_name);
  return table.decode(row);
}

}  // namespace velmor::store
