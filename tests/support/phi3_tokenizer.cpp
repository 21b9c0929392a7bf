/*
 * Builds a small BPE tokenizer definition as JSON text, with a handful of tokens, no merges and
 * byte fallback. Its normalizer turns "a b" into "▁a▁b", and its decoder undoes that.
 */
#include "support/phi3_tokenizer.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmor::testing {

using nlohmann::json;

std::string phi3_tokenizer_json(bool image_marker) {
  // The literals are split because a hex escape would otherwise take the following "a" or "b" as
  // another digit.
  json vocab = {{"<unk>", 0}, {"<s>", 1}, {"</s>", 2}, {"\xE2\x96\x81", 259}, {"\xE2\x96\x81" "a", 300},
                {"\xE2\x96\x81" "b", 301}};
  // Bytes fill ids 3 to 258, just below "▁" at 259; "A" (0x41) gets 3 + 65 = 68.
  for (unsigned b = 0; b < 256; ++b) vocab[fmt::format("<0x{:02X}>", b)] = 3 + b;
  for (int k = 0; k < 10; ++k) vocab[fmt::format("P{}", k)] = 400 + k;
  json added = {{{"id", 32007}, {"content", "<|end|>"}},
                {{"id", 32001}, {"content", "<|assistant|>"}},
                {{"id", 32011}, {"content", "<|user|>"}}};
  // added is an array, so the braces append one object with two keys.
  if (image_marker) added.push_back({{"id", 32010}, {"content", "<|image_1|>"}});
  // Decoding 300, 301 gives " a b" once fused, and Strip drops the one leading space that Prepend
  // accounts for.
  json doc = {
      {"added_tokens", added},
      {"normalizer",
       {{"type", "Sequence"},
        {"normalizers",
         {{{"type", "Prepend"}, {"prepend", "\xE2\x96\x81"}},
          {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\xE2\x96\x81"}}}}}},
      {"pre_tokenizer", nullptr},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", {{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}}},
        {"special_tokens", {{"<s>", {{"id", "<s>"}, {"ids", {1}}, {"tokens", {"<s>"}}}}}}}},
      {"decoder",
       {{"type", "Sequence"},
        {"decoders",
         {{{"type", "Replace"}, {"pattern", {{"String", "\xE2\x96\x81"}}}, {"content", " "}},
          {{"type", "ByteFallback"}},
          {{"type", "Fuse"}},
          {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}}}}},
      {"model",
       {{"type", "BPE"}, {"unk_token", "<unk>"}, {"fuse_unk", true}, {"byte_fallback", true}, {"vocab", vocab},
        {"merges", json::array()}}}};
  return doc.dump();
}

}  // namespace velmor::testing
