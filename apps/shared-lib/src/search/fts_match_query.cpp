/*
 * Reduces free text to its significant words and uses them in two ways: joined into an FTS5
 * expression, or checked against a given text. Both public functions share the same word
 * extraction, so they agree on which words count. Extraction first rewrites the query as words
 * separated by single spaces, then drops short words and stop words. Words keep their typed case,
 * and lower-cased copies serve for comparison.
 */
#include "search/fts_match_query.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velmor::search {
namespace {

// Spanish then English; compared with the lower-cased word.
constexpr std::array<std::string_view, 169> kStopWords = {
    "el", "la", "los", "las", "un", "una", "unos", "unas", "a", "al", "de", "del", "en", "con", "por", "para",
    "sin", "sobre", "entre", "hasta", "desde", "me", "te", "se", "le", "lo", "nos", "os", "les", "mi", "mis",
    "tu", "tus", "su", "sus", "nuestro", "nuestra", "nuestros", "nuestras", "yo", "él", "ella", "ello",
    "nosotros", "ellos", "ellas", "y", "e", "o", "u", "ni", "que", "pero", "sino", "aunque", "qué", "que",
    "quién", "quien", "cómo", "como", "cuándo", "cuando", "dónde", "donde", "cuál", "cual", "es", "son",
    "está", "están", "era", "eran", "fue", "fueron", "ha", "han", "he", "has", "hemos", "hay", "ser", "estar",
    "tener", "hacer", "poder", "decir", "dice", "dicen", "este", "esta", "esto", "estos", "estas", "ese",
    "esa", "eso", "esos", "esas", "más", "mas", "muy", "ya", "también", "tampoco", "sólo", "solo", "todo",
    "toda", "todos", "todas", "otro", "otra", "otros", "otras", "mismo", "misma", "mismos", "mismas", "cada",
    "algún", "alguna", "algunos", "algunas", "notas",
    "a", "an", "the", "of", "to", "in", "on", "at", "by", "for", "with", "from", "about", "i", "me", "my",
    "you", "your", "he", "him", "his", "she", "her", "it", "its", "we", "us", "our", "they", "them", "their",
    "is", "are", "was", "were", "be", "been", "has", "have", "had", "and", "or", "but", "not",
};

// ASCII punctuation but "_", plus dashes, quotes, bullets and colon look-alikes.
bool is_punctuation(UChar32 c) {
  // The gap between 0x5E and 0x60 leaves out "_", which counts as a word character. The apostrophe
  // is inside the first range, so "don't" splits into "don" and "t".
  if ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x5E) || c == 0x60 ||
      (c >= 0x7B && c <= 0x7E))
    return true;
  switch (c) {
    case 0x2013: case 0x2014: case 0x2018: case 0x2019: case 0x2022: case 0x2026: case 0x00A1:
    case 0x00AB: case 0x00BB: case 0x00BF: case 0x02D0: case 0x02F8: case 0x16EC: case 0x205A:
    case 0x2236: case 0xFF1A: case 0xA789:
      return true;
    default:
      return false;
  }
}

bool is_word_char(UChar32 c) {
  if (c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // The punctuation test is still needed after the alphabetic one: U+02D0, a colon look-alike, is
  // alphabetic in Unicode.
  return c >= 0xAA && u_hasBinaryProperty(c, UCHAR_ALPHABETIC) && !is_punctuation(c);
}

std::string lower(const std::string& word) {
  std::string out;
  // The root locale keeps the result independent of the machine's language; Turkish rules, for
  // example, would lower "I" to a dotless letter and miss the stop list.
  icu::UnicodeString::fromUTF8(word).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

bool is_stop_word(const std::string& lowered) {
  return std::find(kStopWords.begin(), kStopWords.end(), lowered) != kStopWords.end();
}

// The query's words that survive the stop list, as typed.
std::vector<std::string> significant_words(std::string_view query) {
  // Word characters pass, separators collapse to one space, anything else
  // vanishes without splitting the word around it.
  std::string normalised;
  // Starting as if after a separator keeps leading spaces and punctuation from producing a blank
  // at the front.
  bool after_separator = true;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(query.data());
  const auto length = static_cast<std::int32_t>(query.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past the whole character, so start and i enclose its original bytes, which
    // are copied unchanged.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) continue;  // malformed byte sequence: dropped like a symbol
    if (is_word_char(c)) {
      normalised.append(query.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      after_separator = false;
    } else if (u_isUWhiteSpace(c) || is_punctuation(c)) {
      if (!after_separator) normalised.push_back(' ');
      after_separator = true;
    }
  }

  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < normalised.size()) {
    // For the last word find() returns npos. The min turns that into the end of the text, and pos
    // then passes the end and stops the loop.
    const std::size_t end = std::min(normalised.find(' ', pos), normalised.size());
    const std::string word = normalised.substr(pos, end - pos);
    pos = end + 1;
    if (word.empty()) continue;
    const std::string lowered = lower(word);
    // The length is in bytes, not characters: "te" is dropped, while "té" takes three bytes and
    // stays.
    if (lowered.size() < 3 || is_stop_word(lowered)) continue;
    out.push_back(word);
  }
  return out;
}

}  // namespace

// "What is the Q3 budget?" becomes "What OR budget". The words go in unquoted, which works because
// extraction leaves only characters FTS5 accepts in a bare word. The stop list matters here too:
// without "and" and "not" in it, a typed AND or NOT would act as an operator.
std::string build_fts_match_query(std::string_view query) {
  std::string out;
  for (const std::string& word : significant_words(query)) {
    if (!out.empty()) out += " OR ";
    out += word;
  }
  return out;
}

std::vector<std::string> query_words_in(std::string_view query, std::string_view text) {
  const std::string haystack = lower(std::string(text));
  std::vector<std::string> out;
  for (std::string& word : significant_words(query)) {
    // This is a substring test, so "cat" also counts as contained in "category".
    if (haystack.find(lower(word)) != std::string::npos) out.push_back(std::move(word));
  }
  return out;
}

}  // namespace velmor::search
