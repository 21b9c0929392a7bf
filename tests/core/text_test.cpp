/*
 * Checks the text helpers: cutting and counting UTF-8, validating and repairing it, trimming and
 * splitting at Unicode white space, escaping, and writing values, durations and HTTP statuses as
 * text. Most tests walk a table of inputs and expected outputs, and debug_quoted often labels a
 * failing row, so invisible or ill-formed bytes can be read in the report. The fast UTF-8
 * validator is also compared with a loop over decode_utf8, which serves as the reference.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string_view>
#include <vector>

namespace velmor::core {
namespace {

// 2-, 3- and 4-byte characters.
const std::string kE = "\xC3\xA9";            // é
const std::string kEuro = "\xE2\x82\xAC";     // €
const std::string kGrin = "\xF0\x9F\x98\x80";  // 😀

// The limit is in bytes, and a character that does not fit whole is left out. For é€😀 (2 + 3 + 4
// bytes) and a limit of 8, the cut falls back to 5 bytes, after the euro sign.
TEST(SafeTruncate, KeepsWholeCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"0123456789", 10, "0123456789"},
      {"0123456789", 0, ""},
      {"0123456789", 4, "0123"},
      {"short", 100, "short"},
      {kEuro + "uro", 2, ""},        // starts with a 3-byte character
      {"a" + kE, 2, "a"},            // 1-byte then 2-byte
      {"a" + kE, 3, "a" + kE},
      {kGrin + "x", 3, ""},
      {kGrin + "x", 4, kGrin},
      {kE + kEuro + kGrin, 8, kE + kEuro},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    const std::string_view got = safe_truncate(c.text, c.max);
    EXPECT_EQ(got, c.want) << debug_quoted(c.text) << " max " << c.max;
    // Equal text is not enough: the view must start at the caller's own buffer, so it lives only
    // as long as that buffer does.
    EXPECT_EQ(got.data(), c.text.data()) << "must be a prefix view, not a copy";
  }
}

TEST(Utf8, CountsAndCutsCharacters) {
  // Four characters in 10 bytes (1 + 2 + 3 + 4), so a count of bytes cannot pass for a count of
  // characters.
  const std::string mixed = "a" + kE + kEuro + kGrin;
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("abc"), 3u);
  EXPECT_EQ(char_count(mixed), 4u);
  // An ill-formed piece counts as the one U+FFFD it becomes.
  EXPECT_EQ(char_count("a\xE2\x82"), 2u);
  // Neither byte can begin a character, so they count one by one, unlike the cut sequence above,
  // which counts once.
  EXPECT_EQ(char_count("\xFF\xFE"), 2u);

  // The index is the number of characters kept: cuts[2] is "a" and é, 3 bytes long.
  const std::string cuts[] = {"", "a", "a" + kE, "a" + kE + kEuro, mixed};
  for (std::size_t n = 0; n < 5; ++n) EXPECT_EQ(truncate_chars(mixed, n), cuts[n]) << n;
  EXPECT_EQ(truncate_chars(mixed, 99), mixed);
}

TEST(Utf8, ValidationAndLossyDecoding) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  // A valid beginning that is cut short becomes one replacement, as with F0 9F 98 before the x. In
  // the overlong, surrogate and out-of-range rows the first two bytes already cannot go together,
  // so every byte gets its own: three for ED A0 80, four for F4 90 80 80.
  const Case cases[] = {
      {"plain", true, "plain"},
      {kE + kEuro + kGrin, true, kE + kEuro + kGrin},
      {"a\xFF" "b", false, "a" + R + "b"},
      {"\xC0\xAF", false, R + R},                 // overlong
      {"\xED\xA0\x80", false, R + R + R},         // surrogate
      {"\xF4\x90\x80\x80", false, R + R + R + R}, // past U+10FFFF
      {"\xE2\x82", false, R},                     // cut 3-byte character: one replacement
      {"\xF0\x9F\x98x", false, R + "x"},
      {"\x80", false, R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << debug_quoted(c.bytes);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << debug_quoted(c.bytes);
  }
}

// The validator skips runs of ASCII and two-byte characters in blocks; it
// must answer as reading one character at a time does, wherever a block ends.
TEST(Utf8, FastValidationAgreesWithCharacterByCharacterDecoding) {
  // The reference answer: it stops at the first character that does not decode, and otherwise
  // moves on by the decoded length.
  const auto one_by_one = [](std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
      const Utf8Char c = decode_utf8(bytes, i);
      if (!c.ok) return false;
      i += c.len;
    }
    return true;
  };
  const std::string cases[] = {
      "",           "plain ascii text, longer than a word", "ñandú 😀 中文", "\xC2\x80", "\xDF\xBF",
      "\xC0\x80",   "\xC1\xBF",  "\xC2",      "\xC2\x41",  "\xE0\x80\x80", "\xED\xA0\x80",
      "\xEF\xBF\xBD", "\xF0\x9F\x98\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\x80",
      "abcdefgh\xC3\xB1xyz", "abcdefghijklmno\xC3", "\xFF", "abcdefg\xE2\x82\xAC" "12345678",
  };
  const std::string block(16, 'a');
  for (const std::string& c : cases) {
    // Puts the case at different offsets: 0, 16 and 19 bytes in, and also with ASCII after it. An
    // ill-formed end such as a lone C2 is thus tried both at the end of the text and in front of
    // more bytes.
    for (const std::string& text : {c, block + c, "abc" + block + c, c + block, block + c + block}) {
      SCOPED_TRACE(debug_quoted(text));
      EXPECT_EQ(is_valid_utf8(text), one_by_one(text));
    }
  }
}

TEST(Whitespace, TrimsTheUnicodeWhiteSpaceSet) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Only the ends are trimmed, so the space in "a b" stays. An ill-formed byte is not white space,
  // so it stops the trimming and is kept.
  const Case cases[] = {
      {" \t\n x \r\x0B\x0C", "x"},
      {"\xE3\x80\x80x\xC2\xA0", "x"},               // U+3000, U+00A0
      {"\xE2\x80\x83x\xE2\x81\x9F", "x"},           // U+2003, U+205F
      {"\xC2\x85x\xE2\x80\xA8\xE2\x80\xA9", "x"},   // U+0085, U+2028, U+2029
      {"\xE1\x9A\x80x\xE2\x80\xAF", "x"},           // U+1680, U+202F
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},           // U+200B is not white space
      {"  a b  ", "a b"},
      {" \xE3\x80\x80 ", ""},
      {kE + " ", kE},
      {"x\xFF ", "x\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.text), c.want) << debug_quoted(c.text);
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
}

TEST(Whitespace, SplitsAndCollapsesAtEveryUnicodeWhiteSpaceRun) {
  struct Case {
    std::string text;
    std::vector<std::string_view> words;
    std::string collapsed;
  };
  // A run of white space at either end yields no empty word, and a text of nothing but white space
  // yields no words. Collapsing gives the same words joined by one ASCII space, whichever white
  // space stood between them.
  const Case cases[] = {
      {"", {}, ""},
      {" \t\n ", {}, ""},
      {"uno", {"uno"}, "uno"},
      {"  uno  dos\n", {"uno", "dos"}, "uno dos"},
      {"a\xC2\xA0" "b\xE3\x80\x80" "c\xC2\x85" "d", {"a", "b", "c", "d"}, "a b c d"},  // U+00A0, U+3000, U+0085
      {"a\xE2\x80\x8B" "b", {"a\xE2\x80\x8B" "b"}, "a\xE2\x80\x8B" "b"},       // U+200B is not white space
      {kE + "\xE2\x80\xA8" + kGrin, {kE, kGrin}, kE + " " + kGrin},              // U+2028
      {"x\xFF y \xC2", {"x\xFF", "y", "\xC2"}, "x\xFF y \xC2"},                  // ill-formed bytes stay in their word
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_quoted(c.text));
    EXPECT_EQ(split_whitespace(c.text), c.words);
    EXPECT_EQ(collapse_whitespace(c.text), c.collapsed);
  }
}

TEST(EscapeXml, ReplacesTheFiveEntitiesAndNothingElse) {
  // Text that already looks like an entity is escaped again: the & of "&amp;" becomes "&amp;" in
  // its turn. Calling this twice on one text therefore changes it twice.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"plain é", "plain é"},
      {"a & b", "a &amp; b"},
      {"<x y=\"1\" z='2'>", "&lt;x y=&quot;1&quot; z=&apos;2&apos;&gt;"},
      {"&amp;", "&amp;amp;"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_xml(in), out) << in;
}

TEST(DebugForm, QuotesAndEscapes) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"x", R"("x")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\x1B[0m", R"("\u{1b}[0m")"},
      {"\x7F", R"("\u{7f}")"},
      {"it's", R"("it's")"},
      {kE + kEuro + kGrin + " \xE4\xBD\xA0", "\"" + kE + kEuro + kGrin + " \xE4\xBD\xA0\""},
      {"a\xC2\xA0" "b", R"("a\u{a0}b")"},           // no-break space would be invisible
      {"\xE2\x80\x8B", R"("\u{200b}")"},            // zero-width space
      {"e\xCC\x81", R"("e\u{301}")"},               // combining acute accent
      {"/home/u/My Files/r\xC3\xA9sum\xC3\xA9.pdf", "\"/home/u/My Files/r\xC3\xA9sum\xC3\xA9.pdf\""},
      {"bad\xFF\xFE", R"("bad\xFF\xFE")"},          // paths may hold any bytes
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.want);
}

TEST(DebugForm, OptionalsAndLists) {
  EXPECT_EQ(debug_optional(std::optional<std::string>("x")), R"(Some("x"))");
  // The text inside Some(...) goes through the same quoting, so an inner quote is escaped. Numbers
  // are written without quotes.
  EXPECT_EQ(debug_optional(std::optional<std::string>("a\"b")), R"(Some("a\"b"))");
  EXPECT_EQ(debug_optional(std::optional<std::string>()), "None");
  EXPECT_EQ(debug_optional(std::optional<std::string_view>("")), R"(Some(""))");
  EXPECT_EQ(debug_optional(std::optional<std::int64_t>(-5)), "Some(-5)");
  EXPECT_EQ(debug_optional(std::optional<std::int64_t>()), "None");
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"pdf", "docx"}), R"(["pdf", "docx"])");
  // debug_some only wraps a text that is already rendered; it does not quote it again.
  EXPECT_EQ(debug_some(debug_list({"/a"})), R"(Some(["/a"]))");
}

TEST(DurationText, UnitByMagnitudeWithoutTrailingZeros) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // The unit is the largest one that fits at least once: 1500ms is written in seconds, 250ms stays
  // in milliseconds. Nothing is rounded up to the next unit, so one nanosecond short of a second
  // is 999.999999ms. Zero falls to the smallest unit.
  const Case cases[] = {
      {30s, "30s"},
      {1500ms, "1.5s"},
      {250ms, "250ms"},
      {10us, "10\xC2\xB5s"},
      {7ns, "7ns"},
      {2s + 1ns, "2.000000001s"},
      {1ms + 1ns, "1.000001ms"},
      {0ns, "0ns"},
      {1s, "1s"},
      {200s, "200s"},
      {999'999'999ns, "999.999999ms"},
      {1000ns, "1\xC2\xB5s"},
      {1001ns, "1.001\xC2\xB5s"},
      {999ns, "999ns"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.d), c.want) << c.d.count();
  // The magnitude of the smallest count is one more than the signed type can hold, so negating the
  // count before formatting would overflow.
  EXPECT_EQ(duration_text(std::chrono::nanoseconds::min()), "-9223372036.854775808s");
  // This form takes seconds and nanoseconds apart, so it reaches far past what one nanosecond
  // count can hold.
  EXPECT_EQ(duration_text(std::numeric_limits<std::uint64_t>::max(), 999'999'999),
            "18446744073709551615.999999999s");
  // Nanoseconds beyond a full second carry over: 1'500'000'000 becomes one second and a half.
  EXPECT_EQ(duration_text(0, 1'500'000'000), "1.5s");
}

TEST(HttpStatus, NumberAndReasonPhrase) {
  // A code without a known phrase keeps its number and gets a fixed placeholder, while
  // http_reason_phrase returns an empty optional for it.
  const std::pair<int, std::string> cases[] = {
      {200, "200 OK"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {499, "499 <unknown status code>"},
      {600, "600 <unknown status code>"},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(http_status_text(code), want);
  EXPECT_EQ(http_reason_phrase(404), "Not Found");
  EXPECT_FALSE(http_reason_phrase(499).has_value());
}

TEST(AsciiCase, IgnoresCaseOfAsciiLettersOnly) {
  // The two bytes of É pass through unchanged, so lowering the case keeps UTF-8 text well formed.
  EXPECT_EQ(to_ascii_lower("Content-TYPE \xC3\x89"), "content-type \xC3\x89");
  EXPECT_EQ(to_ascii_upper("bearer"), "BEARER");
  EXPECT_TRUE(equals_ignore_ascii_case("Content-Type", "content-type"));
  EXPECT_FALSE(equals_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));  // É vs é: not ASCII
  // A shared beginning is not equality; the lengths must agree too.
  EXPECT_FALSE(equals_ignore_ascii_case("abc", "abcd"));
  EXPECT_TRUE(starts_with_ignore_ascii_case("HTTPS://x", "https://"));
  // The text is shorter than the prefix, so the comparison must not read past its end.
  EXPECT_FALSE(starts_with_ignore_ascii_case("http", "https"));
  EXPECT_TRUE(ends_with_ignore_ascii_case("Report.PDF", ".pdf"));
  EXPECT_TRUE(contains_ignore_ascii_case("multipart/Form-Data; x", "form-data"));
  EXPECT_FALSE(contains_ignore_ascii_case("abc", "abd"));
}

}  // namespace
}  // namespace velmor::core
