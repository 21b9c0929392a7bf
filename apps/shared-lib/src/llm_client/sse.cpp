#include "llm_client/sse.h"

#include "core/text.h"

namespace velmor::llm_client {

namespace {

// Where the unfinished character at the end of `bytes` starts, if there is one.
std::size_t incomplete_tail(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(bytes[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t len = core::utf8_sequence_length(b);
    return len > back ? n - back : n;
  }
  return n;
}

void append_decoded(std::string& out, std::string_view bytes) {
  if (core::is_valid_utf8(bytes)) {
    out.append(bytes);
  } else {
    out.append(core::utf8_lossy(bytes));
  }
}

}  // namespace

std::size_t SseLineDecoder::well_formed_prefix(std::string_view piece) {
  const std::size_t cut = incomplete_tail(piece);
  return core::is_valid_utf8(piece.substr(0, cut)) ? cut : std::string_view::npos;
}

void SseLineDecoder::append(std::string_view piece) {
  std::string joined;
  if (!pending_.empty()) {
    // A character was cut at the end of the last piece: decode it together
    // with this one (rare, so the copy does not matter).
    joined = std::move(pending_);
    pending_.clear();
    joined.append(piece);
    piece = joined;
  }
  const std::size_t cut = incomplete_tail(piece);
  append_decoded(buffer_, piece.substr(0, cut));
  if (cut < piece.size()) pending_.assign(piece.substr(cut));
}

void SseLineDecoder::flush_pending() {
  if (pending_.empty()) return;
  append_decoded(buffer_, pending_);
  pending_.clear();
}

std::string_view SseLineDecoder::trimmed_slowly(std::string_view line) { return core::trim(line); }

}  // namespace velmor::llm_client
