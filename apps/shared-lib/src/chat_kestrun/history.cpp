/*
 * Rebuilds the engine's conversation from stored messages and their JSON metadata, and forms the
 * user's new message. Tool calls kept in an assistant row's metadata become tool-use blocks,
 * followed by a message with their results. The same metadata yields the paths that earlier turns
 * read. Metadata that is absent or unreadable is treated as none, and the message's text still
 * goes through.
 */
#include "chat_kestrun/attachments.h"
#include "chat_kestrun/chat_engine.h"
#include "chat_kestrun/system_prompt.h"
#include "logger/logger.h"

#include <nlohmann/json.hpp>
#include <fmt/format.h>

namespace velmor::chat_kestrun {

using nlohmann::json;

namespace {

// Answered for a stored call that has no result (its turn ended mid-tool).
constexpr std::string_view kMissingToolResult = "Tool call did not complete: no result was recorded.";

// With exceptions off, a parse failure comes back as a discarded value. Valid JSON other than an
// object counts as absent too, so callers may look up members straight away.
std::optional<json> metadata_json(const HistoryMessage& m) {
  if (!m.metadata) return std::nullopt;
  json parsed = json::parse(*m.metadata, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

std::string text_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Paths of an "attachments" array: plain texts, or document and image items.
std::vector<std::string> attachment_paths(const json& meta) {
  std::vector<std::string> out;
  auto it = meta.find("attachments");
  if (it == meta.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (item.is_string()) {
      out.push_back(item.get<std::string>());
      continue;
    }
    // The item finders take an array and a cursor, so each item is wrapped in an array of its own
    // and both searches start from 0. An item that neither recognises is dropped.
    json one = json::array({item});
    std::size_t cursor = 0;
    if (auto p = find_context_item_path_document(one, cursor)) {
      out.push_back(*p);
      continue;
    }
    cursor = 0;
    if (auto p = find_context_item_path_image(one, cursor)) out.push_back(*p);
  }
  return out;
}

// Arguments may be stored as an object or as JSON text: the string {"path": "a"} becomes an
// object. Text that doesn't parse stays a string, so callers that need an object must check;
// missing or null gives {}.
json arguments_of(const json& entry) {
  auto it = entry.find("arguments");
  if (it == entry.end() || it->is_null()) return json::object();
  if (it->is_string()) {
    json parsed = json::parse(it->get<std::string>(), nullptr, false);
    if (!parsed.is_discarded()) return parsed;
    return *it;
  }
  return *it;
}

}  // namespace

std::set<std::string> read_paths_from_history(const std::vector<HistoryMessage>& history) {
  static const std::set<std::string> reading = {"read_file", "describe_document", "excel_read", "docx_read",
                                                "pptx_read", "excel_edit",        "docx_edit",  "pptx_edit",
                                                "fs_edit_file", "fs_write_file"};
  std::set<std::string> out;
  for (const auto& m : history) {
    if (m.role != MessageRole::Assistant) continue;
    auto meta = metadata_json(m);
    if (!meta) continue;
    auto calls = meta->find("tool_calls");
    if (calls == meta->end() || !calls->is_array()) continue;
    for (const auto& entry : *calls) {
      if (!entry.is_object() || !reading.count(text_member(entry, "name"))) continue;
      const std::string result = text_member(entry, "result");
      // Results with these beginnings mark calls that don't count as a read, so their path is left
      // out.
      if (result.starts_with("Tool skipped:") || result.starts_with("Error interno:")) continue;
      const json args = arguments_of(entry);
      if (!args.is_object()) continue;
      if (auto p = args.find("path"); p != args.end() && p->is_string()) out.insert(p->get<std::string>());
    }
  }
  return out;
}

std::vector<kestrun::AgentMessage> history_to_agent_messages(const std::vector<HistoryMessage>& earlier) {
  std::vector<kestrun::AgentMessage> out;
  for (std::size_t index = 0; index < earlier.size(); ++index) {
    const HistoryMessage& m = earlier[index];
    const auto meta = metadata_json(m);
    switch (m.role) {
      case MessageRole::System:
        // Earlier system messages are part of the system prompt.
        break;
      case MessageRole::User:
      // Tool rows have no message kind of their own here and go in as user text.
      case MessageRole::Tool: {
        std::string text = m.content;
        if (meta) {
          const auto paths = attachment_paths(*meta);
          if (!paths.empty()) text += "\n\n" + attachment_note(paths);
        }
        out.push_back(kestrun::user_text_message(std::move(text)));
        break;
      }
      case MessageRole::Assistant: {
        kestrun::AssistantMessage assistant;
        if (!m.content.empty()) assistant.blocks.push_back(kestrun::assistant::Text{m.content});
        kestrun::UserMessage results;
        if (meta) {
          auto calls = meta->find("tool_calls");
          if (calls != meta->end() && calls->is_array()) {
            std::size_t n = 0;
            for (const auto& entry : *calls) {
              if (!entry.is_object()) continue;
              std::string id = text_member(entry, "id");
              // A use and its result are paired by id, so a call without one gets an id from its
              // position: the first call of message 3 becomes history_3_0. The message index keeps
              // these apart between messages, and `n` within one.
              if (id.empty()) id = fmt::format("history_{}_{}", index, n);
              ++n;
              assistant.blocks.push_back(kestrun::assistant::ToolUse{id, text_member(entry, "name"), arguments_of(entry)});
              auto result = entry.find("result");
              // Only a string counts as a result; null or any other type gets kMissingToolResult
              // and is marked as an error.
              const bool has_result = result != entry.end() && result->is_string();
              kestrun::user::ToolResult r;
              r.tool_use_id = id;
              r.content.push_back(kestrun::part::Text{has_result ? result->get<std::string>()
                                                                 : std::string(kMissingToolResult)});
              r.is_error = !has_result;
              results.blocks.push_back(std::move(r));
            }
          }
        }
        // Keeps the message from having no blocks at all when the row has neither text nor calls.
        if (assistant.blocks.empty()) assistant.blocks.push_back(kestrun::assistant::Text{std::string()});
        out.push_back(std::move(assistant));
        // Must come directly after the message that holds the matching tool uses.
        if (!results.blocks.empty()) out.push_back(std::move(results));
        break;
      }
    }
  }
  return out;
}

kestrun::UserMessage current_user_message(const HistoryMessage& message) {
  kestrun::UserMessage out;
  const auto images = load_attachment_images(message.attachments);
  std::vector<std::string> documents;
  for (const auto& path : message.attachments) {
    bool loaded = false;
    for (const auto& [p, _] : images)
      if (p == path) loaded = true;
    // Anything not loaded as an image counts as a document, including an image that failed to
    // load, so it is still named in the note.
    if (!loaded) documents.push_back(path);
  }
  std::string text = message.content;
  if (!documents.empty()) {
    logger::info("chat_kestrun",
                 fmt::format("surfacing {} document attachment path(s) to current user turn", documents.size()));
    text += "\n\n" + attachment_note(documents);
  }
  out.blocks.push_back(kestrun::user::Text{std::move(text)});
  if (!images.empty()) {
    logger::info("chat_kestrun", fmt::format("attaching {} image(s) to current user turn", images.size()));
    for (const auto& [_, block] : images) out.blocks.push_back(block);
  }
  return out;
}

}  // namespace velmor::chat_kestrun
