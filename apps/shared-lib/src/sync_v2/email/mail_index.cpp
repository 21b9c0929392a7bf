// Stored mail in the unified index on demand, the local searches over it,
// and the records of the Graph listings.

#include "core/text.h"
#include "embeddings/chunk.h"
#include "embeddings/embedding_processor.h"
#include "embeddings/embeddings_manager.h"
#include "embeddings/token_chunker.h"
#include "embeddings_v2/unified_index.h"
#include "logger/logger.h"
#include "store/rows/mail_rows.h"
#include "store/sqlite/store.h"
#include "sync_v2/email/mail_service.h"
#include "text_extractors_v2/tokenizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace velmor::sync_v2::email {
namespace {

constexpr std::string_view kEmail = "Email";
constexpr std::size_t kMinEmbedBytes = 20;
constexpr float kMinScore = 0.3f;

core::Error no_manager() { return core::Error("Embeddings manager not available"); }

struct Candidate {
  std::int64_t id = 0;
  std::string message_id;
  std::optional<std::string> body;
};

core::Result<std::vector<Candidate>> candidates(const store::Store& db, std::string_view sql,
                                                const store::Params& params) {
  auto rows = db.fetch_rows(sql, params);
  if (!rows.ok()) return core::Error("Failed to fetch emails: " + rows.error().message());
  std::vector<Candidate> out;
  for (const auto& r : *rows) {
    Candidate c;
    c.id = r.value(0).integer();
    c.message_id = r.value(1).text();
    if (r.value(2).storage_class() == store::StorageClass::Text) c.body = r.value(2).text();
    out.push_back(std::move(c));
  }
  return out;
}

std::uint64_t embed_candidates(const store::Store& db, embeddings::EmbeddingsManager& manager,
                               const std::vector<Candidate>& list) {
  std::uint64_t total = 0;
  for (const Candidate& c : list) {
    if (!c.body || c.body->empty()) continue;
    total += embed_email_chunks(db, c.message_id, c.id, *c.body, manager);
  }
  (void)rebuild_email_fts(db);
  return total;
}

constexpr std::string_view kWithoutRows =
    "NOT EXISTS (SELECT 1 FROM unified_embeddings u WHERE u.source_type = 'Email' AND u.content_id = e.message_id) "
    "AND e.body_content IS NOT NULL AND e.body_content != ''";

std::vector<float> read_vector(const store::Bytes& blob) {
  std::vector<float> out(blob.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = static_cast<std::uint32_t>(blob[i * 4]) | (static_cast<std::uint32_t>(blob[i * 4 + 1]) << 8) |
                         (static_cast<std::uint32_t>(blob[i * 4 + 2]) << 16) |
                         (static_cast<std::uint32_t>(blob[i * 4 + 3]) << 24);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

ordered_json nullable_text(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

}  // namespace

// ---- embeddings ---------------------------------------------------------------

std::uint64_t embed_email_chunks(const store::Store& db, const std::string& message_id, std::int64_t local_id,
                                 const std::string& text, embeddings::EmbeddingsManager& manager) {
  if (text.size() < kMinEmbedBytes) return 0;
  logger::debug(kMailLogModule, fmt::format("Starting chunking for email {} ({} chars)", message_id, text.size()));
  const auto windows = embeddings::token_windows(text_extractors_v2::load_cl100k_tokenizer(), text);
  if (windows.empty()) {
    logger::debug(kMailLogModule, "No chunks generated (empty content)");
    return 0;
  }
  logger::debug(kMailLogModule, fmt::format("Generated {} chunks for email {}", windows.size(), message_id));
  std::vector<embeddings::EmbeddedChunk> chunks;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    auto vector = manager.generate_query_embedding_blocking(windows[i].text);
    if (!vector.ok()) {
      logger::warn(kMailLogModule, fmt::format("Failed to generate embedding for chunk {}: {}", i, vector.error().message()));
      continue;
    }
    embeddings::EmbeddedChunk c;
    c.text = windows[i].text;
    c.chunk_index = i;
    c.start_token = windows[i].start_token;
    c.end_token = windows[i].end_token;
    c.vector = std::move(vector).value();
    chunks.push_back(std::move(c));
  }
  // The writer replaces the mail's old rows only once the new ones are in.
  auto written = embeddings::write_content_chunks(db, message_id, embeddings_v2::SourceType::Email, local_id, chunks);
  if (!written.ok()) {
    logger::warn(kMailLogModule, fmt::format("Failed to store embeddings for email {}: {}", message_id,
                                      written.error().message()));
    return 0;
  }
  logger::debug(kMailLogModule, fmt::format("Generated {} embeddings for email {}", chunks.size(), message_id));
  return chunks.size();
}

std::uint64_t delete_email_embeddings(const store::Store& db, const std::string& message_id) {
  auto n = db.fetch_scalar<std::int64_t>(
      "SELECT COUNT(*) FROM unified_embeddings WHERE source_type = 'Email' AND content_id = ?", {message_id});
  (void)embeddings_v2::delete_content_index_rows(db, message_id, kEmail);
  return n.ok() ? static_cast<std::uint64_t>(*n) : 0;
}

core::Result<std::int64_t> rebuild_email_fts(const store::Store& db) {
  VELMOR_ASSIGN_OR_RETURN(std::int64_t count, embeddings_v2::rebuild_source_fts(db, kEmail));
  logger::info(kMailLogModule, fmt::format("Rebuilt Email FTS index with {} entries", count));
  return count;
}

core::Result<bool> email_has_embeddings(const store::Store& db, const std::string& message_id) {
  auto n = db.fetch_scalar<std::int64_t>(
      "SELECT COUNT(*) FROM unified_embeddings WHERE source_type = 'Email' AND content_id = ?", {message_id});
  if (!n.ok()) return core::Error("Failed to check embeddings: " + n.error().message());
  return *n > 0;
}

core::Result<std::uint64_t> generate_single_email_embeddings(const store::Store& db,
                                                             embeddings::EmbeddingsManager* manager,
                                                             const std::string& message_id) {
  logger::info(kMailLogModule, fmt::format("Generating embeddings for email: {}", message_id));
  if (!manager) return no_manager();
  auto rows = db.fetch_rows("SELECT id, message_id, body_content FROM emails WHERE message_id = ?", {message_id}, 1);
  if (!rows.ok()) return core::Error("Failed to fetch email: " + rows.error().message());
  if (rows->empty()) return core::Error("Email not found");
  const store::Row& row = rows->front();
  if (row.value(2).is_null()) return core::Error("Email has no content");
  const std::string body = row.value(2).storage_class() == store::StorageClass::Text ? row.value(2).text() : "";
  if (body.empty()) return core::Error("Email content is empty");
  const std::int64_t id = row.value(0).integer();
  if (auto r = db.execute("UPDATE emails SET include_in_rag = 1 WHERE id = ?", {id}); !r.ok())
    return core::Error("Failed to enable RAG: " + r.error().message());
  std::uint64_t count = 0;
  if (body.size() < kMinEmbedBytes)
    (void)delete_email_embeddings(db, message_id);
  else
    count = embed_email_chunks(db, message_id, id, body, *manager);
  (void)rebuild_email_fts(db);
  logger::info(kMailLogModule, fmt::format("Generated {} embeddings for email {}", count, message_id));
  return count;
}

std::uint64_t delete_single_email_embeddings(const store::Store& db, const std::string& message_id) {
  logger::info(kMailLogModule, fmt::format("Deleting embeddings for email: {}", message_id));
  const std::uint64_t count = delete_email_embeddings(db, message_id);
  (void)rebuild_email_fts(db);
  logger::info(kMailLogModule, fmt::format("Deleted {} embeddings for email {}", count, message_id));
  return count;
}

core::Status set_email_rag_enabled(const store::Store& db, const std::string& message_id, bool enabled) {
  logger::info(kMailLogModule, fmt::format("Setting email RAG enabled: {} = {}", message_id, enabled));
  auto r = db.execute("UPDATE emails SET include_in_rag = ? WHERE message_id = ?", {enabled ? 1 : 0, message_id});
  if (!r.ok()) return core::Error("Failed to update email: " + r.error().message());
  return core::ok();
}

namespace {

// The folder and all-mail generations: one selection of mails without rows,
// each embedded in turn, then the full-text rebuild. `scope` ends the texts.
core::Result<std::uint64_t> generate_selected(const store::Store& db, embeddings::EmbeddingsManager* manager,
                                              const std::string& first_line, std::string_view selection,
                                              const store::Params& params, std::string_view scope) {
  logger::info(kMailLogModule, first_line);
  if (!manager) return no_manager();
  VELMOR_ASSIGN_OR_RETURN(auto list, candidates(db, fmt::format("{} AND {}", selection, kWithoutRows), params));
  logger::info(kMailLogModule, fmt::format("Found {} emails without embeddings{}", list.size(), scope));
  const std::uint64_t total = embed_candidates(db, *manager, list);
  logger::info(kMailLogModule, fmt::format("Generated {} embeddings for {} emails{}", total, list.size(), scope));
  return total;
}

}  // namespace

core::Result<std::uint64_t> generate_folder_email_embeddings(const store::Store& db,
                                                             embeddings::EmbeddingsManager* manager,
                                                             const std::string& folder_id) {
  return generate_selected(db, manager, fmt::format("Generating embeddings for folder: {}", folder_id),
                           "SELECT e.id, e.message_id, e.body_content FROM emails e WHERE e.folder_id = ? AND "
                           "e.include_in_rag = 1",
                           {folder_id}, " in folder");
}

core::Result<std::uint64_t> generate_all_email_embeddings(const store::Store& db,
                                                          embeddings::EmbeddingsManager* manager) {
  return generate_selected(db, manager, "Generating embeddings for all emails",
                           "SELECT e.id, e.message_id, e.body_content FROM emails e JOIN email_folders f ON "
                           "e.folder_id = f.id WHERE f.include_in_rag = 1 AND e.include_in_rag = 1",
                           {}, "");
}

core::Result<std::uint64_t> regenerate_all_email_embeddings(const store::Store& db,
                                                            embeddings::EmbeddingsManager* manager) {
  logger::info(kMailLogModule, "Regenerating all email embeddings");
  if (!manager) return no_manager();
  (void)embeddings_v2::clear_source_type_embeddings(db, kEmail);
  return generate_all_email_embeddings(db, manager);
}

std::uint64_t delete_folder_email_embeddings(const store::Store& db, const std::string& folder_id) {
  logger::info(kMailLogModule, fmt::format("Deleting embeddings for folder: {}", folder_id));
  std::vector<std::string> ids;
  if (auto rows = db.fetch_all<std::string>("SELECT message_id FROM emails WHERE folder_id = ?", {folder_id}); rows.ok())
    ids = std::move(rows).value();
  std::uint64_t total = 0;
  for (const auto& id : ids) total += delete_email_embeddings(db, id);
  (void)rebuild_email_fts(db);
  logger::info(kMailLogModule, fmt::format("Deleted {} embeddings from folder {}", total, folder_id));
  return total;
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
    j["matched_keywords"] = h.matched_keywords ? ordered_json(*h.matched_keywords) : ordered_json(nullptr);
    out.push_back(std::move(j));
  }
  return out;
}

std::string email_match_expression(std::string_view query, std::vector<std::string>* words) {
  std::vector<std::string> quoted;
  std::string word;
  const auto flush = [&] {
    if (word.empty()) return;
    if (words) words->push_back(word);
    std::string bare;
    for (char c : word)
      if (c != '"') bare += c;
    quoted.push_back("\"" + bare + "\"");
    word.clear();
  };
  for (std::size_t i = 0; i < query.size();) {
    const core::Utf8Char ch = core::decode_utf8(query, i);
    const std::size_t len = ch.len == 0 ? 1 : ch.len;
    if (core::is_unicode_whitespace(ch.cp))
      flush();
    else
      word.append(query.substr(i, len));
    i += len;
  }
  flush();
  return fmt::format("{}", fmt::join(quoted, " OR "));
}

core::Result<std::vector<EmailSearchResult>> email_fts_query(const store::Store& db, const std::string& query,
                                                             std::optional<std::int32_t> limit) {
  logger::info(kMailLogModule, fmt::format("FTS search for: {}", query));
  std::vector<std::string> words;
  const std::string expression = email_match_expression(query, &words);
  const std::int32_t effective = limit ? std::min<std::int32_t>(*limit, 100) : 20;
  auto rows = db.fetch_all<store::EmailFtsHitRow>(
      "SELECT DISTINCT e.message_id, e.subject, e.from_name, e.from_email, e.received_datetime, fts.chunk_text, "
      "e.web_link, e.folder_id, bm25(unified_chunks_fts) as score FROM unified_chunks_fts fts JOIN emails e ON "
      "fts.content_id = e.message_id WHERE fts.source_type = 'Email' AND unified_chunks_fts MATCH ? ORDER BY score "
      "LIMIT ?",
      {expression, effective});
  if (!rows.ok()) return core::Error("FTS search failed: " + rows.error().message());
  std::vector<EmailSearchResult> out;
  for (const auto& r : *rows) {
    EmailSearchResult h;
    h.message_id = r.message_id;
    h.subject = r.subject.value_or("");
    h.from_name = r.from_name.value_or("");
    h.from_email = r.from_email.value_or("");
    h.received_datetime = r.received_datetime;
    h.content_preview = std::string(core::truncate_chars(r.chunk_text, 200));
    h.score = -static_cast<float>(r.score);
    h.web_link = r.web_link;
    h.folder_id = r.folder_id;
    h.matched_keywords = words;
    out.push_back(std::move(h));
  }
  logger::info(kMailLogModule, fmt::format("FTS search found {} results", out.size()));
  return out;
}

core::Result<std::vector<EmailSearchResult>> email_rag_search(const store::Store& db,
                                                              embeddings::EmbeddingsManager* manager,
                                                              const std::string& query,
                                                              std::optional<std::int32_t> limit) {
  logger::info(kMailLogModule, fmt::format("RAG search for: {}", query));
  if (!manager) return no_manager();
  const std::int32_t effective = limit ? std::min<std::int32_t>(*limit, 50) : 10;
  auto query_vector = manager->generate_query_embedding_blocking(query);
  if (!query_vector.ok())
    return core::Error("Failed to generate query embedding: " + query_vector.error().message());
  auto rows = db.fetch_all<store::EmailVectorRow>(
      "SELECT content_id, chunk_text, vector FROM unified_embeddings WHERE source_type = 'Email'");
  if (!rows.ok()) return core::Error("Vector search failed: " + rows.error().message());
  if (rows->empty()) {
    logger::info(kMailLogModule, "No vector results, falling back to FTS");
    return email_fts_query(db, query, limit);
  }
  struct Scored {
    const store::EmailVectorRow* row;
    float score;
  };
  std::vector<Scored> scored;
  for (const auto& row : *rows) {
    if (row.vector.size() % 4 != 0) continue;
    const std::vector<float> v = read_vector(row.vector);
    const std::size_t n = std::min(v.size(), query_vector->size());
    float score = 0;
    for (std::size_t i = 0; i < n; ++i) score += (*query_vector)[i] * v[i];
    scored.push_back(Scored{&row, score});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  // A negative limit, taken as unsigned, bounds nothing.
  const std::uint64_t bound = static_cast<std::uint64_t>(static_cast<std::int64_t>(effective));
  std::set<std::string> reported;
  std::vector<EmailSearchResult> out;
  for (const Scored& s : scored) {
    if (reported.contains(s.row->content_id) || s.score < kMinScore) continue;
    auto found = db.fetch_rows(
        "SELECT subject, from_name, from_email, received_datetime, web_link, folder_id FROM emails WHERE "
        "message_id = ?",
        {s.row->content_id}, 1);
    if (!found.ok() || found->empty()) continue;
    const store::Row& r = found->front();
    const auto text = [&](std::size_t i) -> std::optional<std::string> {
      if (r.value(i).storage_class() == store::StorageClass::Text) return r.value(i).text();
      return std::nullopt;
    };
    reported.insert(s.row->content_id);
    EmailSearchResult h;
    h.message_id = s.row->content_id;
    h.subject = text(0).value_or("");
    h.from_name = text(1).value_or("");
    h.from_email = text(2).value_or("");
    h.received_datetime = text(3).value_or("");
    h.content_preview = std::string(core::truncate_chars(s.row->chunk_text, 200));
    h.score = s.score;
    h.web_link = text(4);
    h.folder_id = text(5);
    out.push_back(std::move(h));
    if (static_cast<std::uint64_t>(out.size()) >= bound) break;
  }
  logger::info(kMailLogModule, fmt::format("RAG search found {} results", out.size()));
  return out;
}

// ---- Graph listings --------------------------------------------------------------

ordered_json build_email_summaries(const store::Store& db,
                                   const std::vector<microsoft_search::MailMessageSummary>& messages) {
  ordered_json out = ordered_json::array();
  for (const auto& m : messages) {
    auto has = db.fetch_scalar<std::int64_t>(
        "SELECT COUNT(*) > 0 FROM unified_embeddings WHERE source_type = 'Email' AND content_id = ?", {m.id});
    ordered_json j;
    j["message_id"] = m.id;
    j["subject"] = m.subject;
    j["from_name"] = m.from_name;
    j["from_email"] = m.from_email;
    j["received_date"] = m.received_datetime;
    j["body_preview"] = m.body_preview;
    j["has_attachments"] = m.has_attachments;
    j["importance"] = m.importance.value_or("normal");
    j["is_read"] = m.is_read.value_or(true);
    j["has_embeddings"] = has.ok() && *has != 0;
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
