#pragma once
// Our reader of a `tokenizer.json` with a BPE model: added tokens matched
// literally before anything else, the Prepend and Replace normalisers, merges
// by rank over the characters of each piece, byte fallback for characters
// outside the vocabulary, the template post-processor's special tokens, and
// the decoder steps Replace, ByteFallback, Fuse and Strip.

#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmor::embeddings {

class BpeTokenizer {
 public:
  static core::Result<BpeTokenizer> from_file(const std::filesystem::path& file);
  static core::Result<BpeTokenizer> from_json_text(std::string_view text);

  // Token ids with the template's special tokens.
  core::Result<std::vector<std::int64_t>> encode(std::string_view text) const;
  // The text of `ids`, special tokens kept; an id outside the vocabulary is
  // an error.
  core::Result<std::string> decode(const std::vector<std::int64_t>& ids) const;

 private:
  struct Replace {
    std::string from, to;
  };
  struct Normalizer {
    enum class Kind { Prepend, Replace } kind;
    Replace replace;  // Prepend: `to` is the prefix
  };
  struct DecodeStep {
    enum class Kind { Replace, ByteFallback, Fuse, Strip } kind;
    Replace replace;
    std::string strip;  // the character removed
    std::size_t start = 0, stop = 0;
  };

  struct AddedToken {
    std::string content;
    std::int64_t id;
    bool lstrip = false, rstrip = false;
  };

  void encode_piece(std::string_view piece, std::vector<std::int64_t>& out) const;

  std::vector<Normalizer> normalizers_;
  std::unordered_map<std::string, std::int64_t> vocab_;
  std::unordered_map<std::int64_t, std::string> tokens_;  // every id, added tokens included
  std::map<std::pair<std::string, std::string>, std::size_t> ranks_;
  std::vector<AddedToken> added_;  // longest first
  bool byte_fallback_ = false;
  std::optional<std::int64_t> unk_id_;
  bool fuse_unk_ = false;
  std::vector<std::int64_t> prefix_ids_, suffix_ids_;
  std::vector<DecodeStep> decoder_;
};

}  // namespace velmor::embeddings
