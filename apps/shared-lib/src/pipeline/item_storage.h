#pragma once
// ItemStorage: the one way the pipeline writes what providers deliver and
// asks which rows still need embeddings. One implementation per source.

#include "core/result.h"
#include "core/time.h"
#include "embeddings_v2/embedding_error.h"
#include "embeddings_v2/source_type.h"
#include "pipeline/sync_item.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor::store {
class Executor;
class Store;
}

namespace velmor::pipeline {

using embeddings_v2::SourceType;
using embeddings_v2::StorageError;

struct StoredItem {
  std::int64_t local_id = 0;
  std::string key;
  std::string parent;
  std::string title;
  std::optional<std::string> content;
  bool needs_embedding = false;
};

struct UpsertOutcome {
  std::string key;
  std::string parent;
  std::string title;
  std::optional<std::string> content;
  std::int64_t local_id = 0;
  bool needs_embedding = false;
  SourceType source_type = SourceType::LocalFile;
};

// One item to embed: key, parent, content, row id, a priority number and its source.
struct PendingEmbedding {
  std::string key;
  std::string parent;
  std::optional<std::string> content;
  std::int64_t local_id = 0;
  std::int32_t number = 0;
  SourceType source_type = SourceType::LocalFile;
  // When set, the embedder runs it in the transaction that writes the item's
  // rows (see EmbeddingJob::on_written).
  std::function<void(const store::Executor&)> on_written;
};

struct UpsertFailure {
  std::string key;
  std::string message;
};

struct BatchUpsertResult {
  std::vector<UpsertOutcome> without_local_id;
  std::vector<UpsertOutcome> with_local_id;
  std::vector<UpsertFailure> failures;
  std::vector<PendingEmbedding> embedding_jobs;
};

struct ItemCountFilter {
  bool include_deleted = false;
};

// Every failure carries a StorageError as its payload, with that error's
// text: a database failure wraps the SQL text, a missing row is the
// not-found error with the source and the key.
class ItemStorage {
 public:
  virtual ~ItemStorage() = default;

  virtual SourceType source_type() const = 0;
  virtual core::Result<UpsertOutcome> upsert(const SyncItem& item) = 0;
  // Stores the items in order; an item's failure is recorded and the rest go
  // on. The default stores one item at a time through upsert().
  virtual BatchUpsertResult upsert_batch(const std::vector<std::unique_ptr<SyncItem>>& items);
  virtual core::Result<StoredItem> mark_deleted_remote(const std::string& key) = 0;
  virtual core::Result<StoredItem> mark_deleted_remote_by_id(std::int64_t id) = 0;
  virtual core::Result<StoredItem> hard_delete(const std::string& key) = 0;
  virtual core::Status mark_deleted_locally(const std::string& key) = 0;
  virtual core::Status restore(const std::string& key) = 0;
  virtual core::Status set_ignored(const std::string& key, bool ignored) = 0;
  virtual core::Result<std::vector<PendingEmbedding>> list_pending_embeddings(std::size_t limit) = 0;
  // How many records `list_pending_embeddings` would give without a limit;
  // none where the storage cannot tell (a run's total then grows per query).
  virtual std::optional<std::uint64_t> count_pending_embeddings() { return std::nullopt; }
  virtual core::Status mark_embedded(const std::string& key) = 0;
  virtual core::Status mark_embedded_by_id(std::int64_t id) = 0;
  // mark_embedded_by_id on a transaction the caller holds; false when not
  // done (this storage offers none, or it failed): the caller marks after.
  virtual bool mark_embedded_by_id_on(const store::Executor&, std::int64_t) { return false; }
  virtual core::Status mark_embedding_error(std::int64_t id, const std::string& message) = 0;
  virtual core::Result<bool> exists(const std::string& key) = 0;
  virtual core::Result<std::optional<StoredItem>> get_by_key(const std::string& key) = 0;
  virtual core::Result<std::optional<StoredItem>> get_by_id(std::int64_t id) = 0;
  virtual core::Result<std::int64_t> count(const ItemCountFilter& filter) = 0;
};

// One item's statements, run on the executor given.
using UpsertOn = std::function<core::Result<UpsertOutcome>(const store::Executor&, const SyncItem&)>;

// The items a transaction of upsert_in_transactions holds at most, so the
// write lock is never held for long.
inline constexpr std::size_t kUpsertsPerTransaction = 500;

// upsert_batch for a storage whose items' statements `upsert_on` runs: the
// items go in immediate transactions on one connection's worker, one commit
// and one thread hop per transaction. A transaction with a failed item is
// done again with a savepoint per item, so a failed item leaves nothing
// behind and the rest go on, each stored once. When a transaction itself fails
// (its BEGIN or COMMIT), none of its items is stored and each is a failure.
BatchUpsertResult upsert_in_transactions(const store::Store& db, const std::vector<std::unique_ptr<SyncItem>>& items,
                                         const UpsertOn& upsert_on);

// upsert for such a storage: the item's statements in one immediate
// transaction and one hop to the worker.
core::Result<UpsertOutcome> upsert_in_transaction(const store::Store& db, const SyncItem& item,
                                                  const UpsertOn& upsert_on);

}  // namespace velmor::pipeline
