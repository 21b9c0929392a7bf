// The mail view's own sync road: one folder at a time into `emails`, the
// full sync over the enabled folders, and the local list.

#include "core/text.h"
#include "core/time.h"
#include "logger/logger.h"
#include "store/rows/columns.h"
#include "store/rows/mail_rows.h"
#include "store/sqlite/store.h"
#include "indexer_v2/email/storage.h"
#include "pipeline/failure_words.h"
#include "sync_v2/email/email_item.h"
#include "sync_v2/email/mail_mirror.h"
#include "sync_v2/email/mail_service.h"

#include "pipeline/failure_words.h"
#include "sync_v2/email/provider.h"
#include "task_manager/task_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace velmor::sync_v2::email {
namespace {

using microsoft_search::MicrosoftSearchClient;

// 0001-01-01T00:00:00Z: the first date a window may start at.
constexpr std::int64_t kFirstDateSeconds = -62135596800;

// The stored recipients as a list: a JSON array of texts, or the mail
// store's "; "-joined text.
std::vector<std::string> recipient_list(const std::optional<std::string>& stored) {
  // No stored value and an empty text both give an empty list. Without this check `front()` below
  // would be called on an empty string.
  std::vector<std::string> out;
  if (!stored || stored->empty()) return out;
  if (stored->front() != '[') {
    std::string_view rest = *stored;
    while (true) {
      const auto at = rest.find("; ");
      // On the last name `at` is npos and `substr` takes all that is left, so the name is added
      // before the loop ends. "a; b" gives "a" and "b"; a text without a separator gives one
      // entry.
      out.emplace_back(rest.substr(0, at));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 2);
    }
    return out;
  }
  try {
    const nlohmann::json parsed = nlohmann::json::parse(*stored);
    if (!parsed.is_array()) return out;
    for (const auto& v : parsed) {
      // One element that is not a text discards the whole list, including names already collected:
      // ["a", 1] gives an empty list, not "a".
      if (!v.is_string()) return {};
      out.push_back(v.get<std::string>());
    }
  } catch (const nlohmann::json::exception&) {
    // A damaged value costs this mail its recipients; letting the exception out would fail the
    // whole local list.
    return {};
  }
  return out;
}

// The sync state is shown, never relied on: a failed write is logged.
void clear_syncing(const store::Store& db) {
  logger::warn_unless_ok(kMailLogModule, store::mail::set_syncing(db, false), "clear the mail sync state");
}

}  // namespace

// The zero-padded, fixed-width UTC form is a requirement, not a matter of taste: run_folder
// compares this text directly with the dates of listed mails, and only equal widths make text
// order match time order. With 30 days, 2024-01-31T00:00:00Z gives 2024-01-01T00:00:00Z.
std::string folder_window_start(std::int32_t history_days, core::Instant now) {
  // Widened before multiplying, because 32 bits overflow from about 24,855 days on.
  std::int64_t start = now.unix_seconds() - static_cast<std::int64_t>(history_days) * 86400;
  // A million days would reach back some 2,700 years, before year 1, which the four-digit year
  // cannot show; such a window becomes 3650 days.
  if (start < kFirstDateSeconds) start = now.unix_seconds() - static_cast<std::int64_t>(kMaxHistoryDays) * 86400;
  const core::CivilTime c = core::to_civil_utc(core::Instant::from_unix(start));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

namespace {

// What one folder's sync did: the mails it wrote, the error that ended it
// early, and its first failure in the words the user reads.
struct FolderRun {
  std::uint64_t written = 0;
  // Set when the run had to stop, whereas `cause` is also set when a single mail failed and the
  // run went on. Wherever `error` is set, a cause is noted too, so sync_all_mail can judge a
  // folder by `cause` alone.
  std::optional<core::Error> error;
  std::optional<std::string> cause;

  void note(std::string words) {
    if (!cause) cause = std::move(words);
  }
};

// How much of the folder the listing covered, for what may be taken out of
// the copy: all of it, the window (newest first, so once past its start
// every mail of the window was listed), or less.
enum class Listed { Part, Window, Whole };

// Loads the stored mails, pages through the listing fetching what is new or changed, then removes
// what is no longer listed. Failures travel inside the FolderRun instead of replacing it, so mails
// written before a failure still reach the caller's total.
FolderRun run_folder(const std::shared_ptr<store::Store>& db, auth::TokenProvider& tokens,
                     const std::string& graph_base, const std::string& folder_id, std::optional<std::int32_t> max,
                     core::Clock& clock) {
  FolderRun run;
  logger::info(kMailLogModule, fmt::format("Syncing folder: {}", folder_id));
  // The token itself is not used further; asking for it here ends the run before any request when
  // there is no session.
  auto token = tokens.get_token();
  if (!token.ok()) {
    run.note("sesión caducada");
    run.error = std::move(token).error();
    return run;
  }
  // Each request asks the token source, which renews a token Graph refuses
  // before its expiry.
  auto client = MicrosoftSearchClient::with_token_provider(graph_client::borrowed_provider(tokens), graph_base, clock);

  std::int32_t days = kDefaultHistoryDays;
  // A failed read is treated like a missing one: the sync goes on with the default window.
  auto stored = store::mail::sync_status(*db);
  if (stored.ok() && *stored && (*stored)->history_days) {
    const std::int64_t v = *(*stored)->history_days;
    // The stored number has 64 bits; clamping first keeps a huge value huge, where a bare cast
    // could wrap it to a small or negative one.
    days = static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
  }
  // Read once, so the window and the recorded sync time agree. The time stored at the end is
  // therefore that of the start, however long the paging took.
  const core::Instant now(clock.system_now());
  const std::string window_start = folder_window_start(days, now);
  // A small `max` shrinks the page, so 20 asks for 20 mails; 200 or no limit asks for 100 at a
  // time, and a negative limit becomes 0.
  const std::uint32_t page_size =
      max && *max < 100 ? static_cast<std::uint32_t>(std::max<std::int32_t>(*max, 0)) : 100;
  const std::int64_t sync_time = now.unix_seconds();

  // The id stands in as the name when the store has no record of the folder or cannot be read.
  std::string folder_name = folder_id;
  if (auto name = store::mail::folder_name(*db, folder_id); name.ok() && *name) folder_name = **name;

  // A snapshot of the stored mails across folders, taken before anything is written. A mail moved
  // here from another folder is thus found with its old folder id and counts as changed; the
  // removal below works from the same snapshot.
  auto known = known_mails(*db);
  if (!known.ok()) {
    run.note("error de la base de datos");
    run.error = known.error().prefixed("Failed to fetch emails");
    return run;
  }
  indexer_v2::email::EmailStorage storage(db, clock);

  std::set<std::string> listed;
  Listed covered = Listed::Part;
  std::uint64_t in_window = 0;
  std::uint32_t skip = 0;
  while (true) {
    auto page = client.get_folder_messages(folder_id, skip, page_size);
    if (!page.ok()) {
      run.note(failure_in_words(page.error()));
      run.error = page.error().prefixed("Failed to fetch emails");
      break;
    }
    bool past_window = false;
    for (const auto& summary : page->messages) {
      // Noted before the window check, so a mail too old to be fetched still counts as present and
      // is not removed from the copy.
      listed.insert(summary.id);
      // Skips the mail but finishes the page, so that the ids after it are recorded as listed too.
      if (summary.received_datetime < window_start) {
        past_window = true;
        continue;
      }
      // Counts unchanged mails as well: `max` limits how much of the listing is looked at, not how
      // much is written.
      ++in_window;
      // A mail the copy holds as the listing shows it is not fetched again.
      const auto known_mail = known->find(summary.id);
      if (known_mail != known->end() && !listing_differs(summary, known_mail->second, folder_id)) continue;
      auto message = client.get_message(summary.id, microsoft_search::kStoredMessageSelect);
      if (!message.ok()) {
        // Gone since the listing (moved or deleted meanwhile): the next sync
        // no longer lists it; anything else is the folder's failure.
        if (message.error().http_status() != 404) run.note(failure_in_words(message.error()));
        continue;
      }
      auto written = storage.upsert(EmailItem(mail_record(*message, folder_id, folder_name)));
      // A failed write costs this mail alone. It is not counted as written, and the folder's cause
      // tells of it while the loop goes on.
      if (!written.ok()) {
        run.note("error de la base de datos");
        continue;
      }
      ++run.written;
    }
    // An empty page ends the folder: paging on could never advance.
    if (!page->has_more || page->messages.empty()) {
      // Tested before the window, so a last page that also passes the window start counts as the
      // whole folder, and removal then needs no date check.
      covered = Listed::Whole;
      break;
    }
    if (past_window) {
      covered = Listed::Window;
      break;
    }
    // Looked at between pages, so the limit can be overshot: with 150 and full pages inside the
    // window the run stops after 200. Coverage stays Part, which keeps mails beyond the limit from
    // being taken for deleted.
    if (max && in_window >= static_cast<std::uint64_t>(std::max(*max, 0))) break;
    // Advances by the mails received, not by the page size, so a short page that has more behind
    // it leaves no gap.
    skip += static_cast<std::uint32_t>(page->messages.size());
  }

  // What the service no longer lists here was deleted or moved away.
  if (!run.error && covered != Listed::Part) {
    const auto start = core::parse_rfc3339(window_start);
    // Mails stored under another folder are passed over, since this listing says nothing about
    // them. Those of this folder are removed when their id was not listed.
    for (const auto& [message_id, mail] : *known) {
      if (mail.folder_id != folder_id || listed.contains(message_id)) continue;
      if (covered == Listed::Window) {
        const auto received = core::parse_rfc3339(mail.received_datetime);
        // With just the window covered, a mail is removed only if it is known to lie inside it.
        // One received before the start was never due to be listed, and one with an unreadable
        // date cannot be placed, so both stay.
        if (!start.ok() || !received.ok() || *received < *start) continue;
      }
      logger::warn_unless_ok(kMailLogModule, remove_mail(*db, storage, message_id), "remove mail " + message_id);
    }
  }

  logger::warn_unless_ok(kMailLogModule,
                         store::mail::set_folder_sync_time(*db, folder_id, sync_time),
                         "record the sync time of folder " + folder_id);
  logger::info(kMailLogModule, fmt::format("Synced {} emails from folder {}", run.written, folder_id));
  return run;
}

// The pending mail embedded one by one with the pipeline's embedder, each
// marked as the pipeline marks it; answers how many were embedded.
std::uint64_t index_pending_mail(pipeline::ItemStorage& storage, const pipeline::EmbedJob& embed) {
  // Gives each mail one attempt per call. A mail whose mark could not be written may be listed as
  // pending again, and without this set the loop would embed it over and over.
  std::set<std::int64_t> tried;
  std::uint64_t embedded = 0;
  for (;;) {
    auto pending = storage.list_pending_embeddings(kIndexBatch);
    if (!pending.ok()) {
      logger::warn(kMailLogModule, "Failed to list mail pending embeddings: " + pending.error().message());
      break;
    }
    bool any = false;
    for (const pipeline::PendingEmbedding& p : *pending) {
      if (!tried.insert(p.local_id).second) continue;
      any = true;
      // Runs without a way to cancel it. A failure is stored with the mail and the next one is
      // tried.
      const core::Status done = embed(p, core::CancellationToken::none());
      if (done.ok()) {
        logger::warn_unless_ok(kMailLogModule, storage.mark_embedded_by_id(p.local_id), "mark mail " + p.key + " embedded");
        ++embedded;
      } else {
        logger::warn_unless_ok(kMailLogModule, storage.mark_embedding_error(p.local_id, done.error().message()),
                               "mark the embedding error of mail " + p.key);
      }
    }
    // Ends on an empty batch and also on one that holds nothing but mails already tried.
    if (!any) break;
  }
  return embedded;
}

// Without an embedder the written mail simply stays pending. With one, everything pending in the
// store is embedded, not just the mails of this run.
void index_written(const std::shared_ptr<store::Store>& db, const pipeline::EmbedJob* index, core::Clock& clock) {
  if (!index || !*index) return;
  indexer_v2::email::EmailStorage storage(db, clock);
  const std::uint64_t n = index_pending_mail(storage, *index);
  logger::info(kMailLogModule, fmt::format("Indexed {} emails", n));
}

struct FolderFailure {
  std::string name;
  std::string cause;
};

// Needs at least one failure, as it reads the first unconditionally. Two failures and three mails
// read: No se pudo sincronizar la carpeta "A": sin conexión; tampoco la carpeta: "B" (tiempo
// agotado). 3 correos sincronizados.
std::string failed_folders_text(const std::vector<FolderFailure>& failures, std::uint64_t total) {
  std::string text =
      fmt::format("No se pudo sincronizar la carpeta \"{}\": {}", failures.front().name, failures.front().cause);
  if (failures.size() > 1) {
    std::vector<std::string> rest;
    for (std::size_t i = 1; i < failures.size(); ++i)
      rest.push_back(fmt::format("\"{}\" ({})", failures[i].name, failures[i].cause));
    text += fmt::format("; tampoco {}: {}", failures.size() == 2 ? "la carpeta" : "las carpetas",
                        fmt::join(rest, ", "));
  }
  text += total == 1 ? std::string(". 1 correo sincronizado") : fmt::format(". {} correos sincronizados", total);
  return text;
}

}  // namespace

std::string failure_in_words(const core::Error& error) { return pipeline::failure_cause(error); }

// Indexes before looking at the error, so mails written ahead of a broken listing are still
// embedded. A single mail that failed sets no error here: the call then answers the count of those
// written.
core::Result<std::uint64_t> sync_mail_folder(const std::shared_ptr<store::Store>& db, auth::TokenProvider& tokens,
                                             const std::string& graph_base, const std::string& folder_id,
                                             std::optional<std::int32_t> max, core::Clock& clock,
                                             const pipeline::EmbedJob* index) {
  FolderRun run = run_folder(db, tokens, graph_base, folder_id, max, clock);
  index_written(db, index, clock);
  if (run.error) return std::move(*run.error);
  return run.written;
}

core::Result<std::uint64_t> sync_all_mail(const std::shared_ptr<store::Store>& db, auth::TokenProvider& tokens,
                                          const std::string& graph_base, task_manager::TaskManager& tasks,
                                          const config::EmailSyncConfig& switches, core::Clock& clock,
                                          const pipeline::EmbedJob* index) {
  logger::info(kMailLogModule, "Starting full email sync");
  // Finding and creating are one call, and `existed` is what keeps two full syncs apart. It comes
  // before the sync state is touched, so a refused call leaves the state of the running one alone.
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
  logger::warn_unless_ok(kMailLogModule, store::mail::set_syncing(*db, true), "set the mail sync state");
  progress(0, "Obteniendo información del buzón...");

  auto token = tokens.get_token();
  if (!token.ok()) {
    // From here on an early return has to do both: clear the stored flag, or the view keeps
    // showing a sync, and fail the task, or it stays active and blocks the next call.
    clear_syncing(*db);
    tasks.fail_task(task, "Error de autenticación: " + token.error().message());
    return std::move(token).error();
  }
  auto client = MicrosoftSearchClient::with_token_provider(graph_client::borrowed_provider(tokens), graph_base, clock);
  auto mailbox = client.get_mailbox_info();
  if (!mailbox.ok()) {
    clear_syncing(*db);
    tasks.fail_task(task, "Error al obtener buzón: " + mailbox.error().full_message());
    return mailbox.error().prefixed("Failed to get mailbox info");
  }
  progress(10, "Actualizando carpetas...");

  // The folders are the ones Settings → Email chooses, the same the
  // pipeline reads; their records carry that choice.
  record_folders(*db, mailbox->folders, switches, true, kMailLogModule);
  // Points into `mailbox->folders`, so `mailbox` must outlive this list and its folders must not
  // be changed meanwhile.
  std::vector<const microsoft_search::MailboxFolder*> chosen;
  for (const auto& folder : mailbox->folders)
    if (folder_enabled(folder.display_name, switches)) chosen.push_back(&folder);

  std::uint64_t total = 0;
  std::vector<FolderFailure> failures;
  const std::size_t n = chosen.size();
  for (std::size_t i = 0; i < n; ++i) {
    const microsoft_search::MailboxFolder& folder = *chosen[i];
    // The folders share the range from 10 to 90: four of them start at 10, 30, 50 and 70.
    progress(10 + i * 80 / std::max<std::size_t>(n, 1), fmt::format("Sincronizando {}...", folder.display_name));
    FolderRun run = run_folder(db, tokens, graph_base, folder.id, kSyncAllFolderMax, clock);
    total += run.written;
    if (run.error)
      logger::error(kMailLogModule, fmt::format("Failed to sync folder {}: {}", folder.id, run.error->message()));
    if (run.cause) failures.push_back(FolderFailure{folder.display_name, *run.cause});
  }
  // Done once for all folders, and also when some failed, so what the others wrote becomes
  // searchable.
  index_written(db, index, clock);

  // Comes before the failures are judged, so a sync with failed folders has its end recorded as
  // well.
  logger::warn_unless_ok(kMailLogModule, store::mail::finish_sync(*db, started), "record the end of the mail sync");
  if (!failures.empty()) {
    // Named, never counted as synced: the user reads which folder failed and why.
    std::string text = failed_folders_text(failures, total);
    logger::warn(kMailLogModule, fmt::format("Email sync completed with {} failed folders: {} emails synced",
                                             failures.size(), total));
    tasks.fail_task(task, text);
    return core::Error(std::move(text));
  }
  logger::info(kMailLogModule, fmt::format("Email sync completed: {} emails synced", total));
  // The finished task's message is its last one: it says what was done, not
  // the folder it was syncing.
  progress(100, total == 1 ? std::string("1 correo sincronizado") : fmt::format("{} correos sincronizados", total));
  // Set after the final message, so whoever sees the task completed also finds the count in it.
  tasks.update_status(task, task_manager::TaskStatus::Completed);
  return total;
}

core::Status set_history_days(const store::Store& db, std::int32_t days) {
  logger::info(kMailLogModule, fmt::format("Setting history days to {}", days));
  auto r = store::mail::set_history_days(db, days);
  if (!r.ok()) return r.error().outermost().prefixed("Failed to update history days");
  return core::ok();
}

// Gives 50 mails when no limit is asked for and at most 100: a limit of 20 stays 20, one of 500
// becomes 100.
core::Result<ordered_json> local_emails(const store::Store& db, const std::optional<std::string>& folder_id,
                                        std::optional<std::int32_t> skip, std::optional<std::int32_t> limit) {
  const std::int32_t offset = skip.value_or(0);
  const std::int32_t count = limit ? std::min<std::int32_t>(*limit, 100) : 50;
  logger::info(kMailLogModule, fmt::format("Getting local emails: folder={}, skip={}, limit={}",
                                    core::debug_optional(folder_id), offset, count));
  auto rows = store::mail::newest(db, folder_id, count, offset);
  if (!rows.ok()) return rows.error().outermost().prefixed("Failed to get emails");
  ordered_json out = ordered_json::array();
  for (const auto& row : *rows) {
    ordered_json j = store::to_json(row);
    // Both stored forms of the recipients leave as arrays, so the window needs to know just one
    // shape.
    j["to_recipients"] = recipient_list(row.to_recipients);
    j["cc_recipients"] = recipient_list(row.cc_recipients);
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace velmor::sync_v2::email
