/*
 * Builds a turn's chat configuration in steps and converts stored messages into history. Each
 * configuration step takes the config by value, changes its own fields and returns it, so callers
 * chain the steps and must keep the result. Generation settings come from loosely typed JSON,
 * where a value of the wrong type counts as absent instead of failing. Tool permissions become two
 * lists, one of blocked tools and one of tools that need confirmation.
 */
#include "chat_kestrun/chat_config.h"

#include "store/rows/chat_rows.h"
#include "core/paths.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace velmor::chat_kestrun {

using nlohmann::json;

// These capitalised names differ from the lower-case roles of stored rows; fed to
// stored_messages_to_history, "Tool" would be read as a user message.
std::string_view role_name(MessageRole role) {
  switch (role) {
    case MessageRole::System: return "System";
    case MessageRole::User: return "User";
    case MessageRole::Assistant: return "Assistant";
    case MessageRole::Tool: return "Tool";
  }
  return "User";
}

// Built once on first use, so the returned reference stays valid. A tool that writes files must be
// listed here for the file-edit permission to reach it.
const std::vector<std::string>& file_edit_tools() {
  static const std::vector<std::string> tools = {"fs_write_file", "fs_edit_file",      "excel_edit",
                                                 "docx_edit",     "pptx_edit",         "pdf_merge",
                                                 "pdf_extract_pages", "pdf_rotate",    "pdf_delete_pages",
                                                 "pdf_reorder",
                                                 // Creating a document writes a file as well.
                                                 "excel_create", "docx_create", "pptx_create"};
  return tools;
}

namespace {

// Gives null for an absent key, but a pointer to a JSON null for an explicit one; the helpers
// below treat both as no value. The pointer refers into the object and must not outlive it.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<float> clamped(const json* value, float lo, float hi) {
  if (!value || !value->is_number()) return std::nullopt;
  const double v = value->get<double>();
  return static_cast<float>(std::clamp(v, static_cast<double>(lo), static_cast<double>(hi)));
}

// A non-negative JSON integer (not a float).
std::optional<std::uint64_t> non_negative_integer(const json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Signed integers can still hold a non-negative value, for instance when the JSON was built in
  // code. -1 and 4096.0 both give nothing.
  if (value->is_number_integer()) {
    const auto v = value->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

}  // namespace

// With settings {"temperature": 5, "top_k": 40.0} and a model window of 8192, the temperature
// becomes 2.0, top_k keeps the config's value because 40.0 is a float, and the context window
// becomes 8192.
ChatConfig apply_generation_config(ChatConfig config, const json* settings,
                                   std::optional<std::uint32_t> model_context_window) {
  if (settings && settings->is_null()) settings = nullptr;
  const json* context_window = nullptr;
  if (!settings || !settings->is_object()) {
    config.temperature = 0.7f;
  } else {
    const json& s = *settings;
    // Temperature alone falls back to 0.7 and so replaces what the config held; the other fields
    // keep their earlier value when the setting is missing or unusable.
    config.temperature = clamped(member(s, "temperature"), 0.0f, 2.0f).value_or(0.7f);
    if (auto v = non_negative_integer(member(s, "max_tokens"))) config.max_tokens = *v;
    if (auto v = clamped(member(s, "top_p"), 0.0f, 1.0f)) config.top_p = *v;
    if (auto v = non_negative_integer(member(s, "top_k"))) config.top_k = static_cast<std::uint32_t>(*v);
    if (auto v = clamped(member(s, "repeat_penalty"), 0.0f, 2.0f)) config.repeat_penalty = *v;
    if (const json* effort = member(s, "reasoning_effort"); effort && effort->is_string())
      config.reasoning_effort = effort->get<std::string>();
    context_window = member(s, "context_window");
  }
  // The user's setting wins over the model's window; with neither, the config's own value stays.
  if (auto v = non_negative_integer(context_window))
    config.context_window = static_cast<std::uint32_t>(*v);
  else if (model_context_window)
    config.context_window = *model_context_window;
  return config;
}

ChatConfig with_trace(ChatConfig config, bool enabled) {
  // False leaves the config as it came and does not switch off tracing that is already on.
  if (!enabled) return config;
  config.trace_enabled = true;
  // When the directory can't be resolved, tracing stays enabled and data_dir keeps its earlier
  // value.
  if (auto dir = core::resolve_app_data_dir(); dir.ok()) config.data_dir = *dir;
  return config;
}

ChatConfig with_tool_permissions(ChatConfig config, const config::ToolPermissionsConfig& permissions) {
  using config::ToolPermissionMode;
  std::vector<std::string> blocked, confirm;
  // Each permission adds to at most one list, and a mode other than Block or Ask adds to neither.
  // Asking for file edits while blocking the shell gives 13 tools to confirm and one blocked.
  if (permissions.file_edits == ToolPermissionMode::Block)
    blocked.insert(blocked.end(), file_edit_tools().begin(), file_edit_tools().end());
  else if (permissions.file_edits == ToolPermissionMode::Ask)
    confirm.insert(confirm.end(), file_edit_tools().begin(), file_edit_tools().end());
  if (permissions.shell_exec == ToolPermissionMode::Block)
    blocked.push_back("shell_exec");
  else if (permissions.shell_exec == ToolPermissionMode::Ask)
    confirm.push_back("shell_exec");
  // With both lists empty, the config keeps its earlier lists, call limit and timeout; otherwise
  // both lists are replaced together, even if one is empty.
  if (!blocked.empty() || !confirm.empty()) {
    config.blocked_tools = std::move(blocked);
    config.confirm_tools = std::move(confirm);
    config.max_tool_calls = 20;
    config.tool_timeout_secs = 30;
  }
  // Set outside the condition, so the sub-agent choice applies even when no tool is restricted.
  config.sub_agents_enabled = !permissions.block_sub_agents;
  return config;
}

ChatConfig with_stream_tx(ChatConfig config, ChatStreamSender sender) {
  config.stream_tx = std::move(sender);
  return config;
}

ChatConfig with_cancel_token(ChatConfig config, core::CancellationToken token) {
  config.cancel_token = std::move(token);
  return config;
}

std::vector<HistoryMessage> stored_messages_to_history(const std::vector<store::ChatMessage>& rows) {
  std::vector<HistoryMessage> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    HistoryMessage m;
    if (row.role == "assistant")
      m.role = MessageRole::Assistant;
    else if (row.role == "system")
      m.role = MessageRole::System;
    else if (row.role == "tool")
      m.role = MessageRole::Tool;
    else
      m.role = MessageRole::User;
    m.content = row.content;
    m.metadata = row.metadata;
    out.push_back(std::move(m));
  }
  return out;
}

HistoryMessage new_text_message(std::string text) {
  HistoryMessage m;
  m.content = std::move(text);
  m.role = MessageRole::User;
  return m;
}

void push_history_message(std::vector<HistoryMessage>& list, HistoryMessage message) {
  list.push_back(std::move(message));
}

}  // namespace velmor::chat_kestrun
