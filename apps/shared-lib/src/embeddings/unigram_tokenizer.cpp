/*
 * Tokenizes text with a Unigram model described by tokenizer.json. from_json_text turns the
 * document into normalisation steps, a trie of scored pieces and the ids put before and after a
 * text, and returns an error for step types and models it does not support. encode normalises the
 * text, splits it into words, lets segment choose the best-scoring pieces of each word, cuts the
 * result and adds the special ids. build_trie has to run before segment, which walks the nodes it
 * lays out. Encoding only reads the tokenizer's members; its working buffers live in a Scratch
 * local to the call.
 */
#include "embeddings/unigram_tokenizer.h"

#include "embeddings/tokenizer_json.h"

#include "core/encoding.h"
#include "core/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <sstream>
#include <unordered_map>

namespace velmor::embeddings {

namespace {

using nlohmann::json;

// Units of a double-array trie as the charsmap stores them.
bool unit_has_leaf(std::uint32_t u) { return ((u >> 8) & 1) != 0; }
std::uint32_t unit_value(std::uint32_t u) { return u & ((1u << 31) - 1); }
// Bit 31 is kept beside the low byte, so a unit with that bit set never equals a text byte and the
// walk stops there.
std::uint32_t unit_label(std::uint32_t u) { return u & ((1u << 31) | 0xFF); }
// The upper 22 bits, shifted by a further 8 when bit 9 is set: 0xC00 gives 3, and 0xE00, which has
// bit 9 set, gives 3 << 8 = 768.
std::uint32_t unit_offset(std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }

// The character at `i`, without the call for ASCII.
core::Utf8Char char_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1, true};
  return core::decode_utf8(s, i);
}

}  // namespace

core::Result<UnigramTokenizer> UnigramTokenizer::from_file(const std::filesystem::path& file) {
  VELMOR_ASSIGN_OR_RETURN(std::string text, read_tokenizer_file(file));
  // The context puts the file's name on whichever error the parsing returns.
  return from_json_text(text).context(fmt::format("Failed to load tokenizer {}", file.string()));
}

core::Result<UnigramTokenizer> UnigramTokenizer::from_json_text(std::string_view text) {
  VELMOR_ASSIGN_OR_RETURN(json doc, parse_tokenizer_json(text));
  UnigramTokenizer t;

  // Normaliser.
  const std::vector<json> normalizers = tokenizer_steps(doc, "normalizer", "normalizers");
  // Steps are stored in file order, and normalize applies them in that order.
  for (const json& n : normalizers) {
    std::string type = n.value("type", "");
    if (type == "Precompiled") {
      auto raw = core::base64_decode(n.value("precompiled_charsmap", ""));
      if (!raw.ok()) return unsupported_tokenizer("the precompiled charsmap is not base64");
      const std::string& blob = *raw;
      if (blob.size() < 4) return unsupported_tokenizer("the precompiled charsmap is too short");
      std::uint32_t trie_bytes = 0;
      // The blob is a little-endian 32-bit trie size in bytes, the trie, then the replacement
      // strings. Bytes 00 04 00 00 mean 1,024 bytes, that is 256 units.
      for (int i = 3; i >= 0; --i) trie_bytes = (trie_bytes << 8) | static_cast<unsigned char>(blob[i]);
      // The size is widened before 4 is added, so a size near the 32-bit limit does not wrap on a
      // 64-bit platform and pass the test.
      if (trie_bytes % 4 != 0 || 4 + std::size_t(trie_bytes) > blob.size())
        return unsupported_tokenizer("the precompiled charsmap's trie does not fit");
      t.trie_.resize(trie_bytes / 4);
      for (std::size_t i = 0; i < t.trie_.size(); ++i) {
        std::uint32_t u = 0;
        // Put together byte by byte, which gives the same unit on a host of either byte order.
        for (int b = 3; b >= 0; --b) u = (u << 8) | static_cast<unsigned char>(blob[4 + i * 4 + b]);
        t.trie_[i] = u;
      }
      // Kept as one string: the trie's values are byte offsets into it, and each replacement ends
      // at a NUL.
      t.replacements_ = blob.substr(4 + trie_bytes);
      t.steps_.push_back(Step{Step::Kind::Charsmap, {}});
    } else if (type == "Replace") {
      Replace r;
      r.to = n.value("content", "");
      // A missing pattern becomes a null value and ends in the error branch below.
      const json& p = n.contains("pattern") ? n["pattern"] : json();
      if (p.is_object() && p.contains("String") && p["String"].is_string()) {
        r.from = p["String"].get<std::string>();
        // An empty pattern would match everywhere without moving normalize's index forward, so its
        // loop would not end.
        if (r.from.empty()) return unsupported_tokenizer("an empty replacement pattern");
      } else if (p.is_object() && p.contains("Regex") && p["Regex"] == " {2,}") {
        // The one regular expression accepted; normalize carries it out by hand, without a regex
        // engine.
        r.collapse_spaces = true;
      } else {
        return unsupported_tokenizer(fmt::format("the replacement pattern {}", p.dump()));
      }
      t.steps_.push_back(Step{Step::Kind::Replace, std::move(r)});
    } else if (type == "Lowercase") {
      t.steps_.push_back(Step{Step::Kind::Lowercase, {}});
    } else {
      return unsupported_tokenizer(fmt::format("the normalizer {}", type.empty() ? n.dump() : type));
    }
  }

  // Pre-tokenizer.
  const std::vector<json> pre = tokenizer_steps(doc, "pre_tokenizer", "pretokenizers");
  for (const json& p : pre) {
    std::string type = p.value("type", "");
    if (type == "WhitespaceSplit") {
      t.whitespace_split_ = true;
    } else if (type == "Metaspace") {
      t.metaspace_ = true;
      t.metaspace_char_ = p.value("replacement", std::string("\xE2\x96\x81"));
      // With an empty replacement, encode's search for the next piece would return its own start
      // and never advance.
      if (t.metaspace_char_.empty()) return unsupported_tokenizer("an empty Metaspace replacement");
      // Without a prepend_scheme, add_prefix_space decides, and it counts as true when absent.
      std::string scheme = p.value("prepend_scheme", std::string(p.value("add_prefix_space", true) ? "always" : "never"));
      t.prepend_ = scheme != "never";
    } else {
      return unsupported_tokenizer(fmt::format("the pre-tokenizer {}", type));
    }
  }

  // Model.
  if (!doc.contains("model") || !doc["model"].is_object()) return unsupported_tokenizer("no model");
  const json& model = doc["model"];
  if (model.value("type", "") != "Unigram") return unsupported_tokenizer(fmt::format("the model {}", model.value("type", "")));
  if (!model.contains("vocab") || !model["vocab"].is_array() || model["vocab"].empty())
    return unsupported_tokenizer("the model has no vocabulary");
  // segment has only the unknown piece for a character it cannot match, no pieces for single
  // bytes.
  if (model.value("byte_fallback", false)) return unsupported_tokenizer("byte fallback");
  const json& vocab = model["vocab"];
  // build_trie stores ids as 32-bit signed numbers, with negative values meaning that no piece
  // ends at a node.
  if (vocab.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return unsupported_tokenizer("a vocabulary this large");
  t.vocab_size_ = vocab.size();
  if (!model.contains("unk_id") || !model["unk_id"].is_number_integer()) return unsupported_tokenizer("the model has no unknown piece");
  t.unk_id_ = model["unk_id"].get<std::int64_t>();
  // The id is used as an index into `special` just below, so it has to be in range.
  if (t.unk_id_ < 0 || t.unk_id_ >= static_cast<std::int64_t>(vocab.size()))
    return unsupported_tokenizer("the unknown piece is outside the vocabulary");

  // Special pieces stay out of the trie, so segment does not match their spelling in ordinary
  // text. Skipping them shifts no ids, because an id is the entry's position in the vocabulary.
  std::vector<bool> special(vocab.size(), false);
  special[static_cast<std::size_t>(t.unk_id_)] = true;
  std::unordered_map<std::string, std::int64_t> special_ids;
  if (doc.contains("added_tokens") && doc["added_tokens"].is_array()) {
    for (const json& a : doc["added_tokens"]) {
      std::int64_t id = a.value("id", std::int64_t{-1});
      if (id >= 0 && id < static_cast<std::int64_t>(vocab.size()) && a.value("special", false))
        special[static_cast<std::size_t>(id)] = true;
      if (a.contains("content") && a["content"].is_string()) special_ids[a["content"].get<std::string>()] = id;
    }
  }
  double min_score = std::numeric_limits<double>::max();
  std::vector<std::pair<std::string, Piece>> pieces;
  pieces.reserve(vocab.size());
  for (std::size_t i = 0; i < vocab.size(); ++i) {
    const json& entry = vocab[i];
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number())
      return unsupported_tokenizer(fmt::format("vocabulary entry {}", i));
    double score = entry[1].get<double>();
    // Taken before the special pieces are skipped, so their scores count towards the minimum too.
    min_score = std::min(min_score, score);
    if (special[i]) continue;
    std::string piece = entry[0].get<std::string>();
    if (piece.empty()) continue;
    pieces.emplace_back(std::move(piece), Piece{static_cast<std::int64_t>(i), score});
  }
  t.build_trie(std::move(pieces));
  // An unknown character scores 10 below the worst piece: with a minimum of -15 it costs -25.
  t.unk_score_ = min_score - 10.0;
  t.fuse_unk_ = model.value("fuse_unk", true);

  // Post-processor: the single-sequence template's special tokens.
  auto vocab_id = [&](const std::string& token) -> std::int64_t {
    // A linear scan returning the first match; it runs for a few names during loading, not for
    // each text.
    for (std::size_t i = 0; i < vocab.size(); ++i)
      if (vocab[i][0] == token) return static_cast<std::int64_t>(i);
    return -1;
  };
  if (doc.contains("post_processor") && doc["post_processor"].is_object()) {
    const json& post = doc["post_processor"];
    if (post.value("type", "") != "TemplateProcessing")
      return unsupported_tokenizer(fmt::format("the post-processor {}", post.value("type", "")));
    // Special tokens before the sequence go to the prefix, those after it to the suffix. For a
    // template of <s>, the sequence and </s>, each side gets one token.
    bool seen_sequence = false;
    for (const json& item : post.value("single", json::array())) {
      if (item.contains("Sequence")) {
        if (seen_sequence) return unsupported_tokenizer("a template with two sequences");
        seen_sequence = true;
        continue;
      }
      if (!item.contains("SpecialToken")) return unsupported_tokenizer("a template item");
      std::string name = item["SpecialToken"].value("id", "");
      std::vector<std::int64_t> ids;
      // value returns a temporary here, and binding it to a const reference keeps it alive for the
      // lookups below.
      const json& table = post.value("special_tokens", json::object());
      // The template's own table of ids comes first and may give several ids for one name; the
      // position in the vocabulary is the fallback.
      if (table.contains(name) && table[name].contains("ids"))
        for (const json& id : table[name]["ids"]) ids.push_back(id.get<std::int64_t>());
      else if (std::int64_t id = vocab_id(name); id >= 0)
        ids.push_back(id);
      else
        return unsupported_tokenizer(fmt::format("the special token {}", name));
      auto& into = seen_sequence ? t.suffix_ids_ : t.prefix_ids_;
      into.insert(into.end(), ids.begin(), ids.end());
    }
  }
  // An explicit pad_id wins over the position of "<pad>" in the vocabulary. With neither, pad_id_
  // stays as constructed.
  if (doc.contains("padding") && doc["padding"].is_object() && doc["padding"].contains("pad_id"))
    t.pad_id_ = doc["padding"]["pad_id"].get<std::int64_t>();
  else if (std::int64_t id = vocab_id("<pad>"); id >= 0)
    t.pad_id_ = id;
  return t;
}

// Longest match in the trie at each place; bytes without a match are
// copied one character at a time (an ill-formed byte becomes U+FFFD).
void UnigramTokenizer::apply_charsmap(std::string_view text, std::string& out) const {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t best_len = 0;
    std::uint32_t best_value = 0;
    if (!trie_.empty()) {
      // `node` holds the base of the current node's children, beginning with the root's.
      std::size_t node = unit_offset(trie_[0]);
      for (std::size_t k = i; k < text.size(); ++k) {
        unsigned char c = static_cast<unsigned char>(text[k]);
        // A child sits at the base XOR its byte. The slot may belong to another parent, which is
        // why its label has to equal the byte before it is followed.
        node ^= c;
        if (node >= trie_.size()) break;
        std::uint32_t unit = trie_[node];
        if (unit_label(unit) != c) break;
        // Moves to the base of this unit's own children; when the unit has a leaf, the value is
        // stored at that base.
        node ^= unit_offset(unit);
        if (node >= trie_.size()) break;
        if (unit_has_leaf(unit)) {
          // The walk goes on after a hit, so a longer match overwrites a shorter one.
          best_len = k - i + 1;
          best_value = unit_value(trie_[node]);
        }
      }
    }
    // A value beyond the replacement text is treated as no match, and the character is copied
    // below.
    if (best_len > 0 && best_value < replacements_.size()) {
      const char* s = replacements_.data() + best_value;
      // strnlen stops at the end of the blob even if the last string has no NUL. An empty
      // replacement deletes the matched bytes.
      out.append(s, ::strnlen(s, replacements_.size() - best_value));
      i += best_len;
      continue;
    }
    core::Utf8Char ch = char_at(text, i);
    if (ch.ok) out.append(text.substr(i, ch.len));
    else core::append_utf8(out, 0xFFFD);
    i += ch.len;
  }
}

std::string UnigramTokenizer::normalize(std::string_view text) const {
  std::string cur(text);
  // Each step works on the whole output of the one before, so the order matters: lowercasing first
  // changes what a later pattern can match.
  for (const Step& step : steps_) {
    std::string next;
    next.reserve(cur.size());
    switch (step.kind) {
      case Step::Kind::Charsmap:
        apply_charsmap(cur, next);
        break;
      case Step::Kind::Lowercase:
        next = core::to_ascii_lower(cur);
        break;
      case Step::Kind::Replace:
        if (step.replace.collapse_spaces) {
          // A run of two or more spaces becomes one replacement, while a single space is copied as
          // it is. With " " as the replacement, "a   b c" becomes "a b c".
          for (std::size_t i = 0; i < cur.size();) {
            if (cur[i] == ' ' && i + 1 < cur.size() && cur[i + 1] == ' ') {
              while (i < cur.size() && cur[i] == ' ') ++i;
              next += step.replace.to;
            } else {
              next += cur[i++];
            }
          }
        } else {
          // Left to right, without rescanning what was inserted: replacing "aa" by "b" turns "aaa"
          // into "ba". Near the end compare sees only the bytes left, so a partial pattern does
          // not match.
          for (std::size_t i = 0; i < cur.size();) {
            if (cur.compare(i, step.replace.from.size(), step.replace.from) == 0) {
              next += step.replace.to;
              i += step.replace.from.size();
            } else {
              next += cur[i++];
            }
          }
        }
        break;
    }
    cur = std::move(next);
  }
  return cur;
}

// A piece listed twice keeps its first id, as a lookup table filled in
// vocabulary order would.
void UnigramTokenizer::build_trie(std::vector<std::pair<std::string, Piece>> pieces) {
  // The stable sort leaves equal pieces in vocabulary order, and unique keeps the first of them.
  // Strings compare by unsigned bytes, so the children of a node end up with ascending labels,
  // which the binary search in trie_child needs.
  std::stable_sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  pieces.erase(std::unique(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
               pieces.end());
  // Node 0 is the root; its label is a filler that keeps labels_ and nodes_ at the same indexes.
  nodes_.assign(1, TrieNode{});
  labels_.assign(1, 0);
  // The sorted pieces in [lo, hi) share their first `depth` bytes, those of
  // `node`; nodes are numbered in the order they are filled.
  struct Pending {
    std::size_t lo, hi, depth;
  };
  std::deque<Pending> queue{{0, pieces.size(), 0}};
  // Breadth first: nodes leave the queue in the order they were numbered, so the children of a
  // node lie side by side and end where the next node's begin. Pieces "a", "ab", "b" give nodes 1
  // (a), 2 (b) and 3 (ab), with first_child 1, 3, 4, 4 for nodes 0 to 3.
  for (std::size_t node = 0; !queue.empty(); ++node) {
    auto [lo, hi, depth] = queue.front();
    queue.pop_front();
    // A piece that ends at this node sorts before its extensions, and duplicates are gone, so
    // checking the first of the range is enough.
    if (lo < hi && pieces[lo].first.size() == depth) {
      nodes_[node].score = pieces[lo].second.score;
      nodes_[node].id = static_cast<std::int32_t>(pieces[lo].second.id);
      ++lo;
    }
    nodes_[node].first_child = static_cast<std::uint32_t>(nodes_.size());
    for (std::size_t k = lo; k < hi;) {
      const char b = pieces[k].first[depth];
      std::size_t end = k + 1;
      while (end < hi && pieces[end].first[depth] == b) ++end;
      nodes_.push_back(TrieNode{});
      labels_.push_back(static_cast<unsigned char>(b));
      queue.push_back(Pending{k, end, depth + 1});
      k = end;
    }
  }
  // A closing node without a piece: trie_child reads node + 1 to find the end of the children, and
  // this serves the last real node.
  nodes_.push_back(TrieNode{0, -1, static_cast<std::uint32_t>(nodes_.size())});
  // The root gets a direct table by byte, since each walk in segment starts there; 0 marks a byte
  // that begins no piece.
  root_children_.fill(0);
  for (std::uint32_t c = nodes_[0].first_child; c < nodes_[1].first_child; ++c) root_children_[labels_[c]] = c;
}

// The child of `node` by `byte`, or 0 (the root is no node's child).
std::uint32_t UnigramTokenizer::trie_child(std::uint32_t node, unsigned char byte) const {
  if (node == 0) return root_children_[byte];
  const std::uint32_t first = nodes_[node].first_child, last = nodes_[node + 1].first_child;
  // Up to 8 children are scanned in turn, more are searched by halves.
  if (last - first <= 8) {
    for (std::uint32_t c = first; c < last; ++c)
      if (labels_[c] == byte) return c;
    return 0;
  }
  const unsigned char* begin = labels_.data();
  const unsigned char* at = std::lower_bound(begin + first, begin + last, byte);
  return at != begin + last && *at == byte ? static_cast<std::uint32_t>(at - begin) : 0;
}

// Buffers that encode passes from word to word, so their memory is reused. best[e] describes the
// best path ending at byte e: its total score, where its last piece starts and that piece's id.
struct UnigramTokenizer::Scratch {
  struct Best {
    double score;
    std::size_t start;
    std::int64_t id;
  };
  std::vector<Best> best;
  std::vector<std::int64_t> ids;
  std::string word;
};

// Viterbi over the pieces that start at each character, found by one walk
// down the trie from there (shorter pieces first); a character no piece
// starts with becomes the unknown piece.
void UnigramTokenizer::segment(std::string_view word, Scratch& scratch, std::vector<std::int64_t>& out) const {
  const std::size_t n = word.size();
  constexpr double kUnreached = -std::numeric_limits<double>::infinity();
  auto& best = scratch.best;
  // One entry per byte offset plus the end; offset 0 is the empty path with score 0.
  best.assign(n + 1, Scratch::Best{kUnreached, 0, -1});
  best[0].score = 0;
  for (std::size_t i = 0; i < n;) {
    const std::size_t first_len = char_at(word, i).len;
    if (best[i].score != kUnreached) {
      bool single = false;
      std::uint32_t node = 0;
      for (std::size_t k = i; k < n; ++k) {
        node = trie_child(node, static_cast<unsigned char>(word[k]));
        if (node == 0) break;
        const TrieNode& piece = nodes_[node];
        // Only a prefix of longer pieces ends here, so the walk goes on.
        if (piece.id < 0) continue;
        const std::size_t end = k + 1;
        if (end == i + first_len) single = true;
        // For "ab" with pieces a (-2), b (-3) and ab (-4): from 0, best[1] is -2 and best[2] is
        // -4; from 1 the path a, b reaches only -5, so ab stays. On a tie the path found first
        // stays, the one whose last piece starts earlier.
        const double cand = best[i].score + piece.score;
        if (cand > best[end].score) best[end] = Scratch::Best{cand, i, piece.id};
      }
      // Offered even when a longer piece starts here, as long as none covers just this character.
      // The next character can then still be reached if the longer piece leads nowhere good.
      if (!single) {
        const std::size_t end = i + first_len;
        const double cand = best[i].score + unk_score_;
        if (cand > best[end].score) best[end] = Scratch::Best{cand, i, unk_id_};
      }
    }
    i += first_len;
  }
  auto& ids = scratch.ids;
  ids.clear();
  // Follows the start offsets back from the end of the word, which yields the ids last to first;
  // the loop below reverses them.
  for (std::size_t pos = n; pos > 0; pos = best[pos].start) ids.push_back(best[pos].id);
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    // With fuse_unk_, three unknown characters in a row give one unknown id instead of three.
    if (fuse_unk_ && *it == unk_id_ && !out.empty() && out.back() == unk_id_) continue;
    out.push_back(*it);
  }
}

std::vector<std::int64_t> UnigramTokenizer::encode(std::string_view text, std::size_t max_tokens) const {
  const std::string normalized = normalize(text);
  Scratch scratch;
  std::vector<std::int64_t> content;
  const std::size_t specials = prefix_ids_.size() + suffix_ids_.size();
  // Special ids count towards max_tokens: 512 with two of them leaves 510 for content. 0 means no
  // cut, and a maximum no larger than the number of specials leaves no content at all.
  const std::size_t limit = max_tokens == 0 ? SIZE_MAX : max_tokens > specials ? max_tokens - specials : 0;
  // Words are segmented one after another and ids only ever appended, so the
  // words past the cut cannot change the ids before it: they are skipped.
  auto full = [&] { return content.size() >= limit; };
  auto add_word = [&](std::string_view w) {
    if (full()) return;
    if (!metaspace_) {
      if (!w.empty()) segment(w, scratch, content);
      return;
    }
    std::string& replaced = scratch.word;
    replaced.clear();
    for (char c : w) {
      if (c == ' ') replaced += metaspace_char_;
      else replaced += c;
    }
    // Added only when the word does not begin with it already. With "_" as the replacement, "hello
    // world" becomes "_hello_world" and is segmented as "_hello" and "_world".
    if (prepend_ && replaced.compare(0, metaspace_char_.size(), metaspace_char_) != 0)
      replaced.insert(0, metaspace_char_);
    // Each piece begins at a replacement character.
    std::size_t start = 0;
    while (start < replaced.size() && !full()) {
      // The search starts past the replacement character at `start`; otherwise it would find that
      // one again and make no progress.
      std::size_t next = replaced.find(metaspace_char_, start + metaspace_char_.size());
      if (next == std::string::npos) next = replaced.size();
      segment(std::string_view(replaced).substr(start, next - start), scratch, content);
      start = next;
    }
  };
  if (whitespace_split_) {
    const std::string_view all(normalized);
    std::size_t word_start = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < all.size() && !full();) {
      core::Utf8Char ch = char_at(all, i);
      if (core::is_unicode_whitespace(ch.cp)) {
        if (in_word) add_word(all.substr(word_start, i - word_start));
        in_word = false;
      } else if (!in_word) {
        in_word = true;
        word_start = i;
      }
      i += ch.len;
    }
    // The last word has no whitespace after it to close it in the loop.
    if (in_word && !full()) add_word(all.substr(word_start));
  } else {
    add_word(normalized);
  }
  // segment appends all the ids of a piece of text at once, so the content can run past the limit
  // and is cut here.
  content.resize(std::min(content.size(), limit));
  std::vector<std::int64_t> ids;
  ids.reserve(content.size() + specials);
  // The special ids are added after the cut, so a shortened text still has its full prefix and
  // suffix.
  ids.insert(ids.end(), prefix_ids_.begin(), prefix_ids_.end());
  ids.insert(ids.end(), content.begin(), content.end());
  ids.insert(ids.end(), suffix_ids_.begin(), suffix_ids_.end());
  return ids;
}

}  // namespace velmor::embeddings
