/*
 * Names the integrations, maps them to embedding source types, and keeps each one's SyncState as
 * JSON in the sync_metadata table. Two spellings meet in a stored row: its key comes from
 * short_name, such as "onenote", while the JSON inside uses the table's "one_note". load_state and
 * save_state must build the key the same way, or saved state is not found again.
 */
#include "pipeline/sync_types.h"

#include "store/sqlite/executor.h"

namespace velmor::pipeline {

std::string_view serialized_name(IntegrationType t) {
  switch (t) {
    case IntegrationType::Calendar: return "calendar";
    case IntegrationType::Email: return "email";
    case IntegrationType::Teams: return "teams";
    case IntegrationType::OneNote: return "one_note";
    case IntegrationType::OneDrive: return "one_drive";
    case IntegrationType::Files: return "files";
  }
  return "files";
}

// Only OneNote and OneDrive differ from the serialized form; a new integration takes its
// serialized name through the default. Changing a name here cuts off rows already stored under the
// old one, and load_state then starts from the initial state.
std::string_view short_name(IntegrationType t) {
  switch (t) {
    case IntegrationType::OneNote: return "onenote";
    case IntegrationType::OneDrive: return "onedrive";
    default: return serialized_name(t);
  }
}

embeddings_v2::SourceType source_type_of(IntegrationType t) {
  using S = embeddings_v2::SourceType;
  switch (t) {
    case IntegrationType::Calendar: return S::Calendar;
    case IntegrationType::Email: return S::Email;
    case IntegrationType::Teams: return S::TeamsMessage;
    case IntegrationType::OneNote: return S::OneNotePage;
    case IntegrationType::OneDrive: return S::OneDriveFile;
    case IntegrationType::Files: return S::LocalFile;
  }
  return S::LocalFile;
}

// These spellings match serialized_name and are part of the stored JSON, so the two lists have to
// change together. The table is built once, on first use.
const core::json::Enum<IntegrationType>& json_table(core::json::Tag<IntegrationType>) {
  static const core::json::Enum<IntegrationType> table{
      {IntegrationType::Calendar, "calendar"}, {IntegrationType::Email, "email"},
      {IntegrationType::Teams, "teams"},       {IntegrationType::OneNote, "one_note"},
      {IntegrationType::OneDrive, "one_drive"}, {IntegrationType::Files, "files"},
  };
  return table;
}

// `integration` is the only required key; the others may be absent from stored text.
const core::json::Record<SyncState>& SyncState::json_table() {
  static const auto table = core::json::Record<SyncState>("SyncState")
                                .required("integration", &SyncState::integration)
                                .optional("delta_token", &SyncState::delta_token)
                                .optional("last_sync_at", &SyncState::last_sync_at)
                                .optional("last_full_sync_at", &SyncState::last_full_sync_at)
                                .optional("pagination_cursor", &SyncState::pagination_cursor)
                                .optional("sync_from_date", &SyncState::sync_from_date)
                                .optional("sync_to_date", &SyncState::sync_to_date)
                                .accept_array();
  return table;
}

// Falls back to the initial state when the query fails, no row exists, the value is not text, or
// the JSON does not parse. The caller gets no error and cannot tell these apart.
SyncState load_state(const store::Executor& db, IntegrationType integration) {
  auto rows = db.fetch_rows("SELECT state_json FROM sync_metadata WHERE integration = ?",
                            {std::string(short_name(integration))}, 1);
  if (!rows.ok() || rows->empty()) return SyncState::initial(integration);
  const store::Value& v = rows->front().value(0);
  // An SQLite column can hold a value of another type than declared, so the class is checked
  // before text() is read.
  if (v.storage_class() != store::StorageClass::Text) return SyncState::initial(integration);
  auto state = core::json::from_text<SyncState>(v.text());
  if (!state.ok()) return SyncState::initial(integration);
  return std::move(state).value();
}

// Inserts the integration's row or overwrites its state whole, so nothing of the earlier JSON is
// merged in. ON CONFLICT relies on a unique key on `integration`. Unlike load_state, a database
// failure is returned to the caller.
core::Status save_state(const store::Executor& db, const SyncState& state) {
  VELMOR_TRY(db.execute(R"sql(
        INSERT INTO sync_metadata (integration, state_json, updated_at)
        VALUES (?, ?, datetime('now'))
        ON CONFLICT(integration) DO UPDATE SET
            state_json = excluded.state_json,
            updated_at = excluded.updated_at
    )sql",
                        {std::string(short_name(state.integration)), core::json::to_text(state)}));
  return core::ok();
}

}  // namespace velmor::pipeline
