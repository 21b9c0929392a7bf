// The integration server's frame: its tools in router order, the shared
// answer forms and the access-token step of the Graph-backed tools.

#include "core/time.h"
#include "graph_client/graph_client.h"
#include "llm_client/token_provider.h"
#include "mcp_servers/internal/integrations/meetings.h"
#include "mcp_servers/internal/integrations/tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace velmor::mcp_servers::integrations {

const core::json::Record<SyncResult>& SyncResult::json_table() {
  // Built once, at the first call, and shared by later ones. The quoted names are the keys of the
  // JSON document.
  static const auto t = core::json::Record<SyncResult>("SyncResult")
                            .required("integration", &SyncResult::integration)
                            .required("items_synced", &SyncResult::items_synced)
                            .required("items_deleted", &SyncResult::items_deleted)
                            .required("items_indexed", &SyncResult::items_indexed)
                            .required("items_embedded", &SyncResult::items_embedded)
                            .required("duration_secs", &SyncResult::duration_secs)
                            .required("errors", &SyncResult::errors);
  return t;
}

// A run that already took the previous callback from get holds its own shared pointer, so
// replacing it here does not end that run.
void SyncSlot::install(std::shared_ptr<SyncCallback> callback) {
  std::lock_guard lock(mu_);
  callback_ = std::move(callback);
}

// Hands out a shared pointer of its own, so the lock is released before the caller starts a sync
// that may take long. Null until a callback is installed, so the caller must test it.
std::shared_ptr<SyncCallback> SyncSlot::get() const {
  std::lock_guard lock(mu_);
  return callback_;
}

std::string integrations_error_json(std::string_view message) { return tool_error_json(message); }

// No limit gives 20, 0 gives 0, 35 gives 35 and 200 gives 50. The negative test must come before
// the cast, which would otherwise follow a min that lets negatives through.
std::size_t search_row_limit(const std::optional<std::int32_t>& limit) {
  if (!limit) return 20;
  // A negative limit sets no cap, as in the note search.
  if (*limit < 0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(std::min<std::int32_t>(*limit, 50));
}

std::string result_text(const nlohmann::json& value) {
  // dump throws on text that is not valid UTF-8; the tool then answers with an empty object and no
  // exception leaves the handler.
  try {
    return value.dump(2);
  } catch (...) {
    return "{}";
  }
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

std::string local_rfc3339(std::string_view text) { return core::format_rfc3339_local(text); }

// Asks for a token before building the client in either form, so a failed sign-in is reported here
// under its own prefix and not by the first Graph request. `tools` is the plural subject of the
// missing-manager message.
core::Result<graph_client::GraphClient> token_client(const IntegrationsServer& s, std::string_view tools,
                                                     const Cancel& cancel) {
  if (!s.tokens) return core::Error(fmt::format("{} require a token manager", tools));
  auto token = s.tokens->get_access_token(cancel);
  if (!token.ok()) return token.error().outermost().prefixed("Failed to acquire access token");
  // The token manager renews a token Graph refuses before its expiry, so each
  // request asks it; a source that cannot renew serves its one token.
  auto renewing = std::dynamic_pointer_cast<auth::TokenProvider>(s.tokens);
  auto client = renewing ? graph_client::GraphClient::with_token_provider(std::move(renewing), s.graph_base)
                         : graph_client::GraphClient::from_token(std::move(token).value(), s.graph_base);
  // Ties the requests of this client to the tool call's cancellation, so it must be set before the
  // client is handed out.
  client.with_cancellation(cancel);
  return client;
}

namespace {

// The result refers into the definition list, so that list must outlive its use. A name without an
// entry gets the shared empty definition and no error, so the names registered below must match
// the list exactly.
const mcp::McpToolInfo& definition(const std::string& name) {
  for (const auto& info : integrations_tool_definitions())
    if (info.name == name) return info;
  static const mcp::McpToolInfo none;
  return none;
}

}  // namespace

std::shared_ptr<ToolServer> make_integrations_server(std::shared_ptr<IntegrationsServer> state) {
  // The meeting calls dereference the caches without a test, so they must exist before a handler
  // can run.
  if (!state->transcripts) state->transcripts = std::make_shared<TranscriptCaches>();
  auto server = std::make_shared<ToolServer>("integrations", "");
  using S = std::shared_ptr<IntegrationsServer>;
  // R is deduced from the handler's signature, so a tool's request type is stated in one place.
  // The stored lambda holds a shared pointer to the state, which keeps it alive as long as the
  // registered tool.
  auto with_cancel = [&]<class R>(const char* name, std::string (*h)(const IntegrationsServer&, const R&, const Cancel&)) {
    server->add_typed<R>(definition(name), [st = S(state), h](R r, const Cancel& c) { return h(*st, r, c); });
  };
  // The same for handlers that take no cancellation; the one they are offered is dropped.
  auto plain = [&]<class R>(const char* name, std::string (*h)(const IntegrationsServer&, const R&)) {
    server->add_typed<R>(definition(name), [st = S(state), h](R r, const Cancel&) { return h(*st, r); });
  };
  with_cancel("search_calendar", &search_calendar);
  with_cancel("get_event_details", &get_event_details);
  with_cancel("list_meeting_transcripts", &list_meeting_transcripts);
  with_cancel("get_meeting_transcript_segment", &get_meeting_transcript_segment);
  with_cancel("search_meeting_transcript", &search_meeting_transcript);
  plain("search_emails", &search_emails);
  plain("get_email_content", &get_email_content);
  plain("search_messages", &search_messages);
  plain("get_message_content", &get_message_content);
  plain("search_notes", &search_notes);
  plain("get_note_content", &get_note_content);
  plain("sync_integration", &sync_integration);
  return server;
}

}  // namespace velmor::mcp_servers::integrations
