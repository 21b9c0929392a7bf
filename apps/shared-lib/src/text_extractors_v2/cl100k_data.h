#pragma once
// The cl100k_base encoding data, generated at build time from the rank file of
// the pinned tokenizer package (cl100k_gen.cpp) and compiled in.

#include <cstddef>
#include <cstdint>

namespace velmor::text_extractors_v2::cl100k_data {

struct SpecialToken {
  const char* text;
  std::uint32_t rank;
};

// The pre-tokenisation split pattern.
extern const char kPattern[];
// Number of ordinary tokens; their ranks are 0 .. kTokenCount - 1.
extern const std::uint32_t kTokenCount;
// The bytes of token r are kBytes[kOffsets[r] .. kOffsets[r + 1]).
extern const char kBytes[];
extern const std::uint32_t kOffsets[];
extern const SpecialToken kSpecial[];
extern const std::size_t kSpecialCount;

}  // namespace velmor::text_extractors_v2::cl100k_data
