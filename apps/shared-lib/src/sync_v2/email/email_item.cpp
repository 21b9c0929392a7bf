/*
 * Turns one mail record into the text to embed, a display title and a JSON row. content() sends
 * the body through strip_mail_body and sets it after the labelled header lines, while metadata()
 * keeps the body as it came, markup included. The methods only read `r` and build their answer
 * anew on each call.
 */
#include "sync_v2/email/email_item.h"

#include "core/text.h"
#include "core/time.h"

#include <fmt/format.h>

#include <vector>

namespace velmor::sync_v2::email {
namespace {

// Resumes after the inserted text, so a replacement that contains `from` cannot loop: "&amp;amp;"
// becomes "&amp;" and is not matched again. `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  return fmt::format("{}", fmt::join(parts, separator));
}

nlohmann::json optional_json(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

}  // namespace

std::string strip_mail_body(std::string_view body) {
  std::string text(body);
  // The breaks keep neighbouring words apart once the tags are gone: "a</p><p>b" ends as "a b",
  // not "ab".
  for (std::string_view tag : {"</p>", "</div>", "</br>", "<br>", "<br/>", "<br />"}) replace_all(text, tag, "\n");
  std::string untagged;
  untagged.reserve(text.size());
  bool in_tag = false;
  for (char c : text) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      untagged += c;
    }
  }
  // Decoded only after the tags are dropped, so an escaped "&lt;b&gt;" survives as the text "<b>".
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"&nbsp;", " "},
                          {"&amp;", "&"},
                          {"&lt;", "<"},
                          {"&gt;", ">"},
                          {"&quot;", "\""},
                          {"&#39;", "'"}})
    replace_all(untagged, from, to);
  return core::collapse_whitespace(untagged);
}

std::string EmailItem::title() const {
  const std::string subject = r.subject.value_or("");
  return subject.empty() ? "(Sin asunto)" : subject;
}

std::optional<std::string> EmailItem::content() const {
  std::vector<std::string> parts;
  const std::string subject = r.subject.value_or("");
  if (!subject.empty()) parts.push_back("Asunto: " + subject);
  // The address stands in only for an absent name; a name that is present but empty gives no
  // sender line.
  if (r.from_name) {
    if (!r.from_name->empty()) parts.push_back("De: " + *r.from_name);
  } else if (r.from_email) {
    parts.push_back("De: " + *r.from_email);
  }
  if (!r.to_recipients.empty()) parts.push_back("Para: " + joined(r.to_recipients, ", "));
  parts.push_back("Carpeta: " + r.folder_name);
  std::string body = strip_mail_body(r.body_content.value_or(""));
  if (!body.empty()) parts.push_back(std::move(body));
  std::string text = joined(parts, "\n\n");
  if (core::trim(text).empty()) return std::nullopt;
  return text;
}

nlohmann::json EmailItem::metadata() const {
  nlohmann::json m = nlohmann::json::object();
  m["message_id"] = r.message_id;
  m["folder_id"] = r.folder_id;
  m["folder_name"] = r.folder_name;
  // An absent subject or body is written as "", whereas the sender, preview and link fields keep
  // absence as null.
  m["subject"] = r.subject.value_or("");
  m["from_name"] = optional_json(r.from_name);
  m["from_email"] = optional_json(r.from_email);
  m["to_recipients"] = joined(r.to_recipients, "; ");
  m["cc_recipients"] = joined(r.cc_recipients, "; ");
  m["body_content"] = r.body_content.value_or("");
  m["body_preview"] = optional_json(r.body_preview);
  m["has_attachments"] = r.has_attachments;
  m["importance"] = r.importance.value_or("normal");
  m["is_read"] = r.is_read;
  m["web_link"] = optional_json(r.web_link);
  m["received_datetime"] = core::format_rfc3339(r.common.created_at);
  m["deleted_locally"] = r.common.deleted_locally;
  m["ignored"] = r.common.ignored;
  return m;
}

}  // namespace velmor::sync_v2::email
