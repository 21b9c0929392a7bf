#pragma once
// MicrosoftSearchClient: reads the user's mailbox from Microsoft Graph: the
// address and folders with their counts, one page of a folder, one message,
// and a search over all messages by text and filters. It sends through
// GraphClient's request path (graph_client::GraphTransport: fresh bearer
// token per request, only 200-299 succeeds, throttled answers sent again
// after their Retry-After within a graph_client::ThrottlePolicy, no other
// status retried), with its own time limits, log module and texts.

#include "auth/token_manager.h"
#include "core/cancellation.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "core/result.h"
#include "graph_client/graph_transport.h"
#include "microsoft_search/mail_records.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::microsoft_search {

inline constexpr std::string_view kLogModule = "microsoft_search";
inline constexpr std::string_view kMessageSelect =
    "$select=id,subject,from,toRecipients,receivedDateTime,bodyPreview,hasAttachments,importance,isRead,webLink,"
    "conversationId";
// The fields of a whole message the sync roads store: asked for by name, so
// the answer carries nothing the copy does not keep.
inline constexpr std::string_view kStoredMessageSelect =
    "$select=id,subject,bodyPreview,body,from,toRecipients,ccRecipients,receivedDateTime,sentDateTime,"
    "hasAttachments,importance,isRead,categories,conversationId,webLink";

struct MailboxFolder {
  std::string id;
  std::string display_name;
  // "inbox", "sent", "drafts", "deleted", "junk", "archive", "outbox".
  std::optional<std::string> folder_type;
  std::int32_t total_count = 0;
  std::int32_t unread_count = 0;
  bool operator==(const MailboxFolder&) const = default;
};

struct MailboxInfo {
  std::string email;
  std::string display_name;
  std::vector<MailboxFolder> folders;
  std::int64_t total_messages = 0;
  std::int64_t unread_messages = 0;
};

struct MailMessageSummary {
  std::string id;
  std::string subject;
  std::string from_name;
  std::string from_email;
  std::vector<std::string> to_recipients;
  std::string received_datetime;
  std::string body_preview;
  bool has_attachments = false;
  std::optional<bool> is_read;
  std::optional<std::string> importance = {};
  std::optional<std::string> web_link;
  std::optional<std::string> conversation_id;
  bool operator==(const MailMessageSummary&) const = default;
};

struct FolderMessagesPage {
  std::vector<MailMessageSummary> messages;
  std::int32_t total = 0;
  bool has_more = false;
  // The service's link to the next page, when it gave one.
  std::optional<std::string> next_link;
};

struct MailSearchOutcome {
  std::vector<MailMessageSummary> messages;
  std::int32_t total = 0;  // -1: unknown
  bool has_more = false;
  std::uint64_t elapsed_ms = 0;
  std::string description;
};

// The filters of a message search.
struct EmailSearchParams {
  std::optional<std::string> from = {};
  std::optional<std::string> to = {};
  std::optional<std::string> received_after = {};
  std::optional<std::string> received_before = {};
  std::optional<std::string> importance = {};
  std::optional<bool> unread_only = {};
  std::optional<bool> has_attachments = {};
};

// The search request as built from its arguments.
struct MailSearchRequest {
  std::string url;
  bool consistency_eventual = false;  // header ConsistencyLevel: eventual
  std::optional<std::string> text_search;  // as built, before the filter drops it
  std::optional<std::string> filter;
  std::uint32_t max = 25;
  std::uint32_t skip = 0;
  std::string description;  // "search={}, filter={}"
};

// "2025-03-01" or the date part of "2025-03-01T10:00:00Z" as
// "2025-03-01T00:00:00Z", one day later for the end of a range; none when
// the text holds no such date.
std::optional<std::string> normalize_date_filter(std::string_view text, bool end_of_range);

// The folder type of a well-known folder name (English and Spanish).
std::optional<std::string> folder_type_of(std::string_view display_name);

// A message's JSON value as a summary; none without a text "id".
std::optional<MailMessageSummary> summary_of(const nlohmann::json& message);

MailSearchRequest build_search_request(std::string_view graph_base, const std::optional<std::string>& query,
                                       const std::optional<EmailSearchParams>& filters,
                                       std::optional<std::uint32_t> max, std::optional<std::uint32_t> skip);

class MicrosoftSearchClient {
 public:
  // `graph_base`: auth::AuthSettings::graph_base. Retry pauses and the
  // search's elapsed time run on `clock`.
  static MicrosoftSearchClient with_token_provider(std::shared_ptr<auth::TokenProvider> provider,
                                                   std::string graph_base, core::Clock& clock = core::system_clock());
  static MicrosoftSearchClient from_token(std::string access_token, std::string graph_base,
                                          core::Clock& clock = core::system_clock());

  MicrosoftSearchClient& with_cancellation(core::CancellationToken token);
  MicrosoftSearchClient& with_throttle(graph_client::ThrottlePolicy policy);

  core::Result<std::string> bearer_header() const { return transport_.bearer_header(); }

  core::Result<MailboxInfo> get_mailbox_info() const;
  core::Result<FolderMessagesPage> get_folder_messages(std::string_view folder_id, std::uint32_t skip,
                                                       std::uint32_t max) const;
  // The page a folder page's next link names; `skip` and `max` as that link
  // continues them (for has_more when the page gives no link).
  core::Result<FolderMessagesPage> get_folder_messages_at(std::string_view next_link, std::uint32_t skip,
                                                          std::uint32_t max) const;
  core::Result<GraphMessage> get_message(std::string_view message_id) const;
  // The same with the query `select` ("$select=...") after the path.
  core::Result<GraphMessage> get_message(std::string_view message_id, std::string_view select) const;
  core::Result<MailSearchOutcome> search_messages(const std::optional<std::string>& query,
                                                  const std::optional<EmailSearchParams>& filters,
                                                  std::optional<std::uint32_t> max,
                                                  std::optional<std::uint32_t> skip) const;

 private:
  MicrosoftSearchClient(std::shared_ptr<auth::TokenProvider> provider, std::string graph_base, core::Clock& clock);
  core::Result<FolderMessagesPage> read_folder_page(std::string url, std::uint32_t skip, std::uint32_t max) const;

  graph_client::GraphTransport transport_;
};

}  // namespace velmor::microsoft_search
