// The mail view's own sync road: one folder at a time into `emails`, the
// full sync over the enabled folders, and the local list.

#include "core/text.h"
#include "core/time.h"
#include "html_text/html_text.h"
#include "logger/logger.h"
#include "store/rows/columns.h"
#include "store/rows/mail_rows.h"
#include "store/sqlite/store.h"
#include "sync_v2/email/mail_service.h"
#include "task_manager/task_manager.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmor::sync_v2::email {
namespace {

using microsoft_search::MicrosoftSearchClient;

// 0001-01-01T00:00:00Z: the first date a window may start at.
constexpr std::int64_t kFirstDateSeconds = -62135596800;

std::string recipients_array(const std::vector<microsoft_search::MailRecipient>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : list) out.push_back(fmt::format("{} <{}>", r.name.value_or(""), r.address));
  try {
    return out.dump();
  } catch (const nlohmann::json::exception&) {
    return "[]";
  }
}

std::vector<std::string> recipient_list(const std::optional<std::string>& stored) {
  std::vector<std::string> out;
  if (!stored) return out;
  try {
    const nlohmann::json parsed = nlohmann::json::parse(*stored);
    if (!parsed.is_array()) return out;
    for (const auto& v : parsed) {
      if (!v.is_string()) return {};
      out.push_back(v.get<std::string>());
    }
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  return out;
}

// What a folder's sync writes of a mail; the pipeline's columns keep their
// defaults, and a mail seen again takes only its new text and read state.
const store::Columns<store::EmailRecord>& folder_sync_columns() {
  static const auto table = store::email_record_columns().except(
      {"include_in_rag", "embedding_content", "needs_embedding", "has_embeddings", "sync_state"});
  return table;
}

const std::string& folder_sync_upsert_sql() {
  static const std::string sql = folder_sync_columns().upsert_sql(
      "emails", "message_id",
      store::email_record_columns().only({"subject", "body_content", "body_preview", "is_read", "last_sync"}));
  return sql;
}

// The sync state is shown, never relied on: a failed write is logged.
void clear_syncing(const store::Store& db) {
  logger::warn_unless_ok(kMailLogModule, db.execute("UPDATE email_sync_status SET is_syncing = 0 WHERE id = 1"),
                         "clear the mail sync state");
}

}  // namespace

std::string folder_window_start(std::int32_t history_days, core::Instant now) {
  std::int64_t start = now.unix_seconds() - static_cast<std::int64_t>(history_days) * 86400;
  if (start < kFirstDateSeconds) start = now.unix_seconds() - static_cast<std::int64_t>(kMaxHistoryDays) * 86400;
  const core::CivilTime c = core::to_civil_utc(core::Instant::from_unix(start));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

core::Result<std::uint64_t> sync_mail_folder(const store::Store& db, auth::TokenProvider& tokens,
                                             const std::string& graph_base, const std::string& folder_id,
                                             std::optional<std::int32_t> max, core::Clock& clock) {
  logger::info(kMailLogModule, fmt::format("Syncing folder: {}", folder_id));
  VELMOR_ASSIGN_OR_RETURN(const std::string token, tokens.get_token().to_result());
  auto client = MicrosoftSearchClient::from_token(token, graph_base, clock);

  std::int32_t days = kDefaultHistoryDays;
  auto stored = db.fetch_optional<std::optional<std::int64_t>>(
      "SELECT history_days FROM email_sync_status WHERE id = 1");
  if (stored.ok() && *stored && **stored) {
    const std::int64_t v = ***stored;
    days = static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
  }
  const core::Instant now(clock.system_now());
  const std::string window_start = folder_window_start(days, now);
  const std::uint32_t page_size =
      max && *max < 100 ? static_cast<std::uint32_t>(std::max<std::int32_t>(*max, 0)) : 100;
  const std::int64_t sync_time = now.unix_seconds();

  std::uint64_t count = 0;
  std::uint32_t skip = 0;
  while (true) {
    auto page = client.get_folder_messages(folder_id, skip, page_size);
    if (!page.ok()) return page.error().prefixed("Failed to fetch emails");
    for (const auto& summary : page->messages) {
      if (summary.received_datetime < window_start) continue;
      auto message = client.get_message(summary.id);
      if (!message.ok()) continue;
      const microsoft_search::MailMessageFull m = microsoft_search::graph_message_into_email(*message);
      const std::string body = m.body_content_type == "html" ? html_text::html_to_text(m.body_content, 80)
                                                             : m.body_content;
      const std::string preview(core::truncate_chars(body, 200));
      store::EmailRecord row;
      row.message_id = m.id;
      row.subject = m.subject;
      row.from_name = m.from_name;
      row.from_email = m.from_email;
      row.to_recipients = recipients_array(m.to_recipients);
      row.cc_recipients = recipients_array(m.cc_recipients);
      row.body_content = body;
      row.body_preview = preview;
      row.received_datetime = m.received_datetime.value_or("");
      row.web_link = m.web_link;
      row.importance = m.importance.value_or("normal");
      row.is_read = true;
      row.has_attachments = m.has_attachments;
      row.folder_id = folder_id;
      row.last_sync = sync_time;
      auto written = db.execute(folder_sync_upsert_sql(), folder_sync_columns().values(row));
      if (written.ok()) ++count;
    }
    // An empty page ends the folder: paging on could never advance.
    if (!page->has_more || page->messages.empty() || (max && count >= static_cast<std::uint64_t>(std::max(*max, 0))))
      break;
    skip += static_cast<std::uint32_t>(page->messages.size());
  }
  logger::warn_unless_ok(kMailLogModule,
                         db.execute("UPDATE email_folders SET last_sync = ? WHERE id = ?", {sync_time, folder_id}),
                         "record the sync time of folder " + folder_id);
  logger::info(kMailLogModule, fmt::format("Synced {} emails from folder {}", count, folder_id));
  return count;
}

core::Result<std::uint64_t> sync_all_mail(const store::Store& db, auth::TokenProvider& tokens,
                                          const std::string& graph_base, task_manager::TaskManager& tasks,
                                          core::Clock& clock) {
  logger::info(kMailLogModule, "Starting full email sync");
  const auto found =
      tasks.find_or_create_task_checked(task_manager::TaskType::GenerateEmbeddings, std::string(kSyncAllTaskName), false);
  if (found.existed) {
    logger::warn(kMailLogModule, fmt::format("Email sync already in progress: {}", found.id));
    return core::Error("Ya hay una sincronización de correos en progreso");
  }
  const std::string& task = found.id;
  const auto progress = [&](std::uint64_t value, std::string message) {
    tasks.update_progress(task, task_manager::TaskProgress{value, 100, static_cast<float>(value), std::move(message)});
  };

  const std::int64_t started = core::Instant(clock.system_now()).unix_seconds();
  logger::warn_unless_ok(kMailLogModule, db.execute("UPDATE email_sync_status SET is_syncing = 1 WHERE id = 1"),
                         "set the mail sync state");
  progress(0, "Obteniendo información del buzón...");

  auto token = tokens.get_token().to_result();
  if (!token.ok()) {
    clear_syncing(db);
    tasks.fail_task(task, "Error de autenticación: " + token.error().message());
    return std::move(token).error();
  }
  auto client = MicrosoftSearchClient::from_token(*token, graph_base, clock);
  auto mailbox = client.get_mailbox_info();
  if (!mailbox.ok()) {
    clear_syncing(db);
    tasks.fail_task(task, "Error al obtener buzón: " + mailbox.error().full_message());
    return mailbox.error().prefixed("Failed to get mailbox info");
  }
  progress(10, "Actualizando carpetas...");

  for (const auto& folder : mailbox->folders) {
    const bool default_on = folder.folder_type == "inbox" || folder.folder_type == "sent" ||
                            folder.folder_type == "drafts";
    // Default switches only for a folder seen the first time: a folder the
    // user switched off stays off. A folder not stored is not synced this
    // round, and the others go on.
    logger::warn_unless_ok(
        kMailLogModule,
        db.execute(
            "INSERT INTO email_folders (id, display_name, folder_type, total_count, unread_count, sync_enabled, "
            "include_in_rag) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET display_name = "
            "excluded.display_name, total_count = excluded.total_count, unread_count = excluded.unread_count",
            {folder.id, folder.display_name, folder.folder_type, folder.total_count, folder.unread_count, default_on,
             default_on}),
        "store mail folder " + folder.id);
  }

  struct Enabled {
    std::string id;
    std::string name;
  };
  std::vector<Enabled> enabled;
  if (auto rows = db.fetch_rows("SELECT id, display_name FROM email_folders WHERE sync_enabled = 1", {}); rows.ok())
    for (const auto& row : *rows)
      enabled.push_back(Enabled{row.value(0).is_null() ? "" : row.value(0).text(),
                                row.value(1).is_null() ? "" : row.value(1).text()});

  std::uint64_t total = 0;
  const std::size_t n = enabled.size();
  for (std::size_t i = 0; i < n; ++i) {
    progress(10 + i * 80 / std::max<std::size_t>(n, 1), fmt::format("Sincronizando {}...", enabled[i].name));
    auto synced = sync_mail_folder(db, tokens, graph_base, enabled[i].id, kSyncAllFolderMax, clock);
    if (synced.ok())
      total += *synced;
    else
      logger::error(kMailLogModule, fmt::format("Failed to sync folder {}: {}", enabled[i].id, synced.error().message()));
  }

  logger::warn_unless_ok(
      kMailLogModule, db.execute("UPDATE email_sync_status SET is_syncing = 0, last_sync = ? WHERE id = 1", {started}),
      "record the end of the mail sync");
  logger::info(kMailLogModule, fmt::format("Email sync completed: {} emails synced", total));
  // The finished task's message is its last one: it says what was done, not
  // the folder it was syncing.
  progress(100, total == 1 ? std::string("1 correo sincronizado") : fmt::format("{} correos sincronizados", total));
  tasks.update_status(task, task_manager::TaskStatus::Completed);
  return total;
}

core::Status set_history_days(const store::Store& db, std::int32_t days) {
  logger::info(kMailLogModule, fmt::format("Setting history days to {}", days));
  auto r = db.execute("UPDATE email_sync_status SET history_days = ? WHERE id = 1", {days});
  if (!r.ok()) return r.error().outermost().prefixed("Failed to update history days");
  return core::ok();
}

core::Result<ordered_json> local_emails(const store::Store& db, const std::optional<std::string>& folder_id,
                                        std::optional<std::int32_t> skip, std::optional<std::int32_t> limit) {
  const std::int32_t offset = skip.value_or(0);
  const std::int32_t count = limit ? std::min<std::int32_t>(*limit, 100) : 50;
  logger::info(kMailLogModule, fmt::format("Getting local emails: folder={}, skip={}, limit={}",
                                    core::debug_optional(folder_id), offset, count));
  static const std::string columns = store::LocalEmailForFrontend::select_list("e");
  const std::string sql =
      fmt::format("SELECT {} FROM emails e WHERE {} ORDER BY e.received_datetime DESC LIMIT ? OFFSET ?", columns,
                  folder_id ? "e.folder_id = ?"
                            : "e.folder_id IN (SELECT id FROM email_folders WHERE sync_enabled = 1)");
  store::Params params;
  if (folder_id) params.emplace_back(*folder_id);
  params.emplace_back(count);
  params.emplace_back(offset);
  auto rows = db.fetch_all<store::LocalEmailForFrontend>(sql, params);
  if (!rows.ok()) return rows.error().outermost().prefixed("Failed to get emails");
  ordered_json out = ordered_json::array();
  for (const auto& row : *rows) {
    ordered_json j = store::to_json(row);
    j["to_recipients"] = recipient_list(row.to_recipients);
    j["cc_recipients"] = recipient_list(row.cc_recipients);
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace velmor::sync_v2::email
