// search_emails and get_email_content over the local mail store.

#include "logger/logger.h"
#include "mcp_servers/internal/integrations/tools.h"
#include "search/email_search.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>

#include <charconv>

namespace velmor::mcp_servers::integrations {

namespace {

using nlohmann::json;

constexpr std::size_t kMailServiceLimit = 20;
// Counts the ids as they were sent, numeric or not; those past the fifth are not looked at.
constexpr std::size_t kMaxContentIds = 5;

// Builds a service for one call over the shared store. It is empty without a store, so a handler
// must test it before use; both answer with an error document then.
std::optional<search::EmailSearchService> email_service(const IntegrationsServer& s) {
  if (!s.store) return std::nullopt;
  return search::EmailSearchService(*s.store, s.hybrid_search, kMailServiceLimit);
}

std::optional<std::int64_t> parse_id(std::string_view text) {
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole text must be one number in range: "42" passes, while "42x", " 42", an empty text and
  // a value too large for 64 bits give nothing.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return id;
}

}  // namespace

std::string search_emails(const IntegrationsServer& s, const SearchEmailsRequest& r) {
  auto service = email_service(s);
  if (!service) return integrations_error_json("Email search failed: the mail store is not available");
  search::EmailSearchRequest request{r.query, r.start_date, r.end_date, r.sender};
  auto hits = service->search_emails(request);
  if (!hits.ok()) return integrations_error_json(fmt::format("Email search failed: {}", hits.error().message()));
  // The limit is applied to the hits the service returned, so it can only shorten them. With a
  // negative limit the cap is the largest size and the number of hits decides.
  const std::size_t keep = std::min(search_row_limit(r.limit), hits->size());
  json rows = json::array();
  for (std::size_t i = 0; i < keep; ++i) {
    const search::EmailHit& h = (*hits)[i];
    // A sender without a name is shown as the bare address. The recipients are an empty list in a
    // search row; the content tool is the one that fills them in.
    rows.push_back({{"email_id", h.email_id},
                    {"subject", h.subject},
                    {"from", h.from_name.empty() ? h.from_email : fmt::format("{} <{}>", h.from_name, h.from_email)},
                    {"to", json::array()},
                    {"received_at", local_rfc3339(h.received_datetime)},
                    {"has_attachments", h.has_attachments},
                    {"body_preview", h.content_preview},
                    {"importance", h.importance.empty() ? json(nullptr) : json(h.importance)},
                    {"web_link", text_or_null(h.web_link)}});
  }
  // The elements of a braced list are evaluated from left to right, so the count is read before
  // the rows are moved away. Keep "count" ahead of the array.
  return result_text({{"count", rows.size()}, {"emails", std::move(rows)}, {"type", "emails"}});
}

std::string get_email_content(const IntegrationsServer& s, const GetEmailContentRequest& r) {
  std::vector<std::int64_t> ids;
  // Ids that do not parse are skipped without failing the call: with six ids of which the second
  // is bad, the first five are looked at and four are kept.
  for (std::size_t i = 0; i < r.email_ids.size() && i < kMaxContentIds; ++i)
    if (auto id = parse_id(r.email_ids[i])) ids.push_back(*id);
  if (ids.empty()) return integrations_error_json("No valid email IDs provided. Use numeric IDs from search results.");
  auto service = email_service(s);
  if (!service) return integrations_error_json("No emails found with the provided IDs");
  const auto rows = service->get_email_content(ids);
  if (rows.empty()) return integrations_error_json("No emails found with the provided IDs");
  json emails = json::array();
  for (const auto& c : rows) {
    // Used both as a field and inside the citation; an email 7 without a subject is cited as
    // "[EMAIL:7|]".
    const std::string subject = c.subject.value_or("");
    emails.push_back({{"email_id", c.email_id},
                      {"subject", subject},
                      {"from", fmt::format("{} <{}>", c.from_name.value_or(""), c.from_email.value_or(""))},
                      {"to", c.to_recipients.value_or("")},
                      {"cc", text_or_null(c.cc_recipients)},
                      {"received_at", local_rfc3339(c.received_datetime)},
                      {"body", c.body_content.value_or("")},
                      {"web_link", text_or_null(c.web_link)},
                      {"citation", fmt::format("[EMAIL:{}|{}]", c.email_id, subject)}});
  }
  return result_text({{"count", emails.size()}, {"emails", std::move(emails)}, {"type", "email_contents"}});
}

}  // namespace velmor::mcp_servers::integrations
