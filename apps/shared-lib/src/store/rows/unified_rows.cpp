/*
 * Turns positional result rows into typed structs for search hits and for the titles shown with
 * them. Each decode builds a static table that pairs column names with struct members, then hands
 * the row to it. A failed decode comes back as the error of the Result, so callers must check it
 * before using the struct.
 */
#include "store/rows/unified_rows.h"

#include "store/rows/columns.h"

namespace velmor::store {

core::Result<VectorHitRow> VectorHitRow::decode(const Row& row) {
  using T = VectorHitRow;
  // Built on the first call and reused by later ones; C++ makes this initialisation thread-safe.
  // The order of the column calls is the contract with the query: swapping two here without
  // changing its SELECT list would pair values with the wrong members.
  static const auto table = Columns<T>::positional()
                                .column("id", &T::id)
                                .column("content_id", &T::content_id)
                                .column("source_type", &T::source_type)
                                .column("local_id", &T::local_id)
                                .column("chunk_index", &T::chunk_index)
                                .column("chunk_text", &T::chunk_text)
                                .column("section_title", &T::section_title)
                                .column("page_number", &T::page_number)
                                .column("distance", &T::distance);
  return table.decode(row);
}

core::Result<FtsChunkHitRow> FtsChunkHitRow::decode(const Row& row) {
  using T = FtsChunkHitRow;
  // Starts at content_id, with no id or chunk_index, so a SELECT list written for VectorHitRow
  // does not fit this table.
  static const auto table = Columns<T>::positional()
                                .column("content_id", &T::content_id)
                                .column("source_type", &T::source_type)
                                .column("local_id", &T::local_id)
                                .column("chunk_text", &T::chunk_text)
                                .column("section_title", &T::section_title)
                                .column("page_number", &T::page_number)
                                .column("score", &T::score);
  return table.decode(row);
}

core::Result<NumericTitleRow> NumericTitleRow::decode(const Row& row) {
  using T = NumericTitleRow;
  static const auto table = Columns<T>::positional()
                                .column("id", &T::id)
                                .column("title", &T::title);
  return table.decode(row);
}

core::Result<TextKeyTitleRow> TextKeyTitleRow::decode(const Row& row) {
  using T = TextKeyTitleRow;
  static const auto table = Columns<T>::positional()
                                .column("id", &T::id)
                                .column("title", &T::title);
  return table.decode(row);
}

core::Result<TeamsMessageTitleRow> TeamsMessageTitleRow::decode(const Row& row) {
  using T = TeamsMessageTitleRow;
  // The third column is a computed expression, so its place in the SELECT list matters, not a
  // stored column's name.
  static const auto table = Columns<T>::positional()
                                .column("id", &T::id)
                                .column("from_user_name", &T::from_user_name)
                                .column("context_name", &T::context_name);
  return table.decode(row);
}

}  // namespace velmor::store
