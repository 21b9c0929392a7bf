// Stored mail in the unified index on demand, the local searches over it,
// and the records of the Graph listings.

#include "core/text.h"
#include "embeddings/embeddings_manager.h"
#include "embeddings_v2/unified_index.h"
#include "logger/logger.h"
#include "search/in_memory_vectors.h"
#include "search/vector_distances.h"
#include "store/rows/mail_rows.h"
#include "store/sqlite/store.h"
#include "sync_v2/email/mail_service.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <set>
#include <unordered_map>

namespace velmor::sync_v2::email {
namespace {

constexpr std::string_view kEmail = "Email";
// A single mail with a body shorter than this has its rows removed instead of being embedded.
constexpr std::size_t kMinEmbedBytes = kEmailIndex.min_bytes;
// The lowest dot product pick() accepts as a hit; for unit vectors this is the cosine similarity.
constexpr float kMinScore = 0.3f;

core::Error no_manager() { return core::Error("Embeddings manager not available"); }

using Candidate = store::mail::BodyRow;

// Embeds the mails one after another and rebuilds the full-text rows once at the end rather than
// per mail. A mail with an absent or empty body is passed over and adds nothing to the total. A
// failed rebuild is only logged, so the count is still returned.
std::uint64_t embed_candidates(const store::Store& db, embeddings::EmbeddingsManager& manager,
                               const std::vector<Candidate>& list) {
  std::uint64_t total = 0;
  for (const Candidate& c : list) {
    if (!c.body || c.body->empty()) continue;
    total += kEmailIndex.embed(db, c.message_id, c.id, *c.body, manager);
  }
  logger::warn_unless_ok(kMailLogModule, kEmailIndex.rebuild_fts(db), "rebuild the mail full-text rows");
  return total;
}

ordered_json nullable_text(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

}  // namespace

// ---- embeddings ---------------------------------------------------------------

core::Result<bool> email_has_embeddings(const store::Store& db, const std::string& message_id) {
  // Counts chunks, not mails: a single chunk under this message id is enough for a yes.
  auto n = db.fetch_scalar<std::int64_t>(
      "SELECT COUNT(*) FROM unified_embeddings WHERE source_type = 'Email' AND content_id = ?", {message_id});
  if (!n.ok()) return n.error().outermost().prefixed("Failed to check embeddings");
  return *n > 0;
}

core::Result<std::uint64_t> generate_single_email_embeddings(const store::Store& db,
                                                             embeddings::EmbeddingsManager* manager,
                                                             const std::string& message_id) {
  logger::info(kMailLogModule, fmt::format("Generating embeddings for email: {}", message_id));
  // Every check on the manager, the row and the body comes before the first write, so a call
  // refused here leaves the mail's retrieval flag and its index rows as they were.
  if (!manager) return no_manager();
  auto row = store::mail::body_by_key(db, message_id);
  if (!row.ok()) return row.error().outermost().prefixed("Failed to fetch email");
  if (!*row) return core::Error("Email not found");
  if (!(*row)->body) return core::Error("Email has no content");
  const std::string body = *(*row)->body;
  if (body.empty()) return core::Error("Email content is empty");
  const std::int64_t id = (*row)->id;
  // Set before the length test below, so a mail too short to embed is still marked for retrieval.
  // If the flag cannot be written, nothing is embedded.
  if (auto r = store::mail::set_in_retrieval_by_id(db, id, true); !r.ok())
    return r.error().outermost().prefixed("Failed to enable RAG");
  std::uint64_t count = 0;
  // A short body clears whatever rows the mail had from an earlier text and leaves the count at 0,
  // which is answered as a success and not as an error.
  if (body.size() < kMinEmbedBytes)
    (void)kEmailIndex.remove(db, message_id);
  else
    count = kEmailIndex.embed(db, message_id, id, body, *manager);
  logger::warn_unless_ok(kMailLogModule, kEmailIndex.rebuild_fts(db), "rebuild the mail full-text rows");
  logger::info(kMailLogModule, fmt::format("Generated {} embeddings for email {}", count, message_id));
  return count;
}

std::uint64_t delete_single_email_embeddings(const store::Store& db, const std::string& message_id) {
  logger::info(kMailLogModule, fmt::format("Deleting embeddings for email: {}", message_id));
  const std::uint64_t count = kEmailIndex.remove(db, message_id);
  logger::warn_unless_ok(kMailLogModule, kEmailIndex.rebuild_fts(db), "rebuild the mail full-text rows");
  logger::info(kMailLogModule, fmt::format("Deleted {} embeddings for email {}", count, message_id));
  return count;
}

core::Status set_email_rag_enabled(const store::Store& db, const std::string& message_id, bool enabled) {
  logger::info(kMailLogModule, fmt::format("Setting email RAG enabled: {} = {}", message_id, enabled));
  auto r = store::mail::set_in_retrieval(db, message_id, enabled);
  if (!r.ok()) return r.error().outermost().prefixed("Failed to update email");
  return core::ok();
}

namespace {

// The folder and all-mail generations: one selection of mails without rows,
// each embedded in turn, then the full-text rebuild. `scope` ends the texts.
template <class Select>
core::Result<std::uint64_t> generate_selected(const store::Store& db, embeddings::EmbeddingsManager* manager,
                                              const std::string& first_line, const Select& select,
                                              std::string_view scope) {
  // `select` is a callable so that the query runs only after the manager check; without a manager
  // the database is not read at all. `first_line` is logged either way.
  logger::info(kMailLogModule, first_line);
  if (!manager) return no_manager();
  auto selected = select();
  if (!selected.ok()) return selected.error().outermost().prefixed("Failed to fetch emails");
  const std::vector<Candidate> list = std::move(selected).value();
  logger::info(kMailLogModule, fmt::format("Found {} emails without embeddings{}", list.size(), scope));
  const std::uint64_t total = embed_candidates(db, *manager, list);
  logger::info(kMailLogModule, fmt::format("Generated {} embeddings for {} emails{}", total, list.size(), scope));
  return total;
}

}  // namespace

core::Result<std::uint64_t> generate_folder_email_embeddings(const store::Store& db,
                                                             embeddings::EmbeddingsManager* manager,
                                                             const std::string& folder_id) {
  return generate_selected(
      db, manager, fmt::format("Generating embeddings for folder: {}", folder_id),
      [&] { return store::mail::unindexed_in_folder(db, folder_id); }, " in folder");
}

core::Result<std::uint64_t> generate_all_email_embeddings(const store::Store& db,
                                                          embeddings::EmbeddingsManager* manager) {
  return generate_selected(
      db, manager, "Generating embeddings for all emails", [&] { return store::mail::unindexed_in_retrieval(db); },
      "");
}

core::Result<std::uint64_t> regenerate_all_email_embeddings(const store::Store& db,
                                                            embeddings::EmbeddingsManager* manager) {
  logger::info(kMailLogModule, "Regenerating all email embeddings");
  // Tested here although generate_all_email_embeddings tests it again: without this check a
  // missing manager would be noticed only after the clear below had already dropped the old rows.
  if (!manager) return no_manager();
  // What is left of the old rows is replaced as each mail is embedded again.
  logger::warn_unless_ok(kMailLogModule, embeddings_v2::clear_source_type_embeddings(db, kEmail),
                         "clear the mail embeddings");
  // The selection behind this call takes mails without rows, so the clear has to come first;
  // otherwise mails that are already indexed would not be picked up again.
  return generate_all_email_embeddings(db, manager);
}

std::uint64_t delete_folder_email_embeddings(const store::Store& db, const std::string& folder_id) {
  logger::info(kMailLogModule, fmt::format("Deleting embeddings for folder: {}", folder_id));
  std::vector<std::string> ids;
  // A failed lookup leaves `ids` empty: the call then removes nothing, still rebuilds the
  // full-text rows and answers 0.
  if (auto rows = store::mail::keys_in_folder(db, folder_id); rows.ok())
    ids = std::move(rows).value();
  std::uint64_t total = 0;
  for (const auto& id : ids) total += kEmailIndex.remove(db, id);
  logger::warn_unless_ok(kMailLogModule, kEmailIndex.rebuild_fts(db), "rebuild the mail full-text rows");
  logger::info(kMailLogModule, fmt::format("Deleted {} embeddings from folder {}", total, folder_id));
  return total;
}

// ---- stored mail ------------------------------------------------------------------

core::Result<std::optional<std::string>> stored_web_link(const store::Store& db, std::int64_t numeric_id) {
  auto link = store::mail::link_by_rowid(db, numeric_id);
  if (!link.ok()) return link.error().outermost().prefixed("Failed to fetch email");
  return std::move(link).value();
}

// ---- local search ---------------------------------------------------------------

ordered_json to_json(const std::vector<EmailSearchResult>& hits) {
  ordered_json out = ordered_json::array();
  for (const auto& h : hits) {
    ordered_json j;
    j["message_id"] = h.message_id;
    j["subject"] = h.subject;
    j["from_name"] = h.from_name;
    j["from_email"] = h.from_email;
    j["received_datetime"] = h.received_datetime;
    j["content_preview"] = h.content_preview;
    j["score"] = h.score;
    j["web_link"] = nullable_text(h.web_link);
    j["folder_id"] = nullable_text(h.folder_id);
    // Set by email_fts_query and left unset by email_vector_search, so null here marks a hit that
    // was not found by keywords.
    j["matched_keywords"] = h.matched_keywords ? ordered_json(*h.matched_keywords) : ordered_json(nullptr);
    out.push_back(std::move(j));
  }
  return out;
}

// Builds the full-text query: each word is put in double quotes, so operators and punctuation in
// it are read as plain text, and a mail needs only one of the words. Quotes inside a word are
// dropped because they would end the quoting early: budget "Q3" gives "budget" OR "Q3". `words`
// may be null; otherwise it receives the words as typed, quotes included. A blank query gives an
// empty expression.
std::string email_match_expression(std::string_view query, std::vector<std::string>* words) {
  std::vector<std::string> quoted;
  for (std::string_view word : core::split_whitespace(query)) {
    if (words) words->emplace_back(word);
    std::string bare;
    for (char c : word)
      if (c != '"') bare += c;
    quoted.push_back("\"" + bare + "\"");
  }
  return fmt::format("{}", fmt::join(quoted, " OR "));
}

core::Result<std::vector<EmailSearchResult>> email_fts_query(const store::Store& db, const std::string& query,
                                                             std::optional<std::int32_t> limit) {
  logger::info(kMailLogModule, fmt::format("FTS search for: {}", query));
  std::vector<std::string> words;
  const std::string expression = email_match_expression(query, &words);
  // 20 hits by default and 100 at most: a limit of 500 becomes 100. Only the upper end is clamped,
  // so zero and negative limits reach the query unchanged.
  const std::int32_t effective = limit ? std::min<std::int32_t>(*limit, 100) : 20;
  auto rows = store::mail::fts_hits(db, expression, effective);
  if (!rows.ok()) return rows.error().outermost().prefixed("FTS search failed");
  std::vector<EmailSearchResult> out;
  for (const auto& r : *rows) {
    EmailSearchResult h;
    h.message_id = r.message_id;
    h.subject = r.subject.value_or("");
    h.from_name = r.from_name.value_or("");
    h.from_email = r.from_email.value_or("");
    h.received_datetime = r.received_datetime;
    h.content_preview = std::string(core::truncate_chars(r.chunk_text, 200));
    // The sign is flipped, so a row score of -2.5 is reported as 2.5 and a larger number means a
    // better match. These values are not on the scale of the vector search, whose scores are dot
    // products.
    h.score = -static_cast<float>(r.score);
    h.web_link = r.web_link;
    h.folder_id = r.folder_id;
    h.matched_keywords = words;
    out.push_back(std::move(h));
  }
  logger::info(kMailLogModule, fmt::format("FTS search found {} results", out.size()));
  return out;
}

namespace {

// One mail chunk of the ranking: its id, its mail (and the mail's row id),
// whether that mail is stored, and its dot product with the query.
struct Scored {
  std::int64_t id = 0;
  std::string content_id;
  std::int64_t local_id = 0;
  bool has_mail = false;
  float score = 0;
};

// The chunk's blob as floats (the blobs are little-endian, as this machine).
static_assert(std::endian::native == std::endian::little);
// Copies the blob into `buffer` and scores it against the query. The copy gives the floats proper
// alignment, and the buffer is shared across rows to save allocations. score_rows reads the same
// buffer afterwards for the length check, so it must still hold this row's vector on return. When
// the byte count is not a multiple of 4, say 6, `usable` is false and the buffer keeps its former
// content.
float blob_dot(const std::vector<float>& query, const store::Value& blob, std::vector<float>& buffer, bool* usable) {
  const auto& bytes = blob.blob();
  *usable = bytes.size() % 4 == 0;
  if (!*usable) return 0;
  buffer.resize(bytes.size() / 4);
  if (!bytes.empty()) std::memcpy(buffer.data(), bytes.data(), bytes.size());
  // Only the common leading part is multiplied, which keeps both reads in bounds when the lengths
  // differ. The strict mode of score_rows refuses such a row afterwards.
  const std::size_t n = std::min(buffer.size(), query.size());
  float score = 0;
  search::dot_products(query.data(), buffer.data(), 1, n, &score);
  return score;
}

// The chunks of `rows` (id, content_id, vector, has mail, local id) scored; a blob of
// no whole number of floats is left out, or with `strict`, one that is not
// `dim` floats of unit length makes the answer none.
std::optional<std::vector<Scored>> score_rows(const std::vector<float>& query, const std::vector<store::Row>& rows,
                                              bool strict) {
  std::vector<Scored> out;
  out.reserve(rows.size());
  std::vector<float> buffer;
  for (const store::Row& r : rows) {
    // A value that is not a blob has no bytes to read; it follows the same rule as an unusable
    // blob, skipped in a plain scan and fatal to the answer in a strict one.
    if (r.value(2).storage_class() != store::StorageClass::Blob) {
      if (strict) return std::nullopt;
      continue;
    }
    bool usable = false;
    const float score = blob_dot(query, r.value(2), buffer, &usable);
    if (strict) {
      // The vector's dot product with itself, so its squared length. It stays 0 when the sizes
      // differ, which fails the test below. With the tolerance of 0.001, 1.0009 passes and 1.002
      // does not. The negated comparison also turns away NaN, which a plain "greater than" test
      // would let through.
      float norm = 0;
      if (usable && buffer.size() == query.size())
        search::dot_products(buffer.data(), buffer.data(), 1, buffer.size(), &norm);
      if (!usable || buffer.size() != query.size() || !(std::fabs(norm - 1.0f) <= 1e-3f)) return std::nullopt;
    }
    if (!usable) continue;
    // The columns are not in field order: the local id is column 4 and the has-mail flag is column
    // 3.
    out.push_back(Scored{r.value(0).integer(), r.value(1).text(), r.value(4).integer(), r.value(3).integer() != 0, score});
  }
  return out;
}

// Best first; equal scores in the order the chunks are read by their mail's
// row id (the index on source type and local id), then by chunk id.
void rank(std::vector<Scored>& scored) {
  // The chunk id as last key leaves no ties between different chunks, so the result does not
  // depend on the order in which rows arrive. That lets the memory ranking and the full scan agree
  // on equal scores.
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.local_id != b.local_id) return a.local_id < b.local_id;
    return a.id < b.id;
  });
}

// The hits of a ranking: one per stored mail, its best chunk, at least the
// floor, until `bound` are taken (the first is always taken). `full` says
// whether the bound was reached.
std::vector<const Scored*> pick(const std::vector<Scored>& ranked, std::uint64_t bound, bool* full) {
  // Holds views into the `content_id` strings of `ranked`, and the answer holds pointers to its
  // elements. The caller must keep `ranked` alive and unchanged for as long as it uses the hits.
  std::set<std::string_view> reported;
  std::vector<const Scored*> out;
  *full = false;
  for (const Scored& s : ranked) {
    // As the input is sorted best first, the first chunk seen of a mail is its best and later ones
    // are skipped. With a bound of 2, chunks A 0.9, A 0.8, B 0.7, C 0.6 give A 0.9 and B 0.7, and
    // C is not looked at.
    if (reported.contains(s.content_id) || s.score < kMinScore || !s.has_mail) continue;
    reported.insert(s.content_id);
    out.push_back(&s);
    // Tested after the push, so even a bound of 0 yields one hit when a chunk qualifies.
    if (static_cast<std::uint64_t>(out.size()) >= bound) {
      *full = true;
      break;
    }
  }
  return out;
}

// The ranking from the memory copy's nearest rows, grown until no row left
// out could change the hits; none when the copy cannot answer exactly.
core::Result<std::optional<std::vector<Scored>>> rank_in_memory(const store::Store& db,
                                                                search::InMemoryVectors& memory,
                                                                const std::vector<float>& query, std::int64_t stored,
                                                                std::uint64_t bound) {
  // The step from distance to dot product further down holds only for vectors of unit length, so a
  // query of another length or dimension is declined here. An empty optional is not an error: it
  // tells email_vector_search to scan the stored chunks instead.
  float query_norm = 0;
  search::dot_products(query.data(), query.data(), 1, query.size(), &query_norm);
  if (query.size() != search::InMemoryVectors::kDimension || !(std::fabs(query_norm - 1.0f) <= 1e-3f))
    return std::optional<std::vector<Scored>>();
  const std::vector<embeddings_v2::SourceType> types = {embeddings_v2::SourceType::Email};
  // The scores of chunks the copy did not hand out lie at most this far above
  // what its last distance implies (float rounding on both sides).
  constexpr float kMargin = 1e-3f;
  // Starts with eight rows per wanted hit, since several near chunks may belong to one mail: a
  // bound of 10 asks for 80 rows, a bound of 5 for the minimum of 64. Testing the bound before
  // multiplying keeps 8 * bound from overflowing when a negative limit has become a huge unsigned
  // number.
  std::size_t k = std::max<std::size_t>(64, bound <= 1024 ? 8 * bound : 8192);
  for (;;) {
    auto near = memory.nearest(db, query, k, types);
    if (!near) return std::optional<std::vector<Scored>>();
    // Exact only when the copy holds every mail chunk, each of unit length.
    const auto held = memory.rows_of(embeddings_v2::SourceType::Email, 1e-3f);
    // `stored` was counted by the caller before this loop. A different count means the copy and
    // the table have moved apart, and its nearest rows would prove nothing about the mails it
    // lacks.
    if (static_cast<std::int64_t>(held.count) != stored || !held.unit_length)
      return std::optional<std::vector<Scored>>();
    nlohmann::json ids = nlohmann::json::array();
    for (const search::NearRow& r : *near) ids.push_back(r.id);
    // The copy supplies only the candidate ids. Their vectors are read from the store and scored
    // by score_rows, the same code as in the full scan, so both ways give a chunk the same score.
    auto rows = store::mail::chunk_rows_of(db, ids.dump());
    if (!rows.ok()) return rows.error().outermost().prefixed("Vector search failed");
    auto scored = score_rows(query, *rows, true);
    // Fewer scored rows than ids means that the store no longer returned some chunk the copy still
    // lists, so the copy cannot be relied on for this query.
    if (!scored || scored->size() != near->size()) return std::optional<std::vector<Scored>>();
    rank(*scored);
    if (near->size() < k || static_cast<std::int64_t>(near->size()) >= stored) return scored;  // every mail chunk
    const float last = near->back().distance;
    // For unit vectors the squared distance is 2 - 2 * dot, so dot = 1 - distance² / 2. Chunks not
    // handed out are at least as far away as the last one, which caps their score: a last distance
    // of 1.0 gives 0.5, or 0.501 with the margin.
    const float ceiling = 1.0f - last * last / 2.0f + kMargin;
    bool full = false;
    const auto hits = pick(*scored, bound, &full);
    // Stops once no unseen chunk can matter. With the bound reached, the weakest hit must beat the
    // ceiling: against 0.501 a hit of 0.55 settles it, one of 0.45 does not. The comparison is
    // strict because an unseen chunk of equal score could win on row id. With room left, the
    // ceiling must lie under the floor: a last distance of 1.2 gives 0.281, below 0.3. `hits` is
    // not empty when `full` is set.
    if (full ? hits.back()->score > ceiling : ceiling < kMinScore) return scored;
    if (k >= static_cast<std::size_t>(stored)) return std::optional<std::vector<Scored>>();
    // Grows 80, 320, 1280 and so on; each round asks again from the start and ranks the larger set
    // afresh.
    k *= 4;
  }
}

}  // namespace

// Ranks from the memory copy when one is given and can answer exactly, and otherwise scores every
// stored mail chunk. No value means there are no mail chunks at all; an empty list means there are
// chunks but none led to a hit. email_rag_search depends on that difference.
core::Result<std::optional<std::vector<EmailSearchResult>>> email_vector_search(const store::Store& db,
                                                                                const std::vector<float>& query,
                                                                                std::optional<std::int32_t> limit,
                                                                                search::InMemoryVectors* memory,
                                                                                VectorScan* scan) {
  // 10 hits by default and 50 at most.
  const std::int32_t effective = limit ? std::min<std::int32_t>(*limit, 50) : 10;
  // A negative limit, taken as unsigned, bounds nothing.
  const std::uint64_t bound = static_cast<std::uint64_t>(static_cast<std::int64_t>(effective));
  std::optional<std::vector<Scored>> ranked;
  if (scan) *scan = VectorScan::Store;
  if (memory) {
    auto stored = db.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM unified_embeddings WHERE source_type = 'Email'");
    if (!stored.ok()) return stored.error().outermost().prefixed("Vector search failed");
    // Leaves before the memory copy is asked; the full scan below gives the same answer for a
    // table without mail chunks.
    if (*stored == 0) return std::optional<std::vector<EmailSearchResult>>();
    // A database error ends the search here, while an empty ranking only leads on to the full
    // scan.
    VELMOR_ASSIGN_OR_RETURN(ranked, rank_in_memory(db, *memory, query, *stored, bound));
    if (ranked && scan) *scan = VectorScan::Memory;
  }
  if (!ranked) {
    auto rows = store::mail::chunk_rows(db);
    if (!rows.ok()) return rows.error().outermost().prefixed("Vector search failed");
    if (rows->empty()) return std::optional<std::vector<EmailSearchResult>>();
    // Not strict: one odd blob is left out instead of spoiling the whole answer, as there is no
    // further way to fall back on.
    ranked = score_rows(query, *rows, false);
    rank(*ranked);
  }
  bool full = false;
  // The hits point into `ranked`, which must not be changed from here on.
  const auto hits = pick(*ranked, bound, &full);

  // The mails and chunk texts of the hits, in one query.
  nlohmann::json ids = nlohmann::json::array();
  for (const Scored* h : hits) ids.push_back(h->id);
  auto details = store::mail::chunk_details(db, ids.dump());
  if (!details.ok()) return details.error().outermost().prefixed("Vector search failed");
  // The detail rows may come in any order, so they are looked up by chunk id while the loop below
  // follows the ranking. The pointers refer to rows owned by `details`.
  std::unordered_map<std::int64_t, const store::Row*> by_id;
  for (const store::Row& r : *details) by_id.emplace(r.value(0).integer(), &r);
  std::vector<EmailSearchResult> out;
  for (const Scored* s : hits) {
    auto found = by_id.find(s->id);
    // A chunk that has no detail row is dropped, so the answer can hold fewer hits than were
    // picked.
    if (found == by_id.end()) continue;
    const store::Row& r = *found->second;
    // Any column that is not text, null included, reads as absent; the caller turns that into ""
    // or keeps it unset, depending on the field.
    const auto text = [&](std::size_t i) -> std::optional<std::string> {
      if (r.value(i).storage_class() == store::StorageClass::Text) return r.value(i).text();
      return std::nullopt;
    };
    EmailSearchResult h;
    h.message_id = s->content_id;
    h.subject = text(2).value_or("");
    h.from_name = text(3).value_or("");
    h.from_email = text(4).value_or("");
    h.received_datetime = text(5).value_or("");
    h.content_preview = std::string(core::truncate_chars(text(1).value_or(""), 200));
    h.score = s->score;
    h.web_link = text(6);
    h.folder_id = text(7);
    out.push_back(std::move(h));
  }
  return std::optional<std::vector<EmailSearchResult>>(std::move(out));
}

core::Result<std::vector<EmailSearchResult>> email_rag_search(const store::Store& db,
                                                              embeddings::EmbeddingsManager* manager,
                                                              const std::string& query,
                                                              std::optional<std::int32_t> limit,
                                                              search::InMemoryVectors* memory) {
  logger::info(kMailLogModule, fmt::format("RAG search for: {}", query));
  if (!manager) return no_manager();
  auto query_vector = manager->generate_query_embedding_blocking(query);
  if (!query_vector.ok())
    return query_vector.error().outermost().prefixed("Failed to generate query embedding");
  VELMOR_ASSIGN_OR_RETURN(auto hits, email_vector_search(db, *query_vector, limit, memory));
  // Falls back to the keyword search only when there are no mail chunks. An empty hit list, where
  // all chunks scored under the floor, is returned as it is. The caller's limit is passed on
  // unresolved, so without one the fallback uses its own default of 20 instead of 10.
  if (!hits) {
    logger::info(kMailLogModule, "No vector results, falling back to FTS");
    return email_fts_query(db, query, limit);
  }
  logger::info(kMailLogModule, fmt::format("RAG search found {} results", hits->size()));
  return std::move(*hits);
}

// ---- Graph listings --------------------------------------------------------------

ordered_json build_email_summaries(const store::Store& db,
                                   const std::vector<microsoft_search::MailMessageSummary>& messages) {
  // The listed ids that have chunks, in one query.
  nlohmann::json ids = nlohmann::json::array();
  // The ids travel as one JSON array in a single bound parameter, which json_each unfolds, so the
  // statement text is the same for any number of messages.
  for (const auto& m : messages) ids.push_back(m.id);
  std::set<std::string> embedded;
  // Stays false when the list is empty or the query fails. A failure is not reported: the
  // summaries are still built, with has_embeddings false for each message.
  bool known = false;
  if (!messages.empty()) {
    auto rows = db.fetch_all<std::string>(
        "SELECT DISTINCT content_id FROM unified_embeddings WHERE source_type = 'Email' AND content_id IN (SELECT "
        "value FROM json_each(?))",
        {ids.dump()});
    known = rows.ok();
    if (known) embedded.insert(rows->begin(), rows->end());
  }
  ordered_json out = ordered_json::array();
  for (const auto& m : messages) {
    ordered_json j;
    j["message_id"] = m.id;
    j["subject"] = m.subject;
    j["from_name"] = m.from_name;
    j["from_email"] = m.from_email;
    j["received_date"] = m.received_datetime;
    j["body_preview"] = m.body_preview;
    j["has_attachments"] = m.has_attachments;
    j["importance"] = m.importance.value_or("normal");
    // A message without a read state counts as read, the same default mail_record uses.
    j["is_read"] = m.is_read.value_or(true);
    j["has_embeddings"] = known && embedded.contains(m.id);
    out.push_back(std::move(j));
  }
  return out;
}

ordered_json mailbox_stats_json(const microsoft_search::MailboxInfo& info) {
  ordered_json folders = ordered_json::array();
  for (const auto& f : info.folders) {
    ordered_json j;
    j["id"] = f.id;
    j["name"] = f.display_name;
    j["total_count"] = f.total_count;
    j["unread_count"] = f.unread_count;
    // Null when the folder has no type, unlike the count and name fields, which are copied as they
    // are.
    j["folder_type"] = nullable_text(f.folder_type);
    folders.push_back(std::move(j));
  }
  ordered_json j;
  j["email"] = info.email;
  j["display_name"] = info.display_name;
  j["total_messages"] = info.total_messages;
  j["unread_messages"] = info.unread_messages;
  j["folders"] = std::move(folders);
  return j;
}

// Recipients become arrays of display texts, and an absent date or link becomes "" where the
// search hits of to_json write a null link.
ordered_json email_full_json(const microsoft_search::MailMessageFull& m) {
  const auto list = [](const std::vector<microsoft_search::MailRecipient>& rs) {
    ordered_json out = ordered_json::array();
    for (const auto& r : rs) out.push_back(microsoft_search::recipient_text(r));
    return out;
  };
  ordered_json j;
  j["message_id"] = m.id;
  j["subject"] = m.subject;
  j["from_name"] = m.from_name;
  j["from_email"] = m.from_email;
  j["to_recipients"] = list(m.to_recipients);
  j["cc_recipients"] = list(m.cc_recipients);
  j["received_date"] = m.received_datetime.value_or("");
  j["body_content"] = m.body_content;
  j["body_content_type"] = m.body_content_type;
  j["has_attachments"] = m.has_attachments;
  j["importance"] = m.importance.value_or("normal");
  j["web_link"] = m.web_link.value_or("");
  j["categories"] = m.categories;
  return j;
}

// Wraps one page of results. The total, the flag and the next offset are taken from the caller
// unchecked against the list; an absent offset is written as null.
ordered_json search_result_json(ordered_json emails, std::int32_t total, bool has_more,
                                std::optional<std::int64_t> next_skip) {
  ordered_json j;
  j["emails"] = std::move(emails);
  j["total_count"] = total;
  j["has_more"] = has_more;
  j["next_skip"] = next_skip ? ordered_json(*next_skip) : ordered_json(nullptr);
  return j;
}

}  // namespace velmor::sync_v2::email
