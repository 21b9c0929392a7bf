#pragma once
// Fixed windows of 1,500 cl100k_base tokens, each starting 1,350 tokens
// after the one before, for the indexers that embed one item directly; each
// window carries the caller's metadata record unchanged.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::text_extractors_v2 {
class Cl100kTokenizer;
}

namespace velmor::embeddings {

inline constexpr std::size_t kWindowTokens = 1500;
inline constexpr std::size_t kWindowOverlap = 150;

struct TokenWindow {
  std::string text;  // not trimmed
  std::size_t start_token = 0;
  std::size_t end_token = 0;  // one past the last
};

// The windows in order; a window whose edge splits a character is left out
// and the stride is kept.
std::vector<TokenWindow> token_windows(const text_extractors_v2::Cl100kTokenizer& tokenizer, std::string_view text);

template <class Meta>
struct WindowChunk {
  std::string text;
  std::size_t start_token = 0;
  std::size_t end_token = 0;
  std::optional<Meta> metadata;
};

template <class Meta>
std::vector<WindowChunk<Meta>> chunk_text_by_tokens(const text_extractors_v2::Cl100kTokenizer& tokenizer,
                                                    std::string_view text, const std::optional<Meta>& metadata) {
  std::vector<WindowChunk<Meta>> out;
  for (TokenWindow& w : token_windows(tokenizer, text))
    out.push_back(WindowChunk<Meta>{std::move(w.text), w.start_token, w.end_token, metadata});
  return out;
}

}  // namespace velmor::embeddings
