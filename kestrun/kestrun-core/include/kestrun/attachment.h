#pragma once
// Attachments given as JSON: {"type": "image"|"document", "source": {...}}.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "kestrun/expected.h"
#include "kestrun/message.h"

namespace kestrun {

// One entry of an attachments array as an Image or Document block; failures
// read "attachments[{index}]: {why}".
Expected<UserBlock, std::string> validate_attachment(std::size_t index, const nlohmann::json& entry);

// Every entry of an array, in order, stopping at the first failure.
Expected<std::vector<UserBlock>, std::string> read_attachments(const nlohmann::json& array);

}  // namespace kestrun
