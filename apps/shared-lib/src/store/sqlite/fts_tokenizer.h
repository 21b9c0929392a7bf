#pragma once

#include <string_view>

namespace velmor::store {

// The tokenizer of every full-text table.
inline constexpr std::string_view kFtsTokenizer = "porter unicode61 remove_diacritics 2";

}  // namespace velmor::store
