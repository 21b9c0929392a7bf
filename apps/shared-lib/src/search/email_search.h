#pragma once
// Local mail for the model's mail tools: by date window, by sender, or by
// meaning through the hybrid search, and the full text of chosen messages.

#include "core/result.h"
#include "search/hybrid_search.h"
#include "store/sqlite/row.h"
#include "store/sqlite/store.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor::search {

struct EmailSearchRequest {
  std::optional<std::string> query;
  std::optional<std::string> start_date;  // "YYYY-MM-DD", local days
  std::optional<std::string> end_date;
  std::optional<std::string> sender;
};

struct EmailHit {
  std::int64_t email_id = 0;
  std::string message_id;
  std::string subject;
  std::string from_name;
  std::string from_email;
  std::string content_preview;
  std::string received_datetime;
  bool has_attachments = false;
  std::string importance;
  bool is_read = false;
  std::optional<std::string> web_link;
  std::optional<std::string> folder_name;
  float score = 0.0f;
  std::size_t chunk_count = 0;
  std::optional<std::string> snippet;
  std::vector<std::string> query_terms;

  static core::Result<EmailHit> decode(const store::Row& row);
};

struct EmailContent {
  std::int64_t email_id = 0;
  std::string message_id;
  std::optional<std::string> subject;
  std::optional<std::string> from_name;
  std::optional<std::string> from_email;
  std::optional<std::string> to_recipients;
  std::optional<std::string> cc_recipients;
  std::string received_datetime;
  std::optional<std::string> web_link;
  std::optional<std::string> body_content;
  std::string text;  // the formatted message, led by its citation marker

  static core::Result<EmailContent> decode(const store::Row& row);
};

// The UTC bounds of a window of local days, "%Y-%m-%dT%H:%M:%S". A day that
// cannot be read keeps its own text with "T00:00:00" / "T23:59:59".
std::string local_day_start_utc(const std::string& day);
std::string local_day_end_utc(const std::string& day);

class EmailSearchService {
 public:
  EmailSearchService(store::Store store, std::shared_ptr<const HybridSearch> hybrid, std::size_t result_limit)
      : store_(std::move(store)), hybrid_(std::move(hybrid)), result_limit_(result_limit) {}

  core::Result<std::vector<EmailHit>> search_emails(const EmailSearchRequest& request) const;

  struct HybridHits {
    std::vector<EmailHit> hits;
    std::optional<SearchPipelineMetadata> metadata;
  };
  // The meaning-based way alone, grouped per message.
  core::Result<HybridHits> search(const std::string& query) const;

  // Unknown ids and failed reads are left out.
  std::vector<EmailContent> get_email_content(const std::vector<std::int64_t>& email_ids) const;

 private:
  core::Result<std::vector<EmailHit>> date_window(const EmailSearchRequest& request) const;
  core::Result<std::vector<EmailHit>> by_sender(const std::string& sender) const;

  store::Store store_;
  std::shared_ptr<const HybridSearch> hybrid_;
  std::size_t result_limit_;
};

}  // namespace velmor::search
