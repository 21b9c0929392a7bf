#pragma once
// Internal to the chat types: the shortcut reader of streamed chunks.

#include "llm_client/chat_types.h"

#include <optional>
#include <string_view>

namespace velmor::llm_client::detail {

// The chunk when `text` has the common shape and reads without doubt;
// otherwise nothing, and the table reader decides.
std::optional<StreamChunk> read_common_stream_chunk(std::string_view text);

}  // namespace velmor::llm_client::detail
