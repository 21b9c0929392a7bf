#pragma once
// Column tables of the row records (internal to the row sources): each row
// type lists its fields once, and that list drives both decoding and the JSON
// object the user interface receives.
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

#include "core/result.h"
#include "store/sqlite/decode.h"
#include "store/sqlite/row.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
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

  // The names joined with ", ": the select list of a positional row.
  std::string select_list() const {
    std::string out;
    for (const Entry& e : entries_) out += (out.empty() ? "" : ", ") + e.name;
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
  };

  explicit Columns(bool by_name) : by_name_(by_name) {}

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
