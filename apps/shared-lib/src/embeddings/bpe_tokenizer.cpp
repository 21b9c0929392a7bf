/*
 * Loads a BPE tokenizer from its JSON description and converts text to token ids and back.
 * from_json_text turns the description into lookup tables and ordered step lists, and returns an
 * error for step types it does not implement instead of skipping them. encode cuts the text at
 * added tokens, normalizes each stretch between them and passes it to encode_piece, which does the
 * merging. decode looks up each id's text and runs the decoder steps in file order. Both are const
 * and only read the tables, so loading must be complete before either is used.
 */
#include "embeddings/bpe_tokenizer.h"

#include "embeddings/tokenizer_json.h"

#include "core/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

namespace velmor::embeddings {

namespace {

using nlohmann::json;

// Accepts only a literal, non-empty string pattern. The empty one has to be refused because
// replace_all would find it at the same position forever.
core::Result<std::string> string_pattern(const json& step) {
  const json& p = step.contains("pattern") ? step["pattern"] : json();
  if (p.is_object() && p.contains("String") && p["String"].is_string() && !p["String"].get<std::string>().empty())
    return p["String"].get<std::string>();
  return unsupported_tokenizer(fmt::format("the replacement pattern {}", p.dump()));
}

// Makes one pass from left to right and never searches the inserted text again: replacing "aa" by
// "a" in "aaa" gives "aa", not "a". from must not be empty.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size())
    out.append(s, pos, hit - pos).append(to);
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// "<0xE2>" as the byte 0xE2.
std::optional<unsigned char> byte_token(std::string_view t) {
  if (t.size() != 6 || !t.starts_with("<0x") || t[5] != '>') return std::nullopt;
  unsigned v = 0;
  // Each digit shifts the value by four bits: "E2" gives 14, then 14 × 16 + 2 = 226. Only
  // uppercase digits are accepted, the form encode_piece writes.
  for (char c : t.substr(3, 2)) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= unsigned(c - '0');
    else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
    else return std::nullopt;
  }
  return static_cast<unsigned char>(v);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

core::Result<BpeTokenizer> BpeTokenizer::from_file(const std::filesystem::path& file) {
  VELMOR_ASSIGN_OR_RETURN(std::string text, read_tokenizer_file(file));
  return from_json_text(text).context(fmt::format("Failed to load tokenizer {}", file.string()));
}

// Fills a local tokenizer and returns it only at the end, so an error on the way never hands out a
// half-loaded one.
core::Result<BpeTokenizer> BpeTokenizer::from_json_text(std::string_view text) {
  VELMOR_ASSIGN_OR_RETURN(json doc, parse_tokenizer_json(text));
  BpeTokenizer t;

  for (const json& n : tokenizer_steps(doc, "normalizer", "normalizers")) {
    const std::string type = n.value("type", "");
    if (type == "Prepend") {
      // Prepend borrows the replacement pair: from stays empty and encode reads only to.
      t.normalizers_.push_back({Normalizer::Kind::Prepend, {"", n.value("prepend", "")}});
    } else if (type == "Replace") {
      VELMOR_ASSIGN_OR_RETURN(std::string from, string_pattern(n));
      t.normalizers_.push_back({Normalizer::Kind::Replace, {std::move(from), n.value("content", "")}});
    } else {
      return unsupported_tokenizer(fmt::format("the normalizer {}", type.empty() ? n.dump() : type));
    }
  }
  // Without a pre-tokenizer, encode can hand a whole stretch of text to encode_piece as a single
  // piece, so a description that has one is refused.
  if (doc.contains("pre_tokenizer") && !doc["pre_tokenizer"].is_null())
    return unsupported_tokenizer(fmt::format("the pre-tokenizer {}", doc["pre_tokenizer"].dump()));

  if (!doc.contains("model") || !doc["model"].is_object()) return unsupported_tokenizer("no model");
  const json& model = doc["model"];
  if (model.value("type", "") != "BPE") return unsupported_tokenizer(fmt::format("the model {}", model.value("type", "")));
  if (!model.contains("vocab") || !model["vocab"].is_object()) return unsupported_tokenizer("a BPE model without a vocabulary");
  // Kept in both directions: vocab_ serves encoding, tokens_ decoding.
  for (const auto& [token, id] : model["vocab"].items()) {
    if (!id.is_number_integer()) return unsupported_tokenizer(fmt::format("the vocabulary entry {}", token));
    t.vocab_[token] = id.get<std::int64_t>();
    t.tokens_[id.get<std::int64_t>()] = token;
  }
  // A merge's rank is its position in the list, and a lower rank merges earlier. emplace keeps the
  // first of two equal pairs, so a repeated merge can't lower its priority.
  std::size_t rank = 0;
  for (const json& m : model.value("merges", json::array())) {
    std::pair<std::string, std::string> pair;
    if (m.is_string()) {
      const std::string s = m.get<std::string>();
      // The string form "a b" is split at its first space; the array form below carries the two
      // halves separately.
      const auto space = s.find(' ');
      if (space == std::string::npos) return unsupported_tokenizer(fmt::format("the merge {}", s));
      pair = {s.substr(0, space), s.substr(space + 1)};
    } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
      pair = {m[0].get<std::string>(), m[1].get<std::string>()};
    } else {
      return unsupported_tokenizer(fmt::format("the merge {}", m.dump()));
    }
    t.ranks_.emplace(std::move(pair), rank++);
  }
  t.byte_fallback_ = model.value("byte_fallback", false);
  t.fuse_unk_ = model.value("fuse_unk", false);
  if (model.contains("unk_token") && model["unk_token"].is_string()) {
    auto it = t.vocab_.find(model["unk_token"].get<std::string>());
    // Refused at load time, because encode_piece needs an id to emit for unknown symbols.
    if (it == t.vocab_.end()) return unsupported_tokenizer("the unknown token is not in the vocabulary");
    t.unk_id_ = it->second;
  }

  for (const json& a : doc.value("added_tokens", json::array())) {
    if (!a.contains("id") || !a.contains("content") || !a["content"].is_string() || a["content"] == "")
      return unsupported_tokenizer(fmt::format("the added token {}", a.dump()));
    AddedToken added{a["content"].get<std::string>(), a["id"].get<std::int64_t>(), a.value("lstrip", false),
                     a.value("rstrip", false)};
    // An added token replaces the decoding text of an id already in the vocabulary. It is not put
    // into vocab_, so encode finds it by searching the text, not by merging.
    t.tokens_[added.id] = added.content;
    t.added_.push_back(std::move(added));
  }
  // The longest token wins where two start at the same place.
  std::stable_sort(t.added_.begin(), t.added_.end(),
                   [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });

  if (doc.contains("post_processor") && doc["post_processor"].is_object()) {
    const json& post = doc["post_processor"];
    if (post.value("type", "") != "TemplateProcessing")
      return unsupported_tokenizer(fmt::format("the post-processor {}", post.value("type", "")));
    bool seen_sequence = false;
    // Special tokens before the sequence go to the prefix, those after it to the suffix. A
    // template of one special token followed by the sequence thus yields a prefix of that token's
    // ids and an empty suffix.
    for (const json& item : post.value("single", json::array())) {
      if (item.contains("Sequence")) {
        if (seen_sequence) return unsupported_tokenizer("a template with two sequences");
        seen_sequence = true;
        continue;
      }
      if (!item.contains("SpecialToken")) return unsupported_tokenizer("a template item");
      const std::string name = item["SpecialToken"].value("id", "");
      const json& table = post.value("special_tokens", json::object());
      if (!table.contains(name) || !table[name].contains("ids"))
        return unsupported_tokenizer(fmt::format("the special token {}", name));
      auto& into = seen_sequence ? t.suffix_ids_ : t.prefix_ids_;
      for (const json& id : table[name]["ids"]) into.push_back(id.get<std::int64_t>());
    }
  }

  for (const json& d : tokenizer_steps(doc, "decoder", "decoders")) {
    const std::string type = d.value("type", "");
    DecodeStep step{};
    if (type == "Replace") {
      VELMOR_ASSIGN_OR_RETURN(std::string from, string_pattern(d));
      step.kind = DecodeStep::Kind::Replace;
      step.replace = {std::move(from), d.value("content", "")};
    } else if (type == "ByteFallback") {
      step.kind = DecodeStep::Kind::ByteFallback;
    } else if (type == "Fuse") {
      step.kind = DecodeStep::Kind::Fuse;
    } else if (type == "Strip") {
      step.kind = DecodeStep::Kind::Strip;
      // With no values given, the step strips spaces but zero of them at each end, so it changes
      // nothing.
      step.strip = d.value("content", " ");
      step.start = d.value("start", std::size_t{0});
      step.stop = d.value("stop", std::size_t{0});
    } else {
      return unsupported_tokenizer(fmt::format("the decoder {}", type.empty() ? d.dump() : type));
    }
    t.decoder_.push_back(std::move(step));
  }
  return t;
}

// Splits the piece into symbols, merges neighbours until no listed pair is left, then appends the
// ids to out, which keeps what it already held.
void BpeTokenizer::encode_piece(std::string_view piece, std::vector<std::int64_t>& out) const {
  // Characters (or their bytes) as the first symbols.
  std::vector<std::string> symbols;
  for (std::size_t i = 0; i < piece.size();) {
    const core::Utf8Char c = core::decode_utf8(piece, i);
    // An invalid byte becomes a symbol of its own with length 1, so the loop always moves forward.
    const std::size_t len = c.ok ? c.len : 1;
    std::string ch(piece.substr(i, len));
    i += len;
    if (vocab_.count(ch) || !byte_fallback_) {
      symbols.push_back(std::move(ch));
      continue;
    }
    std::vector<std::string> bytes;
    for (unsigned char b : ch) bytes.push_back(fmt::format("<0x{:02X}>", b));
    // The fallback is all or nothing: "é" becomes "<0xC3>" and "<0xA9>" only if both are in the
    // vocabulary. Otherwise the character stays whole and is handled as unknown below.
    if (std::all_of(bytes.begin(), bytes.end(), [&](const std::string& s) { return vocab_.count(s) > 0; }))
      symbols.insert(symbols.end(), bytes.begin(), bytes.end());
    else
      symbols.push_back(std::move(ch));
  }
  // The pair of lowest rank merges first, the leftmost among equals.
  for (;;) {
    std::size_t best = std::numeric_limits<std::size_t>::max(), at = 0;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      auto it = ranks_.find({symbols[i], symbols[i + 1]});
      // The strict comparison keeps the leftmost pair among equals, and the vocabulary test rules
      // out a merge whose result has no id. If "b c" has rank 0 and "a b" rank 1, "abc" becomes
      // "a" and "bc", although "a b" comes first in the text.
      if (it != ranks_.end() && it->second < best && vocab_.count(symbols[i] + symbols[i + 1])) {
        best = it->second;
        at = i;
      }
    }
    if (best == std::numeric_limits<std::size_t>::max()) break;
    symbols[at] += symbols[at + 1];
    symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  bool last_unk = false;
  for (const std::string& s : symbols) {
    auto it = vocab_.find(s);
    if (it != vocab_.end()) {
      out.push_back(it->second);
      last_unk = false;
    } else if (unk_id_) {
      // With fuse_unk_ set, a run of unknown symbols gives one unknown id, and a known symbol ends
      // the run. Without an unknown id, such symbols add nothing.
      if (!(fuse_unk_ && last_unk)) out.push_back(*unk_id_);
      last_unk = true;
    }
  }
}

core::Result<std::vector<std::int64_t>> BpeTokenizer::encode(std::string_view text) const {
  std::vector<std::int64_t> ids = prefix_ids_;
  // Normalizers run on each stretch between added tokens, so a Prepend step applies to each one
  // anew. The empty check comes first, or the prepended text would appear where there was no text
  // at all.
  auto flush = [&](std::string segment) {
    if (segment.empty()) return;
    for (const Normalizer& n : normalizers_) {
      if (n.kind == Normalizer::Kind::Prepend) segment.insert(0, n.replace.to);
      else replace_all(segment, n.replace.from, n.replace.to);
    }
    encode_piece(segment, ids);
  };
  std::string pending;
  for (std::size_t i = 0; i < text.size();) {
    const AddedToken* hit = nullptr;
    // The list is sorted by length, so the first match is the longest one starting here.
    for (const AddedToken& a : added_)
      if (text.substr(i).starts_with(a.content)) {
        hit = &a;
        break;
      }
    if (hit == nullptr) {
      pending.push_back(text[i++]);
      continue;
    }
    // Strips only text collected since the previous added token, and has to happen before the
    // flush, which turns that text into ids.
    if (hit->lstrip)
      while (!pending.empty() && is_space(pending.back())) pending.pop_back();
    flush(std::exchange(pending, {}));
    ids.push_back(hit->id);
    i += hit->content.size();
    if (hit->rstrip)
      while (i < text.size() && is_space(text[i])) ++i;
  }
  flush(std::move(pending));
  ids.insert(ids.end(), suffix_ids_.begin(), suffix_ids_.end());
  return ids;
}

// Fails on the first unknown id. Ids of special tokens aren't filtered out; their text goes
// through the decoder steps like the rest.
core::Result<std::string> BpeTokenizer::decode(const std::vector<std::int64_t>& ids) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (std::int64_t id : ids) {
    auto it = tokens_.find(id);
    if (it == tokens_.end()) return core::Error(fmt::format("token id {} is not in the vocabulary", id));
    tokens.push_back(it->second);
  }
  for (const DecodeStep& step : decoder_) {
    switch (step.kind) {
      case DecodeStep::Kind::Replace:
        for (std::string& t : tokens) replace_all(t, step.replace.from, step.replace.to);
        break;
      case DecodeStep::Kind::ByteFallback: {
        std::vector<std::string> out;
        std::string bytes;
        // Counts the bytes of the current run, so that an undecodable run can be replaced byte for
        // byte.
        std::size_t run = 0;
        auto end_run = [&] {
          if (run == 0) return;
          // The run is judged as a whole: E2 82 AC becomes the single token "€", while E2 82 alone
          // becomes two replacement characters.
          if (core::is_valid_utf8(bytes)) {
            out.push_back(bytes);
          } else {
            for (std::size_t k = 0; k < run; ++k) out.push_back("\xEF\xBF\xBD");
          }
          bytes.clear();
          run = 0;
        };
        for (std::string& t : tokens) {
          if (auto b = byte_token(t)) {
            bytes.push_back(static_cast<char>(*b));
            ++run;
          } else {
            end_run();
            out.push_back(std::move(t));
          }
        }
        // A run that reaches the end of the list has no following token to close it.
        end_run();
        tokens = std::move(out);
        break;
      }
      // Leaves one token, so a Strip step after this one trims the ends of the whole text, while
      // one before it trims every token.
      case DecodeStep::Kind::Fuse: {
        std::string all;
        for (const std::string& t : tokens) all += t;
        tokens = {std::move(all)};
        break;
      }
      case DecodeStep::Kind::Strip:
        for (std::string& t : tokens) {
          std::size_t cut = 0;
          // cut moves on only after a match, so it never passes the end of the token. With a space
          // and start 1, "  a" becomes " a".
          for (std::size_t k = 0; k < step.start && t.compare(cut, step.strip.size(), step.strip) == 0; ++k)
            cut += step.strip.size();
          t.erase(0, cut);
          for (std::size_t k = 0; k < step.stop && t.size() >= step.strip.size() &&
                                  t.compare(t.size() - step.strip.size(), step.strip.size(), step.strip) == 0;
               ++k)
            t.erase(t.size() - step.strip.size());
        }
        break;
    }
  }
  // Joins whatever the steps left, so a description without a Fuse step still gives one string.
  std::string text;
  for (const std::string& t : tokens) text += t;
  return text;
}

}  // namespace velmor::embeddings
