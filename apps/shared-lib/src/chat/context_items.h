#pragma once
// Context items: references to the user's own data (a mail, a Teams message
// or chat, a OneNote page, a OneDrive file, an indexed local file) turned
// into ready texts for a message. Each item is resolved on its own; one
// that cannot be is logged and left out.

#include "core/result.h"
#include "store/sqlite/executor.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::chat {

struct FetchedContextItem {
  std::string id;
  std::string item_type;
  std::string title;
  std::string content;
  std::string url;
  std::optional<std::string> local_path;
};

// One item by its kind and id; the item's own failure text otherwise.
core::Result<FetchedContextItem> fetch_context_item(const store::Executor& db, std::string_view type,
                                                    std::string_view id);

// `items`: an array of {"id", "type"}; answers the items that worked, in order.
std::vector<FetchedContextItem> fetch_context_items(const store::Executor& db, const nlohmann::json& items);

nlohmann::ordered_json to_json(const std::vector<FetchedContextItem>& items);

}  // namespace velmor::chat
