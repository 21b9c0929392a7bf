#pragma once
// The mail services behind the mail commands: the folder sync and the full
// sync of the mail view, the local list, the sync settings and status, the
// on-demand embeddings of stored mail and the local searches. Answers that
// reach the window are JSON records with their fields in order.

#include "auth/token_manager.h"
#include "config/config_access.h"
#include "config/integrations.h"
#include "core/result.h"
#include "embeddings/content_index.h"
#include "microsoft_search/mail_client.h"
#include "microsoft_search/mail_message.h"
#include "pipeline/pipeline_coordinator.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::store {
class Store;
}
namespace velmor::embeddings {
class EmbeddingsManager;
}
namespace velmor::task_manager {
class TaskManager;
}
namespace velmor::search {
class InMemoryVectors;
}

namespace velmor::sync_v2::email {

using nlohmann::ordered_json;

inline constexpr std::string_view kMailLogModule = "email";
inline constexpr std::string_view kSyncAllTaskName = "Sincronizando correos";
// The window of the folder sync when `email_sync_status` holds none.
inline constexpr std::int32_t kDefaultHistoryDays = 30;
// A window reaching further back than dates go is cut to ten years.
inline constexpr std::int32_t kMaxHistoryDays = 3650;
inline constexpr std::int32_t kSyncAllFolderMax = 200;

// ---- Sync of the mail view --------------------------------------------------

// The window start of the folder sync, "%Y-%m-%dT%H:%M:%SZ" in UTC.
std::string folder_window_start(std::int32_t history_days, core::Instant now);

// Mirrors the folder's mail inside the window through the mail store, as
// the pipeline stores it: a mail new or changed on the service (read flag,
// folder, subject, preview) is fetched whole and written, one the copy
// holds as listed is left alone, and one the service no longer lists here
// is taken out with its index rows. Pages until Graph has no more, the
// window is passed or `max` mails of the window were listed; answers how
// many mails were written. The window and the sync time are read from
// `clock`. With `index`, the mail left pending is embedded with it.
core::Result<std::uint64_t> sync_mail_folder(const std::shared_ptr<store::Store>& db, auth::TokenProvider& tokens,
                                             const std::string& graph_base, const std::string& folder_id,
                                             std::optional<std::int32_t> max,
                                             core::Clock& clock = core::system_clock(),
                                             const pipeline::EmbedJob* index = nullptr);

// Refreshes the folder list and syncs the folders Settings → Email chooses
// (`switches`) as the task "Sincronizando correos"; a second call while it
// is active fails at once. A folder that failed fails the whole call with a
// text that names it and its cause; what was written still counts there.
core::Result<std::uint64_t> sync_all_mail(const std::shared_ptr<store::Store>& db, auth::TokenProvider& tokens,
                                          const std::string& graph_base, task_manager::TaskManager& tasks,
                                          const config::EmailSyncConfig& switches,
                                          core::Clock& clock = core::system_clock(),
                                          const pipeline::EmbedJob* index = nullptr);

// A Graph failure's cause as the user reads it: "sin conexión", "tiempo
// agotado", "sesión caducada", "respuesta dañada", or the service's status;
// the pipeline's words, so both mail roads say the same.
std::string failure_in_words(const core::Error& error);

// Pending mails asked for at a time when the view's sync indexes.
inline constexpr std::size_t kIndexBatch = 200;

core::Status set_history_days(const store::Store& db, std::int32_t days);

// The stored mails of a folder (or of every enabled folder), newest first.
core::Result<ordered_json> local_emails(const store::Store& db, const std::optional<std::string>& folder_id,
                                        std::optional<std::int32_t> skip, std::optional<std::int32_t> limit);

// The stored link of the mail with this row id: none without such a mail,
// an empty link when the mail has none as text. "Failed to fetch email: {}".
core::Result<std::optional<std::string>> stored_web_link(const store::Store& db, std::int64_t numeric_id);

// ---- Settings and status ----------------------------------------------------

// Switching RAG off takes the folder's mail out of the index in the same
// transaction as the flags.
core::Status set_folder_sync(const store::Store& db, const std::string& folder_id, bool sync_enabled,
                             bool include_in_rag);
// The folder's switch as the mail view sets it: a folder with a kind of
// Settings → Email sets that kind's switch, so both say the same; a folder
// without one is read by neither road and stays off.
core::Status choose_folder_sync(config::ConfigAccess& config, const store::Store& db, const std::string& folder_id,
                                bool sync_enabled, bool include_in_rag);
core::Status update_sync_config(config::ConfigAccess& config, const config::EmailSyncConfig& values);
ordered_json sync_config(config::ConfigAccess& config, const store::Store& db);
core::Result<ordered_json> sync_status_local(const store::Store& db);
// With the folders as Graph lists them; without a token or mailbox, none.
core::Result<ordered_json> sync_status(const store::Store& db, auth::TokenProvider* tokens,
                                       const std::string& graph_base);

// ---- On-demand embeddings ---------------------------------------------------

// A mail's chunks written, deleted, and the mail's full-text rows rebuilt,
// with the mail texts; a text under 20 bytes writes nothing.
inline constexpr embeddings::ContentIndex kEmailIndex{
    .type = embeddings_v2::SourceType::Email,
    .log_module = kMailLogModule,
    .noun = "email",
    .min_bytes = 20,
    .timed_log = false,
    .fts_name = "Email",
    .rebuilt_log = "Rebuilt Email FTS index with {} entries",
};
core::Result<bool> email_has_embeddings(const store::Store& db, const std::string& message_id);
core::Result<std::uint64_t> generate_single_email_embeddings(const store::Store& db,
                                                             embeddings::EmbeddingsManager* manager,
                                                             const std::string& message_id);
std::uint64_t delete_single_email_embeddings(const store::Store& db, const std::string& message_id);
core::Status set_email_rag_enabled(const store::Store& db, const std::string& message_id, bool enabled);
core::Result<std::uint64_t> generate_folder_email_embeddings(const store::Store& db,
                                                             embeddings::EmbeddingsManager* manager,
                                                             const std::string& folder_id);
core::Result<std::uint64_t> generate_all_email_embeddings(const store::Store& db,
                                                          embeddings::EmbeddingsManager* manager);
core::Result<std::uint64_t> regenerate_all_email_embeddings(const store::Store& db,
                                                            embeddings::EmbeddingsManager* manager);
std::uint64_t delete_folder_email_embeddings(const store::Store& db, const std::string& folder_id);

// ---- Local search -------------------------------------------------------------

struct EmailSearchResult {
  std::string message_id;
  std::string subject;
  std::string from_name;
  std::string from_email;
  std::string received_datetime;
  std::string content_preview;
  float score = 0;
  std::optional<std::string> web_link;
  std::optional<std::string> folder_id;
  std::optional<std::vector<std::string>> matched_keywords;
};
ordered_json to_json(const std::vector<EmailSearchResult>& hits);

// Every white-space word without its double quotes, quoted, joined by " OR ".
std::string email_match_expression(std::string_view query, std::vector<std::string>* words = nullptr);
core::Result<std::vector<EmailSearchResult>> email_fts_query(const store::Store& db, const std::string& query,
                                                             std::optional<std::int32_t> limit);
// By meaning over the stored mail vectors (the dot product with the query,
// best first, at least 0.3), one hit per mail; without any mail chunk, the
// full-text search. With `memory`, its copy of the vectors picks the
// candidates whenever it holds every mail chunk at unit length.
core::Result<std::vector<EmailSearchResult>> email_rag_search(const store::Store& db,
                                                              embeddings::EmbeddingsManager* manager,
                                                              const std::string& query,
                                                              std::optional<std::int32_t> limit,
                                                              search::InMemoryVectors* memory = nullptr);
// Which scan ranked the chunks.
enum class VectorScan { Store, Memory };
// The same for a query vector; none when no mail chunk is stored.
core::Result<std::optional<std::vector<EmailSearchResult>>> email_vector_search(
    const store::Store& db, const std::vector<float>& query, std::optional<std::int32_t> limit,
    search::InMemoryVectors* memory = nullptr, VectorScan* scan = nullptr);

// ---- Graph browsing ------------------------------------------------------------

// The summaries of listed messages with their local has-embeddings flags.
ordered_json build_email_summaries(const store::Store& db,
                                   const std::vector<microsoft_search::MailMessageSummary>& messages);
ordered_json mailbox_stats_json(const microsoft_search::MailboxInfo& info);
ordered_json email_full_json(const microsoft_search::MailMessageFull& message);
ordered_json search_result_json(ordered_json emails, std::int32_t total, bool has_more,
                                std::optional<std::int64_t> next_skip);

}  // namespace velmor::sync_v2::email
