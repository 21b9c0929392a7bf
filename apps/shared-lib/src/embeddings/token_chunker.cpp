/*
 * Encodes a text once, slides a fixed window along its tokens and decodes each window back to
 * text; empty text gives no windows.
 */
#include "embeddings/token_chunker.h"

#include "text_extractors_v2/tokenizer.h"

#include <algorithm>
#include <span>

namespace velmor::embeddings {

std::vector<TokenWindow> token_windows(const text_extractors_v2::Cl100kTokenizer& tokenizer, std::string_view text) {
  const auto tokens = tokenizer.encode(text);
  const std::size_t n = tokens.size();
  std::vector<TokenWindow> out;
  if (n == 0) return out;
  for (std::size_t c = 0;;) {
    const std::size_t b = std::min(c + kWindowTokens, n);
    auto decoded = tokenizer.decode(std::span<const text_extractors_v2::Token>(tokens).subspan(c, b - c));
    if (decoded.ok()) out.push_back(TokenWindow{std::move(decoded).value(), c, b});
    // Stops at the window that reaches the end, so no extra window repeats only overlap: 2,000
    // tokens give [0,1500) and [1350,2000), and 1,500 tokens give one window.
    if (c + kWindowTokens >= n) break;
    c = b - kWindowOverlap;
  }
  return out;
}

}  // namespace velmor::embeddings
