/*
 * Compares the cl100k tokenizer and the token cut with the tiktoken package for node over a set of
 * awkward texts, then checks decoding, broken UTF-8 and use from several threads. The texts are
 * shared: the comparison sends them to a node script, and the decoding test encodes and decodes
 * them again. Only the comparison needs node, and it is skipped without it.
 */
#include "text_extractors_v2/tokenizer.h"
#include "text_extractors_v2/truncation.h"

#include "core/encoding.h"
#include "text_extractors_v2/node_reference.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

namespace tx = velmor::text_extractors_v2;

namespace {

struct RefCase {
  std::string name;
  std::string text;
  // Token counts at which the text is cut. A character can span several tokens, so a cut may end
  // inside one.
  std::vector<std::uint64_t> cuts;
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::vector<RefCase> reference_cases() {
  return {
      {"spanish prose",
       "El niño pequeño comió una manzana en el jardín. ¿Dónde están las llaves? ¡Qué día tan "
       "extraordinario! La educación pública española ofrece programas de formación profesional.",
       {1, 5, 17}},
      {"english prose",
       "The quick brown fox jumps over the lazy dog. It's a truth universally acknowledged, isn't it? "
       "They'll say WE'RE late; I'D agree.",
       {3, 10}},
      {"code", "fn main() {\n    let x: Vec<u32> = (0..10).map(|i| i * 2).collect();\n\tprintln!(\"{:?}\", x);\n}\r\n",
       {4, 12}},
      {"emoji and symbols", "Hola 👋🏽 mundo 🇪🇸🎉 — “comillas” ‘simples’ … ∑∫√ 漢字かな한국어 👨‍👩‍👧‍👦", {1, 2, 3, 6, 9}},
      {"long digit runs", "1234567890123456789 3.14159265358979 00000000000000000000 ٣٤٥٦٧٨", {2, 5}},
      {"white space runs", "a   b\t\t\tc\n\n\n\nd    \n   \r\n\r\n  e " + std::string(40, ' ') + "f\u00a0\u00a0g\u3000h  ",
       {3, 7}},
      {"unusual white space and format characters",
       "a\u0085b\u2028c\u180Ed\u200Be\uFEFFf\vg\fh\x1ci \u2029 j\u205F\u2000k \t\u00a0\n\u3000 ", {2, 9}},
      {"contractions in other cases", "I'M HE'S we'LL you'Ve 'd 's'", {3}},
      {"special token look-alikes", "<|endoftext|> and <|fim_prefix|><|fim_middle|> <|endofprompt|>", {1, 4}},
      {"one long word", repeat("a", 300) + " " + repeat("ab", 200) + " " + repeat("ñ", 150) + " " +
                            repeat("\xe2\x96\x88", 90),
       {1, 50}},
      {"very long runs", std::string(10'000, ' ') + "x" + repeat("z", 5'000) + "\n" + repeat("7", 3'001), {1, 2}},
      {"long punctuation run", repeat("=-", 120) + "\n" + repeat("!?", 100), {2}},
      {"combining marks", "e\u0301 n\u0303 a\u0308\u0308\u0308 Ω≈ç√∫˜µ≤≥÷", {1, 3}},
      {"empty", "", {}},
  };
}

TEST(Cl100k, EncodingsAndCutsEqualTheReferencePackage) {
  if (!velmor::testing::node_package_available("tiktoken")) GTEST_SKIP() << "node or the tiktoken package is missing";
  const auto cases = reference_cases();
  nlohmann::json input = nlohmann::json::array();
  for (const auto& c : cases) input.push_back({{"text", c.text}, {"cuts", c.cuts}});
  // The process id in the name keeps test runs at the same time apart.
  const auto file = std::filesystem::temp_directory_path() / ("velmor-tiktoken-" + std::to_string(::getpid()) + ".json");
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the script reads it.
  std::ofstream(file) << input.dump();
  const auto out = velmor::testing::run_node_script("tiktoken_reference.cjs", {file.string()});
  // Removed before the result is checked, so a failed script leaves no file behind.
  std::filesystem::remove(file);
  ASSERT_TRUE(out);
  const auto ref = nlohmann::json::parse(*out);
  // Results are matched to cases by position, so the counts must agree before the loop indexes
  // them.
  ASSERT_EQ(ref.size(), cases.size());

  const auto& tok = tx::load_cl100k_tokenizer();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto want = ref[i]["tokens"].get<std::vector<tx::Token>>();
    EXPECT_EQ(tok.encode(cases[i].text), want);
    EXPECT_EQ(tx::count_tokens(cases[i].text), want.size());
    // Again, now that the thread has met its pieces: the same tokens.
    EXPECT_EQ(tok.encode(cases[i].text), want);
    for (std::size_t j = 0; j < cases[i].cuts.size(); ++j) {
      const auto k = cases[i].cuts[j];
      const auto& cut = ref[i]["cuts"][j];
      const auto got = tx::truncate_to_tokens(cases[i].text, k);
      // Where the reference cut is not valid UTF-8, truncation must report an error instead of
      // returning half a character.
      if (cut["utf8"].get<bool>()) {
        ASSERT_TRUE(got.ok()) << "cut " << k << ": " << got.error().message();
        EXPECT_EQ(velmor::core::hex_encode(*got), cut["hex"].get<std::string>()) << "cut " << k;
      } else {
        EXPECT_FALSE(got.ok()) << "cut " << k << " ends inside a character";
      }
    }
  }
}

TEST(Cl100k, DecodeGivesBackTheTextAndRefusesUnknownTokens) {
  const auto& tok = tx::load_cl100k_tokenizer();
  for (const auto& c : reference_cases()) {
    const auto tokens = tok.encode(c.text);
    const auto back = tok.decode(tokens);
    ASSERT_TRUE(back.ok()) << c.name;
    EXPECT_EQ(*back, c.text) << c.name;
  }
  // Ordinary tokens run from 0 to 100255 and 100256 is not assigned. One unknown token among known
  // ones must fail the whole decode.
  const std::vector<tx::Token> unknown = {5, 100255, 100256};
  EXPECT_FALSE(tok.decode(unknown).ok());
  const std::vector<tx::Token> special = {100257};
  EXPECT_EQ(tok.decode(special).value_or(""), "<|endoftext|>");
  EXPECT_EQ(tok.vocabulary_size(), 100256u + 5u);
}

TEST(Cl100k, InvalidUtf8IsReadAsReplacementCharacters) {
  const auto& tok = tx::load_cl100k_tokenizer();
  // The literals are split because a hex escape takes in as many hex digits as follow, and c and d
  // are hex digits.
  EXPECT_EQ(tok.encode("ab\xff" "cd"), tok.encode("ab\xef\xbf\xbd" "cd"));
}

TEST(Cl100k, SharedEncoderIsUsableFromManyThreads) {
  const std::string text = "Texto compartido entre hilos, 12345 🎉\n";
  const auto want = tx::load_cl100k_tokenizer().encode(text);
  std::vector<std::thread> threads;
  // Ints and not bools: vector<bool> packs its elements into shared bytes, so threads writing
  // neighbouring results would race.
  std::vector<int> same(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] { same[t] = tx::load_cl100k_tokenizer().encode(text) == want; });
  // The threads hold references to text, want and same, so they must end before the results are
  // read.
  for (auto& th : threads) th.join();
  for (int s : same) EXPECT_TRUE(s);
}

}  // namespace
