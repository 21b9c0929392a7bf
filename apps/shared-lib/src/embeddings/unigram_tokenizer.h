#pragma once
// Our reader of a `tokenizer.json` with a Unigram model: the Precompiled
// normaliser (a double-array trie over the input bytes with replacement
// strings), literal and multiple-space replacements, white-space splitting
// and Metaspace, Viterbi segmentation over the piece scores with unknown
// pieces fused, and the template post-processor's special tokens.

#include "core/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::embeddings {

class UnigramTokenizer {
 public:
  static core::Result<UnigramTokenizer> from_file(const std::filesystem::path& file);
  static core::Result<UnigramTokenizer> from_json_text(std::string_view text);

  // Token ids with the template's special tokens; the content is cut so
  // that the whole stays within `max_tokens` (0: no limit).
  std::vector<std::int64_t> encode(std::string_view text, std::size_t max_tokens = 0) const;
  // The normalised text (before splitting), for tests and diagnostics.
  std::string normalize(std::string_view text) const;

  std::int64_t pad_id() const { return pad_id_; }
  std::size_t vocab_size() const { return vocab_size_; }

 private:
  struct Replace {
    std::string from;        // literal; empty with `collapse_spaces`
    bool collapse_spaces = false;  // runs of two or more spaces
    std::string to;
  };
  struct Piece {
    std::int64_t id;
    double score;
  };
  // The pieces by their bytes, made level by level: a node's children are
  // the nodes from its `first_child` to the next node's, sorted by byte;
  // the root's are also looked up by byte directly.
  struct TrieNode {
    double score = 0;
    std::int32_t id = -1;  // -1: no piece ends here
    std::uint32_t first_child = 0;
  };
  // Buffers one encode reuses across its words.
  struct Scratch;

  void build_trie(std::vector<std::pair<std::string, Piece>> pieces);
  std::uint32_t trie_child(std::uint32_t node, unsigned char byte) const;
  void segment(std::string_view word, Scratch& scratch, std::vector<std::int64_t>& out) const;
  void apply_charsmap(std::string_view text, std::string& out) const;

  // Normaliser steps in order: the charsmap (when present) always runs first
  // of the steps that precede it in the file; each step is one of these.
  struct Step {
    enum class Kind { Charsmap, Replace, Lowercase } kind;
    Replace replace;
  };
  std::vector<Step> steps_;
  std::vector<std::uint32_t> trie_;
  std::string replacements_;

  bool whitespace_split_ = false;
  bool metaspace_ = false;
  std::string metaspace_char_ = "\xE2\x96\x81";
  bool prepend_ = true;

  std::vector<TrieNode> nodes_;  // nodes_[0] is the root; the last only ends the one before
  std::vector<unsigned char> labels_;  // the byte that leads to each node
  std::array<std::uint32_t, 256> root_children_{};  // 0: none
  std::int64_t unk_id_ = 0;
  double unk_score_ = 0;
  bool fuse_unk_ = true;
  std::vector<std::int64_t> prefix_ids_;  // special tokens before the content
  std::vector<std::int64_t> suffix_ids_;
  std::int64_t pad_id_ = 0;
  std::size_t vocab_size_ = 0;
};

}  // namespace velmor::embeddings
