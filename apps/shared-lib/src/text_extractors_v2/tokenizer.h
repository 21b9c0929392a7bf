#pragma once
// The cl100k_base byte-pair encoder: the unit of every token count and token
// limit. One instance per process, built on first use from the compiled-in
// data and shared read-only by all threads.

#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::text_extractors_v2 {

using Token = std::uint32_t;

class Cl100kTokenizer {
 public:
  Cl100kTokenizer();
  ~Cl100kTokenizer();
  Cl100kTokenizer(const Cl100kTokenizer&) = delete;
  Cl100kTokenizer& operator=(const Cl100kTokenizer&) = delete;

  // Ordinary encoding: text that looks like a special token is plain text.
  // Bytes that are not UTF-8 are read as U+FFFD.
  std::vector<Token> encode(std::string_view text) const;
  // The number of tokens encode() would give, without building the list.
  std::size_t count(std::string_view text) const;
  // The bytes of the tokens, joined; an error (InvalidInput) for an unknown token.
  core::Result<std::string> decode_bytes(std::span<const Token> tokens) const;
  // decode_bytes, and an error (Parse) when the bytes are not valid UTF-8.
  core::Result<std::string> decode(std::span<const Token> tokens) const;

  // Ordinary tokens plus the special ones.
  std::size_t vocabulary_size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The shared encoder.
const Cl100kTokenizer& load_cl100k_tokenizer();

// The number of cl100k_base tokens of `text`.
std::size_t count_tokens(std::string_view text);

}  // namespace velmor::text_extractors_v2
