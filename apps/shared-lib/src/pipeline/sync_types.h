#pragma once
// What passes between the pipeline and the providers of its integrations:
// the integration enumeration, the remembered per-integration state, and the
// records of a discovery.

#include "core/json_record.h"
#include "core/result.h"
#include "embeddings_v2/source_type.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::store {
class Executor;
}

namespace velmor::pipeline {

enum class IntegrationType : std::uint8_t { Calendar, Email, Teams, OneNote, OneDrive, Files };

// "one_note", "one_drive": the form inside JSON records.
std::string_view serialized_name(IntegrationType t);
// "onenote", "onedrive": the `sync_metadata` key and the form of events and logs.
std::string_view short_name(IntegrationType t);
// The source type of the integration's items; no integration maps to TeamsChat.
embeddings_v2::SourceType source_type_of(IntegrationType t);

const core::json::Enum<IntegrationType>& json_table(core::json::Tag<IntegrationType>);

// Date-times are RFC 3339 texts in UTC.
struct SyncState {
  IntegrationType integration = IntegrationType::Files;
  std::optional<std::string> delta_token;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> last_full_sync_at;
  std::optional<std::string> pagination_cursor;
  std::optional<std::string> sync_from_date;
  std::optional<std::string> sync_to_date;

  static SyncState initial(IntegrationType t) {
    SyncState s;
    s.integration = t;
    return s;
  }
  static const core::json::Record<SyncState>& json_table();
  friend bool operator==(const SyncState&, const SyncState&) = default;
};

// Reads the integration's stored state; no row, a failed read or a text that
// does not parse all give the initial state.
SyncState load_state(const store::Executor& db, IntegrationType integration);
core::Status save_state(const store::Executor& db, const SyncState& state);

enum class ChangeKind : std::uint8_t { New, Modified, Deleted, Kept };

// What a provider's discovery learnt about an item for its own download, as
// a record of the provider's type; the pipeline passes it along untouched.
struct ItemDetail {
  virtual ~ItemDetail() = default;
};

struct DiscoveredItem {
  std::optional<std::int64_t> local_id;
  std::string key;
  std::string ref_text;
  std::string label_text;
  std::optional<std::string> remote_modified_at;
  ChangeKind change = ChangeKind::New;
  std::shared_ptr<const ItemDetail> detail;
};

struct DiscoveryResult {
  std::string integration;
  std::vector<DiscoveredItem> new_items;
  std::vector<DiscoveredItem> modified_items;
  std::vector<DiscoveredItem> deleted_items;
  std::vector<DiscoveredItem> kept_items;
  // Only their number matters to the pipeline.
  std::vector<std::string> skipped;
  // The skipped entries named for the user (failure_words.h), where the
  // provider names them: they reach the run's result, first error first.
  std::vector<std::string> failures;
  std::optional<std::string> next_delta_token;
  std::uint64_t unchanged_count = 0;
  // The source was listed from its start (no stored token, or one the
  // service refused): the new state is kept even when nothing changed, or
  // every later run would list it all again.
  bool full_listing = false;

  static DiscoveryResult start(std::string integration, std::optional<std::string> next_delta_token = {}) {
    DiscoveryResult r;
    r.integration = std::move(integration);
    r.next_delta_token = std::move(next_delta_token);
    return r;
  }
};

}  // namespace velmor::pipeline
