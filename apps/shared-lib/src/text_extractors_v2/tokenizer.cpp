#include "text_extractors_v2/tokenizer.h"

#include "core/once_cell.h"
#include "core/text.h"
#include "text_extractors_v2/cl100k_data.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <limits>
#include <queue>

namespace velmor::text_extractors_v2 {

namespace {

constexpr Token kNoRank = std::numeric_limits<Token>::max();
// Pieces longer than this merge through a heap; shorter ones by scanning,
// which is faster for the usual short words.
constexpr std::size_t kScanLimit = 128;

std::uint64_t hash_bytes(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ s.size();
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h ^ (h >> 29);
}

using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

// The tokens of recent short pieces that are not one token themselves: text
// repeats its words, and the chunker counts the same text more than once, so
// most such pieces skip their merges. One vocabulary, so one cache a thread.
struct PieceCache {
  static constexpr std::size_t kSlots = 4096;
  static constexpr std::size_t kBytes = 22;
  static constexpr std::size_t kTokens = 8;
  struct Slot {
    std::uint8_t len = 0;  // 0: empty (a piece is never empty)
    std::uint8_t count = 0;
    char bytes[kBytes];
    Token tokens[kTokens];
  };
  Slot slots[kSlots];

  static PieceCache& mine() {
    thread_local std::unique_ptr<PieceCache> cache = std::make_unique<PieceCache>();
    return *cache;
  }
};

}  // namespace

struct Cl100kTokenizer::Impl {
  pcre2_code* pattern = nullptr;
  bool jit = false;
  // Open addressing over ranks; a slot holds rank + 1, 0 is free.
  std::vector<Token> slots;
  std::uint64_t mask = 0;
  Token byte_rank[256];

  std::string_view bytes_of(Token r) const {
    using namespace cl100k_data;
    return std::string_view(kBytes + kOffsets[r], kOffsets[r + 1] - kOffsets[r]);
  }

  Token rank_of(std::string_view s) const {
    if (s.size() == 1) return byte_rank[static_cast<unsigned char>(s[0])];
    std::uint64_t i = hash_bytes(s) & mask;
    while (true) {
      const Token v = slots[i];
      if (v == 0) return kNoRank;
      if (bytes_of(v - 1) == s) return v - 1;
      i = (i + 1) & mask;
    }
  }

  Impl() {
    using namespace cl100k_data;
    std::size_t size = 1;
    while (size < static_cast<std::size_t>(kTokenCount) * 2) size <<= 1;
    slots.assign(size, 0);
    mask = size - 1;
    std::fill(std::begin(byte_rank), std::end(byte_rank), kNoRank);
    for (Token r = 0; r < kTokenCount; ++r) {
      const std::string_view b = bytes_of(r);
      if (b.size() == 1) byte_rank[static_cast<unsigned char>(b[0])] = r;
      std::uint64_t i = hash_bytes(b) & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = r + 1;
    }
    int err = 0;
    PCRE2_SIZE offset = 0;
    pattern = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                            &err, &offset, nullptr);
    bool complete = pattern != nullptr;
    for (int b = 0; b < 256; ++b) complete = complete && byte_rank[b] != kNoRank;
    if (!complete) {
      std::fprintf(stderr, "Failed to load cl100k_base tokenizer\n");
      std::abort();
    }
    jit = pcre2_jit_compile(pattern, PCRE2_JIT_COMPLETE) == 0;
  }

  ~Impl() {
    if (pattern) pcre2_code_free(pattern);
  }

  // Splits valid UTF-8 `text` into pieces and hands each piece's tokens to `emit`.
  template <class Emit>
  void encode_valid(std::string_view text, Emit&& emit) const {
    thread_local MatchData md(pcre2_match_data_create(1, nullptr), &pcre2_match_data_free);
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::size_t start = 0;
    std::vector<std::pair<std::size_t, Token>> parts;
    while (start < text.size()) {
      int rc = jit ? pcre2_jit_match(pattern, subject, text.size(), start, PCRE2_NO_UTF_CHECK, md.get(), nullptr)
                   : PCRE2_ERROR_NOMATCH;
      // Without JIT, or when the JIT stack runs short, the interpreter decides.
      if (!jit || (rc < 0 && rc != PCRE2_ERROR_NOMATCH))
        rc = pcre2_match(pattern, subject, text.size(), start, PCRE2_NO_UTF_CHECK, md.get(), nullptr);
      std::size_t begin, end;
      if (rc < 0) {
        // Every character matches some branch; should the pattern miss, the
        // rest is one piece so that no byte is lost.
        begin = start;
        end = text.size();
      } else {
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
        begin = ov[0];
        end = ov[1];
        if (begin > start) encode_piece(text.substr(start, begin - start), parts, emit);
        if (end <= begin) {  // an empty match: take one character as a piece
          end = begin + std::max<std::size_t>(1, core::utf8_sequence_length(static_cast<unsigned char>(text[begin])));
          end = std::min(end, text.size());
        }
      }
      encode_piece(text.substr(begin, end - begin), parts, emit);
      start = end;
    }
  }

  template <class Emit>
  void encode_piece(std::string_view piece, std::vector<std::pair<std::size_t, Token>>& parts, Emit& emit) const {
    if (piece.empty()) return;
    const Token whole = rank_of(piece);
    if (whole != kNoRank) {
      emit(whole);
      return;
    }
    if (piece.size() > kScanLimit) {
      merge_with_heap(piece, emit);
      return;
    }
    if (piece.size() > PieceCache::kBytes) {
      merge_by_scan(piece, parts, emit);
      return;
    }
    PieceCache::Slot& slot = PieceCache::mine().slots[hash_bytes(piece) & (PieceCache::kSlots - 1)];
    if (slot.len == piece.size() && std::memcmp(slot.bytes, piece.data(), piece.size()) == 0) {
      for (std::size_t i = 0; i < slot.count; ++i) emit(slot.tokens[i]);
      return;
    }
    Token got[PieceCache::kTokens];
    std::size_t n = 0;
    bool fits = true;
    auto keep = [&](Token t) {
      if (n < PieceCache::kTokens) got[n++] = t;
      else fits = false;
      emit(t);
    };
    merge_by_scan(piece, parts, keep);
    if (!fits) return;
    slot.len = static_cast<std::uint8_t>(piece.size());
    slot.count = static_cast<std::uint8_t>(n);
    std::memcpy(slot.bytes, piece.data(), piece.size());
    std::copy(got, got + n, slot.tokens);
  }

  // Merges a piece that is not one token, lowest rank first, by scanning.
  template <class Emit>
  void merge_by_scan(std::string_view piece, std::vector<std::pair<std::size_t, Token>>& parts, Emit& emit) const {
    // parts[i] = (start of part i, rank of part i joined with part i + 1).
    parts.clear();
    for (std::size_t i = 0; i <= piece.size(); ++i) parts.emplace_back(i, kNoRank);
    for (std::size_t i = 0; i + 2 < parts.size(); ++i) parts[i].second = rank_of(piece.substr(i, 2));
    auto pair_rank = [&](std::size_t i) -> Token {
      // The rank of parts i..i+2 as one, seen before part i + 1 is removed.
      if (i + 3 < parts.size()) return rank_of(piece.substr(parts[i].first, parts[i + 3].first - parts[i].first));
      return kNoRank;
    };
    while (parts.size() > 1) {
      Token best = kNoRank;
      std::size_t at = 0;
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i].second < best) {
          best = parts[i].second;
          at = i;
        }
      }
      if (best == kNoRank) break;
      if (at > 0) parts[at - 1].second = pair_rank(at - 1);
      parts[at].second = pair_rank(at);
      parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
      emit(rank_of(piece.substr(parts[i].first, parts[i + 1].first - parts[i].first)));
  }

  // The same merge order (lowest rank first, leftmost among equals) in
  // n log n, for long pieces such as runs of one letter or digit.
  template <class Emit>
  void merge_with_heap(std::string_view piece, Emit& emit) const {
    const std::size_t n = piece.size();
    std::vector<std::size_t> next(n), prev(n);
    std::vector<Token> rank(n, kNoRank);
    for (std::size_t i = 0; i < n; ++i) {
      next[i] = i + 1;
      prev[i] = i == 0 ? n : i - 1;
    }
    using Entry = std::pair<Token, std::size_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
    auto span_rank = [&](std::size_t i) -> Token {
      if (i >= n || next[i] >= n) return kNoRank;
      const std::size_t end = next[next[i]];
      return rank_of(piece.substr(i, end - i));
    };
    for (std::size_t i = 0; i + 1 < n; ++i) {
      rank[i] = rank_of(piece.substr(i, 2));
      if (rank[i] != kNoRank) heap.emplace(rank[i], i);
    }
    while (!heap.empty()) {
      const auto [r, i] = heap.top();
      heap.pop();
      if (rank[i] != r || next[i] >= n + 1) continue;  // stale
      // Join part i with the part after it.
      const std::size_t j = next[i];
      next[i] = next[j];
      if (next[j] < n) prev[next[j]] = i;
      next[j] = n + 1;  // j is gone
      rank[j] = kNoRank;
      rank[i] = span_rank(i);
      if (rank[i] != kNoRank) heap.emplace(rank[i], i);
      if (prev[i] < n) {
        const std::size_t p = prev[i];
        rank[p] = span_rank(p);
        if (rank[p] != kNoRank) heap.emplace(rank[p], p);
      }
    }
    for (std::size_t i = 0; i < n; i = next[i]) emit(rank_of(piece.substr(i, next[i] - i)));
  }

  template <class Emit>
  void encode(std::string_view text, Emit&& emit) const {
    if (core::is_valid_utf8(text)) {
      encode_valid(text, emit);
    } else {
      const std::string valid = core::utf8_lossy(text);
      encode_valid(valid, emit);
    }
  }
};

Cl100kTokenizer::Cl100kTokenizer() : impl_(std::make_unique<Impl>()) {}
Cl100kTokenizer::~Cl100kTokenizer() = default;

std::vector<Token> Cl100kTokenizer::encode(std::string_view text) const {
  std::vector<Token> out;
  out.reserve(text.size() / 3 + 1);
  impl_->encode(text, [&](Token t) { out.push_back(t); });
  return out;
}

std::size_t Cl100kTokenizer::count(std::string_view text) const {
  std::size_t n = 0;
  impl_->encode(text, [&](Token) { ++n; });
  return n;
}

core::Result<std::string> Cl100kTokenizer::decode_bytes(std::span<const Token> tokens) const {
  std::string out;
  for (Token t : tokens) {
    if (t < cl100k_data::kTokenCount) {
      out += impl_->bytes_of(t);
      continue;
    }
    bool found = false;
    for (std::size_t i = 0; i < cl100k_data::kSpecialCount && !found; ++i) {
      if (cl100k_data::kSpecial[i].rank == t) {
        out += cl100k_data::kSpecial[i].text;
        found = true;
      }
    }
    if (!found) return core::Error("unknown token " + std::to_string(t), core::ErrorKind::InvalidInput);
  }
  return out;
}

core::Result<std::string> Cl100kTokenizer::decode(std::span<const Token> tokens) const {
  auto bytes = decode_bytes(tokens);
  if (!bytes.ok()) return bytes;
  if (!core::is_valid_utf8(*bytes)) return core::Error("decoded tokens are not valid UTF-8", core::ErrorKind::Parse);
  return bytes;
}

std::size_t Cl100kTokenizer::vocabulary_size() const {
  return cl100k_data::kTokenCount + cl100k_data::kSpecialCount;
}

const Cl100kTokenizer& load_cl100k_tokenizer() {
  static core::OnceCell<std::unique_ptr<Cl100kTokenizer>> cell;
  return *cell.get_or_init([] { return std::make_unique<Cl100kTokenizer>(); });
}

std::size_t count_tokens(std::string_view text) { return load_cl100k_tokenizer().count(text); }

}  // namespace velmor::text_extractors_v2
