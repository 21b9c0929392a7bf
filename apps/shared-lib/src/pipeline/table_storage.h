#pragma once
// TableStorage: the ItemStorage of a source whose items are the rows of one
// table. The source names its table and how that table answers the shared
// operations (lookups, deletes, flags, counts, the upsert frame); it keeps
// only what is its own: how an item's row is written and which rows still
// need embeddings.

#include "pipeline/item_storage.h"
#include "store/sqlite/value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::store {
class Executor;
class Store;
template <class T>
class Columns;
}  // namespace velmor::store

namespace velmor::pipeline {

struct TableSpec {
  SourceType source = SourceType::LocalFile;
  std::string source_name;  // in the not-found errors
  std::string table;
  std::string key_column;  // holds the item's key
  std::string id_column;   // holds the local id
  // Six expressions that read a row as a StoredItem: local id, key, parent,
  // title, content and (unless needs_from_content) the needs-embedding flag,
  // which is set when it reads 1.
  std::string stored_columns;
  bool needs_from_content = false;  // needs embedding: the content is not empty
  std::string untitled;             // the title of a row without one
  // What a remote delete sets; empty: the row is removed.
  std::string deleted_remote_set;
  // A delete of a missing row fails as not found; else it answers the key.
  bool missing_is_error = true;
  // What a local delete sets (empty: the row is removed), and what a
  // restore sets (empty: nothing to restore).
  std::string deleted_locally_set;
  std::string restore_set;
  bool has_ignored = false;  // set_ignored writes `ignored`; else it does nothing
  std::string embedded_set = "needs_embedding = 0, has_embeddings = 1";
  std::string embedding_error_set = "needs_embedding = 0";
  // The rows count counts unless the filter includes deleted ones; empty: every row.
  std::string live_where;
  // Upserts run in immediate transactions (a batch in few of them).
  bool transactional = false;
};

// `spec` for a table whose rows outlive their deletes, marked in
// `sync_state` and `deleted_locally`, with an `ignored` flag.
TableSpec with_tombstones(TableSpec spec);

class TableStorage : public ItemStorage {
 public:
  TableStorage(std::shared_ptr<store::Store> store, TableSpec spec)
      : store_(std::move(store)),
        spec_(std::move(spec)),
        select_("SELECT " + spec_.stored_columns + " FROM " + spec_.table + " WHERE ") {}

  SourceType source_type() const override { return spec_.source; }
  core::Result<UpsertOutcome> upsert(const SyncItem& item) override;
  BatchUpsertResult upsert_batch(const std::vector<std::unique_ptr<SyncItem>>& items) override;
  core::Result<StoredItem> mark_deleted_remote(const std::string& key) override;
  core::Result<StoredItem> mark_deleted_remote_by_id(std::int64_t id) override;
  core::Result<StoredItem> hard_delete(const std::string& key) override;
  core::Status mark_deleted_locally(const std::string& key) override;
  core::Status restore(const std::string& key) override;
  core::Status set_ignored(const std::string& key, bool ignored) override;
  core::Status mark_embedded(const std::string& key) override;
  core::Status mark_embedded_by_id(std::int64_t id) override;
  core::Status mark_embedding_error(std::int64_t id, const std::string& message) override;
  core::Result<bool> exists(const std::string& key) override;
  core::Result<std::optional<StoredItem>> get_by_key(const std::string& key) override;
  core::Result<std::optional<StoredItem>> get_by_id(std::int64_t id) override;
  core::Result<std::int64_t> count(const ItemCountFilter& filter) override;

  const TableSpec& spec() const { return spec_; }

 protected:
  // Writes the item's row on `db`: an insert when `existing` is null, else
  // an update of that row. Answers the row's local id.
  virtual core::Result<std::int64_t> write(const store::Executor& db, const SyncItem& item,
                                           const std::optional<std::string>& content, const StoredItem* existing) = 0;
  // The values bound before the local id or key of embedded_set's statement.
  virtual store::Params embedded_values() const { return {}; }

  // The rows whose RFC 3339 text `column` lies within the bounds (each
  // optional, inclusive, compared as text), live ones unless the filter
  // includes deleted ones.
  core::Result<std::int64_t> count_between(const ItemCountFilter& filter, std::string_view column,
                                           std::optional<core::Instant> from, std::optional<core::Instant> to);
  core::Status run(std::string_view sql, const store::Params& params);
  // A row to embed of this source.
  PendingEmbedding pending(std::string key, std::string parent, std::optional<std::string> content,
                           std::int64_t local_id) const {
    return {std::move(key), std::move(parent), std::move(content), local_id, 0, spec_.source, {}};
  }
  // The failure of a write handed an item of another source.
  core::Error foreign_item() const;
  // An insert's statement on `db`, answering the new row's id.
  static core::Result<std::int64_t> insert(const store::Executor& db, std::string_view sql,
                                           const store::Params& params);
  // An update's statement on `db`, answering `local_id`.
  static core::Result<std::int64_t> update(const store::Executor& db, std::string_view sql, const store::Params& params,
                                           std::int64_t local_id);
  // The write of `row` by its column table (rows/columns.h): an insert of
  // all its columns, or an update of those of `set` and of `more_set`
  // (whose placeholders take `more`) on the existing row.
  template <class Record>
  core::Result<std::int64_t> write_row(const store::Executor& db, const store::Columns<Record>& table,
                                       const store::Columns<Record>& set, const Record& row, const StoredItem* existing,
                                       std::string_view more_set = {}, store::Params more = {}) {
    if (!existing) return insert(db, table.insert_sql(spec_.table), table.values(row));
    store::Params params = set.values(row);
    params.insert(params.end(), more.begin(), more.end());
    params.emplace_back(existing->key);
    return update(db, set.update_sql(spec_.table, spec_.key_column + " = ?", more_set), params, existing->local_id);
  }

  std::shared_ptr<store::Store> store_;

 private:
  core::Result<UpsertOutcome> upsert_on(const store::Executor& db, const SyncItem& item);
  core::Result<std::optional<StoredItem>> get_one(const store::Executor& db, const std::string& column,
                                                  store::Value arg);
  core::Result<StoredItem> delete_row(std::string_view set, const std::string& column, store::Value arg,
                                      StoredItem missing, std::string_view shown);

  TableSpec spec_;
  std::string select_;  // the lookups' statement up to the column compared
};

}  // namespace velmor::pipeline
