/*
 * Picks a lookup by the kind of the citation and reduces its result to an optional link. A failed
 * query, an absent row, a null link and an unknown kind thus all leave the link empty and meet in
 * the single error at the end.
 */
#include "chat/citation_url.h"

#include "core/encoding.h"
#include "store/rows/onedrive_files.h"
#include "store/rows/mail_rows.h"
#include "store/rows/onenote_rows.h"
#include "store/rows/teams_rows.h"

#include <fmt/format.h>

#include <optional>
#include <tuple>

namespace velmor::chat {
namespace {

// Stored identifiers go into a link's path and query. Characters that could
// end the segment or start a new part of the link are percent-encoded; ids
// as the services write them ("19:abc@thread.v2", GUIDs) stay unchanged.
std::string encode_component(std::string_view text) { return core::percent_encode(text, ":@"); }

using Link = std::optional<std::string>;

// The id is bound twice because the query compares it with two columns. A row whose link is null
// also answers nullopt.
std::optional<std::string> stored_link(const store::Executor& db, const char* sql, std::string_view id) {
  auto link = db.fetch_optional<Link>(sql, {id, id});
  if (!link.ok() || !link->has_value()) return std::nullopt;
  return **link;
}

std::optional<std::string> teams_link(const store::Executor& db, std::string_view id, std::string_view address) {
  using TeamsRow = std::tuple<Link, std::string, std::string, Link>;
  const store::teams::TeamsQuery q = store::teams::citation(id);
  auto row = db.fetch_optional<TeamsRow>(q.sql, q.params);
  if (!row.ok() || !row->has_value()) return std::nullopt;
  const auto& [web_url, source_type, source_id, team_id] = **row;
  if (web_url && !web_url->empty()) return web_url;
  if (source_type == "channel") {
    // A channel link carries the team as groupId, so without a team id none can be built.
    if (!team_id) return std::nullopt;
    return fmt::format("{}/l/channel/{}/conversations?groupId={}", address, encode_component(source_id),
                       encode_component(*team_id));
  }
  return fmt::format("{}/l/chat/{}/conversations", address, encode_component(source_id));
}

}  // namespace

core::Result<std::string> resolve_citation_url(const store::Executor& db, std::string_view citation_type,
                                               std::string_view citation_id, std::string_view teams_address) {
  std::optional<std::string> link;
  if (citation_type == "email")
    link = stored_link(db, store::mail::kLinkByRowidOrKey, citation_id);
  else if (citation_type == "teams")
    link = teams_link(db, citation_id, teams_address);
  else if (citation_type == "note")
    link = stored_link(db, store::onenote::kLinkByRowidOrKey, citation_id);
  else if (citation_type == "file")
    if (auto url = store::onedrive_files::web_url_of(db, citation_id); url.ok()) link = std::move(*url);
  if (!link) return core::Error(fmt::format("No URL found for {} {}", citation_type, citation_id),
                                core::ErrorKind::NotFound);
  return std::move(*link);
}

}  // namespace velmor::chat
