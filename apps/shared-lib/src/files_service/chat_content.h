#pragma once
// Files handed to the chat: pasted pictures kept for the session, the facts
// and thumbnail of an attachment, and a file's content as text or bytes.
// Failures carry the user-facing (Spanish) texts.

#include "core/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmor::files_service {

inline constexpr std::uint64_t kChatTextLimit = 10ull << 20;
inline constexpr std::uint64_t kChatOtherLimit = 50ull << 20;
inline constexpr std::uint64_t kChatBytesLimit = 100ull << 20;
inline constexpr std::uint32_t kThumbnailSide = 100;

// Stores the picture as chat_paste_cache/paste_{uuid}.{ext} under `data_dir`
// and answers its path.
core::Result<std::string> save_pasted_image(const std::filesystem::path& data_dir,
                                            const std::vector<std::uint8_t>& bytes, const std::string& mime);

// The thumbnail size of a picture: fits kThumbnailSide square, each side
// rounded and at least 1; smaller pictures keep theirs.
std::pair<int, int> thumbnail_size(int width, int height);

// {name, size, thumbnail}: a PNG data URL for png, jpg, jpeg, gif and webp
// pictures, null when the picture cannot be read.
core::Result<nlohmann::ordered_json> chat_file_metadata(const std::string& path);

core::Result<std::string> read_chat_content(const std::string& path);
core::Result<std::vector<std::uint8_t>> read_chat_bytes(const std::string& path);

}  // namespace velmor::files_service
