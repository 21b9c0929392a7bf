#include "store/rows/chat_rows.h"

#include "store/rows/columns.h"

namespace velmor::store {

namespace {

const Columns<ChatThread>& thread_table() {
  using T = ChatThread;
  static const auto table = Columns<T>::named()
                                .column("id", &T::id)
                                .column("title", &T::title)
                                .column("created_at", &T::created_at)
                                .column("updated_at", &T::updated_at)
                                .column("source", &T::source)
                                .column("scheduled_task_id", &T::scheduled_task_id);
  return table;
}

const Columns<ChatMessage>& message_table() {
  using T = ChatMessage;
  static const auto table = Columns<T>::named()
                                .column("id", &T::id)
                                .column("thread_id", &T::thread_id)
                                .column("role", &T::role)
                                .column("content", &T::content)
                                .column("created_at", &T::created_at)
                                .column("metadata", &T::metadata);
  return table;
}

const Columns<ScheduledTaskRow>& scheduled_task_table() {
  using T = ScheduledTaskRow;
  static const auto table = Columns<T>::positional()
                                .column("id", &T::id)
                                .column("name", &T::name)
                                .column("enabled", &T::enabled)
                                .column("schedule_expr", &T::schedule_expr)
                                .column("schedule_tz", &T::schedule_tz)
                                .column("prompt", &T::prompt)
                                .column("thread_id", &T::thread_id)
                                .column("generation_config", &T::generation_config)
                                .column("next_run", &T::next_run)
                                .column("last_run", &T::last_run)
                                .column("last_status", &T::last_status)
                                .column("consecutive_errors", &T::consecutive_errors)
                                .column("created_at", &T::created_at);
  return table;
}

}  // namespace

core::Result<ChatThread> ChatThread::decode(const Row& row) { return thread_table().decode(row); }
core::Result<ChatThread> decode_chat_thread_row(const Row& row) { return thread_table().decode(row); }
nlohmann::ordered_json to_json(const ChatThread& thread) { return thread_table().to_json(thread); }

core::Result<ChatMessage> ChatMessage::decode(const Row& row) { return message_table().decode(row); }
nlohmann::ordered_json to_json(const ChatMessage& message) { return message_table().to_json(message); }

core::Result<ScheduledTaskRow> ScheduledTaskRow::decode(const Row& row) { return scheduled_task_table().decode(row); }
const std::string kScheduledTaskColumns = scheduled_task_table().select_list();

core::Result<ScheduledTaskRow> decode_scheduled_task_row(const Row& row) {
  return scheduled_task_table().decode(row);
}

}  // namespace velmor::store
