/*
 * Keeps chat threads and their messages in the store through SQL, and turns one thread into a
 * Markdown text. Creating and renaming a thread first pass the title through the same length
 * check, so a refused title never reaches the database. Times written here are whole Unix seconds
 * from the store's clock, not from the system clock directly. The export loads the thread row
 * first, then reads its messages through the same query that serves the thread view, so both show
 * one order.
 */
#include "chat/threads.h"
#include "chat/log_module.h"

#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "logger/logger.h"
#include "store/queries.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

namespace velmor::chat {
namespace {

// Years 0000 to 9999.
constexpr std::int64_t kFirstCivilSecond = -62167219200;
// The last second of 31 December 9999 in UTC; the export's check accepts both bounds themselves.
constexpr std::int64_t kLastCivilSecond = 253402300799;

}  // namespace

// Fractions of a second are dropped, so rows written within one second carry equal times and need
// a second sort key.
std::int64_t store_now_seconds(const store::Store& store) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             store.pool().options().clock->system_now().time_since_epoch())
      .count();
}

core::Result<std::vector<store::ChatThread>> get_chat_threads(const store::Executor& db) {
  return store::list_recent_chat_threads(db);
}

core::Result<std::vector<store::ChatMessage>> get_thread_messages(const store::Executor& db,
                                                                  std::int64_t thread_id) {
  return db.fetch_all<store::ChatMessage>(
      "SELECT * FROM chat_messages WHERE thread_id = ? ORDER BY created_at ASC, id ASC", {thread_id});
}

std::string title_too_long_text() {
  return fmt::format("El título del chat es demasiado largo (máximo {} caracteres)", kMaxTitleChars);
}

namespace {

// A UTF-8 character takes at most 4 bytes, so 500 characters fill at most 2000. A title of 2001
// bytes is refused on its size alone, while 501 ASCII letters pass the size test and fail the
// count. An empty title is accepted.
core::Status check_title(std::string_view title) {
  // Bytes first: a huge title is refused without counting it.
  if (title.size() > kMaxTitleChars * 4 || core::char_count(title) > kMaxTitleChars)
    return core::Error(title_too_long_text(), core::ErrorKind::InvalidInput);
  return core::ok();
}

}  // namespace

core::Result<std::int64_t> create_chat_thread(const store::Store& store, std::string_view title) {
  VELMOR_TRY(check_title(title));
  // Read once for both columns, so a new thread starts with equal creation and update times.
  const std::int64_t now = store_now_seconds(store);
  VELMOR_ASSIGN_OR_RETURN(store::ExecResult done,
                          store.execute("\n        INSERT INTO chat_threads (title, created_at, updated_at)\n"
                                        "        VALUES (?, ?, ?)\n        ",
                                        {title, now, now}));
  return done.last_insert_rowid;
}

bool get_thread_trace_status(const store::Executor& db, std::int64_t thread_id) {
  auto context = db.fetch_optional<std::optional<std::string>>("SELECT rag_context FROM chat_threads WHERE id = ?",
                                                               {thread_id});
  // Three layers are peeled in order: the query failed, no thread has the id, or the column is
  // NULL. Only then is the text itself reached.
  if (!context.ok() || !context->has_value() || !**context) return false;
  auto parsed = core::json::parse(***context);
  if (!parsed.ok() || !parsed->is_object()) return false;
  auto flag = parsed->find("tracing_enabled");
  // The type test must come before the read, because get<bool> throws on other types; the string
  // "true" or the number 1 gives false.
  return flag != parsed->end() && flag->is_boolean() && flag->get<bool>();
}

core::Result<std::string> export_chat_thread(const store::Store& store, std::int64_t thread_id) {
  logger::info(kChatLogModule, fmt::format("Exporting chat thread {}", thread_id));
  VELMOR_ASSIGN_OR_RETURN(
      std::optional<store::ChatThread> thread,
      store.fetch_optional<store::ChatThread>("SELECT * FROM chat_threads WHERE id = ?", {thread_id}));
  if (!thread) return core::Error(fmt::format("Thread {} not found", thread_id), core::ErrorKind::NotFound);
  VELMOR_ASSIGN_OR_RETURN(std::vector<store::ChatMessage> messages, get_thread_messages(store, thread_id));

  const bool representable = thread->created_at >= kFirstCivilSecond && thread->created_at <= kLastCivilSecond;
  const core::Instant created = representable ? core::Instant::from_unix(thread->created_at)
                                              : core::Instant::from_unix(store_now_seconds(store));

  std::string doc = fmt::format("# {}\n\n", thread->title);
  doc += fmt::format("**Creado:** {}\n\n", core::format_local(created, "%d/%m/%Y %H:%M"));
  doc += "---\n\n";
  for (const store::ChatMessage& message : messages) {
    // Every role other than "user" gets the assistant's heading.
    doc += fmt::format("## {}\n\n", message.role == "user" ? "👤 Usuario" : "🤖 Asistente");
    doc += message.content;
    doc += "\n\n---\n\n";
  }
  logger::info(kChatLogModule, fmt::format("Thread {} exported successfully ({} characters)", thread_id, doc.size()));
  return doc;
}

core::Status delete_chat_thread(const store::Executor& db, std::int64_t thread_id) {
  // Messages go first and a failure returns at once, so the thread row is not touched while its
  // messages could not be deleted.
  VELMOR_TRY(db.execute("DELETE FROM chat_messages WHERE thread_id = ?", {thread_id}));
  VELMOR_TRY(db.execute("DELETE FROM chat_threads WHERE id = ?", {thread_id}));
  return core::ok();
}

core::Status rename_chat_thread(const store::Store& store, std::int64_t thread_id, std::string_view new_title) {
  VELMOR_TRY(check_title(new_title));
  // An id that matches no row changes nothing, which SQL does not treat as an error.
  VELMOR_TRY(store.execute("UPDATE chat_threads SET title = ?, updated_at = ? WHERE id = ?",
                           {new_title, store_now_seconds(store), thread_id}));
  return core::ok();
}

}  // namespace velmor::chat
