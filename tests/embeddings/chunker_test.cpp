// The smart chunker's rules by source and the token windows, on texts whose
// cl100k_base counts the test measures with the shared encoder.

#include "embeddings/smart_chunker.h"
#include "embeddings/token_chunker.h"
#include "text_extractors_v2/tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmor::embeddings {
namespace {

using embeddings_v2::SourceType;
const Tokenizer& tok() { return text_extractors_v2::load_cl100k_tokenizer(); }

// "hello hello ..." with `n` tokens.
std::string words(std::size_t n) {
  // The first word is written before the loop, so an `n` of 0 still gives one word; callers that
  // want no tokens pass an empty string.
  std::string s = "hello";
  for (std::size_t i = 1; i < n; ++i) s += " hello";
  return s;
}

// Sentences of about ten tokens each until `n` tokens.
std::string sentences(std::size_t n) {
  const std::string one = "The quarterly report shows growth in the region. ";
  const std::size_t per = tok().count(one);
  std::string s;
  // The number of sentences is rounded up: at 10 tokens a sentence, 60 gives six and 61 gives
  // seven.
  for (std::size_t i = 0; i * per < n; ++i) s += one;
  return s;
}

TEST(SmartChunker, TheSourceDecidesHowTextIsCut) {
  // The expectations on words() hold only if each word is one token, so that is checked first.
  ASSERT_EQ(tok().count(words(2000)), 2000u);
  EXPECT_TRUE(smart_chunk("  \n\t ", SourceType::LocalFile, tok()).empty());

  // A Teams message of 2000 tokens stays whole, where other sources are cut far earlier.
  auto teams = smart_chunk(words(2000), SourceType::TeamsMessage, tok());
  ASSERT_EQ(teams.size(), 1u);
  EXPECT_EQ(teams[0].end_token, 2000u);

  // A calendar entry of 450 tokens still fits one chunk; the one of about 900 below does not.
  auto cal = smart_chunk(words(450), SourceType::Calendar, tok());
  ASSERT_EQ(cal.size(), 1u);
  EXPECT_EQ(cal[0].end_token, 450u);
  auto long_cal = smart_chunk(sentences(900), SourceType::Calendar, tok());
  ASSERT_GT(long_cal.size(), 1u);
  // No overlap: a chunk never repeats the end of the one before.
  EXPECT_FALSE(long_cal[1].text.starts_with(long_cal[0].text.substr(long_cal[0].text.size() - 20)));

  auto html = smart_chunk("<html>" + sentences(1200), SourceType::LocalFile, tok());
  auto plain = smart_chunk(sentences(1200), SourceType::OneDriveFile, tok());
  for (const auto& c : html) EXPECT_LE(tok().count(c.text), 400u + 12);
  // This means at least as many chunks as the plain text gives. If plain were empty, the unsigned
  // subtraction would wrap to the largest value and the check would fail.
  EXPECT_GT(html.size(), plain.size() - 1);
  for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(plain[i].chunk_index, i);

  // Without headings or fences a long text stops at 60 chunks.
  EXPECT_EQ(smart_chunk(sentences(60000), SourceType::LocalFile, tok()).size(), kMaxChunks);
}

TEST(SmartChunker, MailKeepsLongHeadersAsTheirOwnChunk) {
  struct Case {
    std::size_t header_tokens;
    bool headers_chunk;
  };
  // 49 and 50 are the two sides of the limit: from 50 tokens on, the headers become a chunk with
  // their own title.
  for (Case c : {Case{30, false}, Case{49, false}, Case{50, true}}) {
    SCOPED_TRACE(c.header_tokens);
    auto chunks = smart_chunk(words(c.header_tokens) + "\n\n" + sentences(700), SourceType::Email, tok());
    ASSERT_GE(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].section_title, c.headers_chunk ? "Email Headers" : "Email Body");
    for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].chunk_index, i);
  }
  // Without a blank line there is nothing to split headers from body, so the whole text counts as
  // body.
  auto no_blank = smart_chunk("Only a body line.", SourceType::Email, tok());
  ASSERT_EQ(no_blank.size(), 1u);
  EXPECT_EQ(no_blank[0].section_title, "Email Body");
}

TEST(SmartChunker, HeadingsGiveTitlesAndPageHeadingsGivePages) {
  const std::string section = sentences(60);
  // A page heading sets the page and leaves the title alone, so the second chunk keeps
  // "Introducción" with page 3. An ordinary heading replaces the title and leaves the page, so
  // "Resumen" is still on page 3.
  const std::string page = "# Introducción\n" + section + "\n## Página 3\n" + section + "\n## Resumen\n" + section + "\n";
  auto chunks = smart_chunk(page, SourceType::OneNotePage, tok());
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].section_title, "Introducción");
  EXPECT_EQ(chunks[0].page_number, std::nullopt);
  EXPECT_EQ(chunks[1].section_title, "Introducción");
  EXPECT_EQ(chunks[1].page_number, 3u);
  EXPECT_EQ(chunks[2].section_title, "Resumen");
  EXPECT_EQ(chunks[2].page_number, 3u);
  // The second section starts at the token where the first ended, with no overlap and no gap.
  EXPECT_EQ(chunks[1].start_token, chunks[0].end_token);

  // Two sections of about 50 tokens: two chunks when both reach 50, else one.
  const std::string fifty = sentences(50), short_one = "Short section.";
  EXPECT_EQ(smart_chunk("### A\n" + fifty + "\n### B\n" + fifty, SourceType::LocalFile, tok()).size(), 2u);
  EXPECT_EQ(smart_chunk("### A\n" + short_one + "\n### B\n" + short_one, SourceType::LocalFile, tok()).size(), 1u);

  // A short last section after a full one keeps its text in the index.
  auto tail = smart_chunk("### A\n" + fifty + "\n### B\n" + short_one, SourceType::LocalFile, tok());
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[1].section_title, "B");
  EXPECT_THAT(tail[1].text, ::testing::HasSubstr(short_one));
}

TEST(SmartChunker, PageNumbersAndTailsAndTheByteCut) {
  struct Case {
    const char* heading;
    std::optional<std::uint32_t> page;
  };
  const Case cases[] = {{"Página 12", 12}, {"PAGE 7", 7}, {"p. 4", 4}, {"pág. 9", 9}, {"Page x, p. 5", 5},
                        {"Resumen", std::nullopt}, {"Página 99999999999", std::nullopt}};
  // "Page x, p. 5" shows that a word without a number does not end the search. 99999999999 is
  // above the 32-bit maximum of 4294967295 and must give no page, not a wrapped one.
  for (const Case& c : cases) EXPECT_EQ(parse_page_number(c.heading), c.page) << c.heading;

  // A text shorter than the tail asked for comes back whole.
  EXPECT_EQ(overlap_tail("short", 50, tok()), "short");
  EXPECT_EQ(tok().count(overlap_tail(words(100), 50, tok())), 50u);
  // A tail that starts inside a character decodes to nothing.
  std::string cut_inside;
  for (int i = 0; i < 20; ++i) cut_inside += "\xF0\x9F\xA6\x80";  // U+1F980, several tokens each
  bool some_empty = false;
  // Which lengths fall inside a character depends on the encoding, so the test asks only that at
  // least one of 1 to 7 does.
  for (std::size_t n = 1; n < 8; ++n) some_empty |= overlap_tail(cut_inside, n, tok()).empty();
  EXPECT_TRUE(some_empty);

  // The first byte of the accented character is the last one within the limit and its second byte
  // is the first one over it. The cut must step back one byte to keep valid UTF-8.
  std::string big(kMaxChunkBytes - 1, 'a');
  big += "\xC3\xA9 more";  // a two-byte character across the limit
  auto chunks = smart_chunk(big, SourceType::TeamsChat, tok());
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].text.size(), kMaxChunkBytes - 1);
}

// Windows are 1500 tokens long and start 1350 apart, so neighbours share 150. The row of 3000
// starts at 0, 1350 and 2700. At exactly 1500 the first window already reaches the end, so none
// starts at 1350.
TEST(TokenWindows, FixedWindowsWithOverlap) {
  struct Case {
    std::size_t tokens;
    std::vector<std::pair<std::size_t, std::size_t>> windows;
  };
  const Case cases[] = {
      {0, {}},
      {1000, {{0, 1000}}},
      {1500, {{0, 1500}}},
      {3000, {{0, 1500}, {1350, 2850}, {2700, 3000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tokens);
    // The 7 stands for caller data, which has to come back on every window.
    auto chunks = chunk_text_by_tokens<int>(tok(), c.tokens ? words(c.tokens) : "", 7);
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (const auto& w : chunks) {
      got.emplace_back(w.start_token, w.end_token);
      EXPECT_EQ(w.metadata, 7);
    }
    EXPECT_EQ(got, c.windows);
  }
}

TEST(TokenWindows, AWindowThatSplitsACharacterIsSkippedWithoutChangingTheStride) {
  // 1499 single tokens, then characters of several tokens each.
  std::string text = words(1499);
  for (int i = 0; i < 400; ++i) text += "\xF0\x9F\xA6\x80";
  auto tokens = tok().encode(text);
  // This proves the setup: token 1500 is the first part of a character, so the first window cannot
  // be decoded on its own.
  ASSERT_FALSE(tok().decode(std::span<const text_extractors_v2::Token>(tokens).subspan(0, 1500)).ok());
  auto windows = token_windows(tok(), text);
  ASSERT_FALSE(windows.empty());
  // The undecodable first window is dropped, and the next ones still start at multiples of 1350
  // instead of moving to a character boundary.
  EXPECT_NE(windows[0].start_token, 0u);
  EXPECT_EQ(windows[0].start_token % 1350, 0u);
}

}  // namespace
}  // namespace velmor::embeddings
