#include "embeddings/unigram_tokenizer.h"

#include "embeddings/tokenizer_json.h"

#include "core/encoding.h"
#include "core/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace velmor::embeddings {

namespace {

using nlohmann::json;

// Units of a double-array trie as the charsmap stores them.
bool unit_has_leaf(std::uint32_t u) { return ((u >> 8) & 1) != 0; }
std::uint32_t unit_value(std::uint32_t u) { return u & ((1u << 31) - 1); }
std::uint32_t unit_label(std::uint32_t u) { return u & ((1u << 31) | 0xFF); }
std::uint32_t unit_offset(std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }

}  // namespace

core::Result<UnigramTokenizer> UnigramTokenizer::from_file(const std::filesystem::path& file) {
  VELMOR_ASSIGN_OR_RETURN(std::string text, read_tokenizer_file(file));
  return from_json_text(text).context(fmt::format("Failed to load tokenizer {}", file.string()));
}

core::Result<UnigramTokenizer> UnigramTokenizer::from_json_text(std::string_view text) {
  VELMOR_ASSIGN_OR_RETURN(json doc, parse_tokenizer_json(text));
  UnigramTokenizer t;

  // Normaliser.
  const std::vector<json> normalizers = tokenizer_steps(doc, "normalizer", "normalizers");
  for (const json& n : normalizers) {
    std::string type = n.value("type", "");
    if (type == "Precompiled") {
      auto raw = core::base64_decode(n.value("precompiled_charsmap", ""));
      if (!raw.ok()) return unsupported_tokenizer("the precompiled charsmap is not base64");
      const std::string& blob = *raw;
      if (blob.size() < 4) return unsupported_tokenizer("the precompiled charsmap is too short");
      std::uint32_t trie_bytes = 0;
      for (int i = 3; i >= 0; --i) trie_bytes = (trie_bytes << 8) | static_cast<unsigned char>(blob[i]);
      if (trie_bytes % 4 != 0 || 4 + std::size_t(trie_bytes) > blob.size())
        return unsupported_tokenizer("the precompiled charsmap's trie does not fit");
      t.trie_.resize(trie_bytes / 4);
      for (std::size_t i = 0; i < t.trie_.size(); ++i) {
        std::uint32_t u = 0;
        for (int b = 3; b >= 0; --b) u = (u << 8) | static_cast<unsigned char>(blob[4 + i * 4 + b]);
        t.trie_[i] = u;
      }
      t.replacements_ = blob.substr(4 + trie_bytes);
      t.steps_.push_back(Step{Step::Kind::Charsmap, {}});
    } else if (type == "Replace") {
      Replace r;
      r.to = n.value("content", "");
      const json& p = n.contains("pattern") ? n["pattern"] : json();
      if (p.is_object() && p.contains("String") && p["String"].is_string()) {
        r.from = p["String"].get<std::string>();
        if (r.from.empty()) return unsupported_tokenizer("an empty replacement pattern");
      } else if (p.is_object() && p.contains("Regex") && p["Regex"] == " {2,}") {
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
      if (t.metaspace_char_.empty()) return unsupported_tokenizer("an empty Metaspace replacement");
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
  if (model.value("byte_fallback", false)) return unsupported_tokenizer("byte fallback");
  const json& vocab = model["vocab"];
  t.vocab_size_ = vocab.size();
  if (!model.contains("unk_id") || !model["unk_id"].is_number_integer()) return unsupported_tokenizer("the model has no unknown piece");
  t.unk_id_ = model["unk_id"].get<std::int64_t>();
  if (t.unk_id_ < 0 || t.unk_id_ >= static_cast<std::int64_t>(vocab.size()))
    return unsupported_tokenizer("the unknown piece is outside the vocabulary");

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
  for (std::size_t i = 0; i < vocab.size(); ++i) {
    const json& entry = vocab[i];
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number())
      return unsupported_tokenizer(fmt::format("vocabulary entry {}", i));
    double score = entry[1].get<double>();
    min_score = std::min(min_score, score);
    if (special[i]) continue;
    std::string piece = entry[0].get<std::string>();
    if (piece.empty()) continue;
    t.max_piece_bytes_ = std::max(t.max_piece_bytes_, piece.size());
    t.pieces_.try_emplace(std::move(piece), Piece{static_cast<std::int64_t>(i), score});
  }
  t.unk_score_ = min_score - 10.0;
  t.fuse_unk_ = model.value("fuse_unk", true);

  // Post-processor: the single-sequence template's special tokens.
  auto vocab_id = [&](const std::string& token) -> std::int64_t {
    for (std::size_t i = 0; i < vocab.size(); ++i)
      if (vocab[i][0] == token) return static_cast<std::int64_t>(i);
    return -1;
  };
  if (doc.contains("post_processor") && doc["post_processor"].is_object()) {
    const json& post = doc["post_processor"];
    if (post.value("type", "") != "TemplateProcessing")
      return unsupported_tokenizer(fmt::format("the post-processor {}", post.value("type", "")));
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
      const json& table = post.value("special_tokens", json::object());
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
      std::size_t node = unit_offset(trie_[0]);
      for (std::size_t k = i; k < text.size(); ++k) {
        unsigned char c = static_cast<unsigned char>(text[k]);
        node ^= c;
        if (node >= trie_.size()) break;
        std::uint32_t unit = trie_[node];
        if (unit_label(unit) != c) break;
        node ^= unit_offset(unit);
        if (node >= trie_.size()) break;
        if (unit_has_leaf(unit)) {
          best_len = k - i + 1;
          best_value = unit_value(trie_[node]);
        }
      }
    }
    if (best_len > 0 && best_value < replacements_.size()) {
      const char* s = replacements_.data() + best_value;
      out.append(s, ::strnlen(s, replacements_.size() - best_value));
      i += best_len;
      continue;
    }
    core::Utf8Char ch = core::decode_utf8(text, i);
    if (ch.ok) out.append(text.substr(i, ch.len));
    else core::append_utf8(out, 0xFFFD);
    i += ch.len;
  }
}

std::string UnigramTokenizer::normalize(std::string_view text) const {
  std::string cur(text);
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
          for (std::size_t i = 0; i < cur.size();) {
            if (cur[i] == ' ' && i + 1 < cur.size() && cur[i + 1] == ' ') {
              while (i < cur.size() && cur[i] == ' ') ++i;
              next += step.replace.to;
            } else {
              next += cur[i++];
            }
          }
        } else {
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

// Viterbi over the pieces that start at each character; a character no
// piece starts with becomes the unknown piece.
void UnigramTokenizer::segment(std::string_view word, std::vector<std::int64_t>& out) const {
  const std::size_t n = word.size();
  constexpr double kUnreached = -std::numeric_limits<double>::infinity();
  struct Best {
    double score;
    std::size_t start;
    std::int64_t id;
  };
  std::vector<Best> best(n + 1, Best{kUnreached, 0, -1});
  best[0].score = 0;
  std::string key;
  for (std::size_t i = 0; i < n;) {
    core::Utf8Char first = core::decode_utf8(word, i);
    if (best[i].score != kUnreached) {
      bool single = false;
      for (std::size_t end = i + first.len; end <= n && end - i <= max_piece_bytes_;) {
        key.assign(word.substr(i, end - i));
        if (auto it = pieces_.find(key); it != pieces_.end()) {
          if (end == i + first.len) single = true;
          double cand = best[i].score + it->second.score;
          if (cand > best[end].score) best[end] = Best{cand, i, it->second.id};
        }
        if (end == n) break;
        end += core::decode_utf8(word, end).len;
      }
      if (!single) {
        std::size_t end = i + first.len;
        double cand = best[i].score + unk_score_;
        if (cand > best[end].score) best[end] = Best{cand, i, unk_id_};
      }
    }
    i += first.len;
  }
  std::vector<std::int64_t> ids;
  for (std::size_t pos = n; pos > 0; pos = best[pos].start) ids.push_back(best[pos].id);
  std::reverse(ids.begin(), ids.end());
  for (std::int64_t id : ids) {
    if (fuse_unk_ && id == unk_id_ && !out.empty() && out.back() == unk_id_) continue;
    out.push_back(id);
  }
}

std::vector<std::int64_t> UnigramTokenizer::encode(std::string_view text, std::size_t max_tokens) const {
  std::string normalized = normalize(text);
  std::vector<std::string> words;
  if (whitespace_split_) {
    std::string cur;
    for (std::size_t i = 0; i < normalized.size();) {
      core::Utf8Char ch = core::decode_utf8(normalized, i);
      if (core::is_unicode_whitespace(ch.cp)) {
        if (!cur.empty()) words.push_back(std::move(cur));
        cur.clear();
      } else {
        cur.append(normalized, i, ch.len);
      }
      i += ch.len;
    }
    if (!cur.empty()) words.push_back(std::move(cur));
  } else {
    words.push_back(normalized);
  }
  std::vector<std::int64_t> content;
  for (std::string& w : words) {
    if (metaspace_) {
      std::string replaced;
      for (char c : w) {
        if (c == ' ') replaced += metaspace_char_;
        else replaced += c;
      }
      if (prepend_ && replaced.compare(0, metaspace_char_.size(), metaspace_char_) != 0)
        replaced = metaspace_char_ + replaced;
      // Each piece begins at a replacement character.
      std::size_t start = 0;
      while (start < replaced.size()) {
        std::size_t next = replaced.find(metaspace_char_, start + metaspace_char_.size());
        if (next == std::string::npos) next = replaced.size();
        segment(std::string_view(replaced).substr(start, next - start), content);
        start = next;
      }
    } else if (!w.empty()) {
      segment(w, content);
    }
  }
  std::size_t specials = prefix_ids_.size() + suffix_ids_.size();
  if (max_tokens > 0) content.resize(std::min(content.size(), max_tokens > specials ? max_tokens - specials : 0));
  std::vector<std::int64_t> ids;
  ids.reserve(content.size() + specials);
  ids.insert(ids.end(), prefix_ids_.begin(), prefix_ids_.end());
  ids.insert(ids.end(), content.begin(), content.end());
  ids.insert(ids.end(), suffix_ids_.begin(), suffix_ids_.end());
  return ids;
}

}  // namespace velmor::embeddings
