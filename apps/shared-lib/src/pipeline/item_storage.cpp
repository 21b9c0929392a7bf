#include "pipeline/item_storage.h"

#include "store/sqlite/store.h"

#include <fmt/format.h>

namespace velmor::pipeline {

BatchUpsertResult ItemStorage::upsert_batch(const std::vector<std::unique_ptr<SyncItem>>& items) {
  BatchUpsertResult out;
  for (const auto& item : items) {
    auto r = upsert(*item);
    if (auto* err = std::get_if<StorageError>(&r)) {
      out.failures.push_back({item->key(), err->message()});
      continue;
    }
    UpsertOutcome outcome = std::get<UpsertOutcome>(std::move(r));
    if (outcome.needs_embedding)
      out.embedding_jobs.push_back(
          {outcome.key, outcome.parent, outcome.content, outcome.local_id, 0, outcome.source_type});
    if (item->header().local_id)
      out.with_local_id.push_back(std::move(outcome));
    else
      out.without_local_id.push_back(std::move(outcome));
  }
  return out;
}

StorageResult<std::int64_t> count_rows_between(const store::Store& db, std::string_view table, std::string_view column,
                                               std::optional<core::Instant> from, std::optional<core::Instant> to) {
  std::string sql = fmt::format("SELECT COUNT(*) FROM {} WHERE 1=1", table);
  store::Params params;
  if (from) {
    sql += fmt::format(" AND {} >= ?", column);
    params.push_back(core::format_rfc3339(*from));
  }
  if (to) {
    sql += fmt::format(" AND {} <= ?", column);
    params.push_back(core::format_rfc3339(*to));
  }
  auto n = db.fetch_scalar<std::int64_t>(sql, params);
  if (!n.ok()) return StorageError::database(n.error().message());
  return *n;
}

}  // namespace velmor::pipeline
