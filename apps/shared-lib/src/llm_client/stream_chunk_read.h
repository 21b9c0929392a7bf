#pragma once
// Internal to the chat types: the shortcut reader of streamed chunks.

#include "llm_client/chat_types.h"

#include <optional>
#include <string_view>

namespace velmor::llm_client::detail {

// The chunk when `text` has the common shape and reads without doubt;
// otherwise nothing, and the table reader decides.
std::optional<StreamChunk> read_common_stream_chunk(std::string_view text);

// The same into `out`, whose buffers a stream's decoder reuses from chunk to
// chunk; false (and `out` unspecified) where the table reader decides.
// `known_utf8`: the caller has checked that `text` is well-formed UTF-8, so
// it is not checked again.
bool read_common_stream_chunk_into(std::string_view text, StreamChunk& out, bool known_utf8);

// Well-formed UTF-8, as core::is_valid_utf8, with runs of ASCII and
// two-byte characters (most of a stream) checked in line.
bool well_formed_utf8(std::string_view bytes);

}  // namespace velmor::llm_client::detail
