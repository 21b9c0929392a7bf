/*
 * Builds pipeline items from the rows of the Microsoft 365 tables and renders them as text to
 * embed and as JSON metadata. A builder walks its rows in order, parses any required date first,
 * copies the row into a fresh record and then fills that record's ItemHeader with key, parent,
 * dates and flags. The content and metadata methods later read those same fields, so whatever a
 * builder leaves at its default reaches them as such. The Graph mail reader stands apart: it takes
 * JSON and passes over what it cannot use instead of failing. Nothing is shared between calls.
 */
#include "pipeline/synced_items.h"

#include "core/image_extensions.h"
#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace velmor::pipeline {
namespace {

// Puts the column name in front of the date parser's own message and sets the kind to Parse, so
// the caller learns which column stopped the batch, whatever kind the cause had.
core::Error parse_failure(std::string_view column, const core::Error& cause) {
  return cause.prefixed(fmt::format("parse error: invalid {}", column)).with_kind(core::ErrorKind::Parse);
}

// A date that may be absent or unreadable: none then.
std::optional<core::Instant> maybe_date(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = core::parse_rfc3339(*text);
  if (!t.ok()) return std::nullopt;
  return *t;
}

std::string rfc3339(core::Instant t) { return core::format_rfc3339(t); }

// An absent value becomes an explicit JSON null, so a metadata object has the same keys whether or
// not the row filled them.
nlohmann::json or_null(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

// These flags are nullable integers in the rows: null and 0 are false, any other number is true.
bool flag(const std::optional<std::int32_t>& v) { return v.value_or(0) != 0; }

// The separator goes between parts, not at the ends. An empty part would still get its separators,
// which is why the content methods leave out empty titles and texts before they call this.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Copies the text once into a new string and resumes after each match, so inserted text is not
// searched again. `from` must not be empty: an empty match would leave `at` in place and the loop
// would not end. With "a&lt;b" and "&lt;" to "<", the hit is at 1, "a" and "<" are written, `at`
// becomes 5 and the tail "b" gives "a<b".
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out += to;
  }
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

bool blank(std::string_view text) { return core::trim(text).empty(); }

// Changes A to Z alone and ignores the locale, so the bytes of multi-byte UTF-8 characters pass
// through unaltered.
std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Judges by the name, not by the MIME type: the text after the last dot is lowered and looked up.
// "photo.JPG" is tested as "jpg"; "readme" and "photo." have no extension and are no pictures.
bool is_picture(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return false;
  const std::string ext = lower_ascii(name.substr(dot + 1));
  return core::is_image_extension(ext);
}

// Split at every ";", each entry trimmed; empty entries stay.
std::vector<std::string> recipients(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::string_view rest = *text;
  // The last entry is the one with no ";" after it, where substr(0, npos) takes the whole rest.
  // "a; b;" gives "a", "b" and an empty entry; an empty text gives one empty entry, while an
  // absent one gave an empty list above.
  for (;;) {
    const auto semi = rest.find(';');
    out.emplace_back(core::trim(rest.substr(0, semi)));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return out;
}

// The type is checked before get, which would throw on a null or a number; such a member reads as
// absent, like a missing key.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The pointer refers into `object`, so it is valid only while that JSON value lives unchanged.
const nlohmann::json* object_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

// ---- Teams messages --------------------------------------------------------

std::optional<std::string> TeamsMessageItem::content() const {
  // Calling an empty std::function throws, so an item built without an extractor leaves here.
  if (!extract_text) return std::nullopt;
  std::optional<std::string> text = extract_text(body_content);
  // Checked before the sender is added: a "From:" line alone must not become a document.
  if (!text || text->empty()) return std::nullopt;
  std::vector<std::string> parts;
  if (from_user_name && !from_user_name->empty()) parts.push_back("From: " + *from_user_name);
  parts.push_back(*text);
  std::string joined = join(parts, "\n\n");
  // Catches a body of nothing but white space from a message without a sender name.
  if (blank(joined)) return std::nullopt;
  return joined;
}

// Each inner pair starts with a string, which makes nlohmann read the list as an object and not as
// an array. The body goes in as the raw HTML, not as the extracted text, and the dates are
// formatted anew from the parsed header values.
nlohmann::json TeamsMessageItem::metadata() const {
  return {{"remote_id", remote_id},
          {"source_type", from_channel ? "channel" : "chat"},
          {"source_id", source_id},
          {"team_id", or_null(team_id)},
          {"from_user_id", or_null(from_user_id)},
          {"from_user_name", or_null(from_user_name)},
          {"body_content", body_content},
          {"body_preview", or_null(body_preview)},
          {"web_url", or_null(web_url)},
          {"has_attachments", has_attachments},
          {"importance", or_null(importance)},
          {"created_date_time", rfc3339(common.created_at)},
          {"last_modified_date_time", rfc3339(common.modified_at)},
          {"deleted_locally", common.deleted_locally},
          {"ignored", common.ignored}};
}

core::Result<std::vector<std::unique_ptr<TeamsMessageItem>>> teams_message_items(
    const std::vector<store::TeamsMessageSyncRow>& rows, TeamsTextExtractor extract_text) {
  std::vector<std::unique_ptr<TeamsMessageItem>> out;
  for (const auto& row : rows) {
    auto created = core::parse_rfc3339(row.created_date_time);
    if (!created.ok()) return parse_failure("created_date_time", created.error());
    auto item = std::make_unique<TeamsMessageItem>();
    item->remote_id = row.id;
    // Any source type other than "channel" is treated as a chat, here and in the qualified parent
    // below.
    item->from_channel = row.source_type == "channel";
    item->source_id = row.source_id;
    item->team_id = row.team_id;
    item->from_user_id = row.from_user_id;
    item->from_user_name = row.from_user_name;
    item->body_content = row.body_content.value_or("");
    item->body_preview = row.body_preview;
    item->web_url = row.web_url;
    item->importance = row.importance;
    item->has_attachments = row.has_attachments;
    // Copied, not moved, because the following rows need the extractor too; each item then holds
    // its own and does not depend on this call.
    item->extract_text = extract_text;
    ItemHeader& h = item->common;
    h.local_id = row.rowid;
    h.key = row.id;
    h.parent = row.source_id;
    // The prefix keeps a channel and a chat with the same source id apart: id "42" gives
    // "Channel:42" or "Chat:42".
    h.qualified_parent = (item->from_channel ? "Channel:" : "Chat:") + row.source_id;
    h.created_at = *created;
    // Unlike the created date, an absent or unreadable modified date does not fail the batch; the
    // created date stands in for it.
    h.modified_at = maybe_date(row.last_modified_date_time).value_or(*created);
    h.deleted_locally = flag(row.deleted_locally);
    h.ignored = flag(row.ignored);
    out.push_back(std::move(item));
  }
  return out;
}

// ---- Teams chats -----------------------------------------------------------

std::vector<TeamsChatItemRecord> teams_chat_items(const std::vector<store::TeamsChatSyncRow>& rows,
                                                  core::Instant now) {
  // No date is required of a chat, so this builder cannot fail and returns a plain vector. The
  // member count and member list are not read from the row and keep their defaults.
  std::vector<TeamsChatItemRecord> out;
  for (const auto& row : rows) {
    TeamsChatItemRecord chat;
    chat.chat_id = row.id;
    chat.chat_type = row.chat_type;
    chat.topic = row.topic;
    chat.web_url = row.web_url;
    ItemHeader& h = chat.common;
    h.local_id = row.rowid;
    h.key = row.id;
    // A chat is its own parent. The "ChatMeta:" prefix on the next line keeps it distinct from the
    // "Chat:" parent that its messages carry.
    h.parent = row.id;
    h.qualified_parent = "ChatMeta:" + row.id;
    // The dates fall back in a chain: modified to created, created to `now`. The order of these
    // two lines matters, as the second reads what the first has set.
    h.created_at = maybe_date(row.created_date_time).value_or(now);
    h.modified_at = maybe_date(row.last_updated_date_time).value_or(h.created_at);
    h.deleted_locally = flag(row.deleted_locally);
    h.ignored = flag(row.ignored);
    out.push_back(std::move(chat));
  }
  return out;
}

// ---- Mail ------------------------------------------------------------------

core::Result<std::vector<EmailItemRecord>> email_items(const std::vector<store::EmailSyncRow>& rows) {
  std::vector<EmailItemRecord> out;
  for (const auto& row : rows) {
    auto received = core::parse_rfc3339(row.received_datetime);
    if (!received.ok()) return parse_failure("received_datetime", received.error());
    EmailItemRecord mail;
    mail.message_id = row.message_id;
    mail.subject = row.subject;
    mail.from_name = row.from_name;
    mail.from_email = row.from_email;
    mail.to_recipients = recipients(row.to_recipients);
    mail.cc_recipients = recipients(row.cc_recipients);
    mail.body_content = row.body_content;
    mail.body_preview = row.body_preview;
    mail.web_link = row.web_link;
    mail.importance = row.importance;
    mail.is_read = row.is_read.value_or(false);
    mail.has_attachments = row.has_attachments.value_or(false);
    // A mail without a folder gets an empty folder id, so its parent is empty and its qualified
    // parent is just "Email:".
    mail.folder_id = row.folder_id.value_or("");
    mail.include_in_rag = row.include_in_rag;
    ItemHeader& h = mail.common;
    h.local_id = row.id;
    h.key = row.message_id;
    h.parent = mail.folder_id;
    h.qualified_parent = "Email:" + mail.folder_id;
    h.created_at = *received;
    // The received date is the one date read for a mail, so it serves as both created and
    // modified.
    h.modified_at = *received;
    // Ignored needs an explicit false: a row where include_in_rag is null is not ignored.
    h.ignored = row.include_in_rag.has_value() && !*row.include_in_rag;
    out.push_back(std::move(mail));
  }
  return out;
}

// ---- OneNote pages ---------------------------------------------------------

std::string onenote_plain_text(std::string_view html) {
  std::string text(html);
  // Must run before the tags are dropped, or words of neighbouring blocks would run together:
  // "<p>one</p><p>two</p>" becomes "one two" in the end, not "onetwo".
  for (std::string_view tag : {"</p>", "</div>", "</br>", "<br>", "<br/>", "<br />"}) replace_all(text, tag, "\n");
  std::string untagged;
  untagged.reserve(text.size());
  // Tags go before the entities are decoded. In the other order, an escaped "&lt;b&gt;" in the
  // page's text would turn into "<b>" and be dropped as a tag.
  bool in_tag = false;
  for (char c : text) {
    if (in_tag) {
      if (c == '>') in_tag = false;
    } else if (c == '<') {
      in_tag = true;
    } else {
      untagged += c;
    }
  }
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}};
  // The table's order counts, since each pass works on the result of the one before. "&nbsp;"
  // becomes an ordinary blank, which the collapse below can merge with its neighbours.
  for (const auto& [entity, character] : kEntities) replace_all(untagged, entity, character);
  return core::collapse_whitespace(untagged);
}

// A page has content even when it is empty, because the notebook and section lines are added
// without a check; just the title and the page text are left out when empty.
std::optional<std::string> OneNotePageItem::content() const {
  std::vector<std::string> parts;
  if (!page_title.empty()) parts.push_back("Titulo: " + page_title);
  parts.push_back("Libreta: " + notebook_name);
  parts.push_back("Seccion: " + section_name);
  std::string text = onenote_plain_text(html);
  if (!text.empty()) parts.push_back(std::move(text));
  return join(parts, "\n\n");
}

// "content" holds the page's HTML as stored, not the plain text that content() answers.
nlohmann::json OneNotePageItem::metadata() const {
  return {{"page_id", page_id},
          {"notebook_id", notebook_id},
          {"notebook_name", notebook_name},
          {"section_id", section_id},
          {"section_name", section_name},
          {"title", page_title},
          {"content", html},
          {"content_preview", or_null(content_preview)},
          {"web_url", or_null(web_url)},
          {"created_date_time", rfc3339(common.created_at)},
          {"last_modified_date_time", rfc3339(common.modified_at)},
          {"deleted_locally", common.deleted_locally},
          {"ignored", common.ignored}};
}

core::Result<std::vector<std::unique_ptr<OneNotePageItem>>> onenote_page_items(
    const std::vector<store::OneNotePageSyncRow>& rows) {
  std::vector<std::unique_ptr<OneNotePageItem>> out;
  for (const auto& row : rows) {
    auto created = core::parse_rfc3339(row.created_date_time);
    if (!created.ok()) return parse_failure("created_date_time", created.error());
    // Here the modified date is required as well: an unreadable one fails the batch, where a Teams
    // message would fall back to its created date.
    auto modified = core::parse_rfc3339(row.last_modified_date_time);
    if (!modified.ok()) return parse_failure("last_modified_date_time", modified.error());
    auto page = std::make_unique<OneNotePageItem>();
    page->page_id = row.id;
    page->notebook_id = row.notebook_id;
    page->section_id = row.section_id;
    page->page_title = row.title;
    page->html = row.content.value_or("");
    page->content_preview = row.content_preview;
    page->web_url = row.web_url;
    // The notebook and section names, the local id, the qualified parent and the flags are not set
    // here. Until the names are filled in, content() writes their labels with nothing after them.
    ItemHeader& h = page->common;
    h.key = row.id;
    h.parent = row.section_id;
    h.created_at = *created;
    h.modified_at = *modified;
    out.push_back(std::move(page));
  }
  return out;
}

// ---- OneDrive files --------------------------------------------------------

std::optional<std::string> OneDriveFileItem::content() const {
  constexpr std::size_t kTextLimit = 3000;
  // The path is appended directly, so it must bring its own leading slash: "/Docs" gives
  // "OneDrive/Docs", and an empty path gives "OneDrive".
  std::vector<std::string> parts = {"Archivo: " + name, "Ubicacion: OneDrive" + remote_path};
  if (text && !text->empty()) {
    // The limit counts characters, not bytes, so accented text is not cut short. A text of exactly
    // 3000 stays whole; one of 3001 keeps its first 3000 and gains "...".
    if (core::char_count(*text) <= kTextLimit)
      parts.push_back(*text);
    else
      parts.push_back(std::string(core::truncate_chars(*text, kTextLimit)) + "...");
  } else {
    // A picture is still worth finding by name and place, so it keeps a document without text; for
    // other files the parts gathered so far are discarded.
    if (!is_picture(name)) return std::nullopt;
    if (mime_type) parts.push_back("Tipo: " + *mime_type);
  }
  return join(parts, "\n\n");
}

// Carries the stored excerpt and how it was made, but not the full extracted text.
nlohmann::json OneDriveFileItem::metadata() const {
  return {{"remote_id", remote_id},
          {"name", name},
          {"remote_path", remote_path},
          {"size_bytes", size_bytes},
          {"mime_type", or_null(mime_type)},
          {"web_url", or_null(web_url)},
          {"text_excerpt", or_null(text_excerpt)},
          {"excerpt_method", or_null(excerpt_method)},
          {"parent_folder_id", or_null(parent_folder_id)},
          {"created_at", rfc3339(common.created_at)},
          {"modified_at", rfc3339(common.modified_at)},
          {"deleted_locally", common.deleted_locally},
          {"ignored", common.ignored}};
}

core::Result<std::vector<std::unique_ptr<OneDriveFileItem>>> onedrive_file_items(
    const std::vector<store::OneDriveFile>& rows) {
  std::vector<std::unique_ptr<OneDriveFileItem>> out;
  for (const auto& row : rows) {
    auto modified = core::parse_rfc3339(row.modified_at);
    if (!modified.ok()) return parse_failure("modified_at", modified.error());
    // `text` is not set from the row. Until it is filled in, content() answers none for anything
    // but a picture.
    auto file = std::make_unique<OneDriveFileItem>();
    file->remote_id = row.remote_id;
    file->name = row.name;
    file->remote_path = row.remote_path.value_or("");
    file->size_bytes = row.size_bytes.value_or(0);
    file->mime_type = row.mime_type;
    file->web_url = row.web_url;
    file->text_excerpt = row.text_excerpt;
    file->excerpt_method = row.excerpt_method;
    file->parent_folder_id = row.parent_folder_id;
    ItemHeader& h = file->common;
    h.local_id = row.rowid;
    h.key = row.remote_id;
    h.parent = row.parent_folder_id.value_or("");
    h.qualified_parent = "OneDrive:" + file->remote_path;
    // The modified date is the one date read from the row, so it also stands as the created date.
    h.created_at = *modified;
    h.modified_at = *modified;
    out.push_back(std::move(file));
  }
  return out;
}

// ---- Graph mail messages ---------------------------------------------------

std::vector<GraphMailMessage> read_graph_mail_messages(const nlohmann::json& list) {
  std::vector<GraphMailMessage> out;
  if (!list.is_array()) return out;
  for (const auto& m : list) {
    // An entry that is no object or has no text id is skipped and the rest of the list is still
    // read.
    if (!m.is_object()) continue;
    auto id = text_member(m, "id");
    if (!id) continue;
    GraphMailMessage msg;
    msg.id = *id;
    msg.subject = text_member(m, "subject");
    // The sender sits two objects deep, under from.emailAddress; if either level is missing, name
    // and address both stay absent.
    if (const auto* from = object_member(m, "from")) {
      if (const auto* address = object_member(*from, "emailAddress")) {
        msg.from_name = text_member(*address, "name");
        msg.from_address = text_member(*address, "address");
      }
    }
    if (auto it = m.find("toRecipients"); it != m.end() && it->is_array()) {
      for (const auto& r : *it) {
        if (!r.is_object()) continue;
        const auto* address = object_member(r, "emailAddress");
        if (!address) continue;
        // A recipient without a text address is left out, so this list can be shorter than the one
        // in the message.
        if (auto a = text_member(*address, "address")) msg.to_addresses.push_back(*a);
      }
    }
    msg.body_preview = text_member(m, "bodyPreview");
    msg.received_date_time = text_member(m, "receivedDateTime");
    if (auto it = m.find("hasAttachments"); it != m.end() && it->is_boolean()) msg.has_attachments = it->get<bool>();
    msg.importance = text_member(m, "importance");
    // A missing or non-boolean isRead stays absent, so unknown differs from unread; hasAttachments
    // above has no such third state and stays false.
    if (auto it = m.find("isRead"); it != m.end() && it->is_boolean()) msg.is_read = it->get<bool>();
    msg.web_link = text_member(m, "webLink");
    msg.conversation_id = text_member(m, "conversationId");
    out.push_back(std::move(msg));
  }
  return out;
}

}  // namespace velmor::pipeline
