/*
 * Turns a JSON array of attachments into user message blocks, or into one error text.
 * read_attachments walks the array in order and hands each entry to validate_attachment, which
 * puts the entry's position in front of the error read_entry reports. The first bad entry ends the
 * reading, so a caller gets the blocks of the whole array or none.
 */
#include "kestrun/attachment.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "kestrun/source.h"

namespace kestrun {

namespace {

Expected<UserBlock, std::string> read_entry(const nlohmann::json& entry) {
  const nlohmann::json* type = nullptr;
  const nlohmann::json* source = nullptr;
  if (entry.is_object()) {
    if (auto it = entry.find("type"); it != entry.end()) type = &*it;
    if (auto it = entry.find("source"); it != entry.end()) source = &*it;
  }
  // A non-object entry leaves both pointers null and is reported here as lacking its type. The
  // source is read before the kind is compared, so an unknown kind with a bad source reports the
  // source.
  if (!type || !type->is_string()) return unexpected(std::string("attachment missing required `type` field"));
  if (!source) return unexpected(std::string("attachment missing required `source` field"));
  auto read = source_from_json(*source);
  if (!read) return unexpected("invalid `source`: " + read.error());
  const auto& kind = type->get_ref<const std::string&>();
  if (kind == "image") return UserBlock(user::Image{std::move(*read)});
  if (kind == "document") return UserBlock(user::Document{std::move(*read)});
  return unexpected("unknown attachment `type` " + velmor::core::debug_quoted(kind) +
                    ": expected \"image\" or \"document\"");
}

}  // namespace

Expected<UserBlock, std::string> validate_attachment(std::size_t index, const nlohmann::json& entry) {
  auto block = read_entry(entry);
  if (!block) return unexpected("attachments[" + std::to_string(index) + "]: " + block.error());
  return block;
}

Expected<std::vector<UserBlock>, std::string> read_attachments(const nlohmann::json& array) {
  std::vector<UserBlock> blocks;
  // Anything but an array, null included, counts as no attachments, not as an error.
  if (!array.is_array()) return blocks;
  for (std::size_t i = 0; i < array.size(); ++i) {
    auto block = validate_attachment(i, array[i]);
    if (!block) return unexpected(std::move(block).error());
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

}  // namespace kestrun
