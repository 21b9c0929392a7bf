#pragma once
// Splits a server-sent-events body into trimmed lines as its pieces arrive.
// The body is decoded as UTF-8 across piece boundaries: the bytes of a
// character split between two pieces wait for the rest of it; ill-formed
// bytes become U+FFFD.

#include <optional>
#include <string>
#include <string_view>

namespace velmor::llm_client {

class SseLineDecoder {
 public:
  // Appends a piece and calls on_line(std::string_view) for every line it
  // completes, trimmed of white space at both ends (CR included). The view
  // is valid only during the call.
  template <class F>
  void feed(std::string_view piece, F&& on_line) {
    append(piece);
    drain(on_line);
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
  void append(std::string_view piece);
  void flush_pending();
  static std::string_view trimmed(std::string_view line);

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

  std::string pending_;  // the first bytes of a character cut by the piece's end
  std::string buffer_;   // decoded text not yet split into lines
  std::size_t start_ = 0;
};

}  // namespace velmor::llm_client
