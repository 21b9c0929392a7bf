#pragma once
// The PCRE2 wrapper (UTF + UCP) for the program's fixed patterns.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace velmor::core {

struct RegexMatch {
  std::size_t begin = 0;  // byte offsets of the whole match
  std::size_t end = 0;
  // Capture groups 1..n; none when the group did not take part.
  std::vector<std::optional<std::string_view>> groups;
};

class Regex {
 public:
  // The pattern is fixed and valid; a compile failure aborts.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Whether the pattern matches anywhere in `text`.
  bool search(std::string_view text) const;
  // Non-overlapping matches, left to right.
  std::vector<RegexMatch> find_all(std::string_view text) const;
  // Every match replaced by what `replace` answers for it.
  std::string replace_all(std::string_view text, const std::function<std::string(const RegexMatch&)>& replace) const;

 private:
  pcre2_real_code_8* code_ = nullptr;
};

}  // namespace velmor::core
