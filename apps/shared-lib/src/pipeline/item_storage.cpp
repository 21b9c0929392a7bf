#include "pipeline/item_storage.h"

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

}  // namespace velmor::pipeline
