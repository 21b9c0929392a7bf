#pragma once
// Column tables of the row records: each row type lists its fields once, and
// that list drives decoding, the JSON object the user interface receives and
// the statements that write the row.
//
//   const Columns<ChatThread>& thread_columns() {
//     using T = ChatThread;
//     static const auto table = Columns<T>::named()
//                                   .column("id", &T::id)
//                                   .column("title", &T::title);
//     return table;
//   }
//   core::Result<ChatThread> ChatThread::decode(const Row& row) { return thread_columns().decode(row); }
//
// A named table reads each field from the column of its name (the last one of
// that name wins); a positional table reads column i for its i-th field, and
// its names only label the fields. Fields are read by the rules of
// store/decode.h in table order; the first failure fails the row and the
// later fields are not read. to_json writes every field under its name in
// table order, an absent optional as null.
//
// The same table writes rows: insert_sql, update_sql and upsert_sql give the
// statement over the table's columns in table order, and values() the bound
// values in that order. only() and except() pick the columns a statement
// writes (an update leaves the key and the columns it sets otherwise):
//
//   const auto& t = email_row_columns();
//   db.execute(t.insert_sql("emails"), t.values(row));
//   const auto set = t.except({"message_id"});
//   auto params = set.values(row);
//   params.push_back(row.message_id);
//   db.execute(set.update_sql("emails", "message_id = ?"), params);

#include "core/result.h"
#include "store/sqlite/decode.h"
#include "store/sqlite/row.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::store {

template <class T>
class Columns {
 public:
  static Columns named() { return Columns(true); }
  static Columns positional() { return Columns(false); }

  template <FieldType M>
  Columns& column(std::string name, M T::*member) {
    Entry e;
    e.name = std::move(name);
    e.read = [member](const Row& row, std::size_t index, T& out) -> std::optional<core::Error> {
      auto value = read_column<M>(row, index);
      if (!value.ok()) return std::move(value).error();
      out.*member = std::move(value).value();
      return std::nullopt;
    };
    e.write = [member](const T& in) { return write_field(in.*member); };
    e.bind = [member](const T& in) { return Value(in.*member); };
    entries_.push_back(std::move(e));
    return *this;
  }

  core::Result<T> decode(const Row& row) const {
    T out{};
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      std::size_t index = i;
      if (by_name_) {
        const auto found = row.index_of(entries_[i].name);
        if (!found) return detail::column_not_found(entries_[i].name);
        index = *found;
      }
      if (auto error = entries_[i].read(row, index, out)) return std::move(*error);
    }
    return out;
  }

  // The names joined with ", ", each behind `prefix` ("e."): the select
  // list of a positional row.
  std::string select_list(std::string_view prefix = {}) const {
    return joined([&](const Entry& e) { return std::string(prefix) + e.name; });
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Entry& e : entries_) out.push_back(e.name);
    return out;
  }

  // The table with only the named columns, or without them, in table order.
  Columns only(std::initializer_list<std::string_view> names) const { return picked(names, true); }
  Columns except(std::initializer_list<std::string_view> names) const { return picked(names, false); }

  // "INSERT INTO {table} (a, b) VALUES (?, ?)".
  std::string insert_sql(std::string_view table) const {
    return "INSERT INTO " + std::string(table) + " (" + select_list() + ") VALUES (" +
           joined([](const Entry&) { return std::string("?"); }) + ")";
  }

  // "UPDATE {table} SET a = ?, b = ?{, more_set} WHERE {where}"; the
  // placeholders of `more_set` and `where` bind after values().
  std::string update_sql(std::string_view table, std::string_view where, std::string_view more_set = {}) const {
    std::string set = joined([](const Entry& e) { return e.name + " = ?"; });
    if (!more_set.empty()) set += (set.empty() ? "" : ", ") + std::string(more_set);
    return "UPDATE " + std::string(table) + " SET " + set + " WHERE " + std::string(where);
  }

  // insert_sql, and on a clash on `conflict` the columns of `update` take
  // the new row's values.
  std::string upsert_sql(std::string_view table, std::string_view conflict, const Columns& update) const {
    return insert_sql(table) + " ON CONFLICT(" + std::string(conflict) + ") DO UPDATE SET " +
           update.joined([](const Entry& e) { return e.name + " = excluded." + e.name; });
  }

  // The record's values in table order, to bind to the statements above.
  Params values(const T& record) const {
    Params out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(e.bind(record));
    return out;
  }

  nlohmann::ordered_json to_json(const T& record) const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const Entry& e : entries_) out[e.name] = e.write(record);
    return out;
  }

 private:
  struct Entry {
    std::string name;
    std::function<std::optional<core::Error>(const Row&, std::size_t, T&)> read;
    std::function<nlohmann::ordered_json(const T&)> write;
    std::function<Value(const T&)> bind;
  };

  explicit Columns(bool by_name) : by_name_(by_name) {}

  template <class F>
  std::string joined(F&& item) const {
    std::string out;
    for (const Entry& e : entries_) out += (out.empty() ? "" : ", ") + item(e);
    return out;
  }

  Columns picked(std::initializer_list<std::string_view> names, bool keep) const {
    Columns out(by_name_);
    for (const Entry& e : entries_)
      if ((std::find(names.begin(), names.end(), e.name) != names.end()) == keep) out.entries_.push_back(e);
    return out;
  }

  template <class M>
  static nlohmann::ordered_json write_field(const M& value) {
    if constexpr (detail::IsOptional<M>::value)
      return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    else
      return nlohmann::ordered_json(value);
  }

  bool by_name_;
  std::vector<Entry> entries_;
};

}  // namespace velmor::store
