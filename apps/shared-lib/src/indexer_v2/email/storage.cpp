#include "indexer_v2/email/storage.h"

#include "pipeline/storage_values.h"
#include "core/text.h"
#include "core/time.h"
#include "html_text/html_text.h"
#include "store/rows/mail_rows.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmor::indexer_v2::email {
namespace {

using namespace pipeline::storage_values;

using pipeline::ItemStorage;
using pipeline::StorageError;
using pipeline::StoredItem;

constexpr std::string_view kSource = "Email";
constexpr std::string_view kNoSubject = "(Sin asunto)";

StoredItem stored_from(const store::Row& row) {
  StoredItem s;
  s.local_id = row.value(0).storage_class() == store::StorageClass::Integer ? row.value(0).integer() : 0;
  s.key = text_at(row.value(1)).value_or("");
  s.parent = text_at(row.value(2)).value_or("");
  s.title = text_at(row.value(3)).value_or(std::string(kNoSubject));
  s.content = text_at(row.value(4));
  s.needs_embedding = row.value(5).storage_class() == store::StorageClass::Integer && row.value(5).integer() == 1;
  return s;
}

bool meta_flag(const nlohmann::json& m, const char* key) {
  if (m.is_object())
    if (auto it = m.find(key); it != m.end() && it->is_boolean()) return it->get<bool>();
  return false;
}

// The body as trimmed, non-empty lines, cut at kPendingBodyChars characters.
std::string pending_body(std::string_view html) {
  const std::string text = html_text::html_to_text(html);
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = core::trim(std::string_view(text).substr(start, end - start));
    if (!line.empty()) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    start = end + 1;
  }
  if (core::char_count(out) > kPendingBodyChars) return std::string(core::truncate_chars(out, kPendingBodyChars)) + "...";
  return out;
}

}  // namespace

std::optional<std::string> pending_email_text(const store::PendingEmailEmbeddingRow& row) {
  if (row.embedding_content) return row.embedding_content;
  std::vector<std::string> lines;
  const auto add = [&](std::string_view label, const std::optional<std::string>& value) {
    if (value && !value->empty()) lines.push_back(fmt::format("{}: {}", label, *value));
  };
  add("Asunto", row.subject);
  add("De", row.from_name ? row.from_name : row.from_email);
  add("Para", row.to_recipients);
  add("Carpeta", row.folder_name);
  if (row.body_content) {
    std::string body = pending_body(*row.body_content);
    if (!body.empty()) lines.push_back(std::move(body));
  }
  if (lines.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(lines, "\n\n"));
}

ItemStorage::R<std::optional<StoredItem>> EmailStorage::get_one(std::string_view where, store::Value arg) {
  const std::string sql = fmt::format(
      "SELECT id, message_id, folder_id, subject, embedding_content, COALESCE(needs_embedding, 1) FROM emails "
      "WHERE {}",
      where);
  auto rows = store_->fetch_rows(sql, {std::move(arg)}, 1);
  if (!rows.ok()) return db_error(rows.error());
  if (rows->empty()) return std::optional<StoredItem>();
  return std::optional<StoredItem>(stored_from(rows->front()));
}

ItemStorage::Done EmailStorage::run(std::string_view sql, store::Params params) {
  auto r = store_->execute(sql, params);
  if (!r.ok()) return db_error(r.error());
  return std::nullopt;
}

ItemStorage::R<std::optional<StoredItem>> EmailStorage::get_by_key(const std::string& key) {
  return get_one("message_id = ?", key);
}

ItemStorage::R<std::optional<StoredItem>> EmailStorage::get_by_id(std::int64_t id) { return get_one("id = ?", id); }

ItemStorage::R<pipeline::UpsertOutcome> EmailStorage::upsert(const pipeline::SyncItem& item) {
  const std::string key = item.key();
  const std::optional<std::string> content = item.content();
  const nlohmann::json meta = item.metadata();
  const std::string title = item.title();
  const std::string parent = item.header().parent;

  auto found = get_by_key(key);
  if (auto* err = std::get_if<StorageError>(&found)) return *err;
  const auto& existing = std::get<std::optional<StoredItem>>(found);
  const std::int64_t now = core::Instant::now().unix_seconds();

  std::int64_t local_id = 0;
  if (!existing) {
    auto r = store_->execute(
        "INSERT INTO emails (message_id, subject, from_name, from_email, to_recipients, cc_recipients, "
        "body_content, body_preview, received_datetime, web_link, importance, is_read, has_attachments, folder_id, "
        "include_in_rag, embedding_content, needs_embedding, has_embeddings, sync_state, last_sync) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, 1, 0, 'synced', ?)",
        {key, meta_text(meta, "subject"), meta_text(meta, "from_name"), meta_text(meta, "from_email"),
         meta_text(meta, "to_recipients"), meta_text(meta, "cc_recipients"), meta_text(meta, "body_content"),
         meta_text(meta, "body_preview"), meta_text(meta, "received_datetime"), meta_text(meta, "web_link"),
         meta_text(meta, "importance"), meta_flag(meta, "is_read"), meta_flag(meta, "has_attachments"),
         meta_text(meta, "folder_id"), store::Value(content), now});
    if (!r.ok()) return db_error(r.error());
    local_id = r->last_insert_rowid;
  } else {
    // A changed text must be embedded again; an unchanged one keeps its rows.
    const bool changed = content != existing->content;
    auto r = store_->execute(
        fmt::format("UPDATE emails SET subject = ?, from_name = ?, from_email = ?, to_recipients = ?, "
                    "cc_recipients = ?, body_content = ?, body_preview = ?, web_link = ?, importance = ?, "
                    "is_read = ?, has_attachments = ?, folder_id = ?, embedding_content = ?, needs_embedding = 1, "
                    "sync_state = 'synced', last_sync = ?{} WHERE message_id = ?",
                    changed ? ", has_embeddings = 0" : ""),
        {meta_text(meta, "subject"), meta_text(meta, "from_name"), meta_text(meta, "from_email"),
         meta_text(meta, "to_recipients"), meta_text(meta, "cc_recipients"), meta_text(meta, "body_content"),
         meta_text(meta, "body_preview"), meta_text(meta, "web_link"), meta_text(meta, "importance"),
         meta_flag(meta, "is_read"), meta_flag(meta, "has_attachments"), meta_text(meta, "folder_id"),
         store::Value(content), now, key});
    if (!r.ok()) return db_error(r.error());
    local_id = existing->local_id;
  }
  return pipeline::UpsertOutcome{key,      parent, title, content, local_id, content.has_value(),
                                 pipeline::SourceType::Email};
}

ItemStorage::R<StoredItem> EmailStorage::mark_deleted_remote(const std::string& key) {
  auto found = get_by_key(key);
  if (auto* err = std::get_if<StorageError>(&found)) return *err;
  auto& existing = std::get<std::optional<StoredItem>>(found);
  if (!existing) return StorageError::content_not_found(kSource, key);
  if (auto e = run("UPDATE emails SET sync_state = 'deleted_remote' WHERE message_id = ?", {key})) return *e;
  return *existing;
}

ItemStorage::R<StoredItem> EmailStorage::mark_deleted_remote_by_id(std::int64_t id) {
  auto found = get_by_id(id);
  if (auto* err = std::get_if<StorageError>(&found)) return *err;
  auto& existing = std::get<std::optional<StoredItem>>(found);
  if (!existing) return StorageError::content_not_found(kSource, std::to_string(id));
  if (auto e = run("UPDATE emails SET sync_state = 'deleted_remote' WHERE id = ?", {id})) return *e;
  return *existing;
}

ItemStorage::R<StoredItem> EmailStorage::hard_delete(const std::string& key) {
  auto found = get_by_key(key);
  if (auto* err = std::get_if<StorageError>(&found)) return *err;
  auto& existing = std::get<std::optional<StoredItem>>(found);
  if (!existing) return StorageError::content_not_found(kSource, key);
  if (auto e = run("DELETE FROM emails WHERE message_id = ?", {key})) return *e;
  return *existing;
}

ItemStorage::Done EmailStorage::mark_deleted_locally(const std::string& key) {
  return run("UPDATE emails SET deleted_locally = 1, sync_state = 'deleted_local' WHERE message_id = ?", {key});
}

ItemStorage::Done EmailStorage::restore(const std::string& key) {
  return run("UPDATE emails SET deleted_locally = 0, sync_state = 'synced' WHERE message_id = ?", {key});
}

ItemStorage::Done EmailStorage::set_ignored(const std::string& key, bool ignored) {
  return run("UPDATE emails SET ignored = ? WHERE message_id = ?", {ignored, key});
}

ItemStorage::R<std::vector<pipeline::PendingEmbedding>> EmailStorage::list_pending_embeddings(std::size_t limit) {
  auto rows = store_->fetch_all<store::PendingEmailEmbeddingRow>(
      "SELECT e.id, e.message_id, e.folder_id, e.subject, e.embedding_content, e.body_content, e.from_name, "
      "e.from_email, e.to_recipients, f.display_name AS folder_name FROM emails e "
      "LEFT JOIN email_folders f ON e.folder_id = f.id "
      "WHERE COALESCE(e.has_embeddings, 0) = 0 "
      "AND (e.needs_embedding = 1 OR (e.embedding_content IS NULL AND e.subject IS NOT NULL)) "
      "AND COALESCE(e.deleted_locally, 0) = 0 AND COALESCE(e.sync_state, 'synced') = 'synced' "
      "AND COALESCE(e.include_in_rag, 1) = 1 AND COALESCE(f.include_in_rag, 1) = 1 "
      "ORDER BY e.id DESC LIMIT ?",
      {static_cast<std::int64_t>(limit)});
  if (!rows.ok()) return db_error(rows.error());
  std::vector<pipeline::PendingEmbedding> out;
  for (const auto& row : *rows) {
    auto text = pending_email_text(row);
    if (!text) continue;
    pipeline::PendingEmbedding job;
    job.key = row.message_id;
    job.parent = row.folder_id.value_or("");
    job.content = std::move(text);
    job.local_id = row.id;
    job.source_type = pipeline::SourceType::Email;
    out.push_back(std::move(job));
  }
  return out;
}

ItemStorage::Done EmailStorage::mark_embedded(const std::string& key) {
  return run("UPDATE emails SET needs_embedding = 0, has_embeddings = 1 WHERE message_id = ?", {key});
}

ItemStorage::Done EmailStorage::mark_embedded_by_id(std::int64_t id) {
  return run("UPDATE emails SET needs_embedding = 0, has_embeddings = 1 WHERE id = ?", {id});
}

ItemStorage::Done EmailStorage::mark_embedding_error(std::int64_t id, const std::string&) {
  return run("UPDATE emails SET needs_embedding = 0 WHERE id = ?", {id});
}

ItemStorage::R<bool> EmailStorage::exists(const std::string& key) {
  auto n = store_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM emails WHERE message_id = ?", {key});
  if (!n.ok()) return db_error(n.error());
  return *n > 0;
}

ItemStorage::R<std::int64_t> EmailStorage::count(const pipeline::ItemCountFilter& filter) {
  std::string sql = "SELECT COUNT(*) FROM emails WHERE 1=1";
  if (!filter.include_deleted)
    sql += " AND COALESCE(deleted_locally, 0) = 0 AND COALESCE(sync_state, 'synced') != 'deleted_remote'";
  auto n = store_->fetch_scalar<std::int64_t>(sql, {});
  if (!n.ok()) return db_error(n.error());
  return *n;
}

}  // namespace velmor::indexer_v2::email
