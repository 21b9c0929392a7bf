/*
 * Stores synced mails as table rows and later supplies the text for those still waiting for an
 * embedding. write() copies a mail record into a row and lets the base class insert or update it,
 * clearing the embedding flag when the text changed. list_pending_embeddings() reads waiting rows
 * back, and pending_email_text() takes each row's stored text or puts one together from its
 * columns.
 */
#include "indexer_v2/email/storage.h"

#include "core/text.h"
#include "core/time.h"
#include "html_text/html_text.h"
#include "pipeline/storage_values.h"
#include "pipeline/synced_items.h"
#include "store/rows/columns.h"
#include "store/rows/mail_rows.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>

namespace velmor::indexer_v2::email {
namespace {

using pipeline::ItemStorage;
using pipeline::StoredItem;
using pipeline::storage_values::db_error;

// The body as trimmed, non-empty lines, cut at kPendingBodyChars characters.
std::string pending_body(std::string_view html) {
  const std::string text = html_text::html_to_text(html);
  std::string out;
  std::size_t start = 0;
  // The "<=" lets an empty text or one ending in a line feed run once more on an empty rest, which
  // adds nothing. After the last line, end is the size and start becomes size + 1, which ends the
  // loop.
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
  // Counts characters, not bytes, so no accented letter is cut in half. The dots come on top of
  // the limit: a body of 3200 characters gives 3000 plus "...", 3003 in all.
  if (core::char_count(out) > kPendingBodyChars)
    return std::string(core::truncate_chars(out, kPendingBodyChars)) + "...";
  return out;
}

}  // namespace

std::optional<std::string> pending_email_text(const store::PendingEmailEmbeddingRow& row) {
  // A stored text wins over the other columns whenever it is present, even if it is empty.
  if (row.embedding_content) return row.embedding_content;
  std::vector<std::string> lines;
  const auto add = [&](std::string_view label, const std::optional<std::string>& value) {
    if (value && !value->empty()) lines.push_back(fmt::format("{}: {}", label, *value));
  };
  add("Asunto", row.subject);
  // The address stands in only when the row has no sender name at all.
  add("De", row.from_name ? row.from_name : row.from_email);
  add("Para", row.to_recipients);
  add("Carpeta", row.folder_name);
  if (row.body_content) {
    std::string body = pending_body(*row.body_content);
    if (!body.empty()) lines.push_back(std::move(body));
  }
  if (lines.empty()) return std::nullopt;
  // Entries are set apart by a blank line, while the body's own lines keep single line feeds.
  return fmt::format("{}", fmt::join(lines, "\n\n"));
}

// Only the clock's address is kept, so the clock must outlive this object.
EmailStorage::EmailStorage(std::shared_ptr<store::Store> store, core::Clock& clock)
    : TableStorage(
          std::move(store),
          pipeline::with_tombstones(
              {.source = pipeline::SourceType::Email,
               .source_name = "Email",
               .table = std::string(store::mail::kTable),
               .key_column = std::string(store::mail::kKeyColumn),
               .id_column = std::string(store::mail::kIdColumn),
               .stored_columns = std::string(store::mail::kStoredColumns),
               .untitled = "(Sin asunto)"})),
      clock_(&clock) {}

core::Result<std::int64_t> EmailStorage::write(const store::Executor& db, const pipeline::SyncItem& item,
                                               const std::optional<std::string>& content, const StoredItem* existing) {
  // An item of another type is refused here, before any row is built or written.
  const auto* mail = dynamic_cast<const pipeline::RecordItem<pipeline::EmailItemRecord>*>(&item);
  if (!mail) return foreign_item();
  const pipeline::EmailItemRecord& r = mail->record();
  store::EmailRecord row;
  row.message_id = r.message_id;
  row.subject = r.subject.value_or("");
  row.from_name = r.from_name;
  row.from_email = r.from_email;
  // Recipients become one text, such as "a; b"; an empty list gives an empty string.
  row.to_recipients = fmt::format("{}", fmt::join(r.to_recipients, "; "));
  row.cc_recipients = fmt::format("{}", fmt::join(r.cc_recipients, "; "));
  row.body_content = r.body_content.value_or("");
  row.body_preview = r.body_preview;
  row.received_datetime = core::format_rfc3339(r.common.created_at);
  row.web_link = r.web_link;
  row.importance = r.importance.value_or("normal");
  row.is_read = r.is_read;
  row.has_attachments = r.has_attachments;
  row.folder_id = r.folder_id;
  row.embedding_content = content;
  row.last_sync = core::Instant(clock_->system_now()).unix_seconds();

  const auto& table = store::email_record_columns();
  // The columns named here stay out of the update set, so syncing a mail again does not overwrite
  // its include_in_rag choice. has_embeddings is left out too and is reset only through the extra
  // assignment below.
  static const auto set = table.except({"message_id", "received_datetime", "include_in_rag", "has_embeddings"});
  // A changed text must be embedded again; an unchanged one keeps its rows.
  const bool changed = existing && content != existing->content;
  // A new mail has no existing row, so it counts as unchanged and the extra assignment is empty.
  // Going from no text to some text, or back, counts as a change.
  return write_row(db, table, set, row, existing, changed ? "has_embeddings = 0" : "");
}

core::Result<std::vector<pipeline::PendingEmbedding>> EmailStorage::list_pending_embeddings(std::size_t limit) {
  auto rows = store::mail::pending_embedding(*store_, static_cast<std::int64_t>(limit));
  if (!rows.ok()) return db_error(rows.error());
  std::vector<pipeline::PendingEmbedding> out;
  for (const auto& row : *rows) {
    auto text = pending_email_text(row);
    // The limit applies to the rows read, so each row skipped here makes the result shorter than
    // the limit.
    if (!text) continue;
    out.push_back(pending(row.message_id, row.folder_id.value_or(""), std::move(text), row.id));
  }
  return out;
}

}  // namespace velmor::indexer_v2::email
