#pragma once
// Internal to the chat types: the shortcut reader of streamed chunks.

#include "llm_client/chat_types.h"

#include <optional>
#include <string>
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

// A text member of a plain delta chunk, as it stands between its quotes.
struct DeltaText {
  std::string_view raw;  // escapes not yet undone
  bool present = false;  // a string (not null, not absent)
  bool escaped = false;  // raw holds at least one escape
};

// The members of the commonest chunk: one choice whose delta has text or
// reasoning (no tool calls, no function call) and no usage. Views into the
// text that was read.
struct DeltaChunk {
  DeltaText content;
  DeltaText reasoning;
  DeltaText finish_reason;
};

// The delta of `text` when it has exactly that shape and reads without
// doubt; false (and `out` unspecified) for anything else, which the chunk
// readers above decide. `text` must be well-formed UTF-8.
bool read_delta_chunk(std::string_view text, DeltaChunk& out);

// Appends the text of a member read by read_delta_chunk, its escapes undone.
void append_delta_text(std::string& out, const DeltaText& text);

// The layout of a stream's last plain chunk: its bytes before and after its
// one text member. The chunks of an answer mostly differ in that text alone
// (the id, model and the rest repeat), so a chunk with the same bytes around
// a well-formed string reads as that chunk with its own text, without
// reading the rest again.
class DeltaLayout {
 public:
  enum class Member { None, Content, Reasoning };

  // Remembers the layout of `text`, read as `chunk`, when it has exactly one
  // text member and no finish reason; otherwise keeps the one it had.
  void learn(std::string_view text, const DeltaChunk& chunk);
  // Which member `text` carries, in `out`, when it has the layout learned
  // and is well-formed UTF-8; None otherwise.
  Member match(std::string_view text, DeltaText& out) const;
  // The same for the "data: " line that starts at `line`, read straight from
  // the body up to `end` (not yet split into lines, nor checked as UTF-8):
  // when it is such a chunk and its line feed comes before `end`, `*next` is
  // the byte after that line feed. None for anything else, which the line
  // reader then reads as usual.
  Member match_line(const char* line, const char* end, DeltaText& out, const char** next) const;

 private:
  std::string prefix_;       // up to and with the text's opening quote
  std::string suffix_;       // from its closing quote on
  std::string line_prefix_;  // "data: " and prefix_
  Member member_ = Member::None;
};

}  // namespace velmor::llm_client::detail
