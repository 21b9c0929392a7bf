/*
 * Checks two ways of shortening extracted text: dropping whole lines once a running token sum
 * passes the limit, and cutting at an exact token. In both, a limit of 0 means no limit. The
 * inputs come from a helper whose argument is also its token count, so a shortened result can be
 * written as the same helper with a smaller number. The last test uses characters that take
 * several tokens, to reach a cut that cannot end on a character.
 */
#include "text_extractors_v2/truncation.h"

#include "text_extractors_v2/tokenizer.h"

#include <gtest/gtest.h>

namespace tx = velmor::text_extractors_v2;

namespace {

std::string words(int n) {
  // " word" is one token each after the first.
  std::string out = "word";
  // Starts at 1 because the first word is already in place; an n of 0 or less still gives one
  // word.
  for (int i = 1; i < n; ++i) out += " word";
  return out;
}

TEST(LineBudget, KeepsWholeLinesWithinTheRunningSum) {
  const std::string marker = "<!-- Velmor-data: format=markdown-with-pages, method=m, date=D -->";
  // The limits below hold only if words(n) is n tokens, so the test stops here if the tokenizer
  // disagrees.
  ASSERT_EQ(tx::count_tokens(words(5)), 5u);
  struct Case {
    const char* name;
    std::string content;
    std::uint64_t max;
    std::string want;
    bool truncated;
  };
  // In the overflow case the first line brings the sum to 3 and the second would make it 6, over
  // the limit of 5. The last line would fit by itself (3 + 1 = 4) but goes too, as nothing after
  // the first overflowing line is kept.
  const Case cases[] = {
      {"no limit leaves the text as it is", words(3) + "\r\n" + words(2), 0, words(3) + "\r\n" + words(2), false},
      {"all lines fit: only the endings change", words(3) + "\r\n" + words(2), 5, words(3) + "\n" + words(2) + "\n",
       false},
      {"the overflowing line goes with all after it", words(3) + "\n" + words(3) + "\n" + words(1), 5,
       words(3) + "\n", true},
      {"the marker line is not counted and never dropped", marker + "\n" + words(4) + "\n" + words(1), 4,
       marker + "\n" + words(4) + "\n", true},
      {"a marker alone over the limit stays", marker + "\n" + words(2), 1, marker + "\n", true},
      {"a marker past the first line counts", words(1) + "\n" + marker, 2, words(1) + "\n", true},
      {"empty lines count nothing", words(2) + "\n\n\n" + words(2) + "\n", 4, words(2) + "\n\n\n" + words(2) + "\n",
       false},
      {"a sum equal to the limit is kept", words(2) + "\n" + words(2), 4, words(2) + "\n" + words(2) + "\n", false},
  };
  for (const auto& c : cases) {
    const auto got = tx::truncate_by_line_budget(c.content, c.max);
    EXPECT_EQ(got.content, c.want) << c.name;
    EXPECT_EQ(got.truncated, c.truncated) << c.name;
  }
}

TEST(ExactCut, LongTextCutToTheLimitShortTextKept) {
  const std::string long_text = words(40'000);
  const auto cut = tx::apply_exact_token_cut(long_text, 30'000);
  EXPECT_EQ(cut.token_count, 30'000u);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.content, words(30'000));

  const auto short_cut = tx::apply_exact_token_cut(words(10), 30'000);
  EXPECT_EQ(short_cut.content, words(10));
  EXPECT_EQ(short_cut.token_count, 10u);
  EXPECT_FALSE(short_cut.truncated);

  // Exactly at the limit: nothing is cut, and it is still marked.
  const auto exact = tx::apply_exact_token_cut(words(10), 10);
  EXPECT_EQ(exact.content, words(10));
  // Unlike the line budget, where a sum equal to the limit is not flagged, so the flag here does
  // not prove that text was lost.
  EXPECT_TRUE(exact.truncated);

  const auto unlimited = tx::apply_exact_token_cut(words(10), 0);
  EXPECT_FALSE(unlimited.truncated);
  EXPECT_EQ(unlimited.token_count, 10u);
}

TEST(ExactCut, ACutInsideACharacterFailsAndTheWholeTextStays) {
  // A rare CJK character is split over several byte tokens.
  const std::string text = "\xf0\xa0\x80\x80\xf0\xa0\x80\x81";  // U+20000 U+20001
  const auto tokens = tx::load_cl100k_tokenizer().encode(text);
  // More than two tokens for two characters means at least one of them spans several tokens, which
  // the cut below depends on.
  ASSERT_GT(tokens.size(), 2u);
  EXPECT_FALSE(tx::truncate_to_tokens(text, 1).ok());
  const auto cut = tx::apply_exact_token_cut(text, 1);
  EXPECT_EQ(cut.content, text);
  // The error is what sets this apart from a real cut: the flag is raised in both, but here the
  // count stays above the limit.
  EXPECT_TRUE(cut.cut_error.has_value());
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.token_count, tokens.size());
}

}  // namespace
