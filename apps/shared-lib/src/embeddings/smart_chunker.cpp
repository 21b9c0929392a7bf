/*
 * Cuts a text into token-counted chunks for embedding, by a strategy that smart_chunk picks from
 * the source: one chunk, lines with headings, sentences, or mail headers plus body. The line and
 * sentence loops grow a Slice, a window over the input, until the token budget is reached, pass it
 * to emit, then move the window back over the emitted tail as overlap or leave it empty. Until
 * emit copies the text, these are views, so the input buffer has to stay alive and unchanged
 * during the call.
 */
#include "embeddings/smart_chunker.h"

#include "core/text.h"
#include "text_extractors_v2/tokenizer.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace velmor::embeddings {

using embeddings_v2::SourceType;

namespace {

std::string trimmed(std::string_view s) { return std::string(core::trim(s)); }

// One chunk of the whole trimmed text.
std::vector<Chunk> whole(std::string_view text, const Tokenizer& tok) {
  std::string t = trimmed(text);
  std::size_t n = tok.count(t);
  return {Chunk{std::move(t), std::nullopt, std::nullopt, 0, 0, n}};
}

// Emits the trimmed slice and answers it, so the caller knows where it ends
// in the text.
std::string_view emit(std::vector<Chunk>& out, std::string_view slice, std::optional<std::string> title,
                      std::optional<std::uint32_t> page, std::size_t start, const Tokenizer& tok) {
  const std::string_view t = core::trim(slice);
  std::size_t n = tok.count(t);
  // The index is read before push_back grows the vector, so the first chunk gets 0. The end is
  // exclusive: start 100 with 30 tokens gives 130.
  out.push_back(Chunk{std::string(t), std::move(title), page, out.size(), start, start + n});
  return t;
}

// A chunk's text is always a slice of the item's text as it stands (the
// model reads it and citations show it): the current chunk is the range
// [from, to) of `text`, and an overlap is the end of the chunk before.
struct Slice {
  std::string_view text;
  std::size_t from = 0, to = 0;

  bool empty() const { return from == to; }
  std::string_view current() const { return text.substr(from, to - from); }
  // Pointer subtraction, so `part` must be a view into `text` itself; a copy with equal characters
  // would give a meaningless offset.
  std::size_t offset(std::string_view part) const { return static_cast<std::size_t>(part.data() - text.data()); }
  // Extends the chunk to the end of `part`, starting it at `part` when empty.
  void extend(std::string_view part) {
    if (empty()) from = offset(part);
    // Whatever lies between the old end and `part` joins the chunk too, so the whitespace trimmed
    // off between sentences is kept as in the source.
    to = offset(part) + part.size();
  }
  // The chunk becomes the last `n` tokens of the emitted slice; answers its
  // token count.
  std::size_t overlap(std::string_view emitted, std::size_t n, const Tokenizer& tok) {
    std::string tail = overlap_tail(emitted, n, tok);
    // Decoded tokens need not reproduce the source bytes. If the tail is not an exact suffix, the
    // overlap is dropped and the window is left empty at the end of the emitted text, since `from`
    // is computed from the tail's length.
    if (!emitted.ends_with(tail)) tail.clear();
    to = offset(emitted) + emitted.size();
    from = to - tail.size();
    return tok.count(tail);
  }
  void clear_at(std::size_t at) { from = to = at; }
};

std::vector<Chunk> structured(std::string_view text, const Tokenizer& tok) {
  constexpr std::size_t kBudget = 450, kOverlap = 50, kMin = 50;
  std::vector<Chunk> out;
  Slice current{text};
  std::size_t count = 0, sum = 0, next_start = 0;
  std::optional<std::string> title;
  std::optional<std::uint32_t> page;
  // Whether the current text holds only lines no chunk has taken yet (not
  // the overlap copied from the chunk before).
  bool unseen = true;
  std::size_t pos = 0;
  // `<=` lets a text that ends in a newline make one last pass with an empty line; find and substr
  // both accept a position equal to the size.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    const std::string_view whole_line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl + 1 - pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (out.size() >= kMaxChunks) break;
    if (!line.empty() && line.front() == '#') {
      // A section under kMin tokens is not closed by the next heading: it stays in the window and
      // is emitted together with the following section, under the later title.
      if (count >= kMin && !core::trim(current.current()).empty()) {
        emit(out, current.current(), title, page, next_start, tok);
        sum += out.back().end_token - out.back().start_token;
        next_start = sum;
        current.clear_at(pos);
        count = 0;
        unseen = true;
      }
      std::string_view heading = line;
      while (!heading.empty() && heading.front() == '#') heading.remove_prefix(1);
      heading = core::trim(heading);
      // Runs after the previous section was emitted, so that chunk keeps its own title and page. A
      // page heading such as "# Page 12" sets only the page and leaves the title standing.
      if (auto p = parse_page_number(heading)) page = p;
      else title = std::string(heading);
    }
    current.extend(whole_line);
    count += tok.count(line) + 1;
    // Tested after the line is added, so a chunk can pass the budget by its last line: 440 plus a
    // 30-token line and 1 for the newline gives 471, and then it is emitted.
    if (count >= kBudget) {
      const std::string_view emitted = emit(out, current.current(), title, page, next_start, tok);
      if (out.size() >= kMaxChunks) return out;
      count = current.overlap(emitted, kOverlap, tok);
      sum += count;
      next_start = sum > kOverlap ? sum - kOverlap : 0;
      unseen = false;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // A short last section after a heading is still its own chunk: below the
  // minimum it would be lost from the index, since no later text joins it.
  if ((count >= kMin || (unseen && !out.empty())) && !core::trim(current.current()).empty())
    emit(out, current.current(), title, page, next_start, tok);
  // Nothing reached the minimum, so the text becomes one chunk without title or page rather than
  // none.
  if (out.empty()) return whole(text, tok);
  return out;
}

std::vector<Chunk> mail(std::string_view text, const Tokenizer& tok) {
  std::string_view headers, body = text;
  if (auto split = text.find("\n\n"); split != std::string_view::npos) {
    headers = core::trim(text.substr(0, split));
    body = text.substr(split + 2);
  }
  body = core::trim(body);
  std::vector<Chunk> out;
  if (std::size_t n = tok.count(headers); n > 49)
    out.push_back(Chunk{std::string(headers), std::string("Email Headers"), std::nullopt, 0, 0, n});
  for (Chunk& c : chunk_by_sentences(body, ChunkingConfig{450, 50, 50}, tok)) {
    c.section_title = "Email Body";
    // chunk_by_sentences numbers from 0, so indexes are reassigned to follow a header chunk. The
    // token positions stay relative to the body.
    c.chunk_index = out.size();
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

std::string overlap_tail(std::string_view text, std::size_t n, const Tokenizer& tok) {
  auto tokens = tok.encode(text);
  // At most `n` tokens means the text itself is the tail, with no decoding. A failed decode below
  // answers an empty string, which overlap() turns into no overlap.
  if (tokens.size() <= n) return std::string(text);
  auto tail = tok.decode(std::span<const text_extractors_v2::Token>(tokens).subspan(tokens.size() - n));
  return tail.ok() ? *tail : std::string();
}

std::optional<std::uint32_t> parse_page_number(std::string_view heading) {
  // Only ASCII letters are lowered, so "Página 7" matches but a capital accented letter does not.
  const std::string lower = core::to_ascii_lower(heading);
  for (std::string_view word : {"página ", "page ", "p. ", "pág. "}) {
    std::size_t at = lower.find(word);
    if (at == std::string::npos) continue;
    const char* begin = lower.data() + at + word.size();
    const char* end = begin;
    while (end < lower.data() + lower.size() && *end >= '0' && *end <= '9') ++end;
    std::int32_t value = 0;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    // Digits must follow the word directly. "page 3 of 9" gives 3; "page 3000000000" overflows
    // int32, so the next word is tried, and nullopt results if none fits.
    if (end != begin && ec == std::errc() && ptr == end) return static_cast<std::uint32_t>(value);
  }
  return std::nullopt;
}

std::vector<Chunk> chunk_by_sentences(std::string_view text, const ChunkingConfig& config, const Tokenizer& tok) {
  std::vector<std::string_view> sentences;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // These are only places where a cut may fall. "3.5" is split into two pieces, but its
    // characters stay together unless the budget runs out exactly there.
    if (c == '\n' || c == '.' || c == '!' || c == '?') {
      if (auto t = core::trim(text.substr(begin, i + 1 - begin)); !t.empty()) sentences.push_back(t);
      begin = i + 1;
    }
  }
  if (auto t = core::trim(text.substr(begin)); !t.empty()) sentences.push_back(t);

  std::vector<Chunk> out;
  Slice current{text};
  std::size_t o = 0, sum = 0, next_start = 0;
  for (std::string_view sentence : sentences) {
    const std::size_t u = tok.count(sentence);
    // Tested before adding, unlike in structured: with a limit of 450, 430 plus 30 emits first.
    // The sentence is then added without a second test, so one longer than the limit stays uncut
    // in an oversized chunk.
    if (!current.empty() && o + u > config.max_tokens) {
      const std::string_view emitted = emit(out, current.current(), std::nullopt, std::nullopt, next_start, tok);
      if (out.size() >= kMaxChunks) return out;
      if (config.overlap_tokens > 0) {
        const std::size_t v = current.overlap(emitted, config.overlap_tokens, tok);
        o = v;
        next_start = sum + v > config.overlap_tokens ? sum + v - config.overlap_tokens : 0;
        sum += v;
      } else {
        current.clear_at(current.offset(sentence));
        o = 0;
        next_start = sum;
      }
    }
    current.extend(sentence);
    o += u + 1;
  }
  if (!core::trim(current.current()).empty()) {
    // A remainder below min_tokens is emitted only when it would be the sole chunk, so a short
    // text still yields one.
    if (tok.count(core::trim(current.current())) >= config.min_tokens || out.empty())
      emit(out, current.current(), std::nullopt, std::nullopt, next_start, tok);
  }
  return out;
}

std::vector<Chunk> smart_chunk(std::string_view text, SourceType source, const Tokenizer& tok) {
  if (core::trim(text).empty()) return {};
  // Truncation comes before the strategy is chosen, so markers beyond kMaxChunkBytes have no
  // influence.
  text = core::safe_truncate(text, kMaxChunkBytes);
  auto has = [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; };
  switch (source) {
    case SourceType::LocalFile:
    case SourceType::OneDriveFile:
      if (has("```") || has("###")) return structured(text, tok);
      if (has("<html") || has("<div")) return chunk_by_sentences(text, ChunkingConfig{400, 50, 50}, tok);
      return chunk_by_sentences(text, ChunkingConfig{450, 50, 50}, tok);
    case SourceType::OneNotePage:
      return structured(text, tok);
    case SourceType::Calendar:
      // An entry of up to 450 tokens stays in one piece; a longer one is cut without overlap.
      if (tok.count(core::trim(text)) <= 450) return whole(text, tok);
      return chunk_by_sentences(text, ChunkingConfig{450, 0, 20}, tok);
    case SourceType::Email:
      return mail(text, tok);
    case SourceType::TeamsMessage:
    case SourceType::TeamsChat:
      return whole(text, tok);
  }
  return {};
}

core::Result<std::vector<Chunk>> spawn_chunking(std::string text, SourceType source, const Tokenizer& tokenizer,
                                                core::TaskPool& pool) {
  // The closure owns the text but only points to the tokenizer, which therefore has to outlive the
  // task.
  const Tokenizer* tok = &tokenizer;
  auto handle = pool.spawn_blocking([text = std::move(text), source, tok] { return smart_chunk(text, source, *tok); });
  return handle.wait();
}

}  // namespace velmor::embeddings
