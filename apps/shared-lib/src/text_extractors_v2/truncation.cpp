/*
 * Cuts text to a token limit with the shared cl100k encoder, either line by line against a running
 * sum or at one exact token position. The exact cut can fail, because a token may end inside a
 * character; its wrapper then keeps the whole text and hands back the error beside it. A limit of
 * 0 means no limit to the line cut and the wrapper, but zero tokens to the bare exact cut.
 */
#include "text_extractors_v2/truncation.h"

#include "text_extractors_v2/document.h"
#include "text_extractors_v2/tokenizer.h"

#include <span>

namespace velmor::text_extractors_v2 {

TruncatedText truncate_by_line_budget(std::string_view content, std::uint64_t max_tokens) {
  if (max_tokens == 0) return {std::string(content), false};
  TruncatedText out;
  // The extra byte is for the newline given to a last line that had none.
  out.content.reserve(content.size() + 1);
  std::uint64_t sum = 0;
  std::size_t start = 0;
  std::size_t index = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? content.size() : end + 1;
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = next;
    const bool marker = index == 0 && line.find(kMarkerPrefix) != std::string_view::npos;
    ++index;
    if (!marker) {
      // Each line is counted alone and without its line end: at a limit of 10, lines of 6, 4 and 1
      // tokens keep the first two.
      sum += count_tokens(line);
      if (sum > max_tokens) {
        out.truncated = true;
        break;
      }
    }
    out.content += line;
    out.content += '\n';
  }
  return out;
}

core::Result<std::string> truncate_to_tokens(std::string_view text, std::uint64_t max_tokens) {
  const auto& tokenizer = load_cl100k_tokenizer();
  const auto tokens = tokenizer.encode(text);
  if (tokens.size() <= max_tokens) return std::string(text);
  return tokenizer.decode(std::span<const Token>(tokens.data(), static_cast<std::size_t>(max_tokens)));
}

ExactCut apply_exact_token_cut(std::string text, std::uint64_t max_tokens) {
  ExactCut out;
  out.content = std::move(text);
  if (max_tokens != 0) {
    auto cut = truncate_to_tokens(out.content, max_tokens);
    if (cut.ok()) out.content = std::move(cut).value();
    else out.cut_error = std::move(cut).error();
  }
  out.token_count = count_tokens(out.content);
  out.truncated = max_tokens != 0 && out.token_count >= max_tokens;
  return out;
}

}  // namespace velmor::text_extractors_v2
