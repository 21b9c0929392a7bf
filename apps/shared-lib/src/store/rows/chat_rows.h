#pragma once
// Rows read from `chat_threads`, `chat_messages` and `scheduled_tasks`.

#include "core/result.h"
#include "store/sqlite/row.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace velmor::store {

// One chat thread (named record; `SELECT *`, `rag_context` ignored).
struct ChatThread {
  std::int64_t id = 0;
  std::string title;
  std::int64_t created_at = 0;  // Unix seconds
  std::int64_t updated_at = 0;  // Unix seconds of the last stored message or rename
  std::string source;           // 'user' or 'scheduler'
  std::optional<std::string> scheduled_task_id;

  static core::Result<ChatThread> decode(const Row& row);
  friend bool operator==(const ChatThread&, const ChatThread&) = default;
};

core::Result<ChatThread> decode_chat_thread_row(const Row& row);
nlohmann::ordered_json to_json(const ChatThread& thread);

// One stored chat message (named record). Not the model-request message.
struct ChatMessage {
  std::int64_t id = 0;
  std::int64_t thread_id = 0;
  std::string role;
  std::string content;
  std::int64_t created_at = 0;  // Unix seconds, as the writer gave it
  std::optional<std::string> metadata;

  static core::Result<ChatMessage> decode(const Row& row);
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

nlohmann::ordered_json to_json(const ChatMessage& message);

// The columns of `scheduled_tasks` in table order (positional). The texts are
// carried as stored; parsing them is the scheduler's work.
struct ScheduledTaskRow {
  std::string id;
  std::optional<std::string> name;
  bool enabled = false;
  std::string schedule_expr;  // 5-field cron expression
  std::string schedule_tz;    // time-zone name
  std::string prompt;
  std::optional<std::int64_t> thread_id;
  std::optional<std::string> generation_config;  // JSON text
  std::string next_run;
  std::optional<std::string> last_run;
  std::optional<std::string> last_status;
  std::int32_t consecutive_errors = 0;
  std::string created_at;

  static core::Result<ScheduledTaskRow> decode(const Row& row);
};

core::Result<ScheduledTaskRow> decode_scheduled_task_row(const Row& row);

// The select list that ScheduledTaskRow decodes, from its column table.
extern const std::string kScheduledTaskColumns;

}  // namespace velmor::store
