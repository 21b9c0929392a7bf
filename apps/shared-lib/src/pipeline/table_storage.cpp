/*
 * Implements item storage over one SQL table, with a TableSpec supplying the table and column
 * names, the SET clauses and the switches that differ between sources. Reads go through get_one,
 * which turns a row into a StoredItem. An upsert computes the item's content, looks up the row
 * with the same key and hands both to write, on the same executor, so that the steps can share a
 * transaction. Deleting, restoring and marking build a statement from the spec and send it through
 * run. Names from the spec are pasted into the SQL, since a parameter cannot stand for an
 * identifier, while keys and ids are bound.
 */
#include "pipeline/table_storage.h"

#include "pipeline/storage_values.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>

namespace velmor::pipeline {
namespace {

using namespace storage_values;

// Reads by position, so the select list must yield id, key, parent, title, content and the
// embedding flag in this order. With needs_from_content the flag column is not read: an item needs
// embedding when it has non-empty content.
StoredItem stored_from(const store::Row& row, const TableSpec& spec) {
  StoredItem s;
  s.local_id = int_at(row.value(0));
  s.key = text_at(row.value(1)).value_or("");
  s.parent = text_at(row.value(2)).value_or("");
  s.title = text_at(row.value(3)).value_or(spec.untitled);
  s.content = text_at(row.value(4));
  s.needs_embedding =
      spec.needs_from_content ? s.content.has_value() && !s.content->empty() : int_at(row.value(5)) == 1;
  return s;
}

}  // namespace

// Gives a spec the clauses of a table that keeps deleted rows and marks them; fields not set here
// stay as passed in. The COALESCE calls matter: comparing a null sync_state with != yields null,
// which WHERE treats as false, so rows without a state would drop out of the live ones.
TableSpec with_tombstones(TableSpec spec) {
  spec.deleted_remote_set = "sync_state = 'deleted_remote'";
  spec.deleted_locally_set = "deleted_locally = 1, sync_state = 'deleted_local'";
  spec.restore_set = "deleted_locally = 0, sync_state = 'synced'";
  spec.has_ignored = true;
  spec.live_where = "COALESCE(deleted_locally, 0) = 0 AND COALESCE(sync_state, 'synced') != 'deleted_remote'";
  return spec;
}

core::Result<std::optional<StoredItem>> TableStorage::get_one(const store::Executor& db, const std::string& column,
                                                              store::Value arg) {
  // The column name is added straight after select_, so that text must end where a condition can
  // begin. No matching row is a success with an empty optional; an error means the query itself
  // failed.
  auto rows = db.fetch_rows(select_ + column + " = ?", {std::move(arg)}, 1);
  if (!rows.ok()) return db_error(rows.error());
  if (rows->empty()) return std::optional<StoredItem>();
  return std::optional<StoredItem>(stored_from(rows->front(), spec_));
}

core::Result<std::optional<StoredItem>> TableStorage::get_by_key(const std::string& key) {
  return get_one(*store_, spec_.key_column, key);
}

core::Result<std::optional<StoredItem>> TableStorage::get_by_id(std::int64_t id) {
  return get_one(*store_, spec_.id_column, id);
}

// Reports whether the statement ran, not whether it hit a row: an update for an unknown key is
// still ok.
core::Status TableStorage::run(std::string_view sql, const store::Params& params) {
  auto r = store_->execute(sql, params);
  if (!r.ok()) return db_error(r.error());
  return core::ok();
}

core::Error TableStorage::foreign_item() const {
  return StorageError::invalid_content(fmt::format("not a {} item", spec_.source_name)).to_error();
}

// Answers the new row's id. It must come from this statement's own result, as a later insert would
// change the last rowid.
core::Result<std::int64_t> TableStorage::insert(const store::Executor& db, std::string_view sql,
                                                const store::Params& params) {
  auto r = db.execute(sql, params);
  if (!r.ok()) return db_error(r.error());
  return r->last_insert_rowid;
}

// Hands back the id it was given, because an UPDATE does not set SQLite's last insert rowid.
core::Result<std::int64_t> TableStorage::update(const store::Executor& db, std::string_view sql,
                                                const store::Params& params, std::int64_t local_id) {
  auto r = db.execute(sql, params);
  if (!r.ok()) return db_error(r.error());
  return local_id;
}

// The lookup uses `db`, not store_, so inside a transaction it sees the rows already written
// there. The pointer passed to write refers to the local `existing` and is null for a new key;
// write must not keep it. The outcome asks for embedding whenever the item has content.
core::Result<UpsertOutcome> TableStorage::upsert_on(const store::Executor& db, const SyncItem& item) {
  const std::string key = item.key();
  const std::optional<std::string> content = item.content();
  VELMOR_ASSIGN_OR_RETURN(const std::optional<StoredItem> existing, get_one(db, spec_.key_column, key));
  VELMOR_ASSIGN_OR_RETURN(const std::int64_t written, write(db, item, content, existing ? &*existing : nullptr));
  return UpsertOutcome{key, item.header().parent, item.title(), content, written, content.has_value(), spec_.source};
}

// In a transaction the lambda works on the executor it is handed; going through store_ there would
// bypass it.
core::Result<UpsertOutcome> TableStorage::upsert(const SyncItem& item) {
  if (!spec_.transactional) return upsert_on(*store_, item);
  return upsert_in_transaction(*store_, item,
                               [this](const store::Executor& db, const SyncItem& i) { return upsert_on(db, i); });
}

BatchUpsertResult TableStorage::upsert_batch(const std::vector<std::unique_ptr<SyncItem>>& items) {
  if (!spec_.transactional) return ItemStorage::upsert_batch(items);
  return upsert_in_transactions(*store_, items,
                                [this](const store::Executor& db, const SyncItem& i) { return upsert_on(db, i); });
}

// Answers the row as it was before the change, so the caller still has its id and content. If no
// row matches, missing_is_error makes that an error before anything is written; otherwise the
// statement runs without effect and `missing` is returned. An empty `set` deletes the row instead
// of marking it.
core::Result<StoredItem> TableStorage::delete_row(std::string_view set, const std::string& column, store::Value arg,
                                                  StoredItem missing, std::string_view shown) {
  // `arg` is copied here because the statement below needs it again.
  VELMOR_ASSIGN_OR_RETURN(std::optional<StoredItem> existing, get_one(*store_, column, arg));
  if (!existing && spec_.missing_is_error) return StorageError::content_not_found(spec_.source_name, shown).to_error();
  const std::string sql = set.empty() ? fmt::format("DELETE FROM {} WHERE {} = ?", spec_.table, column)
                                      : fmt::format("UPDATE {} SET {} WHERE {} = ?", spec_.table, set, column);
  VELMOR_TRY(run(sql, {std::move(arg)}));
  return existing ? std::move(*existing) : std::move(missing);
}

core::Result<StoredItem> TableStorage::mark_deleted_remote(const std::string& key) {
  return delete_row(spec_.deleted_remote_set, spec_.key_column, key, StoredItem{0, key, "", "", std::nullopt, false},
                    key);
}

core::Result<StoredItem> TableStorage::mark_deleted_remote_by_id(std::int64_t id) {
  return delete_row(spec_.deleted_remote_set, spec_.id_column, id, StoredItem{id, "", "", "", std::nullopt, false},
                    std::to_string(id));
}

// The empty clause forces a real DELETE, even for a table whose spec marks remote deletions.
core::Result<StoredItem> TableStorage::hard_delete(const std::string& key) {
  return delete_row("", spec_.key_column, key, StoredItem{0, key, "", "", std::nullopt, false}, key);
}

// Without a clause for local deletion the row itself goes, so restore cannot bring it back.
core::Status TableStorage::mark_deleted_locally(const std::string& key) {
  if (spec_.deleted_locally_set.empty())
    return run(fmt::format("DELETE FROM {} WHERE {} = ?", spec_.table, spec_.key_column), {key});
  return run(fmt::format("UPDATE {} SET {} WHERE {} = ?", spec_.table, spec_.deleted_locally_set, spec_.key_column),
             {key});
}

core::Status TableStorage::restore(const std::string& key) {
  if (spec_.restore_set.empty()) return core::ok();
  return run(fmt::format("UPDATE {} SET {} WHERE {} = ?", spec_.table, spec_.restore_set, spec_.key_column), {key});
}

core::Status TableStorage::set_ignored(const std::string& key, bool ignored) {
  if (!spec_.has_ignored) return core::ok();
  return run(fmt::format("UPDATE {} SET ignored = ? WHERE {} = ?", spec_.table, spec_.key_column), {ignored, key});
}

core::Status TableStorage::mark_embedded(const std::string& key) {
  // The key is added last because its placeholder follows those of embedded_set; embedded_values
  // must supply that clause's values in its order.
  store::Params params = embedded_values();
  params.emplace_back(key);
  return run(fmt::format("UPDATE {} SET {} WHERE {} = ?", spec_.table, spec_.embedded_set, spec_.key_column), params);
}

core::Status TableStorage::mark_embedded_by_id(std::int64_t id) {
  store::Params params = embedded_values();
  params.emplace_back(id);
  return run(fmt::format("UPDATE {} SET {} WHERE {} = ?", spec_.table, spec_.embedded_set, spec_.id_column), params);
}

// The message is not stored. The id is the one bound value, so embedding_error_set must not
// contain placeholders.
core::Status TableStorage::mark_embedding_error(std::int64_t id, const std::string&) {
  return run(fmt::format("UPDATE {} SET {} WHERE {} = ?", spec_.table, spec_.embedding_error_set, spec_.id_column),
             {id});
}

// Counts rows marked as deleted too, since live_where is not applied.
core::Result<bool> TableStorage::exists(const std::string& key) {
  auto n = store_->fetch_scalar<std::int64_t>(
      fmt::format("SELECT COUNT(*) FROM {} WHERE {} = ?", spec_.table, spec_.key_column), {key});
  if (!n.ok()) return db_error(n.error());
  return *n > 0;
}

core::Result<std::int64_t> TableStorage::count(const ItemCountFilter& filter) {
  // The empty column name does not reach the SQL, because without bounds neither date condition is
  // added.
  return count_between(filter, {}, std::nullopt, std::nullopt);
}

// Both bounds are inclusive and independent, so either may be left open. They are bound as RFC
// 3339 texts, so the column has to hold dates in the same form for the comparison to follow time.
core::Result<std::int64_t> TableStorage::count_between(const ItemCountFilter& filter, std::string_view column,
                                                       std::optional<core::Instant> from,
                                                       std::optional<core::Instant> to) {
  // The condition 1=1 lets each later one be appended with AND, whichever of them apply.
  std::string sql = fmt::format("SELECT COUNT(*) FROM {} WHERE 1=1", spec_.table);
  if (!filter.include_deleted && !spec_.live_where.empty()) sql += " AND " + spec_.live_where;
  store::Params params;
  if (from) {
    sql += fmt::format(" AND {} >= ?", column);
    params.push_back(core::format_rfc3339(*from));
  }
  if (to) {
    sql += fmt::format(" AND {} <= ?", column);
    params.push_back(core::format_rfc3339(*to));
  }
  auto n = store_->fetch_scalar<std::int64_t>(sql, params);
  if (!n.ok()) return db_error(n.error());
  return *n;
}

}  // namespace velmor::pipeline
