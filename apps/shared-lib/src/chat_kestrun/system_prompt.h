#pragma once
// The system prompt of a turn: sections from the turn's texts, the prompt
// files, computed context lines, earlier system messages and the catalogue
// of deferred tools; plus the tool-bound guidance sections.

#include "chat_kestrun/chat_config.h"
#include "chat_kestrun/search_tools.h"
#include "kestrun/conversation.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::chat_kestrun {

// Records the prompts folder of the application's resources (start-up does
// this once); a later call keeps the first folder and answers false.
bool set_resources_prompts_dir(std::filesystem::path dir);
// The recorded folder, else the source tree's (tests, tools).
std::filesystem::path prompts_dir();
// The folder of one turn: its own setting, else prompts_dir().
std::filesystem::path prompts_dir_for(const ChatConfig& config);

// The prompt text collected for one agent.
struct SystemPrompt {
  std::vector<std::string> sections;
  std::vector<std::pair<std::string, std::set<std::string>>> tool_sections;
  std::vector<std::pair<std::string, std::string>> missing;  // path, error

  void add_text(std::string text);
  // An unreadable file is recorded as missing and adds nothing.
  void add_file(const std::filesystem::path& path);
  void add_tool_file(const std::filesystem::path& path, std::set<std::string> tools);

  // Hands the sections to the builder, in order.
  void apply(kestrun::AgentBuilder& builder) const;
};

// The file's text, or none.
std::optional<std::string> read_prompt_file(const std::filesystem::path& path);

// The capability labels of a tool list, editing first.
std::vector<std::string> capability_labels(const std::vector<std::string>& tools);

// The catalogue section of the deferred tools; empty for an empty catalogue.
std::string deferred_catalog_text(const std::filesystem::path& dir, const std::vector<DeferredEntry>& catalog);

// `history` holds the messages before the current user turn.
void build_system_prompt(SystemPrompt& prompt, const ChatConfig& config, const std::vector<HistoryMessage>& history,
                         const std::vector<DeferredEntry>& catalog, std::string_view extra_text);
void register_tool_sections(SystemPrompt& prompt, const std::filesystem::path& dir);

// "[Archivos adjuntos por el usuario]..." with one "- {path}" line per path.
std::string attachment_note(const std::vector<std::string>& paths);

// "image/png", "image/jpeg", "image/gif", "image/webp" by extension.
std::optional<std::string> image_mime_type(std::string_view path);
std::optional<std::string> first_non_image(const std::vector<std::string>& paths);

}  // namespace velmor::chat_kestrun
