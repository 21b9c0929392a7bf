/*
 * Stores batches of items through a function the caller supplies and sorts the outcomes into one
 * BatchUpsertResult. The batch is cut into parts with one transaction each; a part's results are
 * collected separately and joined to the whole after its commit, so a rolled-back part never
 * reports stored rows. record() does the sorting for both the plain and the transactional batch.
 */
#include "pipeline/item_storage.h"

#include "store/sqlite/store.h"

#include <algorithm>
#include <iterator>

namespace velmor::pipeline {
namespace {

// An outcome goes to with_local_id or without_local_id by whether the item arrived with a row id,
// not by the id it was stored under.
void record(BatchUpsertResult& out, const SyncItem& item, core::Result<UpsertOutcome> r) {
  if (!r.ok()) {
    out.failures.push_back({item.key(), r.error().message()});
    return;
  }
  UpsertOutcome outcome = std::move(r).value();
  // The job copies the outcome's fields, so it must be built before the outcome is moved into its
  // list.
  if (outcome.needs_embedding)
    out.embedding_jobs.push_back(
        {outcome.key, outcome.parent, outcome.content, outcome.local_id, 0, outcome.source_type});
  if (item.header().local_id)
    out.with_local_id.push_back(std::move(outcome));
  else
    out.without_local_id.push_back(std::move(outcome));
}

template <class T>
void append(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

BatchUpsertResult ItemStorage::upsert_batch(const std::vector<std::unique_ptr<SyncItem>>& items) {
  BatchUpsertResult out;
  for (const auto& item : items) record(out, *item, upsert(*item));
  return out;
}

BatchUpsertResult upsert_in_transactions(const store::Store& db, const std::vector<std::unique_ptr<SyncItem>>& items,
                                         const UpsertOn& upsert_on) {
  BatchUpsertResult out;
  // With 500 per transaction, 1200 items are stored as 0 to 499, 500 to 999 and 1000 to 1199.
  for (std::size_t start = 0; start < items.size(); start += kUpsertsPerTransaction) {
    const std::size_t end = std::min(items.size(), start + kUpsertsPerTransaction);
    BatchUpsertResult part;
    core::Status done = db.transaction(
        [&](const store::Executor& tx) -> core::Status {
          // Items rarely fail: the part goes in without a savepoint per item.
          // A failed item takes the part back to its start, and the part is
          // done again with one, so that item leaves nothing and the others
          // are stored once.
          VELMOR_TRY(tx.execute("SAVEPOINT upsert_part"));
          bool failed = false;
          // Stops at the first failure without recording it, because the second pass runs that
          // item again and records its result there.
          for (std::size_t i = start; i < end && !failed; ++i) {
            core::Result<UpsertOutcome> r = upsert_on(tx, *items[i]);
            failed = !r.ok();
            if (!failed) record(part, *items[i], std::move(r));
          }
          // An error that ended the transaction (a full disk) fails the
          // rollback, and so the part.
          if (failed) VELMOR_TRY(tx.execute("ROLLBACK TO upsert_part"));
          // In SQLite, ROLLBACK TO undoes the work but leaves the savepoint open, so RELEASE is
          // needed on both ways.
          VELMOR_TRY(tx.execute("RELEASE upsert_part"));
          if (!failed) return core::ok();
          // The outcomes gathered so far name rows that the rollback has just undone.
          part = {};
          for (std::size_t i = start; i < end; ++i) {
            VELMOR_TRY(tx.execute("SAVEPOINT upsert_item"));
            core::Result<UpsertOutcome> r = upsert_on(tx, *items[i]);
            if (!r.ok()) VELMOR_TRY(tx.execute("ROLLBACK TO upsert_item"));
            VELMOR_TRY(tx.execute("RELEASE upsert_item"));
            record(part, *items[i], std::move(r));
          }
          return core::ok();
        },
        store::TransactionMode::Immediate);
    // The results in `part` are dropped here: nothing was committed, so each of its items is
    // reported as a failure with the same message.
    if (!done.ok()) {
      const std::string message = StorageError::database(done.error().message()).message();
      for (std::size_t i = start; i < end; ++i) out.failures.push_back({items[i]->key(), message});
      continue;
    }
    append(out.without_local_id, part.without_local_id);
    append(out.with_local_id, part.with_local_id);
    append(out.failures, part.failures);
    append(out.embedding_jobs, part.embedding_jobs);
  }
  return out;
}

core::Result<UpsertOutcome> upsert_in_transaction(const store::Store& db, const SyncItem& item,
                                                  const UpsertOn& upsert_on) {
  std::optional<core::Result<UpsertOutcome>> out;
  core::Status done = db.transaction(
      [&](const store::Executor& tx) -> core::Status {
        out = upsert_on(tx, item);
        // The item's own failure rolls the transaction back and is the answer.
        if (!out->ok()) return out->error();
        return core::ok();
      },
      store::TransactionMode::Immediate);
  // The item's own error is returned before the transaction's. `out` is empty when the transaction
  // failed before the item ran; when the item succeeded but the commit failed, the second test
  // turns that into a database error.
  if (out && !out->ok()) return std::move(*out);
  if (!done.ok()) return StorageError::database(done.error().message()).caused_by(done.error()).to_error();
  return std::move(*out);
}

}  // namespace velmor::pipeline
