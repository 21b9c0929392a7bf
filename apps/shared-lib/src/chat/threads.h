#pragma once
// Chat threads and their messages over the store. Database errors reach the
// caller unchanged; the command bodies answer their text.

#include "core/result.h"
#include "store/rows/chat_rows.h"
#include "store/sqlite/store.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::chat {

// The 50 most recently updated threads, newest first.
core::Result<std::vector<store::ChatThread>> get_chat_threads(const store::Executor& db);

// Every message of the thread, oldest first (equal times by id); an unknown
// thread has none.
core::Result<std::vector<store::ChatMessage>> get_thread_messages(const store::Executor& db,
                                                                  std::int64_t thread_id);

// Titles are a line in the thread list; a longer one is refused (kind
// InvalidInput) with title_too_long_text().
inline constexpr std::size_t kMaxTitleChars = 500;
std::string title_too_long_text();

// A new 'user' thread created and updated now (the store's clock); answers its id.
core::Result<std::int64_t> create_chat_thread(const store::Store& store, std::string_view title);

// The thread's trace switch: true only when its `rag_context` is a JSON object
// whose "tracing_enabled" is the boolean true. Every failure reads as false.
bool get_thread_trace_status(const store::Executor& db, std::int64_t thread_id);

// The thread and its messages as one Markdown document; "Thread {} not found"
// (kind NotFound) when no thread has the id. Any thread is found, however
// long ago it was updated. The creation time is written in local time; a
// time outside years 0-9999 is replaced by now (the store's clock).
core::Result<std::string> export_chat_thread(const store::Store& store, std::int64_t thread_id);

// Removes the thread's messages, then the thread. An unknown id succeeds.
core::Status delete_chat_thread(const store::Executor& db, std::int64_t thread_id);

// Sets the title as given (refused when too long) and moves `updated_at` to now (the store's clock).
core::Status rename_chat_thread(const store::Store& store, std::int64_t thread_id, std::string_view new_title);

// Now in Unix seconds on the store's clock.
std::int64_t store_now_seconds(const store::Store& store);

}  // namespace velmor::chat
