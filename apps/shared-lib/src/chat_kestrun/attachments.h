#pragma once
// The images attached to the user's current message, read and encoded for
// the model, and the passes that pick attachment paths out of stored metadata.

#include "kestrun/message.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::chat_kestrun {

inline constexpr std::uint64_t kAttachmentSizeLimit = 10485760;  // 10 MiB

// The media type the first bytes show: PNG, JPEG, GIF or WebP.
std::optional<std::string> image_media_type_by_content(std::string_view bytes);

// One image block per loadable image path, in order; every other path is
// skipped with a log line. Never fails.
std::vector<kestrun::UserBlock> load_attachments(const std::vector<std::string>& paths);
// The same, with the path of each block.
std::vector<std::pair<std::string, kestrun::UserBlock>> load_attachment_images(const std::vector<std::string>& paths);

// The next "document" (or "image") item's path of an attachments array;
// `cursor` moves past it. None at the end.
std::optional<std::string> find_context_item_path_document(const nlohmann::json& attachments, std::size_t& cursor);
std::optional<std::string> find_context_item_path_image(const nlohmann::json& attachments, std::size_t& cursor);

// The chat's slash commands.
struct UserPromptCommand {
  enum class Kind { Context, Mcp, Trace, Compact, Export, Clear, Help };
  Kind kind = Kind::Help;
  bool trace_on = false;  // Trace only
};
std::string user_prompt_command_name(UserPromptCommand command);
std::string_view user_prompt_command_description(UserPromptCommand command);

}  // namespace velmor::chat_kestrun
