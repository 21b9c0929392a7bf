/*
 * Turns requests about a user's mail into Microsoft Graph URLs and the JSON answers into small
 * records. A search passes through build_search_request, which sorts the caller's filters into
 * $filter clauses and $search phrases and picks one of the two, and search_messages then sends the
 * URL and works out the total according to that pick. Folder pages, whether first or continued by
 * link, meet in read_folder_page, and both kinds of listing convert their entries with summary_of.
 * The client's methods share one transport, which holds the base URL, clock, cancellation and
 * throttle policy, so those settings are chained on before reading.
 */
#include "microsoft_search/mail_client.h"

#include "core/encoding.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "graph_client/graph_client.h"
#include "graph_client/graph_url.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace velmor::microsoft_search {

namespace {

// A JSON read of this client, logged by its caller; `eventual` asks for the
// eventually consistent index that $count needs.
graph_client::GraphCall mail_call(std::string url, bool eventual, std::string send_context) {
  graph_client::GraphCall call{.url = std::move(url), .send_context = std::move(send_context), .log_prefix = ""};
  if (eventual) call.headers.emplace_back("ConsistencyLevel", "eventual");
  return call;
}

// Sort key for the mailbox listing: the index in kOrder, so "inbox" gives 0 and "archive" 5. The
// loop bound 6 is the array's length and has to change with it.
int folder_priority(const std::optional<std::string>& type) {
  static constexpr std::string_view kOrder[] = {"inbox", "sent", "drafts", "deleted", "junk", "archive"};
  if (type)
    for (int i = 0; i < 6; ++i)
      if (*type == kOrder[i]) return i;
  // Larger than any index above, so folders without a type sort after the known ones. "outbox" is
  // not in kOrder and lands here too, among the untyped folders.
  return 10;
}

// Missing, null and non-string values all become an empty string, for fields where the caller need
// not tell them apart. Use optional_text where absence matters.
std::string text_of(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Checks the type before get, because nlohmann's get throws on a mismatch. A null or a number
// counts as absent.
std::optional<std::string> optional_text(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Keeps "not stated" apart from false; a string such as "true" is not accepted as a boolean.
std::optional<bool> optional_bool(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// An address that can stand inside an OData string: one "@", no quote of
// either kind and no control character.
bool plain_address(std::string_view text) {
  // Exactly one "@" also rules out several addresses run together in one text.
  if (std::count(text.begin(), text.end(), '@') != 1) return false;
  for (char c : text) {
    // Where char is signed, the bytes of a non-ASCII letter are negative and would pass as below
    // 0x20. The cast keeps such letters acceptable.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\'' || c == '"' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// Returns the normalized spelling rather than the input, so " High " becomes "high" and only one
// of three fixed words can reach the filter.
std::optional<std::string> allowed_importance(std::string_view text) {
  const std::string lower = core::to_ascii_lower(core::trim(text));
  if (lower == "low" || lower == "normal" || lower == "high") return lower;
  return std::nullopt;
}

// Makes one quoted phrase for $search. Inner double quotes are dropped because they would end the
// phrase early: say "hi" now becomes "say hi now". The result always holds a value, which is why
// callers dereference it unchecked.
std::optional<std::string> search_term(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '"') out += c;
  return "\"" + out + "\"";
}

// Splits on commas, trims each piece and leaves out empty ones, so "a, ,b," gives "a" and "b".
// Text made only of commas and blanks gives an empty list.
std::vector<std::string> split_senders(std::string_view text) {
  std::vector<std::string> parts;
  while (true) {
    const auto comma = text.find(',');
    // Without a comma left, substr(0, npos) is the whole remainder, so the last piece is stored
    // before the loop ends.
    const std::string_view piece = core::trim(text.substr(0, comma));
    if (!piece.empty()) parts.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return parts;
}

// Both callers run plain_address first, so the address holds no quote that could close the OData
// string.
std::string sender_clause(std::string_view address) {
  return fmt::format("from/emailAddress/address eq '{}'", graph_client::odata_quote(address));
}

}  // namespace

// The day is taken as written and placed at midnight UTC; a time or offset after the "T" is
// ignored, not converted.
std::optional<std::string> normalize_date_filter(std::string_view text, bool end_of_range) {
  auto date = core::parse_date(text);
  // Second try with only the part before the first "T". If there is no "T", find gives npos and
  // the same text is parsed again, with the same failure.
  if (!date.ok()) date = core::parse_date(text.substr(0, text.find('T')));
  if (!date.ok()) return std::nullopt;
  std::chrono::year_month_day day = *date;
  // year_month_day has no day arithmetic, so the step goes through sys_days, which carries over
  // months and years: 2025-02-28 becomes 2025-03-01.
  if (end_of_range) day = std::chrono::year_month_day(std::chrono::sys_days(day) + std::chrono::days(1));
  return core::format_date(day) + "T00:00:00Z";
}

// Matches the whole display name, case included. A folder named in another language or renamed by
// the user gets no type, which only affects its label and its place in the mailbox listing.
std::optional<std::string> folder_type_of(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"Inbox", "inbox"},           {"Bandeja de entrada", "inbox"},   {"Sent Items", "sent"},
      {"Elementos enviados", "sent"}, {"Drafts", "drafts"},            {"Borradores", "drafts"},
      {"Deleted Items", "deleted"}, {"Elementos eliminados", "deleted"}, {"Junk Email", "junk"},
      {"Correo no deseado", "junk"}, {"Archive", "archive"},           {"Archivo", "archive"},
      {"Outbox", "outbox"},         {"Bandeja de salida", "outbox"}};
  for (const auto& [display, type] : kNames)
    if (display == name) return std::string(type);
  return std::nullopt;
}

// Only the id is required; other fields that are missing or of the wrong type fall back to empty
// or none, so one odd field does not cost the message. Callers skip entries that give no summary.
std::optional<MailMessageSummary> summary_of(const nlohmann::json& message) {
  if (!message.is_object()) return std::nullopt;
  auto id = optional_text(message, "id");
  if (!id) return std::nullopt;
  MailMessageSummary s;
  s.id = std::move(*id);
  s.subject = text_of(message, "subject");
  if (auto from = message.find("from"); from != message.end() && from->is_object()) {
    if (auto inner = from->find("emailAddress"); inner != from->end() && inner->is_object()) {
      s.from_name = text_of(*inner, "name");
      s.from_email = text_of(*inner, "address");
    }
  }
  if (auto to = message.find("toRecipients"); to != message.end() && to->is_array()) {
    // A recipient without a usable address is passed over, so the list can be shorter than the one
    // in the message.
    for (const auto& r : *to) {
      if (!r.is_object()) continue;
      auto inner = r.find("emailAddress");
      if (inner == r.end() || !inner->is_object()) continue;
      if (auto address = optional_text(*inner, "address")) s.to_recipients.push_back(std::move(*address));
    }
  }
  s.received_datetime = text_of(message, "receivedDateTime");
  s.body_preview = text_of(message, "bodyPreview");
  // An absent attachment flag reads as false, while is_read below stays unset so that "unknown" is
  // not shown as unread.
  s.has_attachments = optional_bool(message, "hasAttachments").value_or(false);
  s.is_read = optional_bool(message, "isRead");
  s.importance = optional_text(message, "importance");
  s.web_link = optional_text(message, "webLink");
  s.conversation_id = optional_text(message, "conversationId");
  return s;
}

// Builds the URL without sending anything. Filters become clauses joined by "and", free text and
// names become phrases, and if there is at least one clause the phrases are left out of the URL.
// For example, the query "budget" with unread_only set asks only for isRead eq false.
MailSearchRequest build_search_request(std::string_view graph_base, const std::optional<std::string>& query,
                                       const std::optional<EmailSearchParams>& filters,
                                       std::optional<std::uint32_t> max, std::optional<std::uint32_t> skip) {
  MailSearchRequest out;
  // Page size is capped at 50 and is 25 when not given: 200 becomes 50, 10 stays 10.
  // search_messages repeats this rule for its log line, so change both together.
  out.max = max ? std::min<std::uint32_t>(*max, 50) : 25;
  out.skip = skip.value_or(0);
  std::optional<std::string> text_query;
  if (query) {
    const std::string_view trimmed = core::trim(*query);
    // A blank query or a lone "*" means no text search; the request then lists messages by filter
    // or by date.
    if (!trimmed.empty() && trimmed != "*") text_query = std::string(trimmed);
  }

  std::vector<std::string> clauses;
  std::vector<std::string> terms;
  if (text_query) terms.push_back(*search_term(*text_query));
  if (filters) {
    const EmailSearchParams& f = *filters;
    if (f.received_after)
      if (auto d = normalize_date_filter(*f.received_after, false)) clauses.push_back("receivedDateTime ge " + *d);
    // The end day is included: a received_before of 2025-03-01 gives "lt 2025-03-02T00:00:00Z",
    // which covers all of March 1. A date that cannot be read adds no clause, here and for
    // received_after.
    if (f.received_before)
      if (auto d = normalize_date_filter(*f.received_before, true)) clauses.push_back("receivedDateTime lt " + *d);
    // Unset and false both add nothing, so these two flags can narrow the result but cannot ask
    // for read mail or for mail without attachments.
    if (f.unread_only.value_or(false)) clauses.emplace_back("isRead eq false");
    if (f.has_attachments.value_or(false)) clauses.emplace_back("hasAttachments eq true");
    if (f.importance) {
      if (auto level = allowed_importance(*f.importance))
        clauses.push_back(fmt::format("importance eq '{}'", graph_client::odata_quote(*level)));
      else
        logger::warn(kLogModule, fmt::format("Ignoring importance filter {}: expected low, normal or high",
                                             core::debug_quoted(*f.importance)));
    }
    if (f.from) {
      const std::vector<std::string> parts = split_senders(*f.from);
      if (parts.size() == 1) {
        if (parts[0].find('@') != std::string::npos && plain_address(parts[0])) clauses.push_back(sender_clause(parts[0]));
      } else if (parts.size() > 1) {
        std::vector<std::string> senders;
        // Pieces that are not plain addresses are left out of the sender list; the rest still
        // apply.
        for (const auto& p : parts)
          if (p.find('@') != std::string::npos && plain_address(p)) senders.push_back(sender_clause(p));
        if (!senders.empty()) {
          logger::info(kLogModule, fmt::format("Searching for emails from {} senders", senders.size()));
          // The parentheses are needed because "and" binds tighter than "or" in OData. Without
          // them, "isRead eq false and A or B" would also return read mail from B.
          clauses.push_back(fmt::format("({})", fmt::join(senders, " or ")));
        }
      }
      // With no "@" anywhere the text is taken as a name and searched as one phrase, commas
      // included. It therefore has an effect only when no filter clause exists.
      if (f.from->find('@') == std::string::npos) terms.push_back(*search_term(*f.from));
    }
    if (f.to) {
      if (f.to->find('@') != std::string::npos) {
        if (plain_address(*f.to))
          clauses.push_back(fmt::format("toRecipients/any(r:r/emailAddress/address eq '{}')",
                                        graph_client::odata_quote(*f.to)));
      } else {
        terms.push_back(*search_term(*f.to));
      }
    }
  }
  // An empty list leaves filter unset rather than an empty string, since the choice of URL below
  // and in search_messages tests only whether a value is present.
  if (!clauses.empty()) out.filter = fmt::format("{}", fmt::join(clauses, " and "));
  if (!terms.empty()) out.text_search = fmt::format("{}", fmt::join(terms, " "));
  out.description = fmt::format("search={}, filter={}", core::debug_optional(out.text_search),
                                core::debug_optional(out.filter));
  logger::debug(kLogModule, fmt::format("$search={}, $filter={}", core::debug_optional(out.text_search),
                                        core::debug_optional(out.filter)));

  // Works on a copy, so that resetting it leaves out.text_search for the description and the
  // caller.
  std::optional<std::string> search = out.text_search;
  if (search && out.filter) {
    logger::info(kLogModule, fmt::format("API limitation: $search and $filter cannot be combined on /me/messages. "
                                         "Using $filter only, skipping text search: '{}'",
                                         *search));
    search.reset();
  }
  const std::string skip_part = out.skip >= 1 ? fmt::format("&$skip={}", out.skip) : std::string();
  if (search) {
    // The phrase is percent-encoded because it holds quotes and spaces. This form asks for neither
    // a count nor an order, so search_messages has to derive the total itself.
    out.url = fmt::format("{}/me/messages?$search={}&{}&$top={}{}", graph_base, core::percent_encode(*search),
                          kMessageSelect, out.max, skip_part);
  } else if (out.filter) {
    // The only encoded part is the filter; the select list and the "%20" in $orderby are already
    // in URL form and would be spoiled by a second encoding.
    out.url = fmt::format("{}/me/messages?$filter={}&{}&$top={}&$count=true&$orderby=receivedDateTime%20desc{}",
                          graph_base, core::percent_encode(*out.filter), kMessageSelect, out.max, skip_part);
    out.consistency_eventual = true;
  } else {
    out.url = fmt::format("{}/me/messages?{}&$top={}&$count=true&$orderby=receivedDateTime%20desc{}", graph_base,
                          kMessageSelect, out.max, skip_part);
    out.consistency_eventual = true;
  }
  return out;
}

// The transport is the client's only member. Its limits are 10 seconds to connect and 60 seconds
// for the request.
MicrosoftSearchClient::MicrosoftSearchClient(std::shared_ptr<auth::TokenProvider> provider, std::string graph_base,
                                             core::Clock& clock)
    : transport_(std::move(provider), std::move(graph_base), clock,
                 {.connect_timeout = std::chrono::seconds(10), .timeout = std::chrono::seconds(60)}, kLogModule) {}

MicrosoftSearchClient MicrosoftSearchClient::with_token_provider(std::shared_ptr<auth::TokenProvider> provider,
                                                                 std::string graph_base, core::Clock& clock) {
  return MicrosoftSearchClient(std::move(provider), std::move(graph_base), clock);
}

// Wraps the given token in a provider so that both factories share one constructor and the request
// path need not know the difference.
MicrosoftSearchClient MicrosoftSearchClient::from_token(std::string access_token, std::string graph_base,
                                                        core::Clock& clock) {
  return MicrosoftSearchClient(std::make_shared<graph_client::StaticTokenProvider>(std::move(access_token)),
                               std::move(graph_base), clock);
}

// Changes this client and returns a reference to it, not a copy, so calls can be chained;
// with_throttle does the same.
MicrosoftSearchClient& MicrosoftSearchClient::with_cancellation(core::CancellationToken token) {
  transport_.set_cancellation(std::move(token));
  return *this;
}

MicrosoftSearchClient& MicrosoftSearchClient::with_throttle(graph_client::ThrottlePolicy policy) {
  transport_.set_throttle(std::move(policy));
  return *this;
}

core::Result<MailboxInfo> MicrosoftSearchClient::get_mailbox_info() const {
  logger::info(kLogModule, "Fetching mailbox statistics");
  graph_client::GraphCall me_call = mail_call(transport_.base() + "/me", false, "Failed to fetch user info");
  me_call.transport_retry = true;
  // Without the user's record the mailbox is still listed, as "Unknown".
  auto me = transport_.send(me_call);
  // Only a request that produced no answer ends the call here. An error status or an unreadable
  // body leaves user an empty object, and the folders are still fetched.
  if (!me.ok()) return std::move(me).error();
  nlohmann::json user = nlohmann::json::object();
  if (me->is_success()) {
    auto parsed = core::json::parse(me->body);
    if (parsed.ok() && parsed->is_object()) user = std::move(parsed).value();
  }

  MailboxInfo info;
  const auto mail = user.find("mail");
  if (mail != user.end()) info.email = mail->is_string() ? mail->get<std::string>() : "Unknown";
  else info.email = optional_text(user, "userPrincipalName").value_or("Unknown");
  info.display_name = optional_text(user, "displayName").value_or("Unknown");

  graph_client::GraphCall folders_call =
      mail_call(transport_.base() + "/me/mailFolders?$select=id,displayName,parentFolderId,childFolderCount,"
                                    "unreadItemCount,totalItemCount,isHidden&$top=50",
                false, "Failed to fetch mail folders");
  folders_call.transport_retry = true;
  folders_call.error_prefix = "Failed to fetch mail folders";
  folders_call.log_prefix = "Failed to fetch folders";
  VELMOR_ASSIGN_OR_RETURN(auto folders, transport_.request_json<MailFoldersResponse>(
                                            folders_call, "Failed to parse mail folders response"));
  for (auto& folder : folders.value) {
    // Hidden folders are skipped before the sums, so the totals always agree with the folders
    // listed.
    if (folder.is_hidden) continue;
    info.total_messages += folder.total_item_count;
    info.unread_messages += folder.unread_item_count;
    info.folders.push_back(MailboxFolder{folder.id, folder.display_name, folder_type_of(folder.display_name),
                                         folder.total_item_count, folder.unread_item_count});
  }
  // Known folders come first in kOrder's order, the rest by name without regard to ASCII case. The
  // stable sort keeps equal names in the order the service gave them.
  std::stable_sort(info.folders.begin(), info.folders.end(), [](const MailboxFolder& a, const MailboxFolder& b) {
    const int pa = folder_priority(a.folder_type), pb = folder_priority(b.folder_type);
    if (pa != pb) return pa < pb;
    return core::to_ascii_lower(a.display_name) < core::to_ascii_lower(b.display_name);
  });
  logger::info(kLogModule, fmt::format("Mailbox stats: {} folders, {} total messages, {} unread", info.folders.size(),
                                       info.total_messages, info.unread_messages));
  return info;
}

core::Result<FolderMessagesPage> MicrosoftSearchClient::get_folder_messages(std::string_view folder_id,
                                                                           std::uint32_t skip,
                                                                           std::uint32_t max) const {
  // Capped before use, so the URL's $top and the has_more sum in read_folder_page work with the
  // same page size.
  max = std::min<std::uint32_t>(max, 50);
  logger::info(kLogModule,
               fmt::format("Fetching messages from folder (paginated): {}, skip={}, max={}", folder_id, skip, max));
  // The id becomes part of the path, so it is turned into a segment first; if that fails, the
  // error is returned and nothing is sent.
  VELMOR_ASSIGN_OR_RETURN(std::string segment, graph_client::path_segment(folder_id));
  return read_folder_page(
      fmt::format("{}/me/mailFolders/{}/messages?{}&$top={}&$skip={}&$count=true&$orderby=receivedDateTime%20desc",
                  transport_.base(), segment, kMessageSelect, max, skip),
      skip, max);
}

// The link is used whole as the URL. skip and max do not alter the request; they only feed
// has_more.
core::Result<FolderMessagesPage> MicrosoftSearchClient::get_folder_messages_at(std::string_view next_link,
                                                                              std::uint32_t skip,
                                                                              std::uint32_t max) const {
  logger::info(kLogModule, fmt::format("Fetching messages from folder (next link): {}", core::url_for_display(next_link)));
  return read_folder_page(std::string(next_link), skip, max);
}

core::Result<FolderMessagesPage> MicrosoftSearchClient::read_folder_page(std::string url, std::uint32_t skip,
                                                                        std::uint32_t max) const {
  graph_client::GraphCall call = mail_call(std::move(url), true, "Failed to fetch folder messages");
  call.error_prefix = "Failed to fetch messages";
  VELMOR_ASSIGN_OR_RETURN(auto page,
                          transport_.request_json<MessagesResponse>(call, "Failed to parse messages response"));
  FolderMessagesPage out;
  // Without a count the total is 0, and has_more then depends on the next link alone, as skip +
  // max is never below 0.
  out.total = page.count.value_or(0);
  // A next link settles it; otherwise the position is compared with the total. With skip 50, max
  // 50 and total 120, 100 < 120 means more; with skip 100, 150 does not. The 64-bit casts keep the
  // unsigned sum from wrapping and the comparison from mixing signs.
  out.has_more = page.next_link.has_value() ||
                 static_cast<std::int64_t>(skip) + static_cast<std::int64_t>(max) < static_cast<std::int64_t>(out.total);
  out.next_link = page.next_link;
  for (const auto& value : page.value)
    if (auto s = summary_of(value)) out.messages.push_back(std::move(*s));
  logger::info(kLogModule, fmt::format("Fetched {} messages from folder (total: {}, has_more: {})",
                                       out.messages.size(), out.total, out.has_more));
  return out;
}

core::Result<GraphMessage> MicrosoftSearchClient::get_message(std::string_view message_id) const {
  // An empty select adds no query, so the service chooses which fields to return.
  return get_message(message_id, "");
}

core::Result<GraphMessage> MicrosoftSearchClient::get_message(std::string_view message_id,
                                                              std::string_view select) const {
  logger::debug(kLogModule, fmt::format("Fetching full email: {}", message_id));
  VELMOR_ASSIGN_OR_RETURN(std::string segment, graph_client::path_segment(message_id));
  std::string url = transport_.base() + "/me/messages/" + segment;
  // The text is appended as it stands, so it must already be a valid query without the "?", in the
  // form of kStoredMessageSelect.
  if (!select.empty()) url += "?" + std::string(select);
  graph_client::GraphCall call = mail_call(std::move(url), false, "Failed to fetch message");
  call.error_prefix = "Failed to fetch message";
  call.log_prefix = fmt::format("Failed to fetch message {}", message_id);
  return transport_.request_json<GraphMessage>(call, "Failed to parse message response");
}

core::Result<MailSearchOutcome> MicrosoftSearchClient::search_messages(const std::optional<std::string>& query,
                                                                       const std::optional<EmailSearchParams>& filters,
                                                                       std::optional<std::uint32_t> max,
                                                                       std::optional<std::uint32_t> skip) const {
  // Read from the transport's clock, on which retry pauses also run, so the elapsed time includes
  // them.
  const auto started = transport_.clock().now();
  {
    std::optional<std::string> trimmed;
    if (query) trimmed = std::string(core::trim(*query));
    logger::info(kLogModule, fmt::format("Unified search: query={}, has_filters={}, max={}, skip={}",
                                         core::debug_optional(trimmed), filters.has_value(),
                                         max ? std::min<std::uint32_t>(*max, 50) : 25, skip.value_or(0)));
  }
  const MailSearchRequest built = build_search_request(transport_.base(), query, filters, max, skip);
  // Mirrors the choice made in build_search_request: text_search stays set even when a filter
  // displaced it, so both fields must be checked to know which URL was built.
  const bool searching = built.text_search.has_value() && !built.filter.has_value();

  graph_client::GraphCall call = mail_call(built.url, built.consistency_eventual, "Failed to fetch messages");
  call.error_prefix = call.log_prefix = "Messages API error";
  VELMOR_ASSIGN_OR_RETURN(auto page,
                          transport_.request_json<MessagesResponse>(call, "Failed to parse messages response"));
  MailSearchOutcome out;
  for (const auto& value : page.value)
    if (auto s = summary_of(value)) out.messages.push_back(std::move(*s));
  // Counts the entries received, including any that summary_of skipped, so the total can exceed
  // the number of messages returned.
  const auto values = static_cast<std::int32_t>(page.value.size());
  if (!searching) {
    out.total = page.count.value_or(values);
    out.has_more = page.next_link.has_value();
  } else if (page.next_link) {
    // A text search asks for no count. With a next link the size is unknown, marked by -1; without
    // one, the total is taken from this page's entries.
    out.total = -1;
    out.has_more = true;
  } else {
    out.total = values;
    out.has_more = false;
  }
  out.description = built.description;
  out.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(transport_.clock().now() - started).count());
  const std::string counts =
      out.total == -1 ? fmt::format("{} returned (total unknown, has_more={})", out.messages.size(), out.has_more)
                      : fmt::format("{} returned (total: {}, has_more={})", out.messages.size(), out.total, out.has_more);
  logger::info(kLogModule, fmt::format("Unified search complete: {} in {}ms", counts, out.elapsed_ms));
  return out;
}

}  // namespace velmor::microsoft_search
