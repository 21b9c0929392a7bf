/*
 * Answers mail searches from the local store and renders chosen messages as text. A request takes
 * one of three paths: a date window or a sender lookup, both run as store queries, or the hybrid
 * search, whose chunk results are joined to stored rows and folded into one hit per message. Day
 * strings are read as local days and turned into UTC text bounds before they reach a query. The
 * service methods are const and keep nothing between calls, and failures come back as Result
 * errors, except in the content lookup, which skips the message.
 */
#include "search/email_search.h"

#include "core/text.h"
#include "core/time.h"
#include "logger/logger.h"
#include "store/rows/columns.h"
#include "store/sqlite/like.h"
#include "store/rows/mail_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <unordered_map>

namespace velmor::search {
namespace {


// Only the full form "YYYY-MM-DD" bounds a day.
std::optional<core::CivilTime> parse_day(const std::string& day) {
  const auto date = core::parse_date(day);
  // The length test refuses short forms such as "2024-1-5" (8 characters) even where the date
  // parser would accept them.
  if (day.size() != 10 || !date.ok()) return std::nullopt;
  core::CivilTime civil;
  civil.year = static_cast<int>(date->year());
  civil.month = static_cast<unsigned>(date->month());
  civil.day = static_cast<unsigned>(date->day());
  return civil;
}

std::optional<std::string> local_midnight_utc(core::CivilTime civil) {
  core::LocalMapping m = core::from_local(civil);
  // When clocks change, a local midnight can be missing or occur twice. No single instant fits
  // then, so the callers fall back to the day's own text.
  if (m.kind != core::LocalMapping::Kind::Unique) return std::nullopt;
  return core::format_utc(m.earliest, "%Y-%m-%dT%H:%M:%S");
}

std::string today_local() { return core::format_local(core::Instant::now(), "%Y-%m-%d"); }

// Splits on whitespace and lower-cases ASCII letters: "Q3 a Budget" gives "q3" and "budget". The
// minimum of two counts bytes, so a lone "é" in UTF-8 still passes. The casts to unsigned char are
// needed because std::isspace is undefined for negative values, which bytes above 0x7F can be.
std::vector<std::string> query_terms(const std::string& query) {
  std::vector<std::string> terms;
  std::size_t pos = 0;
  while (pos < query.size()) {
    while (pos < query.size() && std::isspace(static_cast<unsigned char>(query[pos]))) ++pos;
    std::size_t end = pos;
    while (end < query.size() && !std::isspace(static_cast<unsigned char>(query[end]))) ++end;
    if (end - pos >= 2) terms.push_back(core::to_ascii_lower(query.substr(pos, end - pos)));
    pos = end;
  }
  return terms;
}

std::string or_none(const std::optional<std::string>& s) { return s ? *s : "None"; }

}  // namespace

// The column table is built once, on the first call, and shared by later ones. The score is not a
// column: a row found by date or sender keeps the fixed 1.0, while search() overwrites it with the
// score of the matching chunk.
core::Result<EmailHit> EmailHit::decode(const store::Row& row) {
  using T = EmailHit;
  // A NULL text reads as "" by the rules of the column tables.
  static const auto table = store::Columns<T>::named()
                                .column("numeric_id", &T::email_id)
                                .column("message_id", &T::message_id)
                                .column("subject", &T::subject)
                                .column("from_name", &T::from_name)
                                .column("from_email", &T::from_email)
                                .column("content_preview", &T::content_preview)
                                .column("received_datetime", &T::received_datetime)
                                .column("has_attachments", &T::has_attachments)
                                .column("importance", &T::importance)
                                .column("is_read", &T::is_read)
                                .column("web_link", &T::web_link)
                                .column("folder_name", &T::folder_name);
  VELMOR_ASSIGN_OR_RETURN(T hit, table.decode(row));
  hit.score = 1.0f;
  return hit;
}

// email_id has no column here and stays 0 until get_email_content() fills in the id it asked for.
core::Result<EmailContent> EmailContent::decode(const store::Row& row) {
  using T = EmailContent;
  static const auto table = store::Columns<T>::named()
                                .column("message_id", &T::message_id)
                                .column("subject", &T::subject)
                                .column("from_name", &T::from_name)
                                .column("from_email", &T::from_email)
                                .column("to_recipients", &T::to_recipients)
                                .column("cc_recipients", &T::cc_recipients)
                                .column("received_datetime", &T::received_datetime)
                                .column("web_link", &T::web_link)
                                .column("body_content", &T::body_content);
  return table.decode(row);
}

std::string local_day_start_utc(const std::string& day) {
  if (auto civil = parse_day(day))
    if (auto bound = local_midnight_utc(*civil)) return *bound;
  return day + "T00:00:00";
}

// The bound is the start of the following local day, not the last second of this one. In a zone
// two hours ahead of UTC, "2024-07-10" gives "2024-07-10T22:00:00".
std::string local_day_end_utc(const std::string& day) {
  if (auto civil = parse_day(day)) {
    auto noon = core::from_civil_utc(*civil);
    // The step to the next date is made in UTC, where a day has 24 hours, so a local clock change
    // cannot skip or repeat a date. Month ends carry over too: 2024-02-28 leads to 2024-02-29.
    // Only the date is kept, and its local midnight is then mapped on its own.
    core::CivilTime next = core::to_civil_utc(*noon + std::chrono::hours(24));
    next.hour = next.minute = next.second = 0;
    if (auto bound = local_midnight_utc(next)) return *bound;
  }
  return day + "T23:59:59";
}

// The order of the tests sets the precedence. Either date sends the whole request, with its sender
// and text, to the date window; a sender without text goes to the sender lookup; the rest goes to
// the hybrid search. An empty query counts as no query, and "*" stands in for it when neither
// dates nor a sender are given.
core::Result<std::vector<EmailHit>> EmailSearchService::search_emails(const EmailSearchRequest& request) const {
  const bool has_query = request.query && !request.query->empty();
  if (request.start_date || request.end_date) return date_window(request);
  if (request.sender && !has_query) return by_sender(*request.sender);
  VELMOR_ASSIGN_OR_RETURN(HybridHits found, search(has_query ? *request.query : std::string("*")));
  if (request.sender && has_query) {
    const std::string wanted = core::to_ascii_lower(*request.sender);
    // This filter runs after search() has cut its list to the limit, so fewer hits than the limit
    // may remain even if further matches exist. A hit built without a stored row has an empty name
    // and address, so a non-empty sender removes it.
    std::erase_if(found.hits, [&](const EmailHit& h) {
      return core::to_ascii_lower(h.from_name).find(wanted) == std::string::npos &&
             core::to_ascii_lower(h.from_email).find(wanted) == std::string::npos;
    });
  }
  return std::move(found.hits);
}

// A missing end day means today, so a lone start day searches from then until now. Sender and text
// narrow the window inside the query itself, so here the limit applies after them, unlike the
// sender filter in search_emails().
core::Result<std::vector<EmailHit>> EmailSearchService::date_window(const EmailSearchRequest& request) const {
  // Only an end day: everything up to it, not a window that starts today.
  const std::string start_day = request.start_date ? *request.start_date : (request.end_date ? "" : today_local());
  const std::string end_day = request.end_date.value_or(today_local());
  const std::string lower = start_day.empty() ? "" : local_day_start_utc(start_day);
  const std::string upper = local_day_end_utc(end_day);
  logger::info("email_search", fmt::format("Date range search: local {}/{} -> UTC {} to {}, query={}, sender={}",
                                           start_day, end_day, lower, upper, or_none(request.query),
                                           or_none(request.sender)));
  // "%" and "_" in the sender and the text are literal, not patterns.
  std::optional<std::string> sender, text;
  if (request.sender) sender = store::like_escaped(*request.sender);
  if (request.query && !request.query->empty()) text = store::like_escaped(*request.query);
  const store::MailQuery q =
      store::mail::hits_received_between(lower, upper, sender, text, static_cast<std::int64_t>(result_limit_));
  auto rows = store_.fetch_all<EmailHit>(q.sql, q.params);
  if (!rows.ok()) return rows.error().outermost().prefixed("Email date range search failed");
  logger::info("email_search", fmt::format("Date range search returned {} results", rows->size()));
  return std::move(rows).value();
}

core::Result<std::vector<EmailHit>> EmailSearchService::by_sender(const std::string& sender) const {
  logger::info("email_search", fmt::format("Sender search: '{}'", sender));
  const store::MailQuery q =
      store::mail::hits_from_sender(store::like_escaped(sender), static_cast<std::int64_t>(result_limit_));
  auto rows = store_.fetch_all<EmailHit>(q.sql, q.params);
  if (!rows.ok()) return rows.error().outermost().prefixed("Email sender search failed");
  logger::info("email_search", fmt::format("Sender search returned {} results", rows->size()));
  return std::move(rows).value();
}

// Without a hybrid search the call succeeds with no hits and no metadata, so callers cannot take
// an empty list as proof that the index was queried.
core::Result<EmailSearchService::HybridHits> EmailSearchService::search(const std::string& query) const {
  if (!hybrid_) {
    logger::warn("email_search", "HybridSearch not available, returning empty results");
    return HybridHits{};
  }
  logger::info("email_search", fmt::format("HybridSearch for: '{}' (max={})", query, result_limit_));
  auto outcome = hybrid_->search(query, std::vector<SourceType>{SourceType::Email}, result_limit_);
  if (!outcome.ok()) return outcome.error().outermost().prefixed("HybridSearch failed");
  // Leaving here keeps the pipeline's metadata and avoids a key query with an empty id list.
  if (outcome->results.empty()) return HybridHits{{}, std::move(outcome->metadata)};

  store::Params ids;
  for (const SearchResult& r : outcome->results) ids.emplace_back(r.content_id);
  const store::MailQuery by_keys = store::mail::hits_with_keys(ids);
  VELMOR_ASSIGN_OR_RETURN(std::vector<EmailHit> rows, store_.fetch_all<EmailHit>(by_keys.sql, by_keys.params));
  std::unordered_map<std::string, EmailHit> by_message;
  // emplace keeps the first row if two share a message_id. The map's key is constructed before the
  // value, so message_id is copied before the row is moved from.
  for (EmailHit& row : rows) by_message.emplace(row.message_id, std::move(row));

  const std::vector<std::string> terms = query_terms(query);
  std::vector<EmailHit> hits;
  std::unordered_map<std::string, std::size_t> index;
  // Results are chunks, and one message may supply several. Chunks of one message scoring 0.4, 0.7
  // and 0.5 become one hit with chunk_count 3, score 0.7 and the second chunk's text as snippet.
  // On a tie the earlier snippet stays.
  for (const SearchResult& r : outcome->results) {
    auto seen = index.find(r.content_id);
    if (seen != index.end()) {
      EmailHit& hit = hits[seen->second];
      ++hit.chunk_count;
      if (r.score > hit.score) {
        hit.score = r.score;
        hit.snippet = r.content;
      }
      continue;
    }
    EmailHit hit;
    auto row = by_message.find(r.content_id);
    if (row != by_message.end()) {
      hit = row->second;
    } else {
      // The index can name a message that the store did not return. The hit then carries just what
      // the chunk knows, and its other mail fields keep their defaults.
      hit.email_id = r.local_id;
      hit.message_id = r.content_id;
      hit.subject = r.title;
    }
    // This must replace the 1.0 set by decode(), or later chunks would be compared with that
    // instead of a real score.
    hit.score = r.score;
    hit.snippet = r.content;
    hit.chunk_count = 1;
    hit.query_terms = terms;
    // Stores the position the hit is about to take, so it has to come before push_back. Positions
    // stay valid when the vector grows, where pointers would not, but the sort below makes them
    // stale.
    index.emplace(r.content_id, hits.size());
    hits.push_back(std::move(hit));
  }
  // A later chunk may have raised a hit's score, so arrival order is no longer score order. The
  // stable sort keeps equal scores in the order the pipeline gave them.
  std::stable_sort(hits.begin(), hits.end(), [](const EmailHit& a, const EmailHit& b) { return a.score > b.score; });
  if (hits.size() > result_limit_) hits.resize(result_limit_);
  logger::info("email_search", fmt::format("HybridSearch complete: {} results", hits.size()));
  return HybridHits{std::move(hits), std::move(outcome->metadata)};
}

// Messages come back in the order of the ids, one query per id, and a repeated id yields a
// repeated entry. As ids can be skipped, match results by email_id, not by position.
std::vector<EmailContent> EmailSearchService::get_email_content(const std::vector<std::int64_t>& email_ids) const {
  std::vector<EmailContent> out;
  for (std::int64_t id : email_ids) {
    logger::info("email_search", fmt::format("Getting content for email_id: {}", id));
    const store::MailQuery q = store::mail::content_by_id(id);
    auto row = store_.fetch_optional<EmailContent>(q.sql, q.params);
    if (!row.ok()) continue;  // "Failed to fetch email: {}" stays internal
    if (!row->has_value()) {
      logger::error("email_search", fmt::format("Email not found: {}", id));
      continue;
    }
    EmailContent c = std::move(**row);
    c.email_id = id;
    const bool has_cc = c.cc_recipients && !c.cc_recipients->empty();
    // A missing CC or link leaves its line blank rather than removing it, so the header keeps the
    // same number of lines. The first line reads like "[EMAIL:42|Budget]".
    c.text = fmt::format("[EMAIL:{}|{}]\nFrom: {} <{}>\nTo: {}\n{}\nDate: {}\n{}\n---\n\n{}", id,
                         c.subject.value_or(""), c.from_name.value_or("Unknown"), c.from_email.value_or(""),
                         c.to_recipients.value_or("Unknown"), has_cc ? "CC: " + *c.cc_recipients : std::string(),
                         c.received_datetime, c.web_link.value_or(""), c.body_content.value_or(""));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace velmor::search
