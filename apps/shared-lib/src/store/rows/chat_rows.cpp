/*
 * Turns database rows into chat and scheduled-task structs, and the chat structs into JSON. Each
 * decoder fills a fresh struct through a RowReader, whose finish call gives either the struct or
 * an error. Chat rows are read by column name, but scheduled tasks by position, so queries for
 * them depend on the column order.
 */
#include "store/rows/chat_rows.h"

#include "store/sqlite/decode.h"
#include "store/rows/json_fields.h"

namespace velmor::store {

using rows_detail::or_null;

// Reading by name lets a query such as SELECT * work whatever the order of the columns.
core::Result<ChatThread> ChatThread::decode(const Row& row) {
  ChatThread t;
  RowReader in(row);
  in.named("id", t.id)
      .named("title", t.title)
      .named("created_at", t.created_at)
      .named("updated_at", t.updated_at)
      .named("source", t.source)
      .named("scheduled_task_id", t.scheduled_task_id);
  return in.finish(std::move(t));
}

core::Result<ChatThread> decode_chat_thread_row(const Row& row) { return ChatThread::decode(row); }

// The keys keep this order, and scheduled_task_id is set even when the thread has no task.
nlohmann::ordered_json to_json(const ChatThread& t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = t.id;
  j["title"] = t.title;
  j["created_at"] = t.created_at;
  j["updated_at"] = t.updated_at;
  j["source"] = t.source;
  j["scheduled_task_id"] = or_null(t.scheduled_task_id);
  return j;
}

// The columns may come in any order, but under these names.
core::Result<ChatMessage> ChatMessage::decode(const Row& row) {
  ChatMessage m;
  RowReader in(row);
  in.named("id", m.id)
      .named("thread_id", m.thread_id)
      .named("role", m.role)
      .named("content", m.content)
      .named("created_at", m.created_at)
      .named("metadata", m.metadata);
  return in.finish(std::move(m));
}

// The metadata key is set whether or not the message has any.
nlohmann::ordered_json to_json(const ChatMessage& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = m.id;
  j["thread_id"] = m.thread_id;
  j["role"] = m.role;
  j["content"] = m.content;
  j["created_at"] = m.created_at;
  j["metadata"] = or_null(m.metadata);
  return j;
}

// Each next call takes the following column, so the query must select these thirteen in this
// order, from id to created_at. A new field needs its place in both.
core::Result<ScheduledTaskRow> ScheduledTaskRow::decode(const Row& row) {
  ScheduledTaskRow t;
  RowReader in(row);
  in.next(t.id)
      .next(t.name)
      .next(t.enabled)
      .next(t.schedule_expr)
      .next(t.schedule_tz)
      .next(t.prompt)
      .next(t.thread_id)
      .next(t.generation_config)
      .next(t.next_run)
      .next(t.last_run)
      .next(t.last_status)
      .next(t.consecutive_errors)
      .next(t.created_at);
  return in.finish(std::move(t));
}

// Forwards to the member, so both ways of decoding share one column order.
core::Result<ScheduledTaskRow> decode_scheduled_task_row(const Row& row) { return ScheduledTaskRow::decode(row); }

}  // namespace velmor::store
