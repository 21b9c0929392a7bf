// The BPE reader on a tiny tokenizer.json written here: merge order by rank,
// byte fallback and fused unknowns, added tokens matched before the model,
// the template's start token, and the decoder steps.

#include "embeddings/bpe_tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace velmor::embeddings {
namespace {

using nlohmann::json;
using Ids = std::vector<std::int64_t>;

// Ids 0 to 2 go to the special pieces and 3 to 258 to the 256 byte pieces, so the first free id is
// 259, for the word-start mark.
constexpr std::int64_t kBos = 1, kSpace = 259, kA = 260, kB = 261, kC = 262, kAb = 263, kSpaceAb = 264;
constexpr std::int64_t kEnd = 32007, kImage = 32010, kUser = 32011;
// Byte 0xC3 is 195 and gets id 198; a newline is 10 and gets 13.
std::int64_t byte_id(unsigned b) { return 3 + b; }

std::string tokenizer_json(bool byte_fallback) {
  json vocab = {{"<unk>", 0}, {"<s>", 1}, {"</s>", 2}};
  for (unsigned b = 0; b < 256; ++b) vocab[fmt::format("<0x{:02X}>", b)] = byte_id(b);
  vocab["\xE2\x96\x81"] = kSpace;
  vocab["a"] = kA;
  vocab["b"] = kB;
  vocab["c"] = kC;
  vocab["ab"] = kAb;
  // The literal is split because a hex escape takes every hex digit that follows, and "ab" would
  // be read as part of it.
  vocab["\xE2\x96\x81" "ab"] = kSpaceAb;
  // "abc" has to be in the vocabulary as the product of the last merge; the encode test then shows
  // that rank alone keeps it from being formed.
  vocab["abc"] = 265;
  json doc = {
      {"added_tokens",
       {{{"id", kEnd}, {"content", "<|end|>"}, {"special", true}},
        {{"id", kImage}, {"content", "<|image_1|>"}, {"special", true}},
        {{"id", kUser}, {"content", "<|user|>"}, {"special", true}, {"rstrip", false}}}},
      {"normalizer",
       {{"type", "Sequence"},
        {"normalizers",
         {{{"type", "Prepend"}, {"prepend", "\xE2\x96\x81"}},
          {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\xE2\x96\x81"}}}}}},
      {"pre_tokenizer", nullptr},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", {{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}}},
        {"special_tokens", {{"<s>", {{"id", "<s>"}, {"ids", {kBos}}, {"tokens", {"<s>"}}}}}}}},
      {"decoder",
       {{"type", "Sequence"},
        {"decoders",
         {{{"type", "Replace"}, {"pattern", {{"String", "\xE2\x96\x81"}}}, {"content", " "}},
          {{"type", "ByteFallback"}},
          {{"type", "Fuse"}},
          {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}}}}},
      // "a b" first, then the space before "ab", and "ab c" last.
      {"model",
       {{"type", "BPE"},
        {"unk_token", "<unk>"},
        {"fuse_unk", true},
        {"byte_fallback", byte_fallback},
        {"vocab", vocab},
        {"merges", {"a b", json::array({"\xE2\x96\x81", "ab"}), "ab c"}}}}};
  return doc.dump();
}

BpeTokenizer tokenizer(bool byte_fallback = true) {
  auto t = BpeTokenizer::from_json_text(tokenizer_json(byte_fallback));
  // EXPECT is used because a fatal ASSERT only compiles in a function that returns void.
  EXPECT_TRUE(t.ok()) << t.error().full_message();
  return std::move(t).value();
}

// The normaliser puts the mark before each piece of plain text and turns spaces into it, so "ab c"
// becomes mark, a, b, mark, c. The first merge makes "ab", the second joins the mark to it, and
// the last two symbols stay apart. With the fallback off, two unknown characters fuse into a
// single 0. Empty text gets the start token alone, with no mark.
TEST(BpeTokenizer, Encodes) {
  const struct {
    const char* text;
    bool byte_fallback;
    Ids ids;
  } cases[] = {
      {"ab c", true, {kBos, kSpaceAb, kSpace, kC}},
      // The space merge ranks before "ab c", so "abc" is never formed.
      {"abc", true, {kBos, kSpaceAb, kC}},
      {"\xC3\xA9", true, {kBos, kSpace, byte_id(0xC3), byte_id(0xA9)}},
      {"\xC3\xA9\xC3\xA9", false, {kBos, kSpace, 0}},
      // Added tokens split the text; each remaining piece is normalised alone.
      {"<|user|>\nab<|end|>", true, {kBos, kUser, kSpace, byte_id('\n'), kAb, kEnd}},
      {"<|image_1|><|image_1|>", true, {kBos, kImage, kImage}},
      {"", true, {kBos}},
  };
  for (const auto& c : cases) {
    auto ids = tokenizer(c.byte_fallback).encode(c.text);
    ASSERT_TRUE(ids.ok()) << c.text;
    EXPECT_EQ(*ids, c.ids) << c.text;
  }
}

// The decoder turns marks into spaces, joins byte pieces into characters and strips one leading
// space, so mark-ab, mark, c gives "ab c". After the image token the space stays, because it is
// not at the start of the text.
TEST(BpeTokenizer, DecodesWithSpecialTokensKept) {
  const auto t = tokenizer();
  const struct {
    Ids ids;
    const char* text;
  } cases[] = {
      {{kSpaceAb, kSpace, kC}, "ab c"},
      {{kSpace, byte_id(0xC3), byte_id(0xA9)}, "\xC3\xA9"},
      {{byte_id(0xC3), kA}, "\xEF\xBF\xBD" "a"},  // a lone lead byte
      {{kImage, kSpaceAb, kEnd}, "<|image_1|> ab<|end|>"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto text = t.decode(c.ids);
    ASSERT_TRUE(text.ok()) << c.text;
    EXPECT_EQ(*text, c.text);
  }
  // The highest id in the vocabulary is 32011, so 40000 must be an error that names the id.
  auto unknown = t.decode({kA, 40000});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "token id 40000 is not in the vocabulary");
}

TEST(BpeTokenizer, RefusesWhatItCannotRead) {
  // Each document below is the readable one with a single change, so a refusal can come only from
  // that change.
  json doc = json::parse(tokenizer_json(true));
  json other_model = doc;
  other_model["model"]["type"] = "Unigram";
  json pre = doc;
  pre["pre_tokenizer"] = {{"type", "ByteLevel"}};
  json bad_merge = doc;
  // A merge given as a string needs a space between its two halves; "ab" has none.
  bad_merge["model"]["merges"] = {"ab"};
  for (const json& d : {other_model, pre, bad_merge}) {
    auto t = BpeTokenizer::from_json_text(d.dump());
    ASSERT_FALSE(t.ok());
    EXPECT_THAT(t.error().message(), ::testing::StartsWith("Unsupported tokenizer: "));
  }
  // A file that cannot be read has its own message, apart from one whose content is unsupported.
  EXPECT_THAT(BpeTokenizer::from_file("/nonexistent/tokenizer.json").error().message(),
              ::testing::StartsWith("Failed to read tokenizer"));
}

}  // namespace
}  // namespace velmor::embeddings
