#pragma once
// Splits a server-sent-events body into trimmed lines as its pieces arrive.
// The body is decoded as UTF-8 across piece boundaries: the bytes of a
// character split between two pieces wait for the rest of it; ill-formed
// bytes become U+FFFD (unless the caller checks the lines itself).

#include <optional>
#include <string>
#include <string_view>

namespace velmor::llm_client {

class SseLineDecoder {
 public:
  SseLineDecoder() = default;
  // `checked` false: lines are handed out as their bytes came, for a caller
  // that checks them itself (a line feed never falls inside a character, so
  // a line's bytes decode alone as they would within the body).
  explicit SseLineDecoder(bool checked) : checked_(checked) {}

  // Appends a piece and calls on_line(std::string_view) for every line it
  // completes, trimmed of white space at both ends (CR included). The view
  // is valid only during the call.
  template <class F>
  void feed(std::string_view piece, F&& on_line) {
    feed(piece, on_line, [](const char*, const char*) -> const char* { return nullptr; });
  }

  // The same, offering every line that starts within the piece first to
  // `whole_line(const char* line, const char* end)`, which may take it
  // straight from the unsplit bytes up to `end` (the piece's end): it answers
  // where the next line starts (past the line feed), or nullptr to leave the
  // line to on_line. Only for an unchecked decoder, where the piece's bytes
  // are the text.
  template <class F, class W>
  void feed(std::string_view piece, F&& on_line, W&& whole_line) {
    const std::size_t whole =
        !checked_ ? piece.size() : pending_.empty() ? well_formed_prefix(piece) : std::string_view::npos;
    if (whole == std::string_view::npos) {
      append(piece);
      drain(on_line);
      return;
    }
    // The usual case: the lines are handed out from the piece itself and
    // only an unfinished last line is kept.
    const std::string_view text = piece.substr(0, whole);
    std::size_t at = 0;
    if (start_ < buffer_.size()) {
      // The line begun in an earlier piece.
      const std::size_t lf = text.find('\n');
      if (lf == std::string_view::npos) {
        buffer_.append(text);
        pending_.assign(piece.substr(whole));
        return;
      }
      buffer_.append(text.substr(0, lf));
      on_line(trimmed(std::string_view(buffer_).substr(start_)));
      at = lf + 1;
    }
    const char* const end = text.data() + text.size();
    for (;;) {
      if (!checked_ && at < text.size()) {
        if (const char* next = whole_line(text.data() + at, end)) {
          at = static_cast<std::size_t>(next - text.data());
          continue;
        }
      }
      const std::size_t lf = text.find('\n', at);
      if (lf == std::string_view::npos) break;
      on_line(trimmed(text.substr(at, lf - at)));
      at = lf + 1;
    }
    buffer_.assign(text.substr(at));
    start_ = 0;
    pending_.assign(piece.substr(whole));
  }

  // At the end of the body: the last line, when it had no line feed, is
  // handed out too (with any incomplete character as U+FFFD).
  template <class F>
  void finish(F&& on_line) {
    flush_pending();
    drain(on_line);
    if (start_ < buffer_.size()) {
      std::string_view rest = trimmed(std::string_view(buffer_).substr(start_));
      on_line(rest);
    }
    buffer_.clear();
    start_ = 0;
  }

  // The payload of a "data: " line (six characters, with the space).
  static std::optional<std::string_view> data_payload(std::string_view line) {
    if (!line.starts_with("data: ")) return std::nullopt;
    return line.substr(6);
  }

 private:
  // The length of `piece` without an unfinished character at its end, when
  // that much is well-formed UTF-8; npos otherwise.
  static std::size_t well_formed_prefix(std::string_view piece);
  void append(std::string_view piece);
  void flush_pending();
  // Most lines begin and end with a visible ASCII character, so there is
  // nothing to trim and no character to decode.
  static std::string_view trimmed(std::string_view line) {
    const auto visible = [](char c) { return c > ' ' && c < 0x7F; };
    if (!line.empty() && visible(line.front()) && visible(line.back())) return line;
    return trimmed_slowly(line);
  }
  static std::string_view trimmed_slowly(std::string_view line);

  template <class F>
  void drain(F& on_line) {
    for (;;) {
      const auto lf = buffer_.find('\n', start_);
      if (lf == std::string::npos) break;
      std::string_view line(buffer_.data() + start_, lf - start_);
      start_ = lf + 1;
      on_line(trimmed(line));
    }
    // Drop what was consumed now and then, not on every line.
    if (start_ > 0 && (start_ == buffer_.size() || start_ >= 4096)) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
  }

  bool checked_ = true;
  std::string pending_;  // the first bytes of a character cut by the piece's end
  std::string buffer_;   // decoded text not yet split into lines
  std::size_t start_ = 0;
};

}  // namespace velmor::llm_client
