/*
 * Compiles a pattern once and runs it over text as UTF-8. The search method answers only yes or
 * no, while find_all walks from match to match and replace_all stitches its result together from
 * that list. The groups of a match are views into the searched text, so they hold only while that
 * text lives.
 */
#include "core/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace velmor::core {

Regex::Regex(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP, &err,
                        &offset, nullptr);
  if (!code_) {
    std::fprintf(stderr, "invalid built-in pattern at %zu: %.*s\n", static_cast<std::size_t>(offset),
                 static_cast<int>(pattern.size()), pattern.data());
    std::abort();
  }
}

Regex::~Regex() {
  if (code_) pcre2_code_free(code_);
}

namespace {
using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;
}

bool Regex::search(std::string_view text) const {
  // Only whether it matches: one small block per thread serves every pattern
  // (a block too small for the groups answers 0 on a match).
  thread_local MatchData md(pcre2_match_data_create(1, nullptr), &pcre2_match_data_free);
  if (!md) return false;
  const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.get(), nullptr);
  // Errors are negative as well, so text that is not valid UTF-8 counts as no match.
  return rc >= 0;
}

std::vector<RegexMatch> Regex::find_all(std::string_view text) const {
  std::vector<RegexMatch> out;
  MatchData md(pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
  std::uint32_t group_count = 0;
  pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &group_count);
  std::size_t start = 0;
  std::uint32_t options = 0;
  while (start <= text.size()) {
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, options,
                               md.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH && options != 0) {
      // An empty match was refused here: move on by one character.
      options = 0;
      // Skips UTF-8 continuation bytes (10xxxxxx), because a start offset inside a character is an
      // error in UTF mode.
      std::size_t next = start + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      start = next;
      continue;
    }
    if (rc <= 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    RegexMatch m;
    m.begin = ov[0];
    m.end = ov[1];
    for (std::uint32_t g = 1; g <= group_count; ++g) {
      // A group from rc onwards took no part; it still gets an entry, so groups[g - 1] is always
      // group g.
      if (static_cast<int>(g) < rc && ov[2 * g] != PCRE2_UNSET)
        m.groups.emplace_back(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
      else
        m.groups.emplace_back(std::nullopt);
    }
    out.push_back(m);
    start = m.end;
    // After an empty match the next try must be non-empty and begin at the same place, or the loop
    // would find the same match for ever. With a* on "ba": empty at 0, refused at 0, then 1 to 2,
    // then empty at 2.
    options = (m.begin == m.end) ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
  }
  return out;
}

std::string Regex::replace_all(std::string_view text,
                               const std::function<std::string(const RegexMatch&)>& replace) const {
  std::string out;
  std::size_t last = 0;
  for (const auto& m : find_all(text)) {
    out.append(text.substr(last, m.begin - last));
    out += replace(m);
    last = m.end;
  }
  out.append(text.substr(last));
  return out;
}

}  // namespace velmor::core
